"""Reliability under load: signal storms, many threads, and leaks.

Quick sizes by default; `pytest --long` runs bigger storms and more copies.
The figures go to the session's reliability summary.
"""

import errno
import hashlib
import os

import pytest

from tests.helpers import runtime
from tests.helpers.environment import SANITIZED
from tests.helpers.fsutil import KiB, Layout, MiB, same_bytes
from tests.helpers.interposer import rule, schedule

pytestmark = [pytest.mark.kernel]

TO_SENDFILE = rule("lseek_data", 1, errno.EINVAL)
TO_READ_WRITE = schedule(TO_SENDFILE, rule("sendfile", 1, errno.EINVAL))
# The read/write stage writing into a pipe: only the seeks that a pipe
# refuses are steered; its writes block and are interrupted for real.
INTO_PIPE = schedule(
    TO_SENDFILE, rule("lseek_set_dst", 1, errno.EINVAL), rule("ftruncate", 1, "zero")
)
# Requests of 64 KiB: each transfer ends on its own, so the timer's signals
# land at every point of a call, its very start included. With whole-extent
# requests every signal cuts a transfer short instead, and the next one
# starts just after it: a periodic timer then never meets a call's start.
CUT = "@*=short:65536"

STORMS = [
    # name, schedule, into a pipe, whether calls must see EINTR for real
    ("sparse stage", "", False, False),
    ("sparse stage, 64 KiB requests", "copy_file_range" + CUT, False, True),
    ("sendfile stage", TO_SENDFILE, False, False),
    ("sendfile stage, 64 KiB requests", TO_SENDFILE + ",sendfile" + CUT, False, True),
    # Reads and writes of regular files stop only for fatal signals.
    ("read/write stage", TO_READ_WRITE, False, False),
    ("read/write stage into a pipe", INTO_PIPE, True, True),
]
INTERVALS = [100e-6, 500e-6]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(8 * MiB), b""):
            digest.update(chunk)
    return digest.hexdigest()


@pytest.fixture(scope="module")
def source_digest(big_source):
    return sha256(big_source[0])


def storm(run_child, src, dst, schedule, pipe, interval, handler="count"):
    job = {
        "mode": "storm",
        "src": src,
        "dst": dst,
        "interval": interval,
        "handler": handler,
        "pipe": pipe,
    }
    return run_child(job, schedule, script="reliability_child.py", timeout=600)


@pytest.mark.parametrize("interval", INTERVALS, ids=lambda i: f"{i * 1e6:.0f}us")
@pytest.mark.parametrize("name, schedule, pipe, interrupted", STORMS, ids=[s[0] for s in STORMS])
def test_signal_storm_loses_nothing(
    name,
    schedule,
    pipe,
    interrupted,
    interval,
    big_source,
    source_digest,
    run_child,
    tmp_path,
    report,
):
    src, size = big_source
    quiet = storm(run_child, src, str(tmp_path / "quiet"), schedule, pipe, 0)
    stormy = storm(run_child, src, str(tmp_path / "stormy"), schedule, pipe, interval)

    assert quiet.get("result") == stormy.get("result") == size, (quiet, stormy)
    if pipe:
        assert quiet["received_sha256"] == stormy["received_sha256"] == source_digest
    else:
        assert same_bytes(str(tmp_path / "quiet"), str(tmp_path / "stormy"))
        assert sha256(str(tmp_path / "stormy")) == source_digest
    restarts = sum(stormy["real_eintr"].values())
    pauses = stormy["attempts"] - 1 - restarts
    timed = stormy["timed_pauses"]  # attempts that had run their time
    if schedule.startswith(TO_READ_WRITE) or pipe:
        # Reads and writes pause after a run of bounded length, and after no
        # short count. Between regular files nothing else stops them, and a
        # copy of the big source runs longer than one run.
        assert pauses == timed >= (0 if pipe else 1), stormy
        assert timed < stormy["transfers"]["write"], "a run is many writes long"
    else:
        assert pauses == sum(stormy["short_transfers"].values()) + timed, (
            "one new attempt per interruption, per short transfer and per run's end"
        )
    assert stormy["handler_runs"] >= restarts + (0 if restarts else 1)
    if interrupted:
        assert restarts >= 1, f"the storm never interrupted a system call: {stormy}"
    transfers = sum(stormy["transfers"].values())
    report(
        "signal storms",
        f"{name}, every {interval * 1e6:.0f} us",
        f"{size // MiB} MiB intact; {transfers} transfers; handler ran "
        f"{stormy['handler_runs']} times; {restarts} real EINTR restarts, "
        f"at most {stormy['longest_eintr_run']} in a row",
    )


@pytest.mark.parametrize("name, schedule, pipe, interrupted", STORMS, ids=[s[0] for s in STORMS])
def test_handler_that_raises_stops_the_copy(
    name, schedule, pipe, interrupted, big_source, run_child, tmp_path
):
    src, size = big_source
    dst = str(tmp_path / "dst")
    outcome = storm(
        run_child, src, dst, schedule, pipe, 100e-6 * runtime.EMULATION_SLOWDOWN, handler="raise"
    )
    assert outcome.get("exception") == "KeyboardInterrupt", outcome
    assert outcome["calls_after_raise"] == {}, "the call went on after the handler raised"
    copied = outcome["received"] if pipe else os.path.getsize(dst)
    assert copied < size, "the copy went on to the end"


THREADS, REPEAT = 16, 100
THREAD_LAYOUT = Layout(256 * KiB, ((16 * KiB, 64 * KiB), (128 * KiB, 96 * KiB)))


@pytest.mark.parametrize(
    "name, schedule",
    [
        ("sparse stage", ""),
        ("sendfile stage", rule("lseek_data", "*", errno.EINVAL)),
        (
            "read/write stage",
            schedule(rule("lseek_data", "*", errno.EINVAL), rule("sendfile", "*", errno.EINVAL)),
        ),
    ],
)
def test_threads_copy_at_once(name, schedule, run_child, tmp_path, long_run, report):
    pairs = []
    for i in range(THREADS):
        src = THREAD_LAYOUT.write(str(tmp_path / f"src{i}"), seed=i)
        pairs.append([src, str(tmp_path / f"dst{i}")])
    repeat = REPEAT * (10 if long_run else 1)
    outcome = run_child(
        {"mode": "threads", "pairs": pairs, "repeat": repeat},
        schedule,
        script="reliability_child.py",
        timeout=900,
    )
    assert outcome["failures"] == []
    assert outcome["copies"] == THREADS * repeat
    used = {
        "sparse stage": "copy_file_range",
        "sendfile stage": "sendfile",
        "read/write stage": "read",
    }[name]
    assert outcome["stages"][used] >= THREADS * repeat
    report("threads", name, f"{THREADS} threads x {repeat} copies, all correct")


LEAK_CALLS = 100_000
ALL_TO_READ_WRITE = schedule(
    rule("lseek_data", "*", errno.EINVAL), rule("sendfile", "*", errno.EINVAL)
)
LEAK_PATHS = [
    # name, schedule, call, outcome
    ("sparse stage copy", "", "copy", "result"),
    ("sendfile stage copy", rule("lseek_data", "*", errno.EINVAL), "copy", "result"),
    ("read/write stage copy", ALL_TO_READ_WRITE, "copy", "result"),
    ("OSError, closed descriptor", "", "closed descriptor", "OSError"),
    (
        "OSError after the buffer was allocated",
        schedule(ALL_TO_READ_WRITE, rule("write", "*", errno.ENOSPC)),
        "copy",
        "OSError",
    ),
    (
        "KeyboardInterrupt after the buffer was allocated",
        schedule(ALL_TO_READ_WRITE, rule("read", "*", "eintr")),
        "copy",
        "KeyboardInterrupt",
    ),
    ("TypeError from the parser", "", "bad argument", "TypeError"),
    ("casemap.tolower", "", "casemap", "result"),
    ("casemap OverflowError", "", "casemap overflow", "OverflowError"),
]


@pytest.fixture
def small_files(tmp_path):
    src = Layout(8 * KiB, ((0, 8 * KiB),)).write(str(tmp_path / "src"))
    return src, str(tmp_path / "dst")


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's quarantine holds freed memory")
@pytest.mark.parametrize(
    "name, schedule, call, outcome", LEAK_PATHS, ids=[p[0] for p in LEAK_PATHS]
)
def test_repeated_calls_do_not_grow_memory(
    name, schedule, call, outcome, small_files, run_child, report
):
    src, dst = small_files
    result = run_child(
        {
            "mode": "leak",
            "src": src,
            "dst": dst,
            "call": call,
            "outcome": outcome,
            "calls": LEAK_CALLS,
        },
        schedule,
        script="reliability_child.py",
        timeout=900,
    )
    # A lost 4 KiB buffer per call would be 400 MB; a lost int, 2.8 MB.
    assert result["growth_kib"] < 256, result
    report("leaks", name, f"{result['growth_kib']} KiB after {LEAK_CALLS:,} calls")


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A frame of ours: unsymbolized, it names the module file; symbolized, a source.
OUR_FRAMES = (
    "extentcopy.cpython",
    "casemap.cpython",
    os.path.join(ROOT, "copy") + "/",
    os.path.join(ROOT, "case") + "/",
)


@pytest.mark.skipif(not SANITIZED, reason="needs the sanitizer build (nox -s sanitize)")
@pytest.mark.parametrize(
    "name, schedule, call, outcome", LEAK_PATHS, ids=[p[0] for p in LEAK_PATHS]
)
def test_leak_sanitizer_finds_no_loss_from_the_modules(
    name, schedule, call, outcome, small_files, run_child, report
):
    src, dst = small_files
    options = os.environ.get("ASAN_OPTIONS", "")
    # Objects in malloc'd blocks, so that the leak check follows their pointers.
    result = run_child(
        {
            "mode": "leak",
            "src": src,
            "dst": dst,
            "call": call,
            "outcome": outcome,
            "calls": 1000,
            "canary": True,
        },
        schedule,
        script="reliability_child.py",
        timeout=900,
        env={"ASAN_OPTIONS": options + ":detect_leaks=1:exitcode=0", "PYTHONMALLOC": "malloc"},
    )
    blocks = result["stderr"].split("\n\n")
    ours = [b for b in blocks if "leak of" in b and any(m in b for m in OUR_FRAMES)]
    assert ours == [], "\n\n".join(ours)
    assert "leak of 77777 byte(s)" in result["stderr"], "the leak check did not see the canary"
    report("leak sanitizer", name, "no leak from the modules")
