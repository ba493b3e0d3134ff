"""Both modules in subinterpreters: isolated ones with a GIL of their own
(3.12 on), a pool of them (3.14 on), and legacy ones that share the main
interpreter's GIL (every version). Each runs in a child process with a
timeout (interpreters_child.py), so that a crash fails only its test."""

import errno

import pytest

from tests.helpers import runtime, subinterpreters
from tests.helpers.fsutil import KiB, Layout, MiB, assert_same_sparse_file, same_bytes
from tests.helpers.interposer import rule, schedule
from tests.helpers.locales import SINGLE_BYTE

pytestmark = [pytest.mark.boundary]

DE = "de_DE.ISO-8859-1"
SPARSE = Layout(1 * MiB, ((128 * KiB, 64 * KiB), (512 * KiB, 128 * KiB)))  # holes around
DENSE = Layout(3 * MiB, ((0, 3 * MiB),))
MANY = Layout(64 * 128 * KiB, tuple((i * 128 * KiB, 64 * KiB) for i in range(64)))
CODES = [*range(-200, 301), -(2**31), 2**31 - 1]

needs_isolated = pytest.mark.skipif(
    not subinterpreters.ISOLATED, reason="isolated interpreters came with CPython 3.12"
)
needs_legacy = runtime.cpython_only("PyPy has no subinterpreters")
KINDS = [pytest.param("isolated", marks=needs_isolated), pytest.param("legacy", marks=needs_legacy)]


@pytest.fixture
def in_interpreters(run_child):
    """in_interpreters(job, schedule="") -> what interpreters_child.py printed."""

    def run(job, schedule=""):
        # Its subinterpreters find the tests' packages by PYTHONPATH (child_env).
        return run_child(job, schedule, script="interpreters_child.py", timeout=300)

    return run


def files(tmp_path, *layouts):
    """[(layout, [src, dst])] with each source made, each of other bytes."""
    made = []
    for i, layout in enumerate(layouts):
        src = layout.write(str(tmp_path / f"src{i}"), seed=i)
        made.append((layout, [src, str(tmp_path / f"dst{i}")]))
    return made


def check_copies(made, copies):
    assert copies == [{"result": layout.size} for layout, _ in made]
    for _, (src, dst) in made:
        assert_same_sparse_file(src, dst)


@pytest.mark.parametrize("kind", KINDS)
def test_modules_copy_and_map_in_a_subinterpreter(kind, in_interpreters, tmp_path, locale_path):
    made = files(tmp_path, SPARSE, DENSE)
    outcome = in_interpreters(
        {
            "mode": "copy",
            "kind": kind,
            "pairs": [p for _, p in made],
            "codes": CODES,
            "locale": DE,
            "locpath": locale_path,
        }
    )
    check_copies(made, outcome["copies"])
    assert outcome["case_map"] == outcome["c_library"]
    assert outcome["case_map"]["upper"][CODES.index(228)] == 196, "the locale was not in force"


@needs_isolated
def test_each_thread_maps_by_its_own_locale(in_interpreters, locale_path):
    """Isolated interpreters in threads whose locales differ, all at once."""
    names = [*SINGLE_BYTE, "C"]
    outcome = in_interpreters(
        {"mode": "locales", "locales": names, "codes": CODES, "rounds": 5, "locpath": locale_path}
    )
    threads = outcome["threads"]
    assert sorted(threads) == sorted(names), outcome
    for name, seen in threads.items():
        assert all(answer == seen["c_library"] for answer in seen["answers"]), name
    tables = [seen["c_library"]["upper"] for seen in threads.values()]
    assert len({tuple(t) for t in tables}) == len(names), "the locales do not differ"


@pytest.mark.skipif(
    not subinterpreters.POOL, reason="InterpreterPoolExecutor came with CPython 3.14"
)
def test_interpreter_pool_copies_sixteen_files_at_once(in_interpreters, tmp_path):
    made = files(tmp_path, *[SPARSE if i % 2 else DENSE for i in range(16)])
    outcome = in_interpreters({"mode": "pool", "workers": 4, "pairs": [p for _, p in made]})
    check_copies(made, outcome["copies"])


CYCLES, WARMUP, BASELINE_CYCLES = 400, 100, 250
# Where the interpreter itself keeps memory of each one it ends, no growth
# of the modules' own can be told apart, and the descriptors alone are
# checked: a descriptor lost per interpreter shows in these as in 1,000.
DESCRIPTOR_CYCLES = 200


def growth_kib(marks, last):
    return marks[str(last)]["rss_kib"] - marks[str(WARMUP)]["rss_kib"]


@needs_isolated
def test_interpreters_made_and_ended_leave_nothing_behind(in_interpreters, tmp_path, report):
    """Each of 400 interpreters imports both modules and copies. The
    baseline, interpreters that do neither, shows first what the interpreter
    itself keeps of each one it ends."""
    src = SPARSE.write(str(tmp_path / "src"))
    job = {"mode": "cycles", "pair": [src, str(tmp_path / "dst")], "warmup": WARMUP}
    baseline = in_interpreters(dict(job, baseline=True, cycles=BASELINE_CYCLES))["marks"]
    per_interpreter = growth_kib(baseline, BASELINE_CYCLES) / (BASELINE_CYCLES - WARMUP)
    cycles = CYCLES if per_interpreter < 1 else DESCRIPTOR_CYCLES
    used = in_interpreters(dict(job, cycles=cycles))["marks"]
    assert same_bytes(src, str(tmp_path / "dst"))
    assert used[str(cycles)]["fds"] == used[str(WARMUP)]["fds"], used

    grown = growth_kib(used, cycles)
    if per_interpreter < 1:
        # A module object lost per interpreter would hold its arena: far more.
        assert grown < 1024, (used, baseline)
    report(
        "subinterpreters",
        f"{cycles:,} made and ended, each importing both modules and copying",
        f"resident set {grown:+,} KiB from the {WARMUP}th to the {cycles:,}th; "
        f"without the modules the interpreter keeps {per_interpreter:,.0f} KiB of each "
        "one it ends"
        + ("" if per_interpreter < 1 else ", so no growth can be told apart")
        + "; descriptors unchanged",
    )


@needs_isolated
def test_copy_in_a_subinterpreter_ends_while_the_main_handler_runs(in_interpreters, tmp_path):
    """A signal interrupts a call of the copy in the subinterpreter's thread;
    the main interpreter's handler then runs, and waits there until the copy
    has ended: the copy resumes without it."""
    made = files(tmp_path, MANY)
    outcome = in_interpreters(
        {"mode": "signal", "pair": made[0][1]},
        schedule(rule("copy_file_range", 5, "eintr"), rule("clock", "*", value=0)),
    )
    assert outcome["handler"] == [True, True], "the handler ran in the main thread, the copy ended"
    check_copies(made, outcome["copies"])
    assert outcome["attempts"] == 2, "one new attempt after the interruption"


ERRORS = [
    # name, schedule, exception, errno
    ("closed descriptors", "", "OSError", errno.EBADF),
    ("a read-only destination", "", "OSError", errno.EBADF),
    ("a directory as the source", "", "IsADirectoryError", errno.EISDIR),
    (
        "the destination is full",
        rule("copy_file_range", "*", errno.ENOSPC),
        "OSError",
        errno.ENOSPC,
    ),
    (
        "permission refused",
        rule("copy_file_range", "*", errno.EPERM),
        "PermissionError",
        errno.EPERM,
    ),
    (
        "sendfile would block",
        schedule(rule("lseek_data", "*", errno.EINVAL), rule("sendfile", "*", errno.EAGAIN)),
        "BlockingIOError",
        errno.EAGAIN,
    ),
    (
        "EINTR for ever, no signal behind it",
        rule("lseek_data", "*", errno.EINTR),
        "InterruptedError",
        errno.EINTR,
    ),
]


@needs_isolated
def test_errors_are_the_same_oserrors_in_a_subinterpreter(in_interpreters, tmp_path):
    src = DENSE.write(str(tmp_path / "src"))
    outcome = in_interpreters(
        {
            "mode": "errors",
            "path": src,
            "cases": [[name, schedule] for name, schedule, *_ in ERRORS],
        }
    )
    for (name, _, exception, number), seen in zip(ERRORS, outcome["errors"]):
        expected = {"exception": exception, "errno": number}
        assert (seen["case"], seen["main"], seen["isolated"]) == (name, expected, expected)
