"""Faults forced at the module's system-call boundary, one row per case.

Each row names the layout copied, the fault schedule given to the interposer
(see fault/interpose.c) and what the caller must see. Every child runs with
a timeout, so a copy that never ends fails its row.

The module's clock stands still in these children unless a row moves it: a
stage pauses once its attempt has run 20 ms, and on a loaded machine any
copy may take that long. Every new attempt and every call counted here is
then one that the row caused.
"""

import builtins
import errno
import os
from dataclasses import dataclass, field
from typing import Optional

import pytest

from tests.helpers import runtime
from tests.helpers.fsutil import KiB, Layout, MiB, data_map, same_bytes
from tests.helpers.interposer import rule, schedule

pytestmark = [pytest.mark.boundary]

DENSE = Layout(256 * KiB, ((0, 256 * KiB),))
HOLEY = Layout(1024 * KiB, ((256 * KiB, 64 * KiB), (640 * KiB, 64 * KiB)))  # holes around
ALL_HOLE = Layout(512 * KiB)
BIG_DENSE = Layout(3 * MiB, ((0, 3 * MiB),))

# The module's clock, unless a row sets it: the same time at every read.
STILL_CLOCK = rule("clock", "*", value=0)

# The first attempt has run 20 ms at the clock's second read; the next
# attempt starts at that time, and it stands still from then on.
RUN_OUT = schedule(rule("clock", 1, value=0), rule("clock", "*", value=20000))

# Preludes that force the fallback stages on any source.
TO_SENDFILE = rule("lseek_data", 1, errno.EINVAL)
TO_READ_WRITE = schedule(TO_SENDFILE, rule("sendfile", 1, errno.EINVAL))


@dataclass
class Copies:
    """Succeeds with the whole content."""

    # True: the sparse stage did it, holes stay holes; False: every byte was
    # written; an offset: holes kept before it, every byte written from it
    holes: object = True
    via: tuple = ()  # operations the copy must have used ...
    not_via: tuple = ()  # ... and must not have
    calls: dict = field(default_factory=dict)  # exact counts
    pauses: int = 0  # attempts that ended because they had run their time


@dataclass
class Ends:
    """Succeeds, with the destination cut where the source was seen to end;
    from `zeros_from` on, the source called the rest a hole."""

    at: int
    zeros_from: Optional[int] = None


@dataclass
class Raises:
    errno: int
    not_via: tuple = ()
    calls: dict = field(default_factory=dict)  # exact counts


def rule_count(schedule):
    return len([r for r in schedule.split(",") if r])


def with_clock(faults):
    """The row's rules first, so that they keep their places."""
    return faults if "clock@" in faults else schedule(faults, STILL_CLOCK)


def check_bookkeeping(outcome, schedule):
    calls = outcome["calls"]
    fired = outcome["rules_fired"][: rule_count(schedule)]
    assert all(fired), f"a rule never applied: {fired}, {outcome['trace']}"
    assert outcome["holding_lock"] == 0, "a system call ran with the interpreter lock held"
    assert calls["clock"] >= calls["save_thread"], "every attempt reads the clock as it starts"
    if "clock@" not in schedule:
        assert outcome["timed_pauses"] == 0, "the clock stood still, yet a stage ran out of time"
    assert calls["save_thread"] == calls["restore_thread"]
    assert calls["malloc"] <= 1, "the buffer is allocated at most once per call"
    allocated = calls["malloc"] - ("malloc@1=errno" in schedule)
    assert calls["free"] == allocated, "the buffer is freed on every way out"


def written_from(ranges, start, end):
    """The data map of a copy that kept the holes before start and wrote
    every byte from there to end."""
    kept = [(a, min(b, start)) for a, b in ranges if a < start]
    if kept and kept[-1][1] == start:
        return kept[:-1] + [(kept[-1][0], end)]
    return kept + [(start, end)]


def check_calls(expect, outcome):
    for op in getattr(expect, "via", ()):
        assert outcome["calls"][op] > 0, (op, outcome["trace"])
    for op in expect.not_via:
        assert outcome["calls"][op] == 0, (op, outcome["trace"])
    for op, count in expect.calls.items():
        assert outcome["calls"][op] == count, (op, outcome["trace"])
    if isinstance(expect, Copies):
        assert outcome["timed_pauses"] == expect.pauses, outcome["trace"]


def check_copy(expect, outcome, layout, src, dst):
    if isinstance(expect, Raises):
        raised = getattr(builtins, outcome.get("exception", ""), None)
        assert raised and issubclass(raised, OSError), outcome
        assert outcome.get("errno") == expect.errno, outcome
        check_calls(expect, outcome)
        return
    if isinstance(expect, Ends):
        assert outcome.get("result") == expect.at, outcome
        assert os.path.getsize(dst) == expect.at
        kept = expect.at if expect.zeros_from is None else expect.zeros_from
        assert same_bytes(src, dst, [(0, kept)])
        with open(dst, "rb") as f:
            f.seek(kept)
            assert f.read().count(0) == expect.at - kept, "only zeros past the source's word"
        return
    assert outcome.get("result") == layout.size, outcome
    assert os.path.getsize(dst) == layout.size
    assert same_bytes(src, dst)
    if expect.holes is True:
        assert data_map(dst) == data_map(src)
    elif layout.size:
        start = 0 if expect.holes is False else expect.holes
        assert data_map(dst) == written_from(data_map(src), start, layout.size), (
            "the whole-file stages write every byte"
        )
    check_calls(expect, outcome)


@pytest.fixture
def copy_under(run_child, tmp_path):
    """copy_under(layout, schedule, dst_content=None, **job) -> (outcome, src, dst)"""
    count = 0

    def run(layout, schedule, dst_content=None, **job):
        nonlocal count
        count += 1
        src = layout.write(str(tmp_path / f"src{count}"))
        dst = str(tmp_path / f"dst{count}")
        if dst_content is not None:  # a destination that holds data already
            with open(dst, "wb") as f:
                f.write(dst_content)
            job["dst_flags"] = ["O_WRONLY"]
        outcome = run_child({"src": src, "dst": dst, **job}, with_clock(schedule))
        check_bookkeeping(outcome, schedule)
        return outcome, src, dst

    return run


SPARSE_STAGE = [
    # seeks: EINVAL or EOPNOTSUPP while nothing is copied gives up on extents
    (
        "SEEK_DATA EINVAL at 0 hands over",
        DENSE,
        rule("lseek_data", 1, errno.EINVAL),
        Copies(holes=False, via=("sendfile",), not_via=("copy_file_range", "read")),
    ),
    (
        "SEEK_DATA EOPNOTSUPP at 0 hands over",
        HOLEY,
        rule("lseek_data", 1, errno.EOPNOTSUPP),
        Copies(holes=False, via=("sendfile",), not_via=("copy_file_range",)),
    ),
    (
        "SEEK_HOLE EINVAL at 0 hands over",
        DENSE,
        rule("lseek_hole", 1, errno.EINVAL),
        Copies(holes=False, via=("sendfile",), not_via=("copy_file_range",)),
    ),
    (
        "SEEK_END EINVAL at 0 hands over",
        ALL_HOLE,
        rule("lseek_end", 1, errno.EINVAL),
        Copies(holes=False, via=("sendfile",)),
    ),
    (
        "destination seek to the end EINVAL at 0 hands over",
        ALL_HOLE,
        rule("lseek_set_dst", 1, errno.EINVAL),
        Copies(holes=False, via=("sendfile",)),
    ),
    (
        "destination seek to data EOPNOTSUPP at 0 hands over",
        HOLEY,
        rule("lseek_set_dst", 1, errno.EOPNOTSUPP),
        Copies(holes=False, via=("sendfile",), not_via=("copy_file_range",)),
    ),
    # ... and once offset has left 0, nothing gives up
    (
        "SEEK_DATA EINVAL after data",
        HOLEY,
        rule("lseek_data", 2, errno.EINVAL),
        Raises(errno.EINVAL, ("sendfile",)),
    ),
    (
        "SEEK_DATA EOPNOTSUPP after data",
        HOLEY,
        rule("lseek_data", 2, errno.EOPNOTSUPP),
        Raises(errno.EOPNOTSUPP),
    ),
    (
        "SEEK_HOLE EINVAL after a leading hole",
        HOLEY,
        rule("lseek_hole", 1, errno.EINVAL),
        Raises(errno.EINVAL, ("copy_file_range", "sendfile")),
    ),
    ("SEEK_DATA EIO", DENSE, rule("lseek_data", 1, errno.EIO), Raises(errno.EIO)),
    ("SEEK_HOLE EIO", DENSE, rule("lseek_hole", 1, errno.EIO), Raises(errno.EIO)),
    ("SEEK_END EIO", ALL_HOLE, rule("lseek_end", 1, errno.EIO), Raises(errno.EIO)),
    ("destination seek EIO", HOLEY, rule("lseek_set_dst", 1, errno.EIO), Raises(errno.EIO)),
    # the in-kernel copy refused for this pair of files: sendfile, holes kept
    (
        "copy_file_range EXDEV switches to sendfile",
        HOLEY,
        rule("copy_file_range", 1, errno.EXDEV),
        Copies(via=("sendfile",), calls={"copy_file_range": 1}),
    ),
    (
        "copy_file_range ENOSYS switches to sendfile",
        HOLEY,
        rule("copy_file_range", 1, errno.ENOSYS),
        Copies(via=("sendfile",), calls={"copy_file_range": 1}),
    ),
    (
        "copy_file_range EOPNOTSUPP switches to sendfile",
        HOLEY,
        rule("copy_file_range", 1, errno.EOPNOTSUPP),
        Copies(via=("sendfile",), calls={"copy_file_range": 1}),
    ),
    (
        "the switch holds for the rest of the call",
        HOLEY,
        rule("copy_file_range", "*", errno.EXDEV),
        Copies(via=("sendfile",), calls={"copy_file_range": 1, "sendfile": 2}),
    ),
    (
        "copy_file_range EINVAL fails, neither switching nor giving up",
        DENSE,
        rule("copy_file_range", 1, errno.EINVAL),
        Raises(errno.EINVAL, ("sendfile", "read")),
    ),
    (
        "copy_file_range EIO fails",
        HOLEY,
        rule("copy_file_range", 2, errno.EIO),
        Raises(errno.EIO, ("sendfile",)),
    ),
    (
        "sendfile after the switch fails",
        HOLEY,
        schedule(rule("copy_file_range", 1, errno.EXDEV), rule("sendfile", 1, errno.EIO)),
        Raises(errno.EIO),
    ),
    (
        "sendfile EINVAL after the switch fails",
        HOLEY,
        schedule(rule("copy_file_range", 1, errno.EXDEV), rule("sendfile", 1, errno.EINVAL)),
        Raises(errno.EINVAL, ("read",)),
    ),
    (
        "EXDEV after the switch fails",
        HOLEY,
        schedule(rule("copy_file_range", 1, errno.EXDEV), rule("sendfile", 2, errno.EXDEV)),
        Raises(errno.EXDEV),
    ),
    # partial copies: the extent is asked for again at the new offset
    # ... in a new attempt each time, so that signal handlers can run between
    (
        "short in-kernel copies",
        HOLEY,
        rule("copy_file_range", "*", short=4096),
        Copies(
            calls={"copy_file_range": 32, "lseek_hole": 32, "lseek_data": 33, "save_thread": 31}
        ),
    ),
    # a transfer of 0 bytes ends the copy only where read() finds nothing
    (
        "copy_file_range 0 switches to sendfile",
        HOLEY,
        rule("copy_file_range", 1, "zero"),
        Copies(via=("sendfile",), calls={"copy_file_range": 1}),
    ),
    (
        "sendfile 0 where read finds more goes on by read and write",
        HOLEY,
        schedule(rule("copy_file_range", 1, errno.EXDEV), rule("sendfile", 2, "zero")),
        Copies(holes=640 * KiB, via=("read", "write"), calls={"pread": 1, "sendfile": 2}),
    ),
    (
        "sendfile 0 that read confirms ends the copy there",
        HOLEY,
        schedule(
            rule("copy_file_range", 1, errno.EXDEV),
            rule("sendfile", 2, "zero"),
            rule("pread", 1, "zero"),
        ),
        Ends(at=640 * KiB),
    ),
    (
        "the read that checks a 0 fails",
        HOLEY,
        schedule(
            rule("copy_file_range", 1, errno.EXDEV),
            rule("sendfile", 2, "zero"),
            rule("pread", 1, errno.EIO),
        ),
        Raises(errno.EIO, ("read",)),
    ),
    (
        "the source's end, asked after a 0 that read confirms, fails",
        HOLEY,
        schedule(
            rule("copy_file_range", 1, errno.EXDEV),
            rule("sendfile", 2, "zero"),
            rule("pread", 1, "zero"),
            rule("lseek_end", 1, errno.EIO),
        ),
        Raises(errno.EIO, ("read",)),
    ),
    (
        "the destination's seek for read and write, after a 0 that read denies, fails",
        HOLEY,
        schedule(
            rule("copy_file_range", 1, errno.EXDEV),
            rule("sendfile", 2, "zero"),
            rule("lseek_set_dst", 5, errno.EIO),
        ),
        Raises(errno.EIO, ("read",), calls={"pread": 1, "sendfile": 2}),
    ),
    # extents of 0 bytes: a hole punched between the two seeks, or a truncation
    (
        "an empty extent is asked for again",
        HOLEY,
        rule("lseek_hole", 1, value=256 * KiB),
        Copies(calls={"lseek_data": 4, "lseek_hole": 3}),
    ),
    (
        "data gone before SEEK_HOLE is asked for again",
        HOLEY,
        rule("lseek_hole", 2, errno.ENXIO),
        Copies(),
    ),
    (
        "an empty extent at one offset, again and again: read and write go on",
        HOLEY,
        rule("lseek_hole", "*", value=256 * KiB),
        Copies(holes=256 * KiB, calls={"lseek_hole": 17, "pread": 1}),
    ),
    (
        "an empty extent again and again that read confirms ends the copy",
        HOLEY,
        schedule(rule("lseek_hole", "*", value=256 * KiB), rule("pread", 1, "zero")),
        Ends(at=256 * KiB),
    ),
    (
        "a negative extent fails with EIO",
        HOLEY,
        rule("lseek_hole", 1, value=4096),
        Raises(errno.EIO),
    ),
    (
        "data reported behind offset fails with EIO",
        HOLEY,
        rule("lseek_data", 2, value=0),
        Raises(errno.EIO),
    ),
    # the copy never reaches past the source's end
    (
        "a source that shrank ends at its new end",
        HOLEY,
        schedule(rule("lseek_data", 2, errno.ENXIO), rule("lseek_end", 1, value=100000)),
        Ends(at=100000),
    ),
    (
        "data reported past the end: the copy ends at the end",
        HOLEY,
        rule("lseek_data", 2, value=2048 * KiB),
        Ends(at=1024 * KiB, zeros_from=320 * KiB),
    ),
    (
        "a hole reported past the end: the copy ends at the end",
        HOLEY,
        rule("lseek_hole", 2, value=2048 * KiB),
        Copies(holes=640 * KiB),
    ),
    (
        "data past the end that the copy cannot reach",
        HOLEY,
        schedule(rule("lseek_data", 2, value=2048 * KiB), rule("lseek_hole", 2, value=3072 * KiB)),
        Ends(at=1024 * KiB, zeros_from=320 * KiB),
    ),
]

WHOLE_FILE_STAGES = [
    (
        "sendfile stage: fstat fails",
        DENSE,
        schedule(TO_SENDFILE, rule("fstat", 1, errno.EIO)),
        Raises(errno.EIO),
    ),
    (
        "sendfile EINVAL at 0 falls back to read/write",
        DENSE,
        TO_READ_WRITE,
        Copies(holes=False, via=("read", "write"), calls={"sendfile": 1, "malloc": 1}),
    ),
    (
        "sendfile's seek EINVAL at 0 falls back to read/write",
        DENSE,
        schedule(TO_SENDFILE, rule("lseek_set_dst", 1, errno.EINVAL)),
        Copies(holes=False, via=("read", "write"), calls={"sendfile": 0}),
    ),
    (
        "sendfile EINVAL after bytes were sent fails",
        DENSE,
        schedule(
            TO_SENDFILE,
            rule("sendfile", 1, short=4096),
            rule("sendfile", 2, errno.EINVAL),
        ),
        Raises(errno.EINVAL, ("read",)),
    ),
    (
        "sendfile EIO fails",
        DENSE,
        schedule(TO_SENDFILE, rule("sendfile", 1, errno.EIO)),
        Raises(errno.EIO, ("read",)),
    ),
    (
        "short sends",
        DENSE,
        schedule(TO_SENDFILE, rule("sendfile", "*", short=4096)),
        Copies(holes=False, calls={"sendfile": 64, "fstat": 1, "save_thread": 64}),
    ),
    (
        "sendfile 0 below the size where read finds more goes on by read and write",
        DENSE,
        schedule(TO_SENDFILE, rule("sendfile", 1, short=4096), rule("sendfile", 2, "zero")),
        Copies(holes=False, via=("read", "write"), calls={"pread": 1, "sendfile": 2}),
    ),
    (
        "sendfile 0 below the size that read confirms ends the copy there",
        DENSE,
        schedule(
            TO_SENDFILE,
            rule("sendfile", 1, short=4096),
            rule("sendfile", 2, "zero"),
            rule("pread", 1, "zero"),
        ),
        Ends(at=4096),
    ),
    (
        "size 0 means unknown: sent until the source ends",
        DENSE,
        schedule(TO_SENDFILE, rule("fstat", 1, size=0)),
        Copies(holes=False, calls={"pread": 1}),
    ),
    (
        "a source that grew is copied to its size at the start",
        DENSE,
        schedule(TO_SENDFILE, rule("fstat", 1, size=4096)),
        Ends(at=4096),
    ),
    (
        "read/write stage: fstat fails",
        DENSE,
        schedule(TO_READ_WRITE, rule("fstat", 2, errno.EIO)),
        Raises(errno.EIO),
    ),
    (
        "the buffer cannot be allocated",
        DENSE,
        schedule(TO_READ_WRITE, rule("malloc", 1, errno.ENOMEM)),
        Raises(errno.ENOMEM, ("read",)),
    ),
    (
        "the source seek fails",
        DENSE,
        schedule(TO_READ_WRITE, rule("lseek_set_src", 1, errno.EIO)),
        Raises(errno.EIO, ("read",)),
    ),
    ("read fails", DENSE, schedule(TO_READ_WRITE, rule("read", 2, errno.EIO)), Raises(errno.EIO)),
    (
        "write fails",
        DENSE,
        schedule(TO_READ_WRITE, rule("write", 2, errno.ENOSPC)),
        Raises(errno.ENOSPC),
    ),
    (
        "write 0 with bytes pending fails with EIO",
        DENSE,
        schedule(TO_READ_WRITE, rule("write", 1, "zero")),
        Raises(errno.EIO),
    ),
    (
        "short writes are finished before the next read",
        DENSE,
        schedule(TO_READ_WRITE, rule("write", "*", short=1000)),
        Copies(holes=False, calls={"read": 65}),
    ),
    (
        "short reads",
        DENSE,
        schedule(TO_READ_WRITE, rule("read", "*", short=1000)),
        Copies(holes=False),
    ),
    (
        "a block size that leaves a short last block",
        DENSE,
        schedule(TO_READ_WRITE, rule("fstat", 2, blksize=5000)),
        Copies(holes=False, calls={"read": 54, "write": 53}),
    ),
    # a block size of 0 or 1 would read nothing or a byte at a time
    (
        "a block size of 0 reads a page at a time",
        DENSE,
        schedule(TO_READ_WRITE, rule("fstat", 2, blksize=0)),
        Copies(holes=False, calls={"read": 65, "write": 64}),
    ),
    (
        "a block size of 1 reads a page at a time",
        DENSE,
        schedule(TO_READ_WRITE, rule("fstat", 2, blksize=1)),
        Copies(holes=False, calls={"read": 65, "write": 64}),
    ),
    (
        "a block size of 2 GiB (2 GiB - 1 where st_blksize is an int) reads 1 MiB at a time",
        BIG_DENSE,
        schedule(TO_READ_WRITE, rule("fstat", 2, blksize=runtime.LARGEST_BLOCK_SIZE)),
        Copies(holes=False, calls={"read": 4, "write": 3}),
    ),
    ("an empty source in the read/write stage", Layout(0), TO_READ_WRITE, Copies(holes=False)),
]

DRIVER = [
    # the destination's length is set only where it changes
    (
        "a copy that ends in data sets no length",
        DENSE,
        "",
        Copies(calls={"fstat_dst": 1, "ftruncate": 0}),
    ),
    (
        "the final ftruncate fails: the source ends in a hole",
        HOLEY,
        rule("ftruncate", 1, errno.EIO),
        Raises(errno.EIO),
    ),
    (
        "the final ftruncate fails: the destination held more",
        DENSE,
        dict(schedule=rule("ftruncate", 1, errno.EIO), dst_content=bytes(300 * KiB)),
        Raises(errno.EIO),
    ),
    (
        "the destination's fstat fails: the length is set",
        DENSE,
        rule("fstat_dst", 1, errno.EIO),
        Copies(calls={"ftruncate": 1}),
    ),
    (
        "an uninterrupted copy releases the lock once",
        HOLEY,
        "",
        Copies(calls={"save_thread": 1, "ftruncate": 1, "malloc": 0}),
    ),
    # EINTR with no progress, and no signal behind it, does not go on for ever
    (
        "EINTR again and again at one offset ends with EINTR",
        DENSE,
        rule("lseek_data", "*", errno.EINTR),
        Raises(errno.EINTR, calls={"lseek_data": 10001}),
    ),
    # an attempt runs 20 ms, by the module's clock, then pauses for the handlers
    (
        "a read/write stage that has run 20 ms pauses and resumes",
        DENSE,
        schedule(TO_READ_WRITE, RUN_OUT),
        Copies(holes=False, calls={"save_thread": 2, "lseek_set_src": 2, "read": 65}, pauses=1),
    ),
    (
        "a walk that has run 20 ms pauses after the extent it copied",
        HOLEY,
        RUN_OUT,
        Copies(calls={"save_thread": 2, "copy_file_range": 2}, pauses=1),
    ),
    (
        "19,999 us are not yet 20 ms",
        DENSE,
        schedule(TO_READ_WRITE, rule("clock", 1, value=0), rule("clock", "*", value=19999)),
        Copies(holes=False, calls={"save_thread": 1}),
    ),
    (
        "a clock set back ends the run too",
        DENSE,
        schedule(TO_READ_WRITE, rule("clock", 1, value=50000), rule("clock", "*", value=0)),
        Copies(holes=False, calls={"save_thread": 2}, pauses=1),
    ),
]


# Each in-kernel request asks for no more than the last one that asked for
# a full limit moved in 10 ms, by the module's clock; the first for 8 MiB.
# The clock is read as an attempt starts, as a request at the limit starts,
# and after each request.
DENSE_24 = Layout(24 * MiB, ((0, 24 * MiB),))
TWO_EXTENTS = Layout(24 * MiB, ((0, 4 * MiB), (8 * MiB, 16 * MiB)))
REQUESTS = [
    # name, layout, schedule, the counts asked of copy_file_range, of sendfile,
    # pauses; and SEEK_HOLEs: one an extent, however many requests copy it
    (
        "the first asks for 8 MiB; one that took no time lets the next ask for the rest",
        DENSE_24,
        "",
        [8 * MiB, 16 * MiB],
        [],
        0,
        1,
    ),
    (
        "one that took 20 ms halves the next",
        DENSE_24,
        schedule(
            rule("clock", 1, value=0), rule("clock", 2, value=0), rule("clock", "*", value=20000)
        ),
        [8 * MiB, 4 * MiB, 12 * MiB],
        [],
        1,
        1,
    ),
    (
        "one that took a second: the next asks for 256 KiB, no less",
        DENSE_24,
        schedule(
            rule("clock", 1, value=0), rule("clock", 2, value=0), rule("clock", "*", value=1000000)
        ),
        [8 * MiB, 256 * KiB, 16 * MiB - 256 * KiB],
        [],
        1,
        1,
    ),
    (
        "one that took 7 ms: the next asks for whole 256 KiB, 11.25 MiB",
        DENSE_24,
        schedule(
            rule("clock", 1, value=0), rule("clock", 2, value=0), rule("clock", "*", value=7000)
        ),
        [8 * MiB, 45 * 256 * KiB, 16 * MiB - 45 * 256 * KiB],
        [],
        0,
        1,
    ),
    (
        "a clock set back teaches nothing",
        DENSE_24,
        schedule(rule("clock", 2, value=50000), rule("clock", "*", value=0)),
        [8 * MiB, 8 * MiB, 8 * MiB],
        [],
        0,
        1,
    ),
    (
        "a request for a whole smaller extent teaches nothing",
        TWO_EXTENTS,
        "",
        [4 * MiB, 8 * MiB, 8 * MiB],
        [],
        0,
        2,
    ),
    (
        "the whole-file sendfile stage asks so too",
        DENSE_24,
        TO_SENDFILE,
        [],
        [8 * MiB, 16 * MiB],
        0,
        0,
    ),
    (
        "the limit holds across the switch to sendfile",
        DENSE_24,
        rule("copy_file_range", 1, errno.EXDEV),
        [8 * MiB],
        [8 * MiB, 16 * MiB],
        0,
        1,
    ),
]


@pytest.mark.parametrize(
    "name, layout, schedule, copy_range, sendfile, pauses, seeks",
    REQUESTS,
    ids=[row[0] for row in REQUESTS],
)
def test_request_lengths(name, layout, schedule, copy_range, sendfile, pauses, seeks, copy_under):
    outcome, src, dst = copy_under(layout, schedule)
    assert outcome.get("result") == layout.size, outcome
    assert same_bytes(src, dst)
    assert outcome["asked"] == {"copy_file_range": copy_range, "sendfile": sendfile}, outcome[
        "trace"
    ]
    assert outcome["timed_pauses"] == pauses, outcome["trace"]
    assert outcome["calls"]["lseek_hole"] == seeks, outcome["trace"]


def ids(rows):
    return [row[0] for row in rows]


@pytest.mark.parametrize(
    "name, layout, schedule, expect",
    SPARSE_STAGE + WHOLE_FILE_STAGES + DRIVER,
    ids=ids(SPARSE_STAGE + WHOLE_FILE_STAGES + DRIVER),
)
def test_fault(name, layout, schedule, expect, copy_under, report):
    job = schedule if isinstance(schedule, dict) else {"schedule": schedule}
    outcome, src, dst = copy_under(layout, **job)
    check_copy(expect, outcome, layout, src, dst)
    report("injected faults", "rows of the failure tables, each forced and held")


# Where an EINTR strikes: layout, the schedule that leads there, and the call.
INTERRUPTIONS = [
    ("SEEK_DATA", DENSE, "", ("lseek_data", 1)),
    ("SEEK_HOLE after an extent", HOLEY, "", ("lseek_hole", 2)),
    ("SEEK_END", ALL_HOLE, "", ("lseek_end", 1)),
    ("destination seek", HOLEY, "", ("lseek_set_dst", 2)),
    (
        "copy_file_range after a short copy",
        HOLEY,
        rule("copy_file_range", 1, short=4096),
        ("copy_file_range", 2),
    ),
    ("sendfile after the switch", HOLEY, rule("copy_file_range", 1, errno.EXDEV), ("sendfile", 2)),
    ("fstat of the sendfile stage", DENSE, TO_SENDFILE, ("fstat", 1)),
    (
        "sendfile of the sendfile stage",
        DENSE,
        schedule(TO_SENDFILE, rule("sendfile", 1, short=4096)),
        ("sendfile", 2),
    ),
    (
        "seek of a resumed sendfile",
        DENSE,
        schedule(TO_SENDFILE, rule("sendfile", 1, short=4096)),
        ("lseek_set_dst", 2),
    ),
    ("fstat of the read/write stage", DENSE, TO_READ_WRITE, ("fstat", 2)),
    ("source seek of the read/write stage", DENSE, TO_READ_WRITE, ("lseek_set_src", 1)),
    ("read", DENSE, TO_READ_WRITE, ("read", 3)),
    ("write", DENSE, TO_READ_WRITE, ("write", 3)),
    (
        "write with bytes pending",
        DENSE,
        schedule(TO_READ_WRITE, rule("write", 1, short=100)),
        ("write", 2),
    ),
    ("the final ftruncate", HOLEY, "", ("ftruncate", 1)),
]


@pytest.mark.parametrize("name, layout, prelude, call", INTERRUPTIONS, ids=ids(INTERRUPTIONS))
def test_interrupted_call_resumes_with_the_same_result(
    name, layout, prelude, call, copy_under, report
):
    plain, src, plain_dst = copy_under(layout, prelude)
    outcome, _, dst = copy_under(layout, schedule(prelude, rule(*call, "eintr")))
    assert outcome["handler_runs"] == 1
    assert outcome["calls"]["save_thread"] == plain["calls"]["save_thread"] + 1  # one new attempt
    op = call[0]
    assert outcome["calls"][op] == plain["calls"][op] + 1, "the interrupted call is made again"
    assert outcome.get("result") == plain.get("result") == layout.size, outcome
    assert same_bytes(plain_dst, dst) and same_bytes(src, dst)
    assert data_map(dst) == data_map(plain_dst)
    report("injected faults", "interrupted calls resumed with the same result")


@pytest.mark.parametrize("name, layout, prelude, call", INTERRUPTIONS, ids=ids(INTERRUPTIONS))
def test_handler_that_raises_ends_the_call(name, layout, prelude, call, copy_under, report):
    outcome, _, _ = copy_under(layout, schedule(prelude, rule(*call, "eintr")), handler="raise")
    assert outcome.get("exception") == "KeyboardInterrupt", outcome
    assert set(outcome["calls_after_handler"]) <= {"free"}, (
        "the call went on after the handler raised"
    )
    assert outcome["calls"]["ftruncate"] == 0 or call[0] == "ftruncate"
    report("injected faults", "interrupted calls ended by a raising handler")


@pytest.mark.parametrize("module", ["extentcopy", "casemap"])
def test_module_that_cannot_be_created_fails_the_import(module, run_child, tmp_path):
    src = DENSE.write(str(tmp_path / "src"))
    outcome = run_child(
        {"module": module, "src": src, "dst": str(tmp_path / "dst")},
        rule("module_create", 1, errno.ENOMEM),
        module=module,
    )
    assert outcome.get("exception") == "MemoryError", outcome
    assert outcome["fired"] == 1


def test_casemap_result_that_cannot_be_built(run_child):
    outcome = run_child(
        {"module": "casemap"}, rule("build_value", 1, errno.ENOMEM), module="casemap"
    )
    assert outcome.get("exception") == "MemoryError", outcome
    assert outcome["fired"] == 1


def test_child_past_its_timeout_is_ended_and_the_next_runs(run_child, tmp_path):
    """A call held until the interposer's own limit outlives the child's
    timeout; the child is ended, and the next child gets its files."""
    import subprocess

    src = DENSE.write(str(tmp_path / "src"))
    with pytest.raises(subprocess.TimeoutExpired):
        run_child(
            {"src": src, "dst": str(tmp_path / "held")},
            rule("copy_file_range", 1, "hold"),
            timeout=1,
        )
    outcome = run_child({"src": src, "dst": str(tmp_path / "dst")})
    assert outcome.get("result") == DENSE.size, outcome
    assert same_bytes(src, str(tmp_path / "dst"))
