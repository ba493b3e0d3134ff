"""Random sparse layouts under random fault schedules.

Property: the call either raises OSError with an error number the schedule
caused, or returns the source's length with identical content and every
hole kept (where the sparse stage did the copy). It never hangs and never
loses or repeats a byte. A fault that reports the end of the source (a
transfer of 0 bytes) may end the copy early; the destination then holds
exactly the source's first bytes.

An interruption of every call of an operation (EINTR at "*") is left out:
it is a signal storm that never ends, and the copy rightly never ends
either, resuming after each one.

A CI run tries SCHEDULES_QUICK cases; `pytest --long` tries SCHEDULES_LONG.
"""

import builtins
import errno
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests.helpers.fsutil import KiB, Layout, data_map, same_bytes
from tests.helpers.interposer import rule, schedule

pytestmark = [pytest.mark.boundary]

SCHEDULES_QUICK = 150
SCHEDULES_LONG = 3000

COUNTED = ("copy_file_range", "sendfile", "read", "write")  # calls that move bytes
SEEKS = ("lseek_data", "lseek_hole", "lseek_end", "lseek_set_src", "lseek_set_dst")
ERRORS = (
    errno.EIO,
    errno.ENOSPC,
    errno.EINVAL,
    errno.EOPNOTSUPP,
    errno.EXDEV,
    errno.ENOSYS,
    errno.EBADF,
    errno.EAGAIN,
)
PRELUDES = {
    "sparse": "",
    "sendfile": rule("lseek_data", 1, errno.EINVAL),
    "read/write": schedule(rule("lseek_data", 1, errno.EINVAL), rule("sendfile", 1, errno.EINVAL)),
}


@st.composite
def layouts(draw):
    """Up to 8 data extents with holes between, in 4 KiB blocks."""
    extents, offset = [], draw(st.integers(0, 16)) * 4 * KiB
    for _ in range(draw(st.integers(0, 8))):
        length = draw(st.integers(1, 24)) * 4 * KiB
        extents.append((offset, length))
        offset += length + draw(st.integers(1, 16)) * 4 * KiB
    tail = draw(st.integers(0, 16)) * 4 * KiB
    size = (extents[-1][0] + extents[-1][1] if extents else offset) + tail
    if draw(st.booleans()) and size:  # sometimes a size that is not a block multiple
        size -= draw(st.integers(1, 4095)) if size > 4096 else 0
        extents = [(o, min(n, size - o)) for o, n in extents if o < size]
    return Layout(size, tuple(extents))


def actions(op):
    choices = [st.sampled_from(ERRORS).map(lambda e: f"errno:{e}"), st.just("eintr")]
    if op in COUNTED:
        choices += [st.integers(1, 3 * 4096).map(lambda n: f"short:{n}"), st.just("zero")]
    if op == "pread":  # the read that checks whether a 0 is the end
        choices.append(st.just("zero"))
    if op == "malloc":
        return st.just(f"errno:{errno.ENOMEM}")
    return st.one_of(choices)


@st.composite
def rules(draw):
    op = draw(
        st.sampled_from(COUNTED + SEEKS + ("fstat", "fstat_dst", "pread", "ftruncate", "malloc"))
    )
    nth = draw(st.sampled_from(["1", "2", "3", "4", "*"]))
    action = draw(actions(op))
    if nth == "*" and action == "eintr":
        nth = draw(st.sampled_from(["1", "2", "3", "4"]))
    return op, nth, action


@st.composite
def schedules(draw):
    prelude = draw(st.sampled_from(sorted(PRELUDES)))
    drawn = draw(st.lists(rules(), min_size=1, max_size=3))
    text = ",".join(filter(None, [PRELUDES[prelude]] + [f"{o}@{n}={a}" for o, n, a in drawn]))
    return prelude, drawn, text


def caused_errors(drawn):
    numbers = {int(a.split(":")[1]) for _, _, a in drawn if a.startswith("errno:")}
    if any(a == "zero" for _, _, a in drawn):
        numbers.add(errno.EIO)  # a write of 0 bytes: no progress, no reason
    return numbers


def may_end_early(drawn):
    """A 0 from a transfer that the checking read confirms, or a 0 from read."""
    zeros = {op for op, _, a in drawn if a == "zero"}
    return "read" in zeros or "pread" in zeros and zeros & {"sendfile", "copy_file_range"}


def clipped(ranges, end):
    return [(s, min(e, end)) for s, e in ranges if s < end]


def check(outcome, layout, src, dst, drawn):
    if "exception" in outcome:
        assert issubclass(getattr(builtins, outcome["exception"]), OSError), outcome
        assert outcome["errno"] in caused_errors(drawn), outcome
        return
    result = outcome["result"]
    assert os.path.getsize(dst) == result
    if may_end_early(drawn):
        assert result <= layout.size
    else:
        assert result == layout.size, outcome
    assert same_bytes(src, dst, [(0, result)]), "a byte was lost or repeated"
    if outcome["calls"]["fstat"] == 0:  # the sparse stage did it all
        assert data_map(dst) == clipped(data_map(src), result), "a hole was filled"


def test_random_fault_schedules(run_child, tmp_path_factory, long_run, report):
    outcomes = {"raised": 0, "copied": 0}

    @settings(
        max_examples=SCHEDULES_LONG if long_run else SCHEDULES_QUICK,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    @given(layout=layouts(), schedule=schedules())
    def case(layout, schedule):
        _, drawn, text = schedule
        directory = tmp_path_factory.mktemp("case")
        src = layout.write(str(directory / "src"))
        dst = str(directory / "dst")
        outcome = run_child({"src": src, "dst": dst}, text, timeout=30)
        assert outcome["holding_lock"] == 0
        check(outcome, layout, src, dst, drawn)
        outcomes["raised" if "exception" in outcome else "copied"] += 1

    case()
    report(
        "random fault schedules",
        "cases",
        f"{sum(outcomes.values())} held: {outcomes['copied']} copied, "
        f"{outcomes['raised']} raised the caused error",
    )
