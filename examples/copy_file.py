"""Copy a file with extentcopy.file_copy and show what the copy cost.

    python examples/copy_file.py                 # a sparse sample in a temp dir
    python examples/copy_file.py --dir /mnt/xfs  # ... made there instead
    python examples/copy_file.py SRC DST         # your own file

Reports the bytes copied, the blocks allocated for source and destination,
and whether the destination shares extents with the source (a reflink). A
copy that takes more than a second shows its progress: a bar on a terminal,
a line a second elsewhere. A destination that is the source under another
name (a symlink, a hard link, a bind mount, /proc/self/fd/N) is refused
before anything is written.
"""

import argparse
import array
import fcntl
import os
import struct
import sys
import tempfile
import threading
import time

import extentcopy

FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000
HEADER = struct.Struct("=QQIIII")  # struct fiemap
EXTENT = struct.Struct("=QQQQQIIII")  # struct fiemap_extent


class SameFile(Exception):
    pass


def open_pair(src_path, dst_path):
    """The source for reading and the destination for writing, refused where
    they are one file. The destination is emptied only after the check, and
    it is the file that was checked: truncating at open would have emptied
    the source before anything could look."""
    src = os.open(src_path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        dst = os.open(dst_path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except BaseException:
        os.close(src)
        raise
    if os.path.sameopenfile(src, dst):
        os.close(dst)
        os.close(src)
        raise SameFile(f"{src_path!r} and {dst_path!r} are the same file")
    os.ftruncate(dst, 0)  # the copy skips holes: old bytes there would stay
    return src, dst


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


def amount(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError  # the loop returns at GiB


class Progress(threading.Thread):
    """Watches a copy that runs in the main thread, so that Ctrl-C still
    stops it. The copy writes in the kernel at explicit offsets, which move
    no file position, and seeks the destination over holes, which grow no
    file: what is done is the larger of the destination's position and its
    length."""

    DELAY = 1.0  # a copy shorter than this shows nothing
    TICK = 0.1

    def __init__(self, dst_fd, total, out):
        super().__init__(daemon=True)
        self.dst_fd, self.total, self.out = dst_fd, total, out
        self.tty = out.isatty()
        self.started = time.monotonic()
        self.done = threading.Event()
        self.shown = False

    def copied(self):
        position = os.lseek(self.dst_fd, 0, os.SEEK_CUR)
        length = os.fstat(self.dst_fd).st_size
        reached = max(position, length)
        return min(reached, self.total) if self.total else reached

    def line(self, copied):
        elapsed = max(time.monotonic() - self.started, 1e-6)
        rate = copied / elapsed
        text = f"{amount(copied)}"
        if self.total:
            fraction = copied / self.total
            if self.tty:
                width = 30
                filled = int(fraction * width)
                text = f"[{'#' * filled}{'.' * (width - filled)}] " + text
            text += f" of {amount(self.total)} ({fraction:.0%})"
        text += f", {amount(rate)}/s"
        if self.total and rate > 0 and copied < self.total:
            text += f", {(self.total - copied) / rate:.0f} s left"
        return text

    def show(self, copied):
        if self.tty:
            self.out.write("\r" + self.line(copied) + "\x1b[K")
        else:
            self.out.write("progress " + self.line(copied) + "\n")
        self.out.flush()
        self.shown = True

    def run(self):
        if self.done.wait(self.DELAY):
            return
        interval = self.TICK if self.tty else 1.0
        while True:
            try:
                self.show(self.copied())
            except OSError:  # the descriptor closed under us: the copy ended
                return
            if self.done.wait(interval):
                return

    def finish(self, copied=None):
        """Stops the watcher; where it showed anything, the last state."""
        self.done.set()
        self.join()
        if self.shown:
            if copied is not None:
                self.show(copied)
            if self.tty:
                self.out.write("\n")
                self.out.flush()


def copy(src_path, dst_path):
    src, dst = open_pair(src_path, dst_path)
    try:
        progress = Progress(dst, os.fstat(src).st_size, sys.stderr)
        progress.start()
        try:
            copied = extentcopy.file_copy(src, dst)
        except BaseException:
            progress.finish()
            raise
        progress.finish(copied)
        try:
            flags = list(extent_flags(dst))
        except OSError:  # no FIEMAP here (tmpfs, ...)
            flags = None
    finally:
        os.close(dst)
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
    if args.src or args.dst:
        if not (args.src and args.dst):
            parser.error("give both SRC and DST, or neither")
        try:
            copy(args.src, args.dst)
        except SameFile as error:
            sys.exit(f"{parser.prog}: {error}; nothing copied")
        except KeyboardInterrupt:
            print(
                f"{parser.prog}: interrupted; {args.dst!r} holds what was copied so far",
                file=sys.stderr,
            )
            sys.exit(130)
        return
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src = os.path.join(tmp, "sparse.bin")
        make_sparse_sample(src)
        copy(src, os.path.join(tmp, "copy.bin"))


if __name__ == "__main__":
    main()
