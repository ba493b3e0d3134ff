"""file_copy on the media users copy on: overlayfs, FUSE, read-only images,
ramfs and memfd, block devices, O_DIRECT, a file size limit, seccomp
filters, bind mounts, a deleted source, tracefs.

Each row copies with file_copy, cp and shutil.copyfile in a child with the
same limits, and checks file_copy's outcome: the content byte for byte, the
length, and the holes wherever the source reports them; or the error, with
an exact prefix left. The three outcomes go to the session's summary.
"""

import errno
from dataclasses import dataclass

import pytest

from tests.helpers import runtime
from tests.helpers.copying import expected_map
from tests.helpers.fsutil import KiB, Layout, MiB, data_map, same_bytes
from tests.helpers.media_cases import (
    bind_mounts,
    bindfs,
    covers,
    destination_on,
    ext2,
    fuse2fs,
    hole_map,
    image,
    limited,
    loop_device,
    on_ext4,
    on_tmp,
    overlay,
    ramfs,
    shared,
    source_on,
    tracefs,
    via,
    within,
)

pytestmark = [pytest.mark.kernel, pytest.mark.no_sanitizer]

LAYOUTS = {
    # aligned to the block size, with holes around and between
    "sparse": Layout(4 * MiB, ((512 * KiB, 512 * KiB), (2 * MiB, 1 * MiB))),
    # no holes, and a length no block size divides
    "odd": Layout(1 * MiB + 1000, ((0, 1 * MiB + 1000),)),
}


@dataclass
class Copies:
    shared: bool = False  # the destination shares the source's extents
    via: str = ""  # "in-kernel", "sendfile" or "read/write", where it matters


@dataclass
class Raises:
    errno: int


def o_direct_failure(layout):
    """The in-kernel copy of an extent's short last piece is refused."""
    return Raises(errno.EINVAL) if layout.size % 4096 else Copies()


ROWS = [
    # name, prepare, expected (or a function of the layout)[, layouts]
    ("overlayfs lower-only file, destination in the overlay", overlay, Copies(shared=True)),
    (
        "overlayfs lower-only file, destination outside",
        lambda layout, rig: overlay(layout, rig, dst_inside=False),
        Copies(via="sendfile"),
    ),
    (
        "overlayfs copied-up file, destination in the overlay",
        lambda layout, rig: overlay(layout, rig, copied_up=True),
        Copies(shared=True),
    ),
    (
        "overlayfs copied-up file, destination outside",
        lambda layout, rig: overlay(layout, rig, copied_up=True, dst_inside=False),
        Copies(via="sendfile"),
    ),
    ("fuse2fs source", source_on(fuse2fs), Copies()),
    ("fuse2fs destination", destination_on(fuse2fs), Copies()),
    ("bindfs source", source_on(bindfs), Copies()),
    ("bindfs destination", destination_on(bindfs), Copies()),
    ("squashfs source", image("squashfs"), Copies()),
    ("erofs source", image("erofs"), Copies()),
    ("erofs lz4 source", image("erofs-lz4"), Copies()),
    ("ext2 source and destination", within("ext2"), Copies(via="in-kernel")),
    ("ext2 source", source_on(ext2), Copies()),
    ("ramfs source", source_on(ramfs), Copies()),
    ("ramfs destination", destination_on(ramfs), Copies()),
    ("memfd source", on_tmp(src_kind="memfd"), Copies()),
    ("loop block device source", loop_device, Copies(via="sendfile")),
    ("O_DIRECT source", on_ext4(src_flags=["O_DIRECT"]), o_direct_failure),
    ("O_DIRECT destination", on_ext4(dst_flags=["O_DIRECT"]), o_direct_failure),
    ("RLIMIT_FSIZE below the size", limited, Raises(errno.EFBIG)),
    ("seccomp: copy_file_range ENOSYS", on_tmp(seccomp=errno.ENOSYS), Copies(via="sendfile")),
    ("seccomp: copy_file_range EPERM", on_tmp(seccomp=errno.EPERM), Raises(errno.EPERM)),
    ("two bind mounts of one XFS", bind_mounts, Copies(shared=True)),
    ("deleted but still open source", on_tmp(src_kind="deleted"), Copies(via="in-kernel")),
    ("tracefs saved_cmdlines_size", tracefs, Raises(errno.ESPIPE), ("its own content",)),
]
CASES = [(row[:3], layout) for row in ROWS for layout in (row[3] if len(row) > 3 else LAYOUTS)]


def summary(outcome, dst, case, layout):
    """What a tool did, in a few words, for the summary table."""
    if "exception" in outcome:
        # cp's message ends with the reason: "cp: error writing 'x': File too large"
        reason = outcome.get("message", "?").rsplit(": ", 1)[-1]
        name = errno.errorcode.get(outcome.get("errno") or 0, reason)
        return f"fails: {name}"
    dst_map = hole_map(dst) if case.dst_reports_holes else None
    holes = ""
    if dst_map is not None and layout is not None and len(layout.extents) > 1:
        if dst_map == [(0, layout.size)]:
            holes = ", zeros written"
        else:
            holes = ", holes kept" if dst_map == expected_map(layout) else ", some holes kept"
    return f"copies{holes}"


@pytest.mark.parametrize(
    "row, layout_name", CASES, ids=[f"{row[0]}-{layout}" for row, layout in CASES]
)
def test_medium(row, layout_name, rig, run_child, report):
    name, row_prepare, expected = row
    layout = LAYOUTS.get(layout_name)
    case = rig.place(row_prepare, layout)
    if callable(expected):
        expected = expected(layout)
    job = case.job
    if job.get("seccomp") and runtime.EMULATOR:
        pytest.skip(f"{runtime.EMULATOR} cannot load a seccomp filter (seccomp_load fails)")

    def copy_with(tool, dst):
        if job.get("src_kind") == "deleted":  # each run unlinks its source
            layout.write(job["src"])
        outcome = run_child(dict(job, tool=tool, dst=dst), script="media_child.py")
        return outcome, summary(outcome, dst, case, layout)

    rivals = {tool: copy_with(tool, job["dst"] + "." + tool)[1] for tool in ("cp", "shutil")}
    dst = job["dst"]
    outcome, mine = copy_with("file_copy", dst)
    with open(case.reference, "rb") as f:
        content = f.read()

    if isinstance(expected, Raises):
        assert "exception" in outcome and outcome.get("errno") == expected.errno, outcome
        with open(dst, "rb") as f:
            left = f.read()
        assert len(left) < len(content) and content.startswith(left), "not an exact prefix"
    else:
        assert outcome.get("result") == len(content), outcome
        assert same_bytes(case.reference, dst)
        reported = outcome["src_map"]
        data = [(0, len(content))] if reported is None else [tuple(r) for r in reported]
        # Only the data the source reports was moved; the holes were skipped.
        assert outcome["moved"] == sum(end - start for start, end in data), outcome
        if case.dst_reports_holes:
            # A filesystem may allocate around what was written (XFS
            # preallocates past the end of each write), never less.
            assert covers(data_map(dst), data), (data_map(dst), data)
        assert shared(dst) == expected.shared
        if expected.via:
            assert via(outcome) == expected.via, outcome
    report(
        "where it runs",
        f"{name}, {layout_name}",
        f"file_copy {mine} ({via(outcome)}"
        f"{', shared' if 'result' in outcome and shared(dst) else ''}); "
        f"cp {rivals['cp']}; shutil {rivals['shutil']}",
    )
