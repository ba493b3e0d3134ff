"""file_copy on the media users copy on: overlayfs, FUSE, read-only images,
ramfs and memfd, block devices, O_DIRECT, a file size limit, seccomp
filters, bind mounts, a deleted source, tracefs.

Each row copies with file_copy, cp and shutil.copyfile in a child with the
same limits, and checks file_copy's outcome: the content byte for byte, the
length, and the holes wherever the source reports them; or the error, with
an exact prefix left. The three outcomes go to the session's summary.
"""

import errno
import os
from dataclasses import dataclass

import pytest

import runtime
from conftest import require_or_skip
from copying import expected_map
from fsutil import FIEMAP_EXTENT_SHARED, KiB, Layout, MiB, data_map, fiemap, same_bytes
from media import Media
from mounts import Unavailable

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


@dataclass
class Case:
    """What one row prepared: the child's job, and what to expect of it."""

    job: dict
    reference: str  # a file with the source's content
    dst_reports_holes: bool = True


class Rig:
    """The places a row prepares its files in."""

    def __init__(self, media, tmp_path, on_fs):
        self.media, self.tmp, self.on_fs = media, str(tmp_path), on_fs

    def dir(self, name, where=None):
        path = os.path.join(where or self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def source(self, layout, directory):
        return layout.write(os.path.join(directory, "src"))

    def reference(self, layout):
        return self.source(layout, self.dir("reference"))


def overlay(layout, rig, copied_up=False, dst_inside=True):
    """Lower and upper on one XFS, as container images often are."""
    xfs = rig.on_fs("xfs")
    lower, upper, work = (rig.dir(n, xfs) for n in ("lower", "upper", "work"))
    rig.source(layout, lower)
    point = rig.media.overlay(lower, upper, work)
    src = os.path.join(point, "src")
    if copied_up:
        os.chmod(src, 0o600)  # a metadata change copies the file up
    dst = os.path.join(point if dst_inside else rig.dir("outside", xfs), "dst")
    return Case({"src": src, "dst": dst}, rig.reference(layout))


def source_on(mount):
    """The source on a medium that mount(rig) brings up, the destination in
    the temporary directory."""

    def prepare(layout, rig):
        point = mount(rig)
        return Case(
            {"src": rig.source(layout, point), "dst": os.path.join(rig.tmp, "dst")},
            rig.reference(layout),
        )

    return prepare


def destination_on(mount):
    """The destination on a medium that cannot show the holes it holds."""

    def prepare(layout, rig):
        point, reference = mount(rig), rig.reference(layout)
        return Case(
            {"src": reference, "dst": os.path.join(point, "dst")},
            reference,
            dst_reports_holes=False,
        )

    return prepare


def fuse2fs(rig):
    return rig.media.fuse2fs()


def bindfs(rig):
    return rig.media.bindfs(rig.dir("under"))


def ramfs(rig):
    return rig.media.ramfs()


def ext2(rig):
    return rig.on_fs("ext2")


def image(kind):
    def prepare(layout, rig):
        content = rig.dir("content")
        rig.source(layout, content)
        point = rig.media.image(kind, content)
        return Case(
            {"src": os.path.join(point, "src"), "dst": os.path.join(rig.tmp, "dst")},
            rig.reference(layout),
        )

    return prepare


def within_ext2(layout, rig):
    point = ext2(rig)
    return Case(
        {"src": rig.source(layout, point), "dst": os.path.join(point, "dst")}, rig.reference(layout)
    )


def on_tmp(**job):
    """A source and destination in the temporary directory, with job options."""

    def prepare(layout, rig):
        return Case(
            dict(
                {"src": rig.source(layout, rig.dir("s")), "dst": os.path.join(rig.tmp, "dst")},
                **job,
            ),
            rig.reference(layout),
        )

    return prepare


def on_ext4(**job):
    """As on_tmp, on ext4, where O_DIRECT I/O must be aligned: tmpfs takes any,
    and with the temporary directory on tmpfs the O_DIRECT rows copied."""

    def prepare(layout, rig):
        ext4 = rig.on_fs("ext4")
        return Case(
            dict(
                {"src": rig.source(layout, rig.dir("s", ext4)), "dst": os.path.join(ext4, "dst")},
                **job,
            ),
            rig.reference(layout),
        )

    return prepare


def limited(layout, rig):
    case = on_tmp()(layout, rig)
    case.job["fsize_limit"] = layout.size // 2 // 4096 * 4096
    return case


def loop_device(layout, rig):
    backing = rig.source(layout, rig.dir("s"))
    # The device holds whole 512-byte sectors of its backing file.
    reference = rig.reference(layout)
    os.truncate(reference, layout.size // 512 * 512)
    return Case(
        {"src": rig.media.loop_device(backing), "dst": os.path.join(rig.tmp, "dst")}, reference
    )


def bind_mounts(layout, rig):
    xfs = rig.dir("shared", rig.on_fs("xfs"))
    one, two = rig.media.bind(xfs), rig.media.bind(xfs)
    return Case(
        {"src": rig.source(layout, one), "dst": os.path.join(two, "dst")}, rig.reference(layout)
    )


def tracefs(layout, rig):
    point = rig.media.tracefs()
    src = os.path.join(point, "saved_cmdlines_size")
    return Case({"src": src, "dst": os.path.join(rig.tmp, "dst")}, src)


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
    ("ext2 source and destination", within_ext2, Copies(via="in-kernel")),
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


@pytest.fixture
def rig(tmp_path, on_fs):
    media = Media(str(tmp_path / "media"))
    yield Rig(media, tmp_path, on_fs)
    media.undo()


def prepare(row_prepare, layout, rig):
    try:
        return row_prepare(layout, rig)
    except Unavailable as error:
        require_or_skip(str(error))


def via(outcome):
    """The transfer that moved the data: in-kernel, sendfile or read/write."""
    moved = {op: outcome["calls"][op] - outcome["failed_calls"][op] for op in outcome["calls"]}
    if moved["copy_file_range"] > 0:
        return "in-kernel"
    if moved["sendfile"] > 0:
        return "sendfile"
    return "read/write" if moved["read"] > 0 else "nothing moved"


def shared(path):
    try:
        return any(flags & FIEMAP_EXTENT_SHARED for *_, flags in fiemap(path))
    except OSError:  # this filesystem has no extent map to show
        return False


def hole_map(path):
    try:
        return data_map(path)
    except OSError:
        return None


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


def covers(outer, inner):
    """Every range of inner lies within some range of outer."""
    return all(any(a <= start and end <= b for a, b in outer) for start, end in inner)


@pytest.mark.parametrize(
    "row, layout_name", CASES, ids=[f"{row[0]}-{layout}" for row, layout in CASES]
)
def test_medium(row, layout_name, rig, run_child, report):
    name, row_prepare, expected = row
    layout = LAYOUTS.get(layout_name)
    case = prepare(row_prepare, layout, rig)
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
