"""Long-running loads in a child interpreter under the fault interposer.

Argument: a JSON object whose "mode" is one of
  storm    one file_copy while SIGALRM arrives every `interval` seconds;
           "handler": "count" or "raise"; "pipe": write into a pipe that a
           thread drains, instead of into the file `dst`
  alarm    one file_copy and one SIGALRM `after` seconds into it; "handler":
           "return" or "raise"; "fsize_limit": RLIMIT_FSIZE for the child
  threads  `pairs` of [src, dst], one thread each, `repeat` copies apiece,
           every copy checked against its source
  leak     `calls` repetitions of the path named `path`, after a warm-up;
           reports the growth of the resident set
Prints one JSON object.
"""

import ctypes
import fcntl
import gc
import hashlib
import itertools
import json
import os
import signal
import sys
import threading

import extentcopy

from tests.helpers.interposer import SYSTEM_CALLS

fault = ctypes.CDLL(None)


def real_eintr():
    counts = {op: fault.fault_real_errors(op.encode(), 4) for op in SYSTEM_CALLS}
    return {op: n for op, n in counts.items() if n > 0}


def drain(read_end, digest, counts):
    # The copying thread is the one the storm must interrupt.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
    while True:
        chunk = os.read(read_end, 1 << 20)
        if not chunk:
            return
        digest.update(chunk)
        counts["bytes"] += len(chunk)


TRANSFERS = ("copy_file_range", "sendfile", "read", "write")


def calls(ops):
    return {op: fault.fault_calls(op.encode()) for op in ops}


def storm(job):
    # Handlers nest: a signal that comes while one runs starts the next at
    # any of its bytecodes. next() numbers each run in one step; a "runs += 1"
    # read back afterwards could already hold a nested run's count, and then
    # no run would see itself as the first.
    numbers, raisers = itertools.count(), itertools.count()
    at_raise = {}

    def handler(signum, frame):
        next(numbers)
        # Only a run that meets the copy under way raises, once: the first
        # signal can come before the call has begun.
        if job["handler"] == "raise" and fault.fault_calls(b"save_thread") and next(raisers) == 0:
            at_raise.update(calls(TRANSFERS + ("save_thread",)))
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, handler)
    src = os.open(job["src"], os.O_RDONLY)
    reader, digest, received = None, hashlib.sha256(), {"bytes": 0}
    if job.get("pipe"):
        read_end, dst = os.pipe()
        # One page: each write waits for the reader, so that the storm meets
        # writes that block however fast the copy runs beside the reader.
        fcntl.fcntl(dst, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        reader = threading.Thread(target=drain, args=(read_end, digest, received))
        reader.start()
    else:
        dst = os.open(job["dst"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    fault.fault_set_fds(src, dst)
    outcome = {}
    signal.setitimer(signal.ITIMER_REAL, job["interval"], job["interval"])
    try:
        outcome["result"] = extentcopy.file_copy(src, dst)
    except BaseException as error:
        outcome["exception"] = type(error).__name__
        outcome["errno"] = getattr(error, "errno", None)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
    os.close(dst)
    if reader:
        reader.join()
        outcome["received"] = received["bytes"]
        outcome["received_sha256"] = digest.hexdigest()
    outcome.update(
        handler_runs=next(numbers),
        attempts=fault.fault_calls(b"save_thread"),
        timed_pauses=fault.fault_timed_pauses(),
        real_eintr=real_eintr(),
        longest_eintr_run=fault.fault_longest_eintr_run(),
        transfers=calls(("copy_file_range", "sendfile", "write")),
        short_transfers={
            op: fault.fault_short_results(op.encode()) for op in ("copy_file_range", "sendfile")
        },
    )
    if at_raise:
        outcome["calls_after_raise"] = {
            op: n - at_raise[op] for op, n in calls(at_raise).items() if n != at_raise[op]
        }
    return outcome


def alarm(job):
    """One SIGALRM `after` seconds into one copy. The handler notes how much
    of the destination exists, then returns or raises. With `fsize_limit`
    the child may write no file bigger: an endless source then cannot fill
    the disk, it fails with EFBIG."""
    import resource

    if job.get("fsize_limit"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of a kill
        resource.setrlimit(resource.RLIMIT_FSIZE, (job["fsize_limit"],) * 2)
    src = os.open(job["src"], os.O_RDONLY)
    dst = os.open(job["dst"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    fault.fault_set_fds(src, dst)
    seen, copying = [], []

    def handler(signum, frame):
        if not copying:  # a loaded machine ran the timer out before the call
            signal.setitimer(signal.ITIMER_REAL, job["after"])
            return
        seen.append(os.fstat(dst).st_size)
        if job["handler"] == "raise":
            raise KeyboardInterrupt("from the handler")

    signal.signal(signal.SIGALRM, handler)
    outcome = {}
    signal.setitimer(signal.ITIMER_REAL, job["after"])
    try:
        copying.append(True)
        outcome["result"] = extentcopy.file_copy(src, dst)
    except BaseException as error:
        outcome.update(
            exception=type(error).__name__, message=str(error), errno=getattr(error, "errno", None)
        )
    outcome.update(sizes_in_handler=seen, final_size=os.fstat(dst).st_size)
    os.close(dst)
    return outcome


def threads(job):
    failures = []

    def worker(src, dst):
        expected = open(src, "rb").read()
        s = os.open(src, os.O_RDONLY)
        try:
            for i in range(job["repeat"]):
                d = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    result = extentcopy.file_copy(s, d)
                finally:
                    os.close(d)
                if result != len(expected) or open(dst, "rb").read() != expected:
                    failures.append(f"{dst} copy {i}: {result} bytes")
        except BaseException as error:
            failures.append(f"{dst}: {error!r}")
        finally:
            os.close(s)

    pool = [threading.Thread(target=worker, args=pair) for pair in job["pairs"]]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return {
        "failures": failures,
        "copies": len(pool) * job["repeat"],
        "stages": calls(("copy_file_range", "sendfile", "read")),
    }


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def leak(job):
    import casemap

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGUSR1, interrupt)
    src = os.open(job["src"], os.O_RDONLY)
    dst = os.open(job["dst"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    closed = os.dup(dst)
    os.close(closed)
    call = {
        "copy": lambda: extentcopy.file_copy(src, dst),
        "closed descriptor": lambda: extentcopy.file_copy(closed, dst),
        "bad argument": lambda: extentcopy.file_copy("src", dst),
        "casemap": lambda: casemap.tolower(65),
        "casemap overflow": lambda: casemap.toupper(2**31),
    }[job["call"]]
    expected = job["outcome"]

    def run(n):
        for _ in range(n):
            try:
                call()
                outcome = "result"
            except BaseException as error:
                outcome = type(error).__name__
            if outcome != expected:
                raise AssertionError(f"{job['call']}: {outcome}, not {expected}")

    if job.get("canary"):  # a known leak, to show that a leak check sees them
        ctypes.CDLL(None).malloc(77777)  # the allocator in force, not libc's own
    run(job["calls"] // 10)  # warm-up: free lists and arenas reach their size
    gc.collect()
    before = resident_kib()
    run(job["calls"])
    gc.collect()
    return {
        "growth_kib": resident_kib() - before,
        "calls": job["calls"],
        "module_calls": fault.fault_calls(b"save_thread"),
    }


def main():
    job = json.loads(sys.argv[1])
    modes = {"storm": storm, "alarm": alarm, "threads": threads, "leak": leak}
    outcome = modes[job["mode"]](job)
    print(json.dumps(outcome))


if __name__ == "__main__":
    main()
