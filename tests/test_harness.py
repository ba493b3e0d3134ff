"""The harness as a contributor meets it: nox alone lists every lane."""

import errno
import os
import re
import subprocess
import sys
import venv

import pytest

from tests.helpers.environment import require_or_skip

pytestmark = [pytest.mark.project]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(sys.version_info < (3, 8), reason="nox runs on CPython 3.8 and newer")
def test_nox_alone_lists_the_sessions(tmp_path):
    """As `pipx install nox` leaves it: a venv of nox and nothing else (no
    pytest, no modules), which must still read the noxfile."""
    where = str(tmp_path / "nox")
    venv.create(where, with_pip=True)
    python = os.path.join(where, "bin", "python")
    installed = subprocess.run(
        [python, "-m", "pip", "install", "-q", "nox"], capture_output=True, text=True, timeout=300
    )
    if installed.returncode:
        require_or_skip(f"nox could not be installed: {installed.stderr.strip()[-300:]}")
    listed = subprocess.run(
        [python, "-m", "nox", "-l"], cwd=ROOT, capture_output=True, text=True, timeout=120
    )
    assert listed.returncode == 0, listed.stderr
    names = re.findall(r"^[*-] (\S+) ->", listed.stdout, re.M)
    assert {"test", "matrix", "i686", "emulated-armv7l", "release"} <= set(names), names


@pytest.mark.parametrize(
    "test_set, args, expected",
    [
        ("boundary or binary", ["-q"], ["-m", "boundary or binary", "-q"]),
        # a -m among ARGS narrows the lane's set: pytest keeps only the last -m
        ("not docs", ["-m", "not large_data"], ["-m", "(not docs) and (not large_data)"]),
        ("not docs", ["-mnot large_data", "-x"], ["-m", "(not docs) and (not large_data)", "-x"]),
        ("", ["-m", "boundary"], ["-m", "boundary"]),
        ("", ["-q"], ["-q"]),
        # tests that ARGS name replace the set, and their -m stays theirs
        ("boundary", ["tests/test_media.py", "-m", "x"], ["tests/test_media.py", "-m", "x"]),
        ("boundary", ["tests"], ["tests"]),
    ],
)
def test_a_lane_selects_by_markers_and_args_narrow_it(test_set, args, expected):
    from harness import lanes

    assert lanes.marker_args(lanes.TestSet(test_set, binaries=False), args) == expected


def test_every_lane_names_a_set_of_tests_and_each_set_selects_some(request):
    """A set's expression names only registered markers (a misspelt one
    would select nothing, silently); each selects tests of this checkout."""
    from harness import lanes

    registered = {line.split(":")[0].strip() for line in request.config.getini("markers")}
    assert {lane.tests for lane in lanes.LANES} <= set(lanes.TESTS)
    for name, test_set in lanes.TESTS.items():
        words = set(re.findall(r"\w+", test_set.expression)) - {"and", "or", "not"}
        assert words <= registered, (name, words - registered)
        collected = subprocess.run(
            [sys.executable, "-m", "pytest", "--collect-only", "-q", "--strict-markers"]
            + lanes.marker_args(test_set, []),
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert collected.returncode == 0, (name, collected.stdout[-2000:], collected.stderr)
        assert "::" in collected.stdout, name


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("lseek_data", 1, errno.EINVAL), {}, "lseek_data@1=errno:22"),
        (("sendfile", "*", "zero"), {}, "sendfile@*=zero"),
        (("clock", 2), {"value": 20000}, "clock@2=value:20000"),
        (("lseek_data", 1, errno.EINVAL, "extra"), {}, TypeError),
        (("lseek", 1, errno.EINVAL), {}, ValueError),  # no such call
        (("read", 0, errno.EIO), {}, ValueError),  # calls count from 1
        (("read", 1, "fail"), {}, ValueError),
        (("read", 1), {"value": 1, "short": 2}, ValueError),
        (("read", 1, errno.EIO), {"short": 2}, ValueError),
    ],
)
def test_a_schedule_rule_is_one_the_interposer_reads(args, kwargs, expected):
    from tests.helpers.interposer import rule

    if isinstance(expected, str):
        assert rule(*args, **kwargs) == expected
    else:
        with pytest.raises(expected):
            rule(*args, **kwargs)
