import importlib
import os

import pytest

from tests.helpers import CHILDREN, environment
from tests.helpers.environment import (
    MODULE_NAMES,
    child_env,
    require_or_skip,
    room_for,
)


def pytest_report_header(config):
    lines = []
    for name in MODULE_NAMES:
        try:
            lines.append(f"{name}: {importlib.import_module(name).__file__}")
        except ImportError as error:
            lines.append(f"{name}: not importable ({error})")
    return lines


@pytest.fixture(scope="session", autouse=True)
def run_directory(tmp_path_factory):
    """This run's pytest base directory, marked as its own. First what runs
    that were killed left is cleared (leftovers.py); once the session has
    ended, the large files that failed tests keep go, their logs stay
    (pytest_sessionfinish)."""
    from tests.helpers import leftovers

    base = str(tmp_path_factory.getbasetemp())
    leftovers.mark(base)
    _RUN_DIRECTORY.append(base)
    # pytest-of-<user>/pytest-<n>, and an xdist worker's popen-gw<k> in it
    above = [os.path.dirname(base), os.path.dirname(os.path.dirname(base))]
    root = next((d for d in above if os.path.basename(d).startswith("pytest-of-")), above[0])
    _CLEARED.extend(leftovers.clear_gone_runs(root))
    return base


_CLEARED, _RUN_DIRECTORY = [], []
_PASSED_IN = pytest.StashKey()  # the tmp_path of a test whose call passed


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.when == "call" and report.passed and "tmp_path" in item.funcargs:
        item.stash[_PASSED_IN] = str(item.funcargs["tmp_path"])


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    """A test that passed leaves no data behind once its fixtures are gone,
    where pytest keeps its directory (before 7.3, as Debian 12's: the
    retention policy is newer): the signal storms' copies alone came to
    7 GiB in a session, more than an emulated root's temporary directory in
    memory could hold."""
    yield
    directory = item.stash.get(_PASSED_IN, None)
    if directory and os.path.isdir(directory):
        from tests.helpers import leftovers

        leftovers.remove_large_files(directory)


@pytest.fixture(scope="session")
def locale_path(tmp_path_factory, request):
    """The compiled test locales; --locales names them where they were
    compiled already (the emulated lanes: localedef under emulation
    took each worker 17 s)."""
    from tests.helpers import locales

    path = request.config.getoption("--locales") or locales.compile_locales(
        str(tmp_path_factory.mktemp("locales"))
    )
    if path is None:
        require_or_skip("localedef is not installed (Debian package libc-bin/locales)")
    return path


CHILD_TIMEOUT = 120  # seconds; a copy that loops forever fails instead of hanging


@pytest.fixture(scope="session")
def interposer(tmp_path_factory, request):
    """The fault interposer (interposer.py); --interposer names one built
    already (the emulated lanes, by the cross compiler)."""
    import shutil

    from tests.helpers.interposer import build

    if request.config.getoption("--interposer"):
        return request.config.getoption("--interposer")
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        require_or_skip("no C compiler to build the fault interposer")
    library = str(tmp_path_factory.mktemp("fault") / "libfault.so")
    build(compiler, library)
    return library


@pytest.fixture(scope="session")
def scriptfs(tmp_path_factory, request):
    """The scripted FUSE filesystem (fuse/scriptfs.c), built for the tests
    only and never installed; --scriptfs names one built already (the cross
    compiler's, under emulation)."""
    from tests.helpers.media import build_scriptfs
    from tests.helpers.mounts import Unavailable

    if request.config.getoption("--scriptfs"):
        return request.config.getoption("--scriptfs")
    try:
        return build_scriptfs(str(tmp_path_factory.mktemp("scriptfs")))
    except Unavailable as error:
        require_or_skip(str(error))


# The child scripts whose runs the fork server makes: those that need no
# environment of their own.
FORKED_SCRIPTS = ("fault_child.py", "reliability_child.py", "media_child.py")


@pytest.fixture(scope="session")
def fork_server(interposer):
    """The waiting child that forks a fresh process for each run of
    FORKED_SCRIPTS (fork_server.py). Not under the sanitizers: their leak
    check runs at a process's exit, and each test's own child keeps it."""
    import sys

    from tests.helpers import fork_server, runtime

    if environment.SANITIZED:
        yield None
        return
    command = [sys.executable, *runtime.CHILD_OPTIONS, fork_server.__file__]
    server = fork_server.ForkServer(command, dict(child_env(interposer), FAULT_SCHEDULE=""))
    yield server
    server.close()


@pytest.fixture
def run_child(interposer, fork_server):
    """run_child(job, schedule="") -> the child's outcome (see fault_child.py)."""
    import json
    import subprocess
    import sys

    def run(
        job,
        schedule="",
        module="extentcopy",
        timeout=CHILD_TIMEOUT,
        script="fault_child.py",
        env=None,
    ):
        from tests.helpers import runtime

        if fork_server and script in FORKED_SCRIPTS and module == "extentcopy" and not env:
            done = fork_server.run(
                os.path.join(CHILDREN, script), json.dumps(job), schedule, timeout
            )
        else:
            child = child_env(interposer)
            child.update(env or {}, FAULT_SCHEDULE=schedule, FAULT_MODULE=module)
            done = subprocess.run(
                [
                    sys.executable,
                    *runtime.CHILD_OPTIONS,
                    os.path.join(CHILDREN, script),
                    json.dumps(job),
                ],
                env=child,
                capture_output=True,
                text=True,
                timeout=timeout,
            )
        assert done.returncode == 0, done.stderr
        outcome = json.loads(done.stdout.strip().splitlines()[-1])
        outcome["stderr"] = done.stderr
        if script != "fault_child.py":
            return outcome
        outcome["real_errors"] = {
            op: {int(number): count for number, count in errors.items()}
            for op, errors in outcome["real_errors"].items()
        }
        assert outcome["module_seen"], "the interposer never saw the module load"
        return outcome

    return run


@pytest.fixture(scope="session")
def mounted(tmp_path_factory):
    """mounted(kind) -> the mount point of a fresh filesystem of that kind,
    mounted on first use and unmounted when the session ends."""
    from tests.helpers import mounts

    workdir = str(tmp_path_factory.mktemp("mounts"))
    points, failures, images = {}, {}, []

    def get(kind):
        if kind not in points and kind not in failures:
            try:
                if kind != "tmpfs" and not images:
                    images.append(mounts.mount_tmpfs(os.path.join(workdir, "images")))
                # The images in memory: the filesystems are what the tests
                # exercise, not the disk, which other work may keep busy; and
                # an image on the disk takes seconds to delete.
                points[kind] = mounts.mount(
                    kind, workdir, direct_io=False, images=images[0] if images else None
                )
            except mounts.Unavailable as error:
                failures[kind] = str(error)
        if kind in failures:
            require_or_skip(f"cannot mount {kind}: {failures[kind]}")
        return points[kind]

    yield get
    for point in [*points.values(), *images]:
        mounts.unmount(point)


@pytest.fixture
def on_fs(mounted):
    """on_fs(kind) -> a fresh directory on a filesystem of that kind."""
    import shutil
    import tempfile

    made = []

    def make(kind):
        made.append(tempfile.mkdtemp(dir=mounted(kind), prefix="t"))
        return made[-1]

    yield make
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def rig(tmp_path, on_fs):
    """Where a case puts its files, on the media it brings up (media_cases)."""
    from tests.helpers.media_cases import Rig

    placed = Rig(tmp_path, on_fs)
    yield placed
    placed.undo()


# With xdist, tests that share a costly session fixture run on one worker,
# which makes it once: the 512 MiB source (and with it the signal storms,
# which then never run beside each other), the filesystem images, the builds.
GROUPS = [
    ("big source", lambda item: "big_source" in item.fixturenames),
    ("filesystems", lambda item: "mounted" in item.fixturenames),
    (
        "builds",
        lambda item: "built" in item.fixturenames or item.fspath.basename == "test_packaging.py",
    ),
]


# First: xdist before 3.9 reads the groups in a hook of this name too (3.5,
# CPython 3.7's; Debian 12's 3.1), and its own ran before this one, and
# found none.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    check_kinds(config, items)
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        group = next((name for name, member in GROUPS if member(item)), None)
        if group:
            item.add_marker(pytest.mark.xdist_group(group))


def check_kinds(config, items):
    """Lanes select tests by kind (pyproject.toml's markers that say "a
    kind:"): a module that names none, or two, would leave its lanes
    unnoticed."""
    kinds = set()
    for line in config.getini("markers"):
        name, _, description = line.partition(":")
        if description.strip().startswith("a kind:"):
            kinds.add(name.strip())
    wrong = {}
    for item in items:
        named = sorted(kinds.intersection(mark.name for mark in item.iter_markers()))
        if len(named) != 1:
            wrong[item.module.__name__] = named
    if wrong:
        raise pytest.UsageError(
            "each test module names one kind of "
            + ", ".join(sorted(kinds))
            + ": "
            + "; ".join(f"{module}: {named or 'none'}" for module, named in sorted(wrong.items()))
        )


def pytest_configure(config):
    """The facts that helpers read at import time, set before any test module
    is collected."""
    from tests.helpers import runtime

    environment.run_with_sanitizer(config.getoption("--sanitizer-runtime"))
    runtime.run_under(config.getoption("--emulator"))


def pytest_addoption(parser):
    parser.addoption(
        "--long",
        action="store_true",
        help="long reliability runs: bigger storms, more fault schedules",
    )
    facts = parser.getgroup("facts", "what the lane knows of where the tests run (noxfile.py)")
    facts.addoption(
        "--toolchains",
        choices=("clang", "all", "none"),
        default="clang",
        help="the binary checks' own builds: clang (default), every toolchain and flag set "
        "of tests/helpers/builds.py, or none",
    )
    facts.addoption(
        "--built-wheel",
        metavar="WHEEL",
        help="the wheel set-up built, which the packaging tests check",
    )
    facts.addoption(
        "--keep-wheel",
        metavar="DIR",
        help="where the packaging tests leave the wheel they repaired",
    )
    facts.addoption(
        "--reliability-report",
        metavar="FILE",
        help="where the run's reliability figures go, as JSON",
    )
    facts.addoption(
        "--sanitizer-runtime",
        metavar="LIBRARY",
        help="the sanitizer runtime that this run preloads, which the Python children preload too",
    )
    facts.addoption(
        "--emulator",
        metavar="NAME",
        help="the tests run under this emulator (qemu-user): no seccomp, sparser signal storms",
    )
    facts.addoption("--interposer", metavar="LIBRARY", help="the fault interposer, built already")
    facts.addoption("--locales", metavar="DIR", help="the test locales, compiled already")
    facts.addoption(
        "--scriptfs", metavar="PROGRAM", help="the tests' FUSE filesystem, built already"
    )
    parser.addoption(
        "--debug-interpreter",
        action="store_true",
        help="the interpreter is a debug build of CPython: the tests that need one fail "
        "instead of skipping where it is not (the debug lanes)",
    )
    parser.addoption(
        "--release",
        metavar="DIR",
        help="the release to check from its files alone (tests/test_release.py)",
    )


@pytest.fixture(scope="session")
def long_run(request):
    return request.config.getoption("--long")


@pytest.fixture(scope="session")
def big_source(tmp_path_factory, long_run):
    """(path, size): one dense file of random bytes, big enough that a copy
    takes a good part of a second, shared by the tests that interrupt copies
    and removed when the session ends."""
    from tests.helpers.fsutil import Layout, MiB

    # 256 MiB: a copy of 0.15 s or more here, thousands of storm signals
    # and hundreds of real EINTRs; a handler 20 ms in meets it under way.
    size = (2048 if long_run else 256) * MiB
    directory = tmp_path_factory.mktemp("big")
    room_for(str(directory), 3 * size)  # the source and two copies beside it
    path = Layout(size, ((0, size),)).write(str(directory / "src"))
    yield path, size
    os.remove(path)


_REPORT = {}


@pytest.fixture(scope="session")
def report():
    """report(section, name, value): a figure for the reliability summary."""

    def add(section, name, value=None):
        """With no value, counts: one more for this name."""
        figures = _REPORT.setdefault(section, {})
        figures[name] = figures.get(name, 0) + 1 if value is None else value

    return add


def pytest_sessionfinish(session):
    """Every session fixture is gone: the large files of failed tests go too.
    An xdist worker hands its figures to the controller, which prints them."""
    import json

    from tests.helpers import leftovers

    for base in _RUN_DIRECTORY:
        leftovers.remove_large_files(base)
        leftovers.unmark(base)
    output = getattr(session.config, "workeroutput", None)
    if output is not None:
        output["report"] = json.dumps(_REPORT)
        output["cleared"] = json.dumps(_CLEARED)


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    import json

    output = getattr(node, "workeroutput", {})  # none from a worker that crashed
    _CLEARED.extend(json.loads(output.get("cleared", "[]")))
    for section, figures in json.loads(output.get("report", "{}")).items():
        mine = _REPORT.setdefault(section, {})
        for name, value in figures.items():
            counted = isinstance(value, int) and isinstance(mine.get(name), int)
            mine[name] = mine[name] + value if counted else value


def pytest_terminal_summary(terminalreporter):
    if _CLEARED:
        terminalreporter.write_line(f"cleared what killed runs left in: {', '.join(_CLEARED)}")
    if not _REPORT:
        return
    import json

    terminalreporter.section("reliability figures")
    for section, figures in _REPORT.items():
        for name, value in figures.items():
            terminalreporter.write_line(f"{section}: {name}: {value}")
    path = terminalreporter.config.getoption("--reliability-report")
    if path:
        with open(path, "w") as f:
            json.dump({"run": run_description(), **_REPORT}, f, indent=1, sort_keys=True)


def run_description():
    """When, where and of which product the figures were taken."""
    from harness import record

    return record.run_record(cpus=len(os.sched_getaffinity(0)))
