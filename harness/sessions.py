"""What the sessions share: their options, the set-up of venvs here and in
the roots, the prefix that gives a run its own mounts, the tests a lane
selects. Each takes the nox session it works for; nox is not imported."""

import argparse
import contextlib
import fcntl
import glob
import os
import shutil
import subprocess

from harness import lanes

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_VENV = os.path.join(TOP, ".venv")
WORKERS = ("-n", "2")  # pytest-xdist's; a later -n among ARGS wins
JOBS = max(1, min(4, len(os.sched_getaffinity(0))))  # the release's wheels built at once


def split_options(session, **defaults):
    """This project's options among the session's ARGS, and the rest (pytest's)."""
    parser = argparse.ArgumentParser(prog=session.name, allow_abbrev=False, add_help=False)
    for name, default in defaults.items():
        parser.add_argument("--" + name.replace("_", "-"), default=default)
    options, rest = parser.parse_known_args(session.posargs)
    if getattr(options, "tests", None) not in (None, *lanes.TESTS):
        session.error(f"--tests is one of {', '.join(lanes.TESTS)}")
    return options, rest


def cmake_build(session, build, *defines, env=None):
    """Both modules built by CMake and Ninja (.venv's, which set-up puts
    there) into build/cmake, as the defines say."""
    tools = os.path.join(DEFAULT_VENV, "bin")
    cmake = shutil.which("cmake", path=tools) or "cmake"
    ninja = shutil.which("ninja", path=tools) or "ninja"
    configure = ["-S", ".", "-B", f"{build}/cmake", "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    session.run(cmake, *configure, *defines, env=env or {}, silent=True, external=True)
    session.run(cmake, "--build", f"{build}/cmake", silent=True, external=True)


def private():
    """As root, the prefix that gives a run a mount namespace of its own: its
    mounts, and the loop devices under them, go with it however it ends, a
    kill of its every process included (its FUSE daemons run in its process
    group; what is left in its temporary directory the next run clears). In
    a chroot, whose root is no mount point, the one that root.sh made
    serves."""
    prefix = ["unshare", "--mount", "--propagation", "private", "--"]
    if os.geteuid() == 0 and shutil.which("unshare"):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return []


def set_up_host(session, lane=None):
    """The Debian packages and .venv; with the interpreters and the roots'
    tools where a lane of the matrix needs them."""
    wanted = "roots" if lane is not None and lane.venv != ".venv" else "tests"
    session.run("bash", "scripts/setup.sh", "--for", wanted, external=True)


def set_up(session, lane=None, interpreter=None):
    """The Debian packages and .venv; then the lane's own venv, in its place."""
    set_up_host(session, lane)
    if lane is None or lane.venv == ".venv":
        return
    command = ["bash", "scripts/setup.sh", "--venv", lane.venv, "--python", interpreter.path]
    if lane.build:
        command += ["--build-setting", lane.build]
    if lane.extras != "test":
        command += ["--extras", lane.extras]
    if interpreter.chroot:
        command = interpreter.place.command(*command, "--chroot")
    session.run(*command, external=True)


def venv_python(lane):
    return os.path.join(lane.venv, "bin", "python")


def built_wheel(lane):
    (wheel,) = glob.glob(os.path.join(TOP, lane.venv, "wheel", "extentcopy-*.whl"))
    return wheel


def test_set(lane, options):
    return lanes.TESTS[options.tests or lane.tests]


def selection(lane, options, args):
    """pytest's arguments: the lane's set of tests (or the one --tests
    names) as a marker expression, narrowed by a -m among ARGS, replaced
    by tests that ARGS name."""
    return lanes.marker_args(test_set(lane, options), args)


def describe(interpreter, python, version):
    """The interpreter as the matrix's table names it."""
    done = subprocess.run(
        [
            *interpreter.place.command(),
            python,
            "-c",
            "import platform, sys\n"
            "v = platform.python_version()\n"
            "if sys.implementation.name == 'pypy':\n"
            "    v = 'PyPy %s (%d.%d.%d)' % ((v,) + sys.pypy_version_info[:3])\n"
            "print(v)",
        ],
        capture_output=True,
        text=True,
        cwd=TOP,
    )
    return done.stdout.strip() or version


@contextlib.contextmanager
def locked(path):
    """One run at a time of what path names (a build another would redo under it)."""
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
