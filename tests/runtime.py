"""The interpreter the tests run on, where CPython and PyPy differ: each
fact stated once, for every test that depends on it."""

import ctypes
import sys

import pytest

PYPY = sys.implementation.name == "pypy"
NAME = "PyPy" if PYPY else "CPython"

# The runtime symbols that a module may import: CPython's C API is named
# Py..., PyPy's PyPy... (and _PyPy... for what its headers' macros call,
# such as Py_DECREF's _PyPy_Dealloc).
API_PREFIXES = ("PyPy", "_PyPy") if PYPY else ("Py",)


def runtime_library():
    """The library that defines those symbols. PyPy has no ctypes.pythonapi;
    its runtime is in the process's global namespace."""
    return ctypes.CDLL(None) if PYPY else ctypes.pythonapi


def cpython_only(reason):
    """Skips on PyPy a test of what only CPython has."""
    return pytest.mark.skipif(PYPY, reason=f"CPython only: {reason}")
