"""The interpreter and the architecture the tests run on, where they
differ: each fact stated once, for every test that depends on it."""

import ctypes
import platform
import sys

import pytest

from harness.architectures import ARCHITECTURES, architecture_of  # noqa: F401

PYPY = sys.implementation.name == "pypy"
NAME = "PyPy" if PYPY else "CPython"

# The runtime symbols that a module may import: CPython's C API is named
# Py..., PyPy's PyPy... (and _PyPy... for what its headers' macros call,
# such as Py_DECREF's _PyPy_Dealloc).
API_PREFIXES = ("PyPy", "_PyPy") if PYPY else ("Py",)


# The children that run one copy under the interposer live for a few calls:
# PyPy's JIT warms up for longer than that (it doubled their time), and
# the module's calls into the runtime are the same without it.
CHILD_OPTIONS = ("--jit", "off") if PYPY else ()


def runtime_library():
    """The library that defines those symbols. PyPy has no ctypes.pythonapi;
    its runtime is in the process's global namespace."""
    return ctypes.CDLL(None) if PYPY else ctypes.pythonapi


def cpython_only(reason):
    """Skips on PyPy a test of what only CPython has."""
    return pytest.mark.skipif(PYPY, reason=f"CPython only: {reason}")


HOST = ARCHITECTURES[platform.machine()]
# The largest block size that fstat can report here, up to 2 GiB.
LARGEST_BLOCK_SIZE = min(1 << 31, (1 << (HOST.blksize_bits - 1)) - 1)
# Set by the emulated lanes (--emulator, when pytest is configured): the
# tests run under qemu-user, which cannot load a seccomp filter
# (seccomp_load fails).
EMULATOR = ""
# How much longer a Python signal handler takes there: its code ran 6 to 9
# times slower under qemu-user (aarch64, s390x), and qemu delivers each
# signal itself. A storm faster than its handler nests handlers until the
# recursion limit.
EMULATION_SLOWDOWN = 1


def run_under(emulator):
    global EMULATOR, EMULATION_SLOWDOWN
    EMULATOR, EMULATION_SLOWDOWN = emulator or "", 20 if emulator else 1
