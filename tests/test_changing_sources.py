"""Copies of a source that other processes change while it is copied, on
the filesystems where users meet that: ext4 and tmpfs. The source has 4 KiB
of data in every 8 KiB (see change_child.py for each change and what a copy
may then hold).

Every copy either holds what the source held, block by block (the old or
the new bytes where a block changed, zeros where it was punched), with the
length the source had at the end, or it is a failure of the test. Each
change is repeated enough times to meet the race it looks for.
"""

import pytest

pytestmark = [pytest.mark.kernel]

MiB = 1 << 20
CHANGES = [
    # name, source size, copies
    # The size kept, as VM images with discard and databases punching holes
    # behave. A block is met between two seeks as often in a small file as
    # in a big one; in a small file each is changed more often.
    ("punch", 1 * MiB, 400),
    ("rewrite", 1 * MiB, 400),
    # the size changed once, at a random moment of each copy
    ("truncate", 16 * MiB, 50),
    ("extend", 16 * MiB, 50),
]


@pytest.mark.parametrize("fs", ["ext4", "tmpfs"])
@pytest.mark.parametrize("change, size, copies", CHANGES, ids=[c[0] for c in CHANGES])
def test_copy_while_the_source_changes(change, size, copies, fs, on_fs, run_child, report):
    directory = on_fs(fs)
    job = {
        "src": f"{directory}/src",
        "dst": f"{directory}/dst",
        "change": change,
        "size": size,
        "copies": copies,
        "seed": 1,
    }
    outcome = run_child(job, script="change_child.py", timeout=600)
    assert outcome["copies"] == copies
    assert outcome["failures"] == [], outcome["failures"]
    followed = outcome.get("followed_the_change")
    report(
        "changing sources",
        f"{change} on {fs}",
        f"{copies} copies of {size // MiB} MiB, all right"
        + (f"; {followed} followed the change" if followed is not None else ""),
    )
