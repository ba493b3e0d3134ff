"""What may differ from one interpreter to another, shown on the one
running: how the argument parser converts objects that are not ints, the
OSError subclass an error number raises, and where a signal's handler runs
while a copy is under way in another thread."""

import errno
import os
import sys
import warnings

import casemap
import extentcopy
import pytest

from tests.helpers import runtime
from tests.helpers.fsutil import LAYOUTS, KiB, Layout, same_bytes
from tests.helpers.interposer import rule

pytestmark = [pytest.mark.boundary]


class IndexOnly:
    """An integer-like object that offers only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """A number that offers only __int__, as Decimal and Fraction do."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# The parser's "i" conversion, by interpreter: CPython uses __index__ from
# 3.8 on, and took __int__ alone up to 3.9, with a DeprecationWarning from
# 3.8; PyPy 3.9 takes either silently, and 3.11 refuses __int__ alone.
ACCEPTED, DEPRECATED, REFUSED = "accepted", "accepted with a DeprecationWarning", "TypeError"
CONVERSIONS = [
    # name, wrapper, outcomes: (implementation, from version, outcome), newest first
    (
        "__index__ only",
        IndexOnly,
        [("cpython", (3, 8), ACCEPTED), ("cpython", (3, 7), REFUSED), ("pypy", (3, 9), ACCEPTED)],
    ),
    (
        "__int__ only",
        IntOnly,
        [
            ("cpython", (3, 10), REFUSED),
            ("cpython", (3, 8), DEPRECATED),
            ("cpython", (3, 7), ACCEPTED),
            ("pypy", (3, 10), REFUSED),
            ("pypy", (3, 9), ACCEPTED),
        ],
    ),
]


def expected(outcomes):
    return next(
        outcome
        for implementation, since, outcome in outcomes
        if implementation == sys.implementation.name and sys.version_info >= since
    )


def outcome_of(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except TypeError:
            return REFUSED, None
    deprecated = any(issubclass(w.category, DeprecationWarning) for w in caught)
    return (DEPRECATED if deprecated else ACCEPTED), result


@pytest.mark.parametrize("name, wrap, outcomes", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_argument_conversion_of_this_interpreter(name, wrap, outcomes, tmp_path, report):
    want = expected(outcomes)
    converted = want != REFUSED
    assert outcome_of(lambda: casemap.toupper(wrap(97))) == (want, 65 if converted else None)

    src = Layout(8 * KiB, ((0, 8 * KiB),)).write(str(tmp_path / "src"))
    s = os.open(src, os.O_RDONLY)
    d = os.open(str(tmp_path / "dst"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        assert outcome_of(lambda: extentcopy.file_copy(wrap(s), wrap(d))) == (
            want,
            8 * KiB if converted else None,
        )
    finally:
        os.close(s)
        os.close(d)
    report(
        "interpreter differences",
        f"{name} argument on {runtime.NAME} {sys.version.split()[0]}",
        want,
    )


# Python's own map from error numbers to OSError subclasses.
SUBCLASSES = [
    (errno.EAGAIN, BlockingIOError),
    (errno.EPIPE, BrokenPipeError),
    (errno.ECHILD, ChildProcessError),
    (errno.ECONNABORTED, ConnectionAbortedError),
    (errno.ECONNREFUSED, ConnectionRefusedError),
    (errno.ECONNRESET, ConnectionResetError),
    (errno.EEXIST, FileExistsError),
    (errno.ENOENT, FileNotFoundError),
    (errno.EISDIR, IsADirectoryError),
    (errno.ENOTDIR, NotADirectoryError),
    (errno.EACCES, PermissionError),
    (errno.EPERM, PermissionError),
    (errno.ESRCH, ProcessLookupError),
    (errno.ETIMEDOUT, TimeoutError),
    (errno.EIO, OSError),
    (errno.ENOSPC, OSError),
    (errno.EBADF, OSError),
]


@pytest.mark.parametrize(
    "number, subclass", SUBCLASSES, ids=[errno.errorcode[n] for n, _ in SUBCLASSES]
)
def test_error_number_raises_its_oserror_subclass(number, subclass, run_child, tmp_path):
    src = Layout(64 * KiB, ((0, 64 * KiB),)).write(str(tmp_path / "src"))
    outcome = run_child(
        {"src": src, "dst": str(tmp_path / "dst")}, rule("copy_file_range", 1, number)
    )
    assert (outcome.get("exception"), outcome.get("errno")) == (subclass.__name__, number), outcome


def test_signal_runs_its_handler_in_the_main_thread_while_another_copies(run_child, tmp_path):
    """Python runs handlers only in the main thread: a signal stops the main
    thread's wait while the copy in the other thread is held inside a call,
    and that copy goes on to the end once the handler lets it."""
    layout = LAYOUTS["many extents"]
    src = layout.write(str(tmp_path / "src"))
    dst = str(tmp_path / "dst")
    outcome = run_child(
        {"src": src, "dst": dst, "copy_thread": True}, rule("copy_file_range", 10, "hold")
    )
    assert outcome["handler_runs"] == 1 and outcome.get("handler_stopped_the_wait"), outcome
    assert outcome["held_in_handler"] == 1, "the handler waited for the copy"
    assert outcome["hold_timeouts"] == 0
    assert outcome.get("result") == layout.size, outcome
    assert same_bytes(src, dst)
