"""Real single-byte locales compiled with localedef, and switching between them."""

import contextlib
import ctypes
import locale
import os
import shutil
import subprocess

# The C library's per-thread locales, as the tests call them.
libc = ctypes.CDLL("libc.so.6")
libc.newlocale.restype = ctypes.c_void_p
libc.newlocale.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
libc.uselocale.restype = ctypes.c_void_p
libc.uselocale.argtypes = [ctypes.c_void_p]
libc.freelocale.argtypes = [ctypes.c_void_p]
LC_CTYPE_MASK = 1 << locale.LC_CTYPE

# name -> (localedef source, charmap)
SINGLE_BYTE = {
    "de_DE.ISO-8859-1": ("de_DE", "ISO-8859-1"),
    "tr_TR.ISO-8859-9": ("tr_TR", "ISO-8859-9"),
    "ru_RU.KOI8-R": ("ru_RU", "KOI8-R"),
}
BUILT_IN = ("C", "POSIX", "C.UTF-8")


def compile_locales(directory, *options):
    """Returns the LOCPATH holding SINGLE_BYTE, or None if localedef is
    missing. options go to localedef (--big-endian: for another machine)."""
    if shutil.which("localedef") is None:
        return None
    for name, (source, charmap) in SINGLE_BYTE.items():
        subprocess.run(
            ["localedef", *options, "-i", source, "-f", charmap, os.path.join(directory, name)],
            check=True,
            capture_output=True,
            timeout=120,
        )
    return directory


@contextlib.contextmanager
def locpath(path):
    """glibc reads LOCPATH at every setlocale/newlocale; it hides the system's
    own locales (C.UTF-8 among them), so set it only around the compiled ones."""
    old = os.environ.get("LOCPATH")
    os.environ["LOCPATH"] = path
    try:
        yield
    finally:
        if old is None:
            del os.environ["LOCPATH"]
        else:
            os.environ["LOCPATH"] = old


@contextlib.contextmanager
def ctype_locale(name, path=None):
    saved = locale.setlocale(locale.LC_CTYPE)
    try:
        if name in SINGLE_BYTE:
            with locpath(path):
                locale.setlocale(locale.LC_CTYPE, name)
        else:
            locale.setlocale(locale.LC_CTYPE, name)
        yield
    finally:
        locale.setlocale(locale.LC_CTYPE, saved)


if __name__ == "__main__":  # python3 -m tests.helpers.locales DIRECTORY [LOCALEDEF OPTIONS...]
    import sys

    compile_locales(*sys.argv[1:])
