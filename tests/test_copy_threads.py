"""The interpreter lock is released while the kernel copies."""

from fsutil import LAYOUTS


def test_other_threads_run_while_a_copy_is_under_way(run_child, tmp_path):
    layout = LAYOUTS["many extents"]
    src = layout.write(str(tmp_path / "src"))
    # 64 in-kernel copies of 5 ms each: a third of a second in the kernel.
    outcome = run_child({"src": src, "dst": str(tmp_path / "dst"), "counter_thread": True},
                        "copy_file_range@*=delay:5000")
    assert outcome.get("result") == layout.size, outcome
    assert outcome["calls"]["copy_file_range"] == 64
    # Holding the lock, the copy would leave the counter at (nearly) nothing.
    assert outcome["ticks_during"] > 10000, outcome["ticks_during"]
    assert outcome["holding_lock"] == 0
