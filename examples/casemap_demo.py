"""casemap converts one character code by the C library's LC_CTYPE tables.

python examples/casemap_demo.py [LOCALE]
"""

import locale
import sys

import casemap

name = sys.argv[1] if len(sys.argv) > 1 else "C"
locale.setlocale(locale.LC_CTYPE, name)
print(f"LC_CTYPE={locale.setlocale(locale.LC_CTYPE)}")
for c in (ord("a"), ord("Z"), 0xE4, 0xC4, -1, 300):
    print(f"{c:5}  tolower {casemap.tolower(c):5}  toupper {casemap.toupper(c):5}")
