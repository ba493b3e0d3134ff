import importlib
import os

import pytest

MODULE_NAMES = ("extentcopy", "casemap")


def pytest_report_header(config):
    lines = []
    for name in MODULE_NAMES:
        try:
            lines.append(f"{name}: {importlib.import_module(name).__file__}")
        except ImportError as error:
            lines.append(f"{name}: not importable ({error})")
    return lines


def require_or_skip(reason):
    """Skip where the machine lacks a facility; in CI a missing one fails."""
    if os.environ.get("CI"):
        pytest.fail(f"required in CI: {reason}")
    pytest.skip(reason)


@pytest.fixture(scope="session")
def locale_path(tmp_path_factory):
    import locales

    path = locales.compile_locales(str(tmp_path_factory.mktemp("locales")))
    if path is None:
        require_or_skip("localedef is not installed (Debian package libc-bin/locales)")
    return path


HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_TIMEOUT = 120  # seconds; a copy that loops forever fails instead of hanging


@pytest.fixture(scope="session")
def interposer(tmp_path_factory):
    """The fault interposer, built for the tests only and never installed."""
    import shutil
    import subprocess

    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        require_or_skip("no C compiler to build the fault interposer")
    library = str(tmp_path_factory.mktemp("fault") / "libfault.so")
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
         "-o", library, os.path.join(HERE, "fault", "interpose.c"), "-ldl"],
        check=True, timeout=120,
    )
    return library


@pytest.fixture
def run_child(interposer):
    """run_child(spec, schedule="") -> the child's outcome (see fault_child.py)."""
    import json
    import subprocess
    import sys

    def run(spec, schedule="", module="extentcopy", timeout=CHILD_TIMEOUT):
        env = dict(os.environ)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), interposer]))
        env["FAULT_SCHEDULE"] = schedule
        env["FAULT_MODULE"] = module
        done = subprocess.run(
            [sys.executable, os.path.join(HERE, "fault_child.py"), json.dumps(spec)],
            env=env, capture_output=True, text=True, timeout=timeout,
        )
        assert done.returncode == 0, done.stderr
        outcome = json.loads(done.stdout.strip().splitlines()[-1])
        outcome["real_errors"] = {
            op: {int(number): count for number, count in errors.items()}
            for op, errors in outcome["real_errors"].items()
        }
        assert outcome["module_seen"], "the interposer never saw the module load"
        return outcome

    return run


FILESYSTEMS = ("ext4", "tmpfs", "xfs", "btrfs")


@pytest.fixture(scope="session")
def mounted(tmp_path_factory):
    """mounted(kind) -> the mount point of a fresh filesystem of that kind,
    mounted on first use and unmounted when the session ends."""
    import mounts

    workdir = str(tmp_path_factory.mktemp("mounts"))
    points, failures = {}, {}

    def get(kind):
        if kind not in points and kind not in failures:
            try:
                points[kind] = mounts.mount(kind, workdir)
            except mounts.Unavailable as error:
                failures[kind] = str(error)
        if kind in failures:
            require_or_skip(f"cannot mount {kind}: {failures[kind]}")
        return points[kind]

    yield get
    for point in points.values():
        mounts.unmount(point)


@pytest.fixture
def on_fs(mounted):
    """on_fs(kind) -> a fresh directory on a filesystem of that kind."""
    import tempfile

    import shutil

    made = []

    def make(kind):
        made.append(tempfile.mkdtemp(dir=mounted(kind), prefix="t"))
        return made[-1]

    yield make
    for path in made:
        shutil.rmtree(path, ignore_errors=True)
