"""The interpreter lock is released while the kernel copies."""

import pytest

from tests.helpers.fsutil import LAYOUTS
from tests.helpers.interposer import rule

pytestmark = [pytest.mark.boundary]


def test_other_threads_run_while_a_copy_is_under_way(run_child, tmp_path):
    layout = LAYOUTS["many extents"]
    src = layout.write(str(tmp_path / "src"))
    # The copy's 10th in-kernel copy waits until a Python thread lets it go
    # on: holding the lock, the copy would wait out the interposer's minute.
    outcome = run_child(
        {"src": src, "dst": str(tmp_path / "dst"), "release_thread": True},
        rule("copy_file_range", 10, "hold"),
    )
    assert outcome.get("result") == layout.size, outcome
    assert outcome.get("released") and outcome["hold_timeouts"] == 0, outcome
    assert outcome["calls_at_release"]["copy_file_range"] == 10
    assert outcome["calls"]["copy_file_range"] == 64
    assert outcome["holding_lock"] == 0
