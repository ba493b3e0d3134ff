"""Copies a source again and again while it changes, and checks every copy
against what the source can have held.

Argument: a JSON object with
  src, dst   paths; src is made here: `size` bytes, 4 KiB of data in every
             8 KiB, the rest holes
  size       bytes
  change     "punch"     three processes punch data blocks out of the source
                         and write them back, its size kept
             "rewrite"   three processes write data blocks anew, with other
                         bytes, the size kept
             "truncate"  once a copy, at a random moment, the source is cut
                         to a random length (and made whole between copies)
             "extend"    once a copy, at a random moment, 256 KiB of data
                         are appended (and cut off between copies)
  copies     how many copies
  seed       for the random moments, lengths and blocks
Prints one JSON object: the outcomes and, for the first copies that broke
a rule, what was wrong.
"""

import ctypes
import json
import os
import random
import sys
import threading
import time

import extentcopy

BLOCK = 4096
MUTATORS = 3
PUNCH_HOLE, KEEP_SIZE = 0x02, 0x01
TAIL = bytes([255]) * (256 << 10)  # what "extend" appends


def block_byte(number, generation):
    """The byte a data block is filled with: never 0, other in each generation."""
    return (number * 7 + generation * 101) % 251 + 1


def block_bytes(number, generation):
    return bytes([block_byte(number, generation)]) * BLOCK


class Source:
    def __init__(self, path, size):
        self.path, self.size = path, size
        self.data_blocks = range(0, size // BLOCK, 2)
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        self.restore(0)
        self.original = self.content(0)
        self.copied = bytearray(size + len(TAIL))  # each copy is read back into this

    def restore(self, from_offset):
        """Makes the source as it was made, from from_offset on."""
        os.ftruncate(self.fd, self.size)
        for number in self.data_blocks:
            if (number + 1) * BLOCK > from_offset:
                os.pwrite(self.fd, block_bytes(number, 0), number * BLOCK)

    def content(self, generation):
        """Its bytes with every data block of this generation, holes as zeros."""
        made = bytearray(self.size)
        for number in self.data_blocks:
            made[number * BLOCK : (number + 1) * BLOCK] = block_bytes(number, generation)
        return bytes(made)

    def copy(self, dst_path):
        """(destination descriptor, result, errno)"""
        dst_fd = os.open(dst_path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            return dst_fd, extentcopy.file_copy(self.fd, dst_fd), None
        except OSError as error:
            return dst_fd, None, error.errno

    def wrong_blocks(self, dst_fd, allowed, expected):
        """The first few block numbers of the copy that hold a byte that
        allowed(number) does not name. A block equal to one of the expected
        contents is right at once; a block being changed may be read half
        old and half new, so in the others each byte is judged."""
        length = os.fstat(dst_fd).st_size
        copied = memoryview(self.copied)[:length]
        if os.preadv(dst_fd, [copied], 0) == length and expected[0].startswith(copied):
            return []
        wrong = []
        for start in range(0, length, BLOCK):
            got = bytes(copied[start : start + BLOCK])
            if any(got == e[start : start + BLOCK] for e in expected):
                continue
            if not set(got) <= allowed(start // BLOCK):
                wrong.append(start // BLOCK)
                if len(wrong) == 5:
                    break
        return wrong


def fallocate(fd, mode, offset, length):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
    if libc.fallocate(fd, mode, offset, length):
        raise OSError(ctypes.get_errno(), "fallocate")


def mutate_blocks(source, change, seed, stop_fd):
    """Runs in a child process until the parent closes the pipe's other end."""
    rng = random.Random(seed)
    os.set_blocking(stop_fd, False)
    while True:
        try:
            if os.read(stop_fd, 1) == b"":
                return
        except BlockingIOError:
            pass
        number = rng.choice(source.data_blocks)
        if change == "punch":
            fallocate(source.fd, PUNCH_HOLE | KEEP_SIZE, number * BLOCK, BLOCK)
            os.pwrite(source.fd, block_bytes(number, 0), number * BLOCK)
        else:
            os.pwrite(source.fd, block_bytes(number, 1), number * BLOCK)


def start_mutators(source, change, seed):
    read_end, write_end = os.pipe()
    pids = []
    for i in range(MUTATORS):
        pid = os.fork()
        if pid == 0:
            os.close(write_end)
            try:
                mutate_blocks(source, change, seed * 10 + i, read_end)
            finally:
                os._exit(0)
        pids.append(pid)
    os.close(read_end)
    return write_end, pids


def stop_mutators(write_end, pids):
    os.close(write_end)
    for pid in pids:
        os.waitpid(pid, 0)


def same_size_changes(job, source, rng):
    """punch or rewrite: the size is kept, so every copy has the full size;
    a data block holds its bytes, zeros where it was punched, or its new
    bytes where it was rewritten."""
    punch = job["change"] == "punch"

    def allowed(number):
        if number % 2:
            return {0}
        return {block_byte(number, 0), 0 if punch else block_byte(number, 1)}

    expected = [source.original, bytes(source.size) if punch else source.content(1)]
    write_end, pids = start_mutators(source, job["change"], job["seed"])
    report = {"copies": 0, "failures": []}
    try:
        for i in range(job["copies"]):
            dst_fd, result, error = source.copy(job["dst"])
            wrong = source.wrong_blocks(dst_fd, allowed, expected)
            os.close(dst_fd)
            report["copies"] += 1
            if error or result != source.size or wrong:
                report["failures"].append(
                    {"copy": i, "result": result, "errno": error, "wrong_blocks": wrong}
                )
    finally:
        stop_mutators(write_end, pids)
    return report


def length_changes(job, source, rng, copy_seconds):
    """truncate or extend, once a copy at a random moment: the copy ends at
    the length the source had at the end, or, for a change that came after
    the copy, at its length before; it holds the source's bytes up to there."""

    def allowed(number):
        if number * BLOCK >= source.size:
            return {TAIL[0]}
        return {0} if number % 2 else {block_byte(number, 0)}

    expected = [source.original + TAIL]
    report = {"copies": 0, "failures": [], "followed_the_change": 0}
    for i in range(job["copies"]):
        delay = rng.uniform(0, copy_seconds)
        truncate = job["change"] == "truncate"
        length = rng.randrange(0, source.size) if truncate else source.size + len(TAIL)

        def change(delay, truncate, length):
            time.sleep(delay)
            if truncate:
                os.ftruncate(source.fd, length)
            else:
                os.pwrite(source.fd, TAIL, source.size)

        changer = threading.Thread(target=change, args=(delay, truncate, length))
        changer.start()
        dst_fd, result, error = source.copy(job["dst"])
        changer.join()
        size = os.fstat(dst_fd).st_size
        wrong = source.wrong_blocks(dst_fd, allowed, expected)
        os.close(dst_fd)
        report["copies"] += 1
        report["followed_the_change"] += result == length
        if error or result not in (source.size, length) or size != result or wrong:
            report["failures"].append(
                {
                    "copy": i,
                    "result": result,
                    "errno": error,
                    "length": length,
                    "dst_size": size,
                    "wrong_blocks": wrong,
                }
            )
        source.restore(length if truncate else source.size)
    return report


def main():
    job = json.loads(sys.argv[1])
    rng = random.Random(job["seed"])
    source = Source(job["src"], job["size"])
    started = time.perf_counter()
    dst_fd, _, _ = source.copy(job["dst"])
    os.close(dst_fd)
    copy_seconds = time.perf_counter() - started
    if job["change"] in ("punch", "rewrite"):
        report = same_size_changes(job, source, rng)
    else:
        report = length_changes(job, source, rng, copy_seconds)
    report["copy_seconds"] = copy_seconds
    os.close(source.fd)
    os.remove(job["src"])
    os.remove(job["dst"])
    print(json.dumps(report))


if __name__ == "__main__":
    main()
