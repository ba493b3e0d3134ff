"""A copy can always be stopped: one signal, partway through a long copy,
runs its Python handler while the copy is still under way, in every stage.

A caught signal seldom makes a call fail with EINTR: it cuts an in-kernel
transfer short, and it does not stop reads and writes of regular files at
all, nor some in-kernel copies. The handler must run all the same, long
before the copy would end.
"""

import errno
import os
import sys

import pytest

from tests.helpers.fsutil import KiB, Layout, MiB, data_map, same_bytes
from tests.helpers.interposer import rule, schedule

pytestmark = [pytest.mark.boundary]

TO_SENDFILE = rule("lseek_data", 1, errno.EINVAL)
STAGES = [
    # name, schedule, source
    ("sparse stage", "", "dense"),
    # every extent copied in full: no transfer is cut short
    ("sparse stage, 16,384 extents of 4 KiB", "", "fragmented"),
    ("sendfile stage", TO_SENDFILE, "dense"),
    ("read/write stage", schedule(TO_SENDFILE, rule("sendfile", 1, errno.EINVAL)), "dense"),
]
EXTENTS = 16384
AFTER = 0.02  # seconds into the copy; a copy of the big source takes far longer


def alarm(run_child, src, dst, schedule, handler, **job):
    job.update(mode="alarm", src=src, dst=dst, after=AFTER, handler=handler)
    return run_child(job, schedule, script="reliability_child.py", timeout=600)


def is_prefix(path, src):
    return same_bytes(path, src, [(0, os.path.getsize(path))])


@pytest.fixture(scope="module")
def fragmented_source(tmp_path_factory):
    """(path, size): 4 KiB of data in every 8 KiB."""
    size = EXTENTS * 8 * KiB
    layout = Layout(size, tuple((i * 8 * KiB, 4 * KiB) for i in range(EXTENTS)))
    path = layout.write(str(tmp_path_factory.mktemp("fragmented") / "src"))
    yield path, size
    os.remove(path)


@pytest.fixture
def source(request, big_source):
    return {
        "dense": lambda: big_source,
        "fragmented": lambda: request.getfixturevalue("fragmented_source"),
    }


@pytest.mark.parametrize("handler", ["return", "raise"])
@pytest.mark.parametrize("stage, schedule, kind", STAGES, ids=[s[0] for s in STAGES])
def test_handler_runs_during_the_copy(
    stage, schedule, kind, handler, source, run_child, tmp_path, report
):
    src, size = source[kind]()
    dst = str(tmp_path / "dst")
    outcome = alarm(run_child, src, dst, schedule, handler)

    assert len(outcome["sizes_in_handler"]) == 1, outcome
    assert outcome["sizes_in_handler"][0] < size, "the handler ran only once the copy was done"
    if handler == "raise":
        assert (outcome.get("exception"), outcome.get("message")) == (
            "KeyboardInterrupt",
            "from the handler",
        ), outcome
        assert outcome["final_size"] < size
        assert is_prefix(dst, src), "the destination is not an exact prefix of the source"
    else:
        assert outcome.get("result") == size, outcome
        assert same_bytes(src, dst)
        assert data_map(dst) == data_map(src)
    report(
        "signals during a copy",
        f"{stage}, handler that {handler}s",
        f"ran at {outcome['sizes_in_handler'][0] // MiB} of {size // MiB} MiB; "
        f"{outcome['final_size'] // MiB} MiB at the end",
    )


# Sources that read on without end: /proc/self/pagemap reports size 0 and
# reads on for hundreds of GiB in a 64-bit process (a 32-bit one's ends at
# 8 MiB, its 4 GiB of address space); /dev/zero everywhere.
ENDLESS = [
    pytest.param(
        "/proc/self/pagemap",
        marks=pytest.mark.skipif(
            sys.maxsize < 2**32, reason="a 32-bit process's pagemap ends at 8 MiB"
        ),
    ),
    "/dev/zero",
]


@pytest.mark.parametrize("endless", ENDLESS)
def test_endless_source_can_be_stopped(endless, run_child, tmp_path, report):
    """The file size limit keeps a copy that cannot be stopped off the disk."""
    limit = 1 << 30
    outcome = alarm(run_child, endless, str(tmp_path / "dst"), "", "raise", fsize_limit=limit)
    assert (outcome.get("exception"), outcome.get("message")) == (
        "KeyboardInterrupt",
        "from the handler",
    ), outcome
    assert outcome["final_size"] < limit
    report(
        "signals during a copy",
        f"{endless}, handler that raises",
        f"stopped after {outcome['final_size'] // MiB} MiB",
    )


# In-kernel copies that run to their end with a signal pending, however long
# they take: from tmpfs at times, and a reflink that first writes back what
# of the source is dirty (XFS the range asked for, btrfs the whole file).
# Neither comes about at will, nor stays: other work's writeback may clean
# the source first. The interposer stands in for such a kernel, moving 256
# bytes a microsecond, a second for the big source; bench/ shows the real
# ones (stop_latency_media).
SLOW_KERNEL = 256
SLOW = [
    ("a slow in-kernel copy", rule("copy_file_range", "*", slow=SLOW_KERNEL)),
    (
        "a slow sendfile after the switch",
        schedule(rule("copy_file_range", 1, errno.EXDEV), rule("sendfile", "*", slow=SLOW_KERNEL)),
    ),
    ("a slow sendfile stage", schedule(TO_SENDFILE, rule("sendfile", "*", slow=SLOW_KERNEL))),
]


@pytest.mark.parametrize("name, schedule", SLOW, ids=[s[0] for s in SLOW])
def test_handler_runs_during_a_request_no_signal_cuts_short(
    name, schedule, big_source, run_child, tmp_path, report
):
    src, size = big_source
    dst = str(tmp_path / "dst")
    outcome = alarm(run_child, src, dst, schedule, "raise")
    assert (outcome.get("exception"), outcome.get("message")) == (
        "KeyboardInterrupt",
        "from the handler",
    ), outcome
    assert outcome["sizes_in_handler"][0] < size, "the handler ran only once the copy was done"
    assert is_prefix(dst, src), "the destination is not an exact prefix of the source"
    report(
        "signals during a copy",
        f"{name}, handler that raises",
        f"ran at {outcome['sizes_in_handler'][0] // MiB} of {size // MiB} MiB",
    )
