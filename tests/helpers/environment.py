"""What the tests share beyond fixtures: the modules' names, whether the
run is against the sanitizer build, the environment of a Python child, how
a missing facility skips (fails in CI), the documentation's build."""

import os

import pytest

from harness.pages import sphinx_command
from tests.helpers import TOP

MODULE_NAMES = ("extentcopy", "casemap")

# nox -s sanitize runs the suite with the sanitizer runtime preloaded
# (--sanitizer-runtime); only Python children that load the modules get it
# again. Set when pytest is configured, before any test module is imported.
SANITIZER_PRELOAD = ""
SANITIZED = False


def run_with_sanitizer(runtime):
    global SANITIZER_PRELOAD, SANITIZED
    SANITIZER_PRELOAD, SANITIZED = runtime or "", bool(runtime)
    if SANITIZED:
        os.environ.pop("LD_PRELOAD", None)


def child_env(preload=""):
    """The environment for a Python child that imports the modules, and the
    tests' packages: those of the checkout (a new interpreter's path, and a
    subinterpreter's, is the runtime's)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), TOP]))
    libraries = " ".join(filter(None, [preload, SANITIZER_PRELOAD]))
    if libraries:
        env["LD_PRELOAD"] = libraries  # the interposer first: it forwards on
    return env


def require_or_skip(reason):
    """Skip where the machine lacks a facility; in CI a missing one fails."""
    if os.environ.get("CI"):
        pytest.fail(f"required in CI: {reason}")
    pytest.skip(reason)


def build_docs(docs, out):
    """Sphinx on a docs folder, warnings as errors, without a network where
    one can be left out (as root): the finished process."""
    import shutil
    import subprocess
    import sys

    offline = ["unshare", "--net", "--"] if os.geteuid() == 0 and shutil.which("unshare") else []
    command = sphinx_command(sys.executable, str(docs), str(out), "-q")
    return subprocess.run(
        [*offline, *command],
        cwd=os.path.dirname(os.path.abspath(str(docs))),  # its conf.py imports bench from there
        capture_output=True,
        text=True,
        timeout=600,
    )


FILESYSTEMS = ("ext4", "tmpfs", "xfs", "btrfs")


def room_for(path, size):
    """Skips (in CI: fails) a test whose files would not fit where they go."""
    from tests.helpers import mounts

    free = mounts.free_bytes(path, sync=False)  # a guess is enough: no wait on writeback
    if free < size:
        require_or_skip(f"needs {size / 2**30:.1f} GiB free in {path}, has {free / 2**30:.1f} GiB")
