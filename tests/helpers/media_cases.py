"""Where a case puts its source and destination, on the media users copy
on, and what a copy did there: the placements that the tests of media and
of the README's table share. A placement takes a Layout and a Rig and
returns the Case: the child's job (media_child.py) and a reference file
with the source's content."""

import os
from dataclasses import dataclass

from tests.helpers.environment import require_or_skip
from tests.helpers.fsutil import FIEMAP_EXTENT_SHARED, data_map, fiemap
from tests.helpers.media import Media
from tests.helpers.mounts import Unavailable


@dataclass
class Case:
    """What one row prepared: the child's job, and what to expect of it."""

    job: dict
    reference: str  # a file with the source's content
    dst_reports_holes: bool = True


class Rig:
    """The places a row prepares its files in; undo() takes its media down."""

    def __init__(self, tmp_path, on_fs):
        self.media = Media(str(tmp_path / "media"))
        self.tmp, self.on_fs = str(tmp_path), on_fs

    def undo(self):
        self.media.undo()

    def place(self, placement, layout):
        """The placement's Case; the test skips (fails in CI) where the
        machine cannot bring its medium up."""
        try:
            return placement(layout, self)
        except Unavailable as error:
            require_or_skip(str(error))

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


def within(kind):
    """Source and destination on one filesystem of that kind."""

    def prepare(layout, rig):
        point = rig.on_fs(kind)
        return Case(
            {"src": rig.source(layout, rig.dir("s", point)), "dst": os.path.join(point, "dst")},
            rig.reference(layout),
        )

    return prepare


def across(src_kind, dst_kind):
    """The source on one filesystem, the destination on another kind."""

    def prepare(layout, rig):
        source = rig.source(layout, rig.on_fs(src_kind))
        return Case({"src": source, "dst": os.path.join(rig.on_fs(dst_kind), "dst")}, source)

    return prepare


# ---------------------------------------------------------------- what a copy did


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


def covers(outer, inner):
    """Every range of inner lies within some range of outer."""
    return all(any(a <= start and end <= b for a, b in outer) for start, end in inner)
