"""The fault interposer (fault/interpose.c), built for the tests only and
never installed.

    python3 -m tests.helpers.interposer COMPILER LIBRARY   # e.g. a cross compiler's
"""

import os
import subprocess
import sys

from tests.helpers import TESTS

SOURCE = os.path.join(TESTS, "fault", "interpose.c")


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
