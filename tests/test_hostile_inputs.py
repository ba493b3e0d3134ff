"""Unusual and hostile inputs: each ends promptly with a clear outcome."""

import errno
import os
import socket

import extentcopy
import pytest

from tests.helpers.environment import require_or_skip
from tests.helpers.fsutil import KiB, Layout, MiB, same_bytes
from tests.helpers.interposer import rule

pytestmark = [pytest.mark.kernel, pytest.mark.architecture]


@pytest.fixture
def src(tmp_path):
    return Layout(64 * KiB, ((0, 64 * KiB),)).write(str(tmp_path / "src"))


@pytest.fixture
def open_fds():
    fds = []
    yield fds
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def readable(path):
    return os.open(path, os.O_RDONLY)


def writable(path):
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)


def socket_end(which):
    pair = socket.socketpair()
    _SOCKETS.extend(pair)
    return pair[which].fileno()


_SOCKETS = []


def fifo(directory):
    path = os.path.join(directory, "fifo")
    os.mkfifo(path)
    return os.open(path, os.O_RDWR)  # no peer needed, and never blocks


# name, source, destination (each: a path -> descriptor maker), outcome:
# an error number, or the length returned (with an empty destination).
CASES = [
    ("negative source descriptor", lambda p: -1, "dst", errno.EBADF),
    ("negative destination descriptor", "src", lambda p: -1, errno.EBADF),
    ("source descriptor beyond the limit", lambda p: 2**31 - 1, "dst", errno.EBADF),
    ("destination descriptor beyond the limit", "src", lambda p: 1 << 20, errno.EBADF),
    (
        "directory as source",
        lambda p: os.open(p, os.O_RDONLY | os.O_DIRECTORY),
        "dst",
        errno.EISDIR,
    ),
    (
        "directory as destination",
        "src",
        lambda p: os.open(p, os.O_RDONLY | os.O_DIRECTORY),
        errno.EISDIR,
    ),
    ("read-only destination", "src", lambda p: os.open(p + "/src", os.O_RDONLY), errno.EBADF),
    ("FIFO as source", lambda p: fifo(p), "dst", errno.ESPIPE),
    ("FIFO as destination", "src", lambda p: fifo(p), errno.EINVAL),
    ("socket as source", lambda p: socket_end(0), "dst", errno.ESPIPE),
    ("socket as destination", "src", lambda p: socket_end(1), errno.EINVAL),
    (
        "/dev/null as source (its seeks answer 0 to everything)",
        lambda p: readable("/dev/null"),
        "dst",
        0,
    ),
    ("/dev/null as destination", "src", lambda p: os.open("/dev/null", os.O_WRONLY), errno.EINVAL),
    ("/dev/zero as destination", "src", lambda p: os.open("/dev/zero", os.O_WRONLY), errno.EINVAL),
]


def make(how, tmp_path):
    if how == "src":
        return readable(str(tmp_path / "src"))
    if how == "dst":
        return writable(str(tmp_path / "dst"))
    return how(str(tmp_path))


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name, source, destination, outcome", CASES, ids=[c[0] for c in CASES])
def test_hostile_descriptor(name, source, destination, outcome, src, tmp_path, open_fds, report):
    before = open(src, "rb").read()
    s = make(source, tmp_path)
    d = make(destination, tmp_path)
    open_fds.extend(fd for fd in (s, d) if 0 <= fd < 1 << 20)
    if outcome > 0:
        with pytest.raises(OSError) as raised:
            extentcopy.file_copy(s, d)
        assert raised.value.errno == outcome, os.strerror(raised.value.errno)
    else:
        assert extentcopy.file_copy(s, d) == outcome
        assert os.path.getsize(tmp_path / "dst") == outcome
    assert open(src, "rb").read() == before, "the source keeps its content"
    report(
        "hostile inputs", name, errno.errorcode[outcome] if outcome > 0 else f"returns {outcome}"
    )


# A descriptor's access mode matters only to the calls a copy makes with it,
# and those follow the source: a source all hole is never read, a read-only
# destination of an empty source is never written, and an append-only
# destination refuses the in-kernel copy but takes writes. name, source
# (path, flags), destination flags, outcome: an error number, or "copied"
# (the source's length returned, the destination what reading it gives).
ALL_HOLE = Layout(1 * MiB, ())
ACCESS_CASES = [
    ("write-only source with data", ("data", os.O_WRONLY), os.O_WRONLY, errno.EBADF),
    ("write-only source, empty", ("empty", os.O_WRONLY), os.O_WRONLY, errno.EBADF),
    ("write-only source, all hole", ("hole", os.O_WRONLY), os.O_WRONLY, "copied"),
    (
        "append-only destination, a regular source",
        ("data", os.O_RDONLY),
        os.O_WRONLY | os.O_APPEND,
        errno.EBADF,
    ),
    (
        "append-only destination, a source all hole",
        ("hole", os.O_RDONLY),
        os.O_WRONLY | os.O_APPEND,
        "copied",
    ),
    (
        "append-only destination, /proc/version (read and written)",
        ("/proc/version", os.O_RDONLY),
        os.O_WRONLY | os.O_APPEND,
        "copied",
    ),
    ("read-only destination, an empty source", ("empty", os.O_RDONLY), os.O_RDONLY, "copied"),
    (
        "read-only destination, a source all hole (its length cannot be set)",
        ("hole", os.O_RDONLY),
        os.O_RDONLY,
        errno.EINVAL,
    ),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "name, source, dst_flags, outcome", ACCESS_CASES, ids=[c[0] for c in ACCESS_CASES]
)
def test_access_modes(name, source, dst_flags, outcome, src, tmp_path, open_fds, report):
    paths = {"data": src, "empty": str(tmp_path / "empty"), "hole": str(tmp_path / "hole")}
    open(paths["empty"], "wb").close()
    ALL_HOLE.write(paths["hole"])
    path = paths.get(source[0], source[0])
    dst = str(tmp_path / "dst")
    open(dst, "wb").close()
    s, d = os.open(path, source[1]), os.open(dst, dst_flags)
    open_fds.extend((s, d))
    if outcome == "copied":
        expected = open(path, "rb").read()
        assert extentcopy.file_copy(s, d) == len(expected)
        assert open(dst, "rb").read() == expected
        report("hostile inputs", name, f"copies {len(expected):,} bytes")
        return
    with pytest.raises(OSError) as raised:
        extentcopy.file_copy(s, d)
    assert raised.value.errno == outcome, os.strerror(raised.value.errno)
    assert os.path.getsize(dst) == 0
    report("hostile inputs", name, errno.errorcode[outcome])


def test_dev_zero_is_copied_as_reading_gives_it(run_child, tmp_path, report):
    """Its seeks answer 0 to everything, and it reads zeros without end, as
    cp and shutil would copy it: a file size limit stops the copy."""
    dst = str(tmp_path / "dst")
    limit = 1 * MiB
    outcome = run_child({"src": "/dev/zero", "dst": dst, "fsize_limit": limit})
    assert (outcome.get("exception"), outcome.get("errno")) == ("OSError", errno.EFBIG), outcome
    with open(dst, "rb") as f:
        assert f.read() == bytes(limit)
    report("hostile inputs", "/dev/zero as source", "zeros until the file size limit: EFBIG")


@pytest.mark.parametrize("how", ["one descriptor", "two descriptors"])
@pytest.mark.parametrize(
    "layout",
    [Layout(64 * KiB, ((0, 64 * KiB),)), Layout(256 * KiB, ((128 * KiB, 64 * KiB),))],
    ids=["dense", "leading hole"],
)
def test_copy_onto_itself_keeps_the_source(how, layout, tmp_path, open_fds):
    path = layout.write(str(tmp_path / "file"))
    before = open(path, "rb").read()
    s = os.open(path, os.O_RDWR)
    d = s if how == "one descriptor" else os.open(path, os.O_WRONLY)
    open_fds.extend({s, d})
    with pytest.raises(OSError) as raised:
        extentcopy.file_copy(s, d)
    assert raised.value.errno == errno.EINVAL  # the kernel refuses overlapping ranges
    assert open(path, "rb").read() == before


MANY = Layout(64 * 64 * KiB, tuple((i * 64 * KiB, 32 * KiB) for i in range(64)))


@pytest.mark.parametrize(
    "change", [{"truncate": 1024 * KiB}, {"append": 100 * KiB}], ids=["truncated", "extended"]
)
def test_source_changed_by_another_thread_during_the_copy(change, run_child, tmp_path):
    src = MANY.write(str(tmp_path / "src"))
    original = open(src, "rb").read()
    dst = str(tmp_path / "dst")
    # The change lands while the 13th of 64 extents waits to be copied.
    outcome = run_child(
        {"src": src, "dst": dst, "mutate": change}, rule("copy_file_range", 13, "hold")
    )
    assert outcome.get("released") and outcome["calls_at_release"]["copy_file_range"] == 13
    final = open(src, "rb").read()
    result = outcome.get("result")
    assert result == len(final), outcome  # the copy follows the source to its end
    assert open(dst, "rb").read() == final
    if "truncate" in change:
        assert final == original[: change["truncate"]]


@pytest.fixture
def full_fs(tmp_path):
    from tests.helpers import mounts

    try:
        point = mounts.mount("ext4", str(tmp_path), size=16 * MiB, direct_io=False)
    except mounts.Unavailable as error:
        require_or_skip(f"cannot mount a small ext4: {error}")
    yield point
    mounts.unmount(point)


@pytest.mark.timeout(120)
def test_destination_filesystem_fills_up(full_fs, tmp_path):
    src = Layout(64 * MiB, ((0, 64 * MiB),)).write(str(tmp_path / "big"))
    dst = os.path.join(full_fs, "dst")
    s, d = readable(src), writable(dst)
    try:
        with pytest.raises(OSError) as raised:
            extentcopy.file_copy(s, d)
    finally:
        os.close(s)
        os.close(d)
    assert raised.value.errno == errno.ENOSPC
    written = os.path.getsize(dst)
    assert 0 < written < 64 * MiB
    assert same_bytes(src, dst, [(0, written)]), "what was written is the source's prefix"
