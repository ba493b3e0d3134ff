"""Sparse files with a given extent map, and what a filesystem says about them."""

import array
import errno
import fcntl
import os
import random
import struct
from dataclasses import dataclass, field

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
# PyPy 3.9's os lacks them; Linux's numbers.
SEEK_DATA, SEEK_HOLE = getattr(os, "SEEK_DATA", 3), getattr(os, "SEEK_HOLE", 4)


def random_bytes(rng, n):
    """Random.randbytes, which 3.7 and 3.8 lack, and the same bytes."""
    return rng.getrandbits(n * 8).to_bytes(n, "little")


@dataclass(frozen=True)
class Layout:
    size: int
    extents: tuple = field(default=())  # (offset, length) of each data extent

    def write(self, path, seed=0):
        """Makes the file: each extent filled with seeded random bytes, no
        byte written in between."""
        rng = random.Random(seed)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            for offset, length in self.extents:
                written = 0
                while written < length:
                    chunk = min(length - written, 4 * MiB)
                    os.pwrite(fd, random_bytes(rng, chunk), offset + written)
                    written += chunk
            os.ftruncate(fd, self.size)
        finally:
            os.close(fd)
        return path


def write_dirty(path, size):
    """A dense file of random bytes, all of it still dirty in the page cache:
    written with write() alone, since XFS writes a file's data back when its
    length is set (as Layout.write sets it), and never synced."""
    block = os.urandom(4 * MiB)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
    return path


LAYOUTS = {
    "empty": Layout(0),
    "one byte": Layout(1, ((0, 1),)),
    "dense": Layout(3 * MiB, ((0, 3 * MiB),)),
    "leading hole": Layout(1 * MiB, ((512 * KiB, 512 * KiB),)),
    "trailing hole": Layout(1 * MiB, ((0, 256 * KiB),)),
    "many extents": Layout(64 * 128 * KiB, tuple((i * 128 * KiB, 64 * KiB) for i in range(64))),
    "all hole": Layout(2 * MiB),
    "byte after 5 GiB hole": Layout(5 * GiB + 1, ((5 * GiB, 1),)),
}


def data_map(path):
    """The (start, end) of each data range, as SEEK_DATA/SEEK_HOLE report them."""
    fd = os.open(path, os.O_RDONLY)
    try:
        return fd_data_map(fd)
    finally:
        os.close(fd)


def fd_data_map(fd):
    """data_map of an open descriptor; moves its file position."""
    ranges, offset = [], 0
    while True:
        try:
            start = os.lseek(fd, offset, SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:
                return ranges
            raise
        end = os.lseek(fd, start, SEEK_HOLE)
        if end <= start:  # a source whose seeks contradict each other
            raise OSError(errno.EIO, f"no progress at {start}")
        ranges.append((start, end))
        offset = end


def same_bytes(a, b, ranges=None, chunk=4 * MiB):
    """Compares two files over the given ranges (default: all of them)."""
    if ranges is None:
        ranges = [(0, max(os.path.getsize(a), os.path.getsize(b)))]
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for start, end in ranges:
            fa.seek(start)
            fb.seek(start)
            while start < end:
                n = min(chunk, end - start)
                if fa.read(n) != fb.read(n):
                    return False
                start += n
    return True


def assert_same_sparse_file(src, dst):
    """Same length, same data ranges, same bytes in them; holes read as zeros,
    so the whole content is equal too."""
    assert os.path.getsize(dst) == os.path.getsize(src)
    ranges = data_map(src)
    assert data_map(dst) == ranges
    assert same_bytes(src, dst, ranges)


FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000
_FIEMAP = struct.Struct("=QQIIII")
_EXTENT = struct.Struct("=QQQQQIIII")


def fiemap(path, batch=128):
    """[(logical, physical, length, flags)] of every extent of the file."""
    fd = os.open(path, os.O_RDONLY)
    try:
        extents, start = [], 0
        while True:
            buf = array.array("B", bytes(_FIEMAP.size + batch * _EXTENT.size))
            _FIEMAP.pack_into(buf, 0, start, 2**64 - 1 - start, FIEMAP_FLAG_SYNC, 0, batch, 0)
            fcntl.ioctl(fd, FS_IOC_FIEMAP, buf, True)
            mapped = _FIEMAP.unpack_from(buf)[3]
            for i in range(mapped):
                logical, physical, length, _, _, flags, *_ = _EXTENT.unpack_from(
                    buf, _FIEMAP.size + i * _EXTENT.size
                )
                extents.append((logical, physical, length, flags))
                start = logical + length
                if flags & FIEMAP_EXTENT_LAST:
                    return extents
            if mapped == 0:
                return extents
    finally:
        os.close(fd)
