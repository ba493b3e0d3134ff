"""Sources that lie, change or read short, as FUSE daemons in the wild do,
served by a FUSE filesystem of the tests' own (fuse/scriptfs.c) whose every
answer a script chooses: the size getattr reports, st_blksize, SEEK_DATA
and SEEK_HOLE, and the reads.

Each row copies one such file with file_copy, cp and shutil.copyfile, each
in a child with a timeout, and holds file_copy to these:
- the call ends, and the child does not crash;
- a success has the source's length: the length it holds, or a length it
  reported; every destination byte is one that the source served at that
  offset, or a zero where the source called the range a hole;
- an OSError only where the source fails a call, or contradicts itself.
The three outcomes go to the session's summary.
"""

import errno
import os
import random
import subprocess
from dataclasses import dataclass

import pytest

from tests.helpers.environment import require_or_skip
from tests.helpers.fsutil import KiB, data_map
from tests.helpers.media import Media
from tests.helpers.mounts import Unavailable

pytestmark = [pytest.mark.kernel]

TRUE = 200_000  # the content's length: no block size divides it
EARLY = 100_000  # where reads end or fail, for the rows that say so


@dataclass
class Whole:
    """Succeeds with exactly the content."""


@dataclass
class Valid:
    """Succeeds with the true length or one of `lengths`, every byte one the
    source served; with `contradicts`, an OSError is accepted instead."""

    lengths: tuple = ()
    contradicts: bool = False
    zeros_anywhere: bool = False  # the source's seeks call its data a hole


@dataclass
class Fails:
    errno: int


LIES_ABOUT_HOLES = Valid(contradicts=True, zeros_anywhere=True)

ROWS = [
    # name, content, settings, expected
    ("true answers", "sparse", "", Whole()),
    ("true answers, direct_io", "sparse", "direct_io=1", Whole()),
    # getattr's size
    ("size 64 KiB larger", "dense", f"size=+{64 * KiB}", Valid((TRUE + 64 * KiB,))),
    (
        "size 64 KiB larger, direct_io",
        "dense",
        f"size=+{64 * KiB} direct_io=1",
        Valid((TRUE + 64 * KiB,)),
    ),
    ("size 64 KiB smaller", "dense", f"size=-{64 * KiB}", Valid((TRUE - 64 * KiB,))),
    (
        "size 64 KiB smaller, direct_io",
        "dense",
        f"size=-{64 * KiB} direct_io=1",
        Valid((TRUE - 64 * KiB,)),
    ),
    ("size 0", "dense", "size=0", Valid((0,))),
    ("size 0, direct_io", "dense", "size=0 direct_io=1", Whole()),
    (
        "size changing on every call",
        "dense",
        "size=changing",
        Valid((TRUE - 4 * KiB, TRUE + 4 * KiB), contradicts=True),
    ),
    (
        "size changing on every call, direct_io",
        "dense",
        "size=changing direct_io=1",
        Valid((TRUE - 4 * KiB, TRUE + 4 * KiB), contradicts=True),
    ),
    # st_blksize, where the copy reads and writes (size 0 and direct_io)
    ("st_blksize 0", "dense", "blksize=0 size=0 direct_io=1", Whole()),
    ("st_blksize 1", "dense", "blksize=1 size=0 direct_io=1", Whole()),
    ("st_blksize 2 GiB", "dense", f"blksize={1 << 31} size=0 direct_io=1", Whole()),
    # SEEK_DATA and SEEK_HOLE
    ("no SEEK_DATA/SEEK_HOLE of its own", "sparse", "seek=none", Whole()),
    ("seeks refused with EINVAL", "sparse", "seek=errno:22", Whole()),
    ("seeks fail with EIO", "sparse", "seek=errno:5", Fails(errno.EIO)),
    (
        "seeks answer EINTR for ever, no signal behind it",
        "sparse",
        "seek=errno:4",
        Fails(errno.EINTR),
    ),
    ("data 64 KiB past the end", "sparse", f"seek=data_past_end:{64 * KiB}", LIES_ABOUT_HOLES),
    ("data 1 TiB past the end", "sparse", f"seek=data_past_end:{1 << 40}", LIES_ABOUT_HOLES),
    ("data behind the offset asked", "sparse", "seek=data_behind", LIES_ABOUT_HOLES),
    ("hole where the data starts", "sparse", "seek=hole_equal", LIES_ABOUT_HOLES),
    ("hole fixed at 64 KiB", "sparse", f"seek=hole_fixed:{64 * KiB}", LIES_ABOUT_HOLES),
    ("hole past the end", "sparse", f"seek=hole_past_end:{64 * KiB}", Whole()),
    # reads
    # through the page cache a short read is the end: the kernel cuts the size there
    ("short reads of 1000 bytes", "dense", "read=short:1000", Valid((1000,))),
    ("short reads of 1000 bytes, direct_io", "dense", "read=short:1000 direct_io=1", Whole()),
    ("reads end early", "dense", f"read=eof_at:{EARLY}", Valid((EARLY,))),
    ("reads end early, direct_io", "dense", f"read=eof_at:{EARLY} direct_io=1", Valid((EARLY,))),
    ("reads fail part way", "dense", f"read=error_at:{EARLY}:5", Fails(errno.EIO)),
    (
        "reads fail part way, direct_io",
        "dense",
        f"read=error_at:{EARLY}:5 direct_io=1",
        Fails(errno.EIO),
    ),
    ("data that differs between two reads", "dense", "read=flip,short:5000", Valid()),
    (
        "data that differs between two reads, direct_io",
        "dense",
        "read=flip,short:5000 direct_io=1",
        Valid(),
    ),
]


def nonzero_bytes(seed, n):
    """Content without zeros, so that a zero in a copy is a hole's."""
    rng = random.Random(seed)
    return bytes(rng.randrange(1, 256) for _ in range(n))


def write_content(path, seed, extents, size):
    with open(path, "wb") as f:
        for offset, length in extents:
            f.seek(offset)
            f.write(nonzero_bytes(seed + offset, length))
        f.truncate(size)
    return path


@pytest.fixture(scope="module")
def contents(tmp_path_factory):
    top = tmp_path_factory.mktemp("contents")
    return {
        "dense": write_content(str(top / "dense"), 1, [(0, TRUE)], TRUE),
        "other": write_content(str(top / "other"), 2, [(0, TRUE)], TRUE),
        "sparse": write_content(
            str(top / "sparse"),
            3,
            [(0, 64 * KiB), (128 * KiB, 64 * KiB), (256 * KiB, 1000)],
            320 * KiB,
        ),
    }


@pytest.fixture
def serve(scriptfs, contents, tmp_path):
    """serve(content, settings) -> the path of a file that a scriptfs mount
    of its own serves. One mount a file: the kernel stops asking a daemon
    for SEEK_DATA once it has answered ENOSYS."""
    media = Media(str(tmp_path / "points"))
    os.makedirs(media.workdir)

    def mount(content, settings):
        flip = f"alt={contents['other']}" if "flip" in settings else ""
        script = tmp_path / "script"
        script.write_text(f"f content={contents[content]} {flip} {settings}\n")
        try:
            return os.path.join(media.fuse(scriptfs, str(script), media.place("scriptfs")), "f")
        except Unavailable as error:
            require_or_skip(str(error))

    yield mount
    media.undo()


def copy(run_child, tool, src, dst):
    job = {"tool": tool, "src": src, "dst": dst, "src_map": False, "cp_timeout": 20}
    return run_child(job, script="media_child.py", timeout=60)


def rival(run_child, tool, src, dst, content):
    """What cp or shutil did, in a few words; they may hang or fail here."""
    try:
        outcome = copy(run_child, tool, src, dst)
    except subprocess.TimeoutExpired:
        return "does not end"
    except AssertionError:
        return "crashes"
    return say(outcome, dst, content)


def say(outcome, dst, content):
    if outcome.get("exception") == "timeout":
        return "does not end"
    if "exception" in outcome:
        reason = outcome.get("message", "").rsplit(": ", 1)[-1]
        return f"fails: {errno.errorcode.get(outcome.get('errno') or 0, reason)}"
    with open(dst, "rb") as f:
        exact = f.read() == content
    return f"{outcome['result']:,} bytes{', the content' if exact else ''}"


def bad_bytes(copied, served, holes):
    """Offsets of copied that hold neither a byte some source content has
    there nor a zero where a hole may lie; at most a few."""
    found = []
    for start in range(0, len(copied), 4096):
        chunk = copied[start : start + 4096]
        if any(c[start : start + 4096] == chunk for c in served):
            continue
        for i, byte in enumerate(chunk, start):
            if not (any(i < len(c) and c[i] == byte for c in served) or byte == 0 and holes(i)):
                found.append(i)
                if len(found) == 5:
                    return found
    return found


def check(expected, outcome, dst, contents, content_name, settings):
    assert outcome.get("exception") != "timeout", "the call did not end"
    content = open(contents[content_name], "rb").read()
    if isinstance(expected, Fails):
        assert "exception" in outcome and outcome.get("errno") == expected.errno, outcome
        return
    if "exception" in outcome:
        assert isinstance(expected, Valid) and expected.contradicts, outcome
        return
    copied = open(dst, "rb").read()
    assert outcome["result"] == len(copied)
    if isinstance(expected, Whole):
        assert outcome["result"] == len(content), outcome
        assert copied == content, "not the source's content"
        return
    assert outcome["result"] in (len(content),) + expected.lengths, outcome
    served = [content] + ([open(contents["other"], "rb").read()] if "flip" in settings else [])
    data = data_map(contents[content_name])

    def hole(i):
        return expected.zeros_anywhere or i >= len(content) or not any(a <= i < b for a, b in data)

    assert bad_bytes(copied, served, hole) == [], "bytes the source never served there"


@pytest.mark.parametrize("name, content, settings, expected", ROWS, ids=[r[0] for r in ROWS])
def test_scripted_source(
    name, content, settings, expected, serve, contents, run_child, tmp_path, report
):
    src = serve(content, settings)
    with open(contents[content], "rb") as f:
        served_content = f.read()
    rivals = {
        tool: rival(run_child, tool, src, str(tmp_path / tool), served_content)
        for tool in ("cp", "shutil")
    }
    dst = str(tmp_path / "dst")
    outcome = copy(run_child, "file_copy", src, dst)
    report(
        "scripted sources",
        name,
        f"file_copy {say(outcome, dst, served_content)}; "
        f"cp {rivals['cp']}; shutil {rivals['shutil']}",
    )
    check(expected, outcome, dst, contents, content, settings)
    if "blksize" in settings and "exception" not in outcome:
        # a page at least per read, whatever the block size says
        assert outcome["calls"]["read"] <= TRUE // 4096 + 2, outcome["calls"]


def test_signal_in_a_walk_of_one_byte_extents_runs_its_handler(
    serve, contents, run_child, tmp_path, report
):
    """Each extent is copied in full, none cut short, and each takes the
    daemon three round trips: the walk must still pause for the handler."""
    src = serve("dense", "seek=extents:1")
    dst = str(tmp_path / "dst")
    outcome = run_child(
        {"mode": "alarm", "src": src, "dst": dst, "after": 0.02, "handler": "raise"},
        script="reliability_child.py",
        timeout=600,
    )
    assert (outcome.get("exception"), outcome.get("message")) == (
        "KeyboardInterrupt",
        "from the handler",
    ), outcome
    assert len(outcome["sizes_in_handler"]) == 1 and outcome["sizes_in_handler"][0] < TRUE
    with open(dst, "rb") as copied, open(contents["dense"], "rb") as content:
        kept = copied.read()
        assert kept == content.read(len(kept)), "the destination is not an exact prefix"
    report(
        "signals during a copy",
        "scripted FUSE file of 1-byte extents, handler that raises",
        f"ran at {outcome['sizes_in_handler'][0]:,} of {TRUE:,} bytes",
    )
