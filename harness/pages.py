"""How the pages are built: by the docs session and by the tests alike."""


def sphinx_command(python, docs, out, *options):
    """The pages built as the docs session and the tests build them: every
    warning an error, every reference resolved."""
    return [python, "-m", "sphinx", "-W", "--keep-going", "-n", *options, "-b", "html", docs, out]
