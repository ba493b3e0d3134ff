"""One timed file_copy, for runs under the fault interposer.

child_copy.py [--busy CPU,CPU] SRC DST
                               prints the seconds the call took and the
                               bytes it copied (with --busy, on the first
                               CPU while another thread spins on the second)
child_copy.py SRC DST DELAY    SIGALRM DELAY seconds into the call, with a
                               handler that raises; prints the seconds from
                               the signal to the handler, the bytes in DST
                               by then, and "stopped" if its exception
                               ended the call, "whole" if the copy was
                               done before the handler ran, or "early"
                               (and 0 seconds) if before the signal came
"""

import os
import resource
import signal
import sys
import threading
import time

import extentcopy


class Stop(Exception):
    pass


ran = []


def stop(signum, frame):
    ran.append(time.perf_counter())
    raise Stop


args = sys.argv[1:]
if args[0] == "--busy":
    # Another Python thread that never waits, on a CPU of its own: taking
    # the lock back means waiting out its switch interval.
    from bench.measure import pin_to

    pin_to(*(int(cpu) for cpu in args[1].split(",")))
    args = args[2:]

    def spin():
        while True:
            pass

    threading.Thread(target=spin, daemon=True).start()

src = os.open(args[0], os.O_RDONLY)
dst = os.open(args[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
if len(args) < 3:
    start = time.perf_counter()
    copied = extentcopy.file_copy(src, dst)
    print(time.perf_counter() - start, copied)
    sys.exit()

delay = float(args[2])
# A source without end must not fill the disk if the signal is not heeded.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 30, 4 << 30))
signal.signal(signal.SIGALRM, stop)
size = os.fstat(src).st_size
start = time.perf_counter()
signal.setitimer(signal.ITIMER_REAL, delay)
try:
    extentcopy.file_copy(src, dst)
    if time.perf_counter() < start + delay:
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(0, os.fstat(dst).st_size, "early")
        sys.exit()
    while True:  # an interpreter that kept the signal pending runs the handler now
        time.sleep(0.001)
except Stop:
    # Whole or not by the length: an interpreter that ran the handler only
    # once the call had returned may raise before the next line of this
    # script runs.
    copied = os.fstat(dst).st_size
    print(ran[0] - start - delay, copied, "whole" if 0 < size == copied else "stopped")
