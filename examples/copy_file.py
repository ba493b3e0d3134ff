"""Copy a file with extentcopy.file_copy and show what the copy cost.

    python examples/copy_file.py                 # a sparse sample in a temp dir
    python examples/copy_file.py --dir /mnt/xfs  # ... made there instead
    python examples/copy_file.py SRC DST         # your own file

Reports the bytes copied, the blocks allocated for source and destination,
and whether the destination shares extents with the source (a reflink).
"""

import argparse
import array
import fcntl
import os
import struct
import tempfile

import extentcopy

FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000
HEADER = struct.Struct("=QQIIII")  # struct fiemap
EXTENT = struct.Struct("=QQQQQIIII")  # struct fiemap_extent


def extent_flags(fd, batch=64):
    """Yields the FIEMAP flags of every extent of the file."""
    start = 0
    while True:
        buf = bytearray(HEADER.size + batch * EXTENT.size)
        HEADER.pack_into(buf, 0, start, 2**64 - 1 - start, FIEMAP_FLAG_SYNC, 0, batch, 0)
        request = array.array("B", buf)
        fcntl.ioctl(fd, FS_IOC_FIEMAP, request, True)
        mapped = HEADER.unpack_from(request, 0)[3]
        if mapped == 0:
            return
        for i in range(mapped):
            logical, _, length, _, _, flags, *_ = EXTENT.unpack_from(
                request, HEADER.size + i * EXTENT.size
            )
            yield flags
            start = logical + length
            if flags & FIEMAP_EXTENT_LAST:
                return


def make_sparse_sample(path):
    """8 MiB of data in 1 MiB extents, spread over 1 GiB with holes between."""
    with open(path, "wb") as f:
        for i in range(8):
            f.seek(i * 128 * 2**20)
            f.write(os.urandom(2**20))
        f.truncate(2**30)


def describe(label, path):
    st = os.stat(path)
    print(f"{label:12} {st.st_size:>14,} bytes  {st.st_blocks * 512:>14,} bytes allocated")


def copy(src_path, dst_path):
    src = os.open(src_path, os.O_RDONLY)
    try:
        dst = os.open(dst_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            copied = extentcopy.file_copy(src, dst)
            try:
                flags = list(extent_flags(dst))
            except OSError:  # no FIEMAP here (tmpfs, ...)
                flags = None
        finally:
            os.close(dst)
    finally:
        os.close(src)
    print(f"copied       {copied:>14,} bytes")
    describe("source", src_path)
    describe("destination", dst_path)
    if flags is None:
        print("shared       unknown: the filesystem does not map extents")
    else:
        shared = sum(1 for f in flags if f & FIEMAP_EXTENT_SHARED)
        print(
            f"shared       {shared} of {len(flags)} destination extents shared with the source"
            + (" (reflink)" if flags and shared == len(flags) else "")
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src", nargs="?")
    parser.add_argument("dst", nargs="?")
    parser.add_argument("--dir", help="where to make the sample (default: a temp dir)")
    args = parser.parse_args()
    if args.src and args.dst:
        copy(args.src, args.dst)
        return
    if args.src or args.dst:
        parser.error("give both SRC and DST, or neither")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src = os.path.join(tmp, "sparse.bin")
        make_sparse_sample(src)
        copy(src, os.path.join(tmp, "copy.bin"))


if __name__ == "__main__":
    main()
