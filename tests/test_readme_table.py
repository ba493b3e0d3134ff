"""The README's table of what file_copy keeps and what it refuses, row by
row, for each layout a source may have: dense, starting with a hole, and
empty (the pseudo-files are of size 0 or report a size they do not hold).

The rows are read from the README itself: a row added or reworded there
without its cases here fails.
"""

import errno
import os
import re
import socket
from dataclasses import dataclass
from typing import Optional

import extentcopy
import pytest

from tests.helpers.fsutil import LAYOUTS as ALL_LAYOUTS
from tests.helpers.fsutil import data_map, same_bytes
from tests.helpers.media_cases import (
    Case,
    across,
    bindfs,
    covers,
    ext2,
    image,
    loop_device,
    on_tmp,
    overlay,
    ramfs,
    shared,
    source_on,
    via,
    within,
)
from tests.helpers.pages import page

pytestmark = [pytest.mark.kernel]

LAYOUTS = {name: ALL_LAYOUTS[name] for name in ("dense", "leading hole", "empty")}


@dataclass
class Keeps:
    """Copies every byte; moves only the data the source reports, so its
    holes stay holes where the destination reports them too."""

    shared: Optional[bool] = None  # None: either (an overlay may share)
    via: str = ""


@dataclass
class ReadsAll:
    """Copies every byte, as reading the source gives it."""


@dataclass
class Refuses:
    errno: int


def pseudo_file(path):
    def prepare(layout, rig):
        if not os.path.exists(path):
            pytest.skip(f"{path} does not exist here")
        return Case({"src": path, "dst": os.path.join(rig.tmp, "dst")}, path)

    return prepare


# Each row of the README's table: its placements, and what it says.
ROWS = {
    "a regular file with holes": (
        [("ext4", within("ext4")), ("tmpfs", within("tmpfs"))],
        Keeps(),
    ),
    "the same filesystem, XFS or btrfs": (
        [("xfs", within("xfs")), ("btrfs", within("btrfs"))],
        Keeps(shared=True),
    ),
    "another filesystem": (
        [("ext4 to xfs", across("ext4", "xfs")), ("xfs to btrfs", across("xfs", "btrfs"))],
        Keeps(shared=False, via="sendfile"),
    ),
    "overlayfs, FUSE, squashfs, erofs, ext2, ramfs, memfd, a deleted but open file": (
        [
            ("overlayfs", overlay),
            ("FUSE", source_on(bindfs)),
            ("squashfs", image("squashfs")),
            ("erofs", image("erofs")),
            ("ext2", source_on(ext2)),
            ("ramfs", source_on(ramfs)),
            ("memfd", on_tmp(src_kind="memfd")),
            ("deleted", on_tmp(src_kind="deleted")),
        ],
        Keeps(),
    ),
    "a block device, `/proc` and `/sys` files": (
        [
            ("block device", loop_device),
            ("/proc/version", pseudo_file("/proc/version")),
            ("/sys", pseudo_file("/sys/devices/system/cpu/possible")),
        ],
        ReadsAll(),
    ),
}
# The rows whose sources are no files of a layout: in-process cases below.
OTHER_ROWS = (
    "`/dev/zero` and other endless sources",
    "a FIFO or a socket",
    "a directory",
    "a FIFO, a socket, `/dev/null` or `/dev/zero` as destination",
)


def readme_rows():
    section = page("README.md").split("## What is kept, what is refused", 1)[1].split("\n## ", 1)[0]
    return [m.group(1).strip() for m in re.finditer(r"^\| ([^|]+?) \|", section, re.M)][1:]


def test_every_row_of_the_readme_table_has_its_cases():
    assert readme_rows() == [*ROWS, *OTHER_ROWS]


CASES = [
    pytest.param(row, placement, layout, id=f"{row[:30]}-{where}-{layout}")
    for row, (placements, _) in ROWS.items()
    for where, placement in placements
    for layout in LAYOUTS
]


@pytest.mark.parametrize("row, placement, layout_name", CASES)
def test_row_holds_for_each_layout(row, placement, layout_name, rig, run_child):
    layout = LAYOUTS[layout_name]
    case = rig.place(placement, layout)
    expected = ROWS[row][1]
    if case.job.get("src_kind") == "deleted":
        layout.write(case.job["src"])
    outcome = run_child(case.job, script="media_child.py")
    dst = case.job["dst"]
    with open(case.reference, "rb") as f:
        content = f.read()
    assert outcome.get("result") == len(content), outcome
    assert same_bytes(case.reference, dst)
    if isinstance(expected, ReadsAll):
        return
    reported = outcome["src_map"]
    data = [(0, len(content))] if reported is None else [tuple(r) for r in reported]
    assert outcome["moved"] == sum(end - start for start, end in data), outcome
    if reported is not None and case.dst_reports_holes:
        # the source's holes stay holes (a filesystem may allocate whole
        # blocks around what was written, never into a hole)
        assert covers(blocks(data), data_map(dst)), (data, data_map(dst))
    if layout.extents:
        if expected.shared is not None:
            assert shared(dst) == expected.shared
        if expected.via:
            assert via(outcome) == expected.via, outcome


def blocks(ranges, block=64 << 10):
    return [(start // block * block, -(-end // block) * block) for start, end in ranges]


def test_endless_source_copies_until_the_size_limit_stops_it(tmp_path, run_child):
    limit = 1 << 20
    dst = str(tmp_path / "dst")
    outcome = run_child(
        {"src": "/dev/zero", "dst": dst, "fsize_limit": limit, "src_map": False},
        script="media_child.py",
    )
    assert outcome.get("errno") == errno.EFBIG, outcome
    with open(dst, "rb") as f:
        assert f.read() == bytes(limit)


def fifo(tmp_path, content):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    fd = os.open(path, os.O_RDWR)  # a reader and a writer: no open blocks
    os.write(fd, content)
    return fd


def socket_holding(tmp_path, content):
    ours, theirs = socket.socketpair()
    theirs.sendall(content)
    return ours.detach()  # the peer stays open in theirs until collected


SOURCES = [
    ("FIFO", fifo, errno.ESPIPE),
    ("socket", socket_holding, errno.ESPIPE),
    ("directory", lambda tmp_path, _: os.open(str(tmp_path), os.O_RDONLY), errno.EISDIR),
]


@pytest.mark.parametrize("content", [b"", b"data " * 1000], ids=["empty", "with data"])
@pytest.mark.parametrize("make, expected", [s[1:] for s in SOURCES], ids=[s[0] for s in SOURCES])
def test_sources_that_are_no_files_are_refused(tmp_path, make, expected, content):
    src = make(tmp_path, content)
    dst = os.open(str(tmp_path / "dst"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        with pytest.raises(OSError) as raised:
            extentcopy.file_copy(src, dst)
        assert raised.value.errno == expected
        assert os.fstat(dst).st_size == 0
    finally:
        os.close(src)
        os.close(dst)


def special_destination(kind, tmp_path):
    if kind == "FIFO":
        return fifo(tmp_path, b"")
    if kind == "socket":
        return socket_holding(tmp_path, b"")
    return os.open(kind, os.O_WRONLY)


@pytest.mark.parametrize("layout_name", LAYOUTS)
@pytest.mark.parametrize("kind", ["FIFO", "socket", "/dev/null", "/dev/zero"])
def test_destinations_that_are_no_files_are_refused(tmp_path, kind, layout_name):
    """EINVAL; a FIFO or socket refuses the seek over a leading hole first
    (ESPIPE); an empty source has nothing to refuse and copies 0 bytes."""
    layout = LAYOUTS[layout_name]
    src = os.open(layout.write(str(tmp_path / "src")), os.O_RDONLY)
    dst = special_destination(kind, tmp_path)
    try:
        if not layout.extents:
            assert extentcopy.file_copy(src, dst) == 0
            return
        starts_with_hole = layout.extents[0][0] > 0
        expected = errno.ESPIPE if starts_with_hole and not kind.startswith("/") else errno.EINVAL
        with pytest.raises(OSError) as raised:
            extentcopy.file_copy(src, dst)
        assert raised.value.errno == expected
    finally:
        os.close(src)
        os.close(dst)
