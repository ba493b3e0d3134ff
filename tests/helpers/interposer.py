"""The fault interposer (fault/interpose.c), built for the tests only and
never installed.

    python3 -m tests.helpers.interposer COMPILER LIBRARY   # e.g. a cross compiler's
"""

import os
import re
import subprocess
import sys

from tests.helpers import TESTS

SOURCE = os.path.join(TESTS, "fault", "interpose.c")


with open(os.path.join(TESTS, "fault", "operations.h")) as _f:
    _CALLS = re.findall(r"^(SYSTEM_CALL|OTHER_CALL)\((\w+)\)", _f.read(), re.M)
# The calls it counts and faults (fault/operations.h), and those of them
# that are system calls, which can fail with EINTR for real.
SYSTEM_CALLS = tuple(name for kind, name in _CALLS if kind == "SYSTEM_CALL")
OPERATIONS = SYSTEM_CALLS + tuple(name for kind, name in _CALLS if kind == "OTHER_CALL")
# The actions that take no argument; errno:N is given as the number alone.
BARE_ACTIONS = ("eintr", "zero", "hold")
ARGUMENT_ACTIONS = ("value", "short", "delay", "slow", "size", "blksize")


def rule(op, nth, action=None, **argument):
    """One rule of a schedule: rule("lseek_data", 1, errno.EINVAL) fails the
    first SEEK_DATA with EINVAL; rule("sendfile", 2, "zero"), rule("clock",
    "*", value=0), rule("copy_file_range", "*", short=65536)."""
    if op not in OPERATIONS:
        raise ValueError(f"the interposer knows no call {op!r}")
    if nth != "*" and (not isinstance(nth, int) or nth < 1):
        raise ValueError(f"{op}: the nth call counts from 1, or is * for every one: {nth!r}")
    if isinstance(action, int) and not argument:
        done = f"errno:{action}"
    elif action in BARE_ACTIONS and not argument:
        done = action
    elif action is None and len(argument) == 1 and set(argument) <= set(ARGUMENT_ACTIONS):
        ((name, value),) = argument.items()
        done = f"{name}:{value}"
    else:
        raise ValueError(f"{op}: an errno, one of {BARE_ACTIONS} or one of {ARGUMENT_ACTIONS}=N")
    return f"{op}@{nth}={done}"


def schedule(*rules):
    """Rules in the order they are tried; empty ones are left out."""
    return ",".join(r for r in rules if r)


def build(compiler, library):
    subprocess.run(
        [
            compiler,
            "-shared",
            "-fPIC",
            "-O2",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-o",
            library,
            SOURCE,
            "-ldl",
        ],
        check=True,
        timeout=120,
    )


if __name__ == "__main__":
    build(*sys.argv[1:])
