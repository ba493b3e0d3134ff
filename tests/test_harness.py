"""The harness as a contributor meets it: nox alone lists every lane."""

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
