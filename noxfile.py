"""Every lane of this project, by name: `nox -l` lists them, `nox -s NAME --
ARGS` runs one, ARGS going to pytest (to the benchmark for the benchmarks).

A test lane takes one option of its own among ARGS, and hands the rest to
pytest, whose own options say what the tests cannot find out (`pytest
--help`, under "facts": --toolchains, --keep-wheel, --reliability-report):

    --tests whole|boundary|emulated|"native root"|interpreter|covered|sanitized
                                      another lane's set of tests

A -m among ARGS narrows the lane's set; arguments that name tests
(tests/...) replace it. The facts of each lane are in harness/lanes.py, the
work in harness/; what only a shell does well (the Debian packages and the
venvs, the roots and the chroot, their binds and mirror) stays in small
scripts under scripts/.
"""

import os
import sys

import nox

TOP = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOP)  # nox runs this file from its directory, not on the path
from harness import foreign, lanes, matrix, release, suites  # noqa: E402
from harness.pages import sphinx_command  # noqa: E402
from harness.sessions import (  # noqa: E402
    DEFAULT_VENV,
    private,
    set_up,
    split_options,
    venv_python,
)

nox.needs_version = ">=2024.3.2"
nox.options.default_venv_backend = "none"
nox.options.sessions = ["lint", "test"]


# The environment variables of the project's own that remain, each read
# where no command line reaches: by the fault interposer, which the tests
# preload into their children, and from the machine.
ENVIRONMENT = {
    "FAULT_SCHEDULE": "the interposer's rules, as a child starts (tests/helpers/interposer.py)",
    "FAULT_MODULE": "the module whose calls the interposer counts and faults",
    "FAULT_SIGNAL": "the signal the interposer raises for an eintr rule",
    "CI": "a test that lacks a facility it needs (a mount, a tool, free room) fails "
    "instead of skipping; a missing CPython 3.7 fails the matrix",
    "DEBIAN_MIRROR": "the Debian archive for the roots and the chroot, where this "
    "machine's apt sources name none",
}


def register(lane, function, doc, backend="none"):
    """A session of this lane: function(session, lane)."""

    def run(session):
        function(session, lane)

    run.__doc__ = doc
    run.__name__ = lane.name.replace("-", "_").replace(".", "_")
    nox.session(name=lane.name, venv_backend=backend)(run)


for _lane in lanes.LANES:
    if _lane.coverage:  # gcovr in a venv of the session's own
        register(_lane, suites.coverage_lane, suites.lane_doc(_lane), backend="venv")
    else:
        register(
            _lane,
            foreign.emulated_lane if _lane.emulated else suites.test_lane,
            suites.lane_doc(_lane),
        )


nox.session(venv_backend="none")(matrix.matrix)
nox.session(venv_backend="none")(release.release)
nox.session(venv_backend="none")(release.wheels)


# ---------------------------------------------------------------- the rest


@nox.session(venv_backend="none")
def docs(session):
    """The documentation, built with every warning an error, into docs/_build/html."""
    set_up(session)
    python = f"{DEFAULT_VENV}/bin/python"
    session.run(*sphinx_command(python, "docs", "docs/_build/html", *session.posargs))


@nox.session(venv_backend="venv")
def lint(session):
    """pre-commit over every file: ruff, shellcheck, clang-format, clang-tidy."""
    session.run("bash", "scripts/setup.sh", "--for", "lint")  # clang-format, shellcheck, ...
    session.install("pre-commit")
    session.run("pre-commit", "run", "--all-files", "--show-diff-on-failure", *session.posargs)


def bench_python(session, interpreter_option):
    """The venv of the interpreter the benchmarks run on, set up, and the
    command prefix that runs them there."""
    if not interpreter_option:
        set_up(session)
        session.run(
            f"{DEFAULT_VENV}/bin/python",
            "-m",
            "pip",
            "install",
            "-q",
            "-r",
            "bench/requirements.txt",
        )
        return private(), f"{DEFAULT_VENV}/bin/python"
    lane = lanes.BY_NAME[f"test-{interpreter_option}"]
    interpreter = lanes.find(lane)
    if interpreter is None:
        session.error(f"{interpreter_option} not found")
    set_up(session, lane, interpreter)
    prefix = interpreter.place.command() if interpreter.chroot else private()
    return prefix, venv_python(lane)


@nox.session(venv_backend="none")
def bench(session):
    """The benchmarks, as root (they mount images); ARGS go to bench/run.py (python -m bench.run).

    --quick runs small sizes; --interpreter VERSION runs them on a matrix venv."""
    options, args = split_options(session, interpreter=None)
    prefix, python = bench_python(session, options.interpreter)
    session.run(*prefix, python, "-m", "bench.run", *args)


@nox.session(name="bench-parallel", venv_backend="none")
def bench_parallel(session):
    """Copies and case mapping by threads, interpreters and processes.

    ARGS go to bench/parallel.py (python -m bench.parallel); --interpreter VERSION as for bench."""
    options, args = split_options(session, interpreter=None)
    prefix, python = bench_python(session, options.interpreter)
    session.run(*prefix, python, "-m", "bench.parallel", *args)
