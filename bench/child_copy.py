"""One timed file_copy, for runs under the fault interposer: prints the
seconds the call took and the bytes it copied."""

import os
import sys
import time

import extentcopy

src = os.open(sys.argv[1], os.O_RDONLY)
dst = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
start = time.perf_counter()
copied = extentcopy.file_copy(src, dst)
print(time.perf_counter() - start, copied)
