"""Pseudo-files, descriptors of every kind, and argument errors."""

import errno
import os
import subprocess

import extentcopy
import pytest

from tests.helpers.copying import copy_path
from tests.helpers.environment import SANITIZED

pytestmark = [pytest.mark.boundary]

# Each reports st_size 0 or a page, and none holds what its size says.
PSEUDO_FILES = [
    "/proc/version",  # seeks refuse SEEK_DATA with EINVAL
    "/proc/self/maps",
    "/proc/<sleeper>/maps",  # another process's: it does not change under us
    "/proc/sys/kernel/hostname",  # SEEK_DATA: ENXIO and an end of 0
    "/proc/self/cmdline",
    "/sys/devices/system/cpu/online",  # size 4096, a few bytes of content
]


def read_stable(path, copy):
    """Runs copy() between two reads of path that agree; returns that content."""

    def read():
        with open(path, "rb") as f:
            return f.read()

    for _ in range(10):
        before = read()
        result = copy()
        if read() == before:
            return before, result
    pytest.fail(f"{path} never stayed the same across a copy")


@pytest.fixture(scope="module")
def sleeper():
    child = subprocess.Popen(["sleep", "600"])
    yield child.pid
    child.kill()
    child.wait()


@pytest.mark.parametrize("path", PSEUDO_FILES)
def test_pseudo_file_copied_as_reading_it_gives(path, tmp_path, sleeper):
    path = path.replace("<sleeper>", str(sleeper))
    if path == "/proc/self/maps" and SANITIZED:
        pytest.skip("the sanitizer's allocator maps memory between any two reads")
    if not os.path.exists(path):
        pytest.skip(f"{path} does not exist here")
    dst = tmp_path / "copy"
    content, result = read_stable(path, lambda: copy_path(path, str(dst)))
    assert content, "a pseudo-file with content is the point of the test"
    assert result == len(content)
    assert dst.read_bytes() == content


def test_empty_regular_file_stays_empty(tmp_path):
    (tmp_path / "src").write_bytes(b"")
    (tmp_path / "dst").write_bytes(b"old content")
    assert copy_path(str(tmp_path / "src"), str(tmp_path / "dst"), os.O_WRONLY) == 0
    assert (tmp_path / "dst").read_bytes() == b""


@pytest.fixture
def files(tmp_path):
    """A 64 KiB source and a path for the destination."""
    src = tmp_path / "src"
    src.write_bytes(os.urandom(64 << 10))
    return str(src), str(tmp_path / "dst")


def closed_fd():
    fd = os.open("/dev/null", os.O_RDONLY)
    os.close(fd)
    return fd


DESCRIPTOR_CASES = [
    # name, source opener, destination opener, the kernel's error number
    ("closed source", lambda s: closed_fd(), "w", errno.EBADF),
    ("closed destination", "r", lambda d: closed_fd(), errno.EBADF),
    ("read-only destination", "r", lambda d: os.open(d, os.O_RDONLY | os.O_CREAT), errno.EBADF),
    (
        "append-only destination",
        "r",
        lambda d: os.open(d, os.O_WRONLY | os.O_CREAT | os.O_APPEND),
        errno.EBADF,
    ),
    ("write-only source", lambda s: os.open(s, os.O_WRONLY), "w", errno.EBADF),
    ("pipe source", "pipe", "w", errno.ESPIPE),
    ("pipe destination", "r", "pipe", errno.EINVAL),  # copy_file_range wants files
]


def opener(how, path, pipe_end):
    if how == "r":
        return os.open(path, os.O_RDONLY)
    if how == "w":
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    if how == "pipe":
        return pipe_end
    return how(path)


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "name, src_how, dst_how, error", DESCRIPTOR_CASES, ids=[c[0] for c in DESCRIPTOR_CASES]
)
def test_unusable_descriptor_raises_the_kernels_error(name, src_how, dst_how, error, files):
    read_end, write_end = os.pipe()
    os.write(write_end, b"data in the pipe")
    src = opener(src_how, files[0], read_end)
    dst = opener(dst_how, files[1], write_end)
    try:
        with pytest.raises(OSError) as raised:
            extentcopy.file_copy(src, dst)
        assert raised.value.errno == error
    finally:
        for fd in {src, dst, read_end, write_end}:
            try:
                os.close(fd)
            except OSError:
                pass


ARGUMENT_CASES = [
    ((), {}, TypeError),
    (("src",), {}, TypeError),
    (("src", "dst", "src"), {}, TypeError),
    (("src", "x"), {}, TypeError),
    ((b"3", "dst"), {}, TypeError),
    ((1.5, "dst"), {}, TypeError),
    ((2**31, "dst"), {}, OverflowError),
    (("src", -(2**31) - 1), {}, OverflowError),
    ((), {"src_fd": "src", "dst_fd": "dst"}, TypeError),
]


@pytest.mark.parametrize("args, kwargs, error", ARGUMENT_CASES)
def test_argument_errors_touch_neither_descriptor(args, kwargs, error, files):
    src = os.open(files[0], os.O_RDONLY)
    dst = os.open(files[1], os.O_RDWR | os.O_CREAT)
    os.write(dst, b"untouched")
    os.lseek(src, 7, os.SEEK_SET)
    fds = {"src": src, "dst": dst}
    try:
        with pytest.raises(error):
            extentcopy.file_copy(
                *(fds.get(a, a) for a in args), **{k: fds.get(v, v) for k, v in kwargs.items()}
            )
        assert (os.lseek(src, 0, os.SEEK_CUR), os.lseek(dst, 0, os.SEEK_CUR)) == (7, 9)
        assert os.pread(dst, 100, 0) == b"untouched"
    finally:
        os.close(src)
        os.close(dst)


def test_argument_errors_make_no_system_call(run_child, files):
    outcome = run_child({"src": files[0], "dst": files[1], "args": [0, "not a descriptor"]})
    assert outcome["exception"] == "TypeError"
    module_calls = {op: n for op, n in outcome["calls"].items() if n and op != "module_create"}
    assert module_calls == {}, outcome["trace"]


def test_module_frame():
    assert extentcopy.__doc__ == "Module for extentcopy copy operations"
    assert extentcopy.file_copy.__doc__ == (
        "Copy between two file descriptors, with reflink and sparse file support."
    )
    assert [n for n in vars(extentcopy) if not n.startswith("__")] == ["file_copy"]
    assert extentcopy.file_copy.__text_signature__ is None


# What usage.md says of the positions after an in-kernel copy of a regular
# file: layout (offset, length of each extent), size, the destination's
# position after.
POSITIONS = [
    ("without holes", [(0, 1 << 20)], 1 << 20, 0),
    ("data, then a hole to the end", [(0, 4096)], 4 << 20, 4 << 20),
    ("a hole, then data to the end", [(1 << 20, 4096)], (1 << 20) + 4096, 1 << 20),
]


@pytest.mark.parametrize(
    "name, extents, size, dst_position", POSITIONS, ids=[p[0] for p in POSITIONS]
)
def test_positions_after_an_in_kernel_copy(name, extents, size, dst_position, tmp_path):
    src_path, dst_path = tmp_path / "src", tmp_path / "dst"
    with open(src_path, "wb") as f:
        for offset, length in extents:
            f.seek(offset)
            f.write(b"x" * length)
        f.truncate(size)
    src = os.open(src_path, os.O_RDONLY)
    dst = os.open(dst_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        assert extentcopy.file_copy(src, dst) == size
        positions = os.lseek(src, 0, os.SEEK_CUR), os.lseek(dst, 0, os.SEEK_CUR)
    finally:
        os.close(src)
        os.close(dst)
    assert positions == (size, dst_position)
