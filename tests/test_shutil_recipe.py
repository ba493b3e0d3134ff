"""The shutil recipe of examples/copy_tree.py against shutil itself: the
same files, bytes, modes, times and errors, and the source's holes kept."""

import os
import shutil
import stat

import pytest

from examples import copy_tree
from tests.helpers.fsutil import KiB, Layout, MiB, data_map, same_bytes

pytestmark = [pytest.mark.project]

SPARSE = Layout(8 * MiB, ((1 * MiB, 64 * KiB), (5 * MiB, 128 * KiB)))
DENSE = Layout(300 * KiB + 7, ((0, 300 * KiB + 7),))
FILES = [
    # path in the tree, layout, mode
    ("sparse", SPARSE, 0o640),
    ("dense", DENSE, 0o755),
    ("empty", Layout(0), 0o600),
    ("sub/nested", Layout(5000, ((0, 5000),)), 0o644),
]
PAST = (1_000_000_123_456_789, 1_200_000_987_654_321)  # atime, mtime in ns


@pytest.fixture
def tree(tmp_path):
    """Regular files (sparse, dense, empty), a symlink, a FIFO and, as root,
    a character device, each with its own mode and times."""
    top = tmp_path / "src"
    (top / "sub").mkdir(parents=True)
    for i, (name, layout, mode) in enumerate(FILES):
        path = layout.write(str(top / name), seed=i)
        os.chmod(path, mode)
        os.utime(path, ns=PAST)
    os.symlink("dense", str(top / "link"))
    os.mkfifo(str(top / "fifo"))
    if os.geteuid() == 0:
        os.mknod(str(top / "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.utime(str(top / "null"), ns=PAST)
    return top


def errors_of(copy):
    """The source paths that the copy reported as failing."""
    try:
        copy()
    except shutil.Error as error:
        return sorted(os.path.basename(failure[0]) for failure in error.args[0])
    return []


def regular_files(top):
    for directory, _, names in os.walk(top):
        for name in names:
            path = os.path.join(directory, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                yield os.path.relpath(path, top)


def assert_same_copy(ours, theirs, src, name):
    a, b = os.lstat(ours), os.lstat(theirs)
    assert (stat.S_IFMT(a.st_mode), stat.S_IMODE(a.st_mode)) == (
        stat.S_IFMT(b.st_mode),
        stat.S_IMODE(b.st_mode),
    ), name
    # Not the access times: each copy reads the source, which may set its own.
    assert a.st_mtime_ns == b.st_mtime_ns, name
    if stat.S_ISLNK(a.st_mode):
        assert os.readlink(ours) == os.readlink(theirs), name
        return
    assert a.st_size == b.st_size and same_bytes(ours, theirs), name
    if stat.S_ISREG(os.stat(src).st_mode):
        assert data_map(ours) == data_map(src), f"{name}: the holes were not kept"


@pytest.mark.parametrize("symlinks", [False, True], ids=["symlinks followed", "symlinks kept"])
def test_copytree_copies_as_shutil_does(symlinks, tree, tmp_path):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    assert (
        errors_of(lambda: copy_tree.copytree(str(tree), str(ours), symlinks=symlinks))
        == errors_of(lambda: shutil.copytree(str(tree), str(theirs), symlinks=symlinks))
        == ["fifo"]
    ), "a named pipe is refused, and the rest copied"
    names = sorted(os.listdir(str(theirs))) + sorted(os.listdir(str(theirs / "sub")))
    assert sorted(os.listdir(str(ours))) + sorted(os.listdir(str(ours / "sub"))) == names
    for name in ["link", *regular_files(str(theirs))]:
        assert_same_copy(str(ours / name), str(theirs / name), str(tree / name), name)
    assert os.path.islink(str(ours / "link")) == symlinks


def copy_both(copy, src, dst_ours, dst_theirs, **options):
    """(what copy_tree.copy2 gave or raised, what shutil.copy2 did)"""
    outcomes = []
    for function, dst in ((copy_tree.copy2, dst_ours), (shutil.copy2, dst_theirs)):
        try:
            outcomes.append(function(src, dst, **options))
        except OSError as error:
            outcomes.append(type(error))
    return outcomes


def test_copy2_into_a_directory_names_the_file_after_the_source(tree, tmp_path):
    for name in ("ours", "theirs"):
        (tmp_path / name).mkdir()
    got = copy_both(
        copy_tree.copy2, str(tree / "sparse"), str(tmp_path / "ours"), str(tmp_path / "theirs")
    )
    assert got == [str(tmp_path / "ours" / "sparse"), str(tmp_path / "theirs" / "sparse")]
    assert_same_copy(got[0], got[1], str(tree / "sparse"), "sparse")


def test_copy2_over_a_longer_file_leaves_none_of_its_bytes(tree, tmp_path):
    """Without the truncation, the old bytes would stay in the source's holes."""
    for name in ("ours", "theirs"):
        with open(str(tmp_path / name), "wb") as f:
            f.write(b"\xff" * (16 * MiB))
    copy_both(
        copy_tree.copy2, str(tree / "sparse"), str(tmp_path / "ours"), str(tmp_path / "theirs")
    )
    assert_same_copy(
        str(tmp_path / "ours"), str(tmp_path / "theirs"), str(tree / "sparse"), "sparse"
    )


def test_copy2_of_a_symlink_not_followed_is_a_symlink(tree, tmp_path):
    got = copy_both(
        copy_tree.copy2,
        str(tree / "link"),
        str(tmp_path / "ours"),
        str(tmp_path / "theirs"),
        follow_symlinks=False,
    )
    assert got == [str(tmp_path / "ours"), str(tmp_path / "theirs")]
    assert os.readlink(got[0]) == "dense"


@pytest.mark.parametrize(
    "name, src, dst, raised",
    [
        ("the same file", "dense", "dense", shutil.SameFileError),
        ("a named pipe", "fifo", None, shutil.SpecialFileError),
        ("a directory", "sub", None, IsADirectoryError),
        ("no source", "missing", None, FileNotFoundError),
        ("a destination in no directory", "dense", "no/such/dir", FileNotFoundError),
    ],
)
def test_copy2_refuses_as_shutil_does(name, src, dst, raised, tree, tmp_path):
    def where(directory):
        return str(tree / dst) if dst == src else str(tmp_path / directory / (dst or "out"))

    for directory in ("ours", "theirs"):
        (tmp_path / directory).mkdir()
    got = copy_both(copy_tree.copy2, str(tree / src), where("ours"), where("theirs"))
    assert got == [raised, raised]
    assert os.listdir(str(tmp_path / "ours")) == os.listdir(str(tmp_path / "theirs"))


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "src, dst",
    [
        ("dense", "copy"),  # copied
        ("missing", "copy"),  # the source fails to open
        ("dense", "no/such/dir"),  # the destination fails to open
        ("dense", "/dev/full"),  # file_copy fails
    ],
    ids=["copied", "no source", "no destination", "the copy fails"],
)
def test_copy2_closes_both_descriptors_on_every_path(src, dst, tree, tmp_path):
    before = open_descriptors()
    target = dst if dst.startswith("/") else str(tmp_path / dst)
    try:
        copy_tree.copy2(str(tree / src), target)
    except OSError:
        pass  # the outcome is another test's; only the descriptors count here
    assert open_descriptors() == before
