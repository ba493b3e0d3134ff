"""Copies on real filesystems: layouts, reflinks, and copies across filesystems."""

import errno
import os

import pytest

from tests.helpers.copying import copy_path, expected_map
from tests.helpers.environment import FILESYSTEMS
from tests.helpers.fsutil import (
    FIEMAP_EXTENT_SHARED,
    LAYOUTS,
    Layout,
    MiB,
    assert_same_sparse_file,
    data_map,
    fiemap,
    same_bytes,
)
from tests.helpers.mounts import free_bytes

pytestmark = [pytest.mark.kernel, pytest.mark.architecture]

SMALL = 16 * MiB


@pytest.mark.parametrize("kind", FILESYSTEMS)
@pytest.mark.parametrize("name", LAYOUTS)
def test_layout_copied_with_its_holes(kind, name, on_fs):
    layout = LAYOUTS[name]
    directory = on_fs(kind)
    src = layout.write(os.path.join(directory, "src"))
    dst = os.path.join(directory, "dst")
    assert data_map(src) == expected_map(layout)  # this filesystem shows holes

    assert copy_path(src, dst) == layout.size
    assert data_map(dst) == expected_map(layout)
    assert_same_sparse_file(src, dst)
    if layout.size <= SMALL:
        with open(src, "rb") as a, open(dst, "rb") as b:
            assert a.read() == b.read()


REFLINK = {"xfs": True, "btrfs": True, "ext4": False}


@pytest.mark.parametrize("kind", REFLINK)
def test_copy_within_a_filesystem_shares_extents_where_it_can(kind, on_fs):
    directory = on_fs(kind)
    layout = Layout(64 * MiB, ((0, 32 * MiB), (40 * MiB, 24 * MiB)))
    src = layout.write(os.path.join(directory, "src"))
    dst = os.path.join(directory, "dst")
    before = free_bytes(directory)

    assert copy_path(src, dst) == layout.size
    used = before - free_bytes(directory)
    assert_same_sparse_file(src, dst)
    extents = fiemap(dst)
    assert sum(length for _, _, length, _ in extents) == 56 * MiB
    shared = [bool(flags & FIEMAP_EXTENT_SHARED) for *_, flags in extents]
    if REFLINK[kind]:
        assert all(shared), extents
        assert used < 4 * MiB, used  # the data itself was not copied
    else:
        assert not any(shared), extents
        assert used >= 56 * MiB, used


ACROSS = [("tmpfs", "ext4"), ("xfs", "btrfs")]


@pytest.mark.parametrize("src_kind, dst_kind", ACROSS)
@pytest.mark.parametrize("name", ["leading hole", "many extents", "byte after 5 GiB hole"])
def test_copy_across_filesystems_switches_to_sendfile_and_keeps_holes(
    src_kind, dst_kind, name, on_fs, run_child
):
    layout = LAYOUTS[name]
    src = layout.write(os.path.join(on_fs(src_kind), "src"))
    dst = os.path.join(on_fs(dst_kind), "dst")

    outcome = run_child({"src": src, "dst": dst})
    assert outcome.get("result") == layout.size, outcome
    # The kernel refused the in-kernel copy for real, once; sendfile took over.
    assert outcome["real_errors"]["copy_file_range"] == {errno.EXDEV: 1}, outcome
    assert outcome["calls"]["copy_file_range"] == 1
    assert outcome["calls"]["sendfile"] >= len(layout.extents)
    assert data_map(dst) == expected_map(layout)
    assert_same_sparse_file(src, dst)


def test_destination_longer_than_the_source_is_cut(tmp_path):
    dst = tmp_path / "dst"
    dst.write_bytes(b"\xaa" * (2 * MiB))
    layout = LAYOUTS["leading hole"]
    src = layout.write(str(tmp_path / "src"))

    assert copy_path(src, str(dst), os.O_WRONLY) == layout.size
    assert dst.stat().st_size == layout.size
    ((start, length),) = layout.extents
    assert same_bytes(src, str(dst), [(start, start + length)])
    # Holes are skipped, not written: the caller is told to pass an empty
    # destination, and the old bytes there stay.
    with open(dst, "rb") as f:
        assert f.read(start) == b"\xaa" * start
