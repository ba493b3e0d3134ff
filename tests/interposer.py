"""The fault interposer (fault/interpose.c), built for the tests only and
never installed.

    python3 tests/interposer.py COMPILER LIBRARY   # e.g. a cross compiler's
"""

import os
import subprocess
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault", "interpose.c")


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
