"""Files past the 32-bit limits, on every architecture: data past 4 GiB, a
hole of 4 GiB, one extent longer than ssize_t reaches on a 32-bit target.
Each copy is compared byte for byte and hole for hole, and the descriptors'
positions are where the usage page says."""

import ctypes
import errno
import os

import extentcopy
import pytest

from tests.helpers.fsutil import SEEK_DATA, GiB, KiB, MiB, data_map, same_bytes
from tests.helpers.interposer import rule, schedule

pytestmark = [pytest.mark.kernel, pytest.mark.architecture]

SSIZE_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_ssize_t) - 1)) - 1
BLOCK = 4 * MiB


def write_data(path, size, extents):
    """Random data in the extents, each 4 MiB block stamped with its offset
    (a block copied to the wrong place shows), holes between; os.urandom,
    which runs at the kernel's speed under emulation too."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for start, length in extents:
            for offset in range(start, start + length, BLOCK):
                block = bytearray(os.urandom(min(BLOCK, start + length - offset)))
                block[:8] = offset.to_bytes(8, "little")[: len(block)]
                os.pwrite(fd, block, offset)
        os.ftruncate(fd, size)
    finally:
        os.close(fd)
    return path


# Each: size, data extents, where the destination's position ends (the
# source's ends at its end): past a final hole, the destination was seeked
# to the end; before data that runs to the end, at the start of that data;
# after data copied in the kernel alone, where it was.
LAYOUTS = [
    pytest.param(
        (9 * GiB, ((4 * GiB + 64 * KiB, 1 * MiB), (8 * GiB, 1 * MiB)), 9 * GiB),
        id="9 GiB, data past 4 GiB, a hole to the end",
    ),
    pytest.param(
        (4 * GiB + 1 * MiB, ((4 * GiB, 1 * MiB),), 4 * GiB),
        id="a 4 GiB hole, then data to the end",
    ),
    pytest.param(
        (2 * GiB + 16 * MiB, ((0, 2 * GiB + 16 * MiB),), 0),
        id="one extent of 2 GiB and 16 MiB",
        marks=pytest.mark.large_data,
    ),
]


@pytest.fixture(scope="module")
def large(request, mounted, tmp_path_factory):
    """The source on tmpfs, which reports its holes page by page; the copy
    of more than 2 GiB of data in the temporary directory instead, on a
    disk where there is one, whose pages the kernel can write back under
    memory pressure, where tmpfs's stay."""
    size, extents, dst_position = request.param
    big = sum(n for _, n in extents) > 2 * GiB
    where = str(tmp_path_factory.mktemp("large")) if big else mounted("tmpfs")
    directory = os.path.join(where, "large")
    os.makedirs(directory, exist_ok=True)
    path = write_data(os.path.join(directory, "src"), size, extents)
    yield path, size, extents, dst_position
    os.unlink(path)


@pytest.mark.parametrize("large", LAYOUTS, indirect=True)
def test_copies_byte_for_byte_and_hole_for_hole(large):
    src_path, size, extents, dst_position = large
    dst_path = src_path + ".copy"
    src = os.open(src_path, os.O_RDONLY)
    dst = os.open(dst_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        assert extentcopy.file_copy(src, dst) == size
        assert os.lseek(src, 0, os.SEEK_CUR) == size
        assert os.lseek(dst, 0, os.SEEK_CUR) == dst_position
    finally:
        os.close(src)
        os.close(dst)
    try:
        assert os.stat(dst_path).st_size == size
        assert data_map(dst_path) == data_map(src_path) == [(a, a + n) for a, n in extents]
        assert same_bytes(src_path, dst_path, [(a, a + n) for a, n in extents])
        with open(dst_path, "rb") as f:  # a hole reads as zeros
            fd = f.fileno()
            first = extents[0][0]
            if first:
                assert os.pread(fd, 4096, first - 4096) == bytes(4096)
            assert os.lseek(fd, 0, SEEK_DATA) == first
    finally:
        os.unlink(dst_path)


def test_no_request_asks_more_than_its_result_can_report(tmp_path, run_child):
    """An extent of 3 GiB as the source tells it (its SEEK_HOLE answers 3 GiB;
    16 MiB are there), the module's clock held: after its first request, the
    pace it learns asks for as much as it may at once, which on a 32-bit
    target is below 2 GiB. No data beyond the 16 MiB is ever written."""
    src = write_data(str(tmp_path / "src"), 16 * MiB, ((0, 16 * MiB),))
    dst = str(tmp_path / "dst")
    outcome = run_child(
        {"src": src, "dst": dst},
        schedule(rule("lseek_hole", 1, value=3221225472), rule("clock", "*", value=0)),
    )
    assert outcome.get("result") == 16 * MiB, outcome["trace"]
    asked = outcome["asked"]["copy_file_range"]
    assert len(asked) >= 2 and max(asked) <= SSIZE_MAX, asked
    assert max(asked) == min(3 * GiB - 8 * MiB, SSIZE_MAX // (256 * KiB) * (256 * KiB)), asked
    assert same_bytes(src, dst)


@pytest.mark.skipif(
    SSIZE_MAX < 2**63 - 1, reason="a 32-bit target's largest request comes before any overflow"
)
def test_a_pace_too_fast_to_count_asks_for_as_much_as_it_may(tmp_path, run_child):
    """Each request that moves all it asked at once (the interposer says so
    without making it) lets the next ask for 10 ms of that pace, 10,000
    times as much: from 8 MiB to 80 GiB, 800 TiB and 8 EiB, past which the
    product overflows 64 bits. The request after those asks for the rest of
    an extent of 9 * 10**18 bytes as the source tells it, not a
    wrapped-around 256 KiB; the interposer fails it, and nothing is written."""
    requests = [8 * MiB]
    while len(requests) < 4:
        requests.append(requests[-1] * 10_000)
    told = 9 * 10**18
    src = write_data(str(tmp_path / "src"), 16 * MiB, ((0, 16 * MiB),))
    dst = str(tmp_path / "dst")
    moved = [rule("copy_file_range", n, value=asked) for n, asked in enumerate(requests, 1)]
    faults = schedule(
        rule("lseek_hole", 1, value=told),
        *moved,
        rule("copy_file_range", 5, errno.EIO),
        rule("clock", "*", value=0),
    )
    outcome = run_child({"src": src, "dst": dst}, faults)
    assert outcome.get("errno") == errno.EIO, outcome["trace"]
    assert outcome["asked"]["copy_file_range"] == [*requests, told - sum(requests)]
    assert os.path.getsize(dst) == 0
