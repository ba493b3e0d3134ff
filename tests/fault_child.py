"""Runs one file_copy in a child interpreter under the fault interposer.

Argument: a JSON object with
  src, dst          paths (dst is created and truncated unless dst_flags says)
  src_flags         os.O_* names for the source, default ["O_RDONLY"]
  dst_flags         default ["O_WRONLY", "O_CREAT", "O_TRUNC"]
  handler           "count" (default): the SIGUSR1 handler only counts;
                    "raise": it raises KeyboardInterrupt
  args              call file_copy with these instead of the two descriptors
  counter_thread    run a thread that counts while the copy runs
  module            "extentcopy" (default) or "casemap"
  mutate            {"after": seconds, "truncate": n} or {"after": s, "append": n}:
                    another thread changes the source while the copy runs
  fsize_limit       RLIMIT_FSIZE for the child, SIGXFSZ ignored: a source
                    without end fails with EFBIG instead of filling the disk
Prints one JSON object: the outcome, the interposer's counts and trace.
"""

import ctypes
import json
import os
import signal
import sys
import threading
import time

OPS = ("copy_file_range", "sendfile", "lseek_data", "lseek_hole", "lseek_end",
       "lseek_set_src", "lseek_set_dst", "fstat", "fstat_dst", "read", "pread", "write",
       "ftruncate", "malloc", "free", "module_create", "build_value", "save_thread",
       "restore_thread")


def flags(names):
    value = 0
    for name in names:
        value |= getattr(os, name)
    return value


def main():
    job = json.loads(sys.argv[1])
    fault = ctypes.CDLL(None)
    fault.fault_trace.restype = ctypes.c_char_p
    handler_runs = 0
    at_handler = {}

    def handler(signum, frame):
        nonlocal handler_runs
        handler_runs += 1
        at_handler.update(counts(fault))
        if job.get("handler") == "raise":
            raise KeyboardInterrupt

    signal.signal(signal.SIGUSR1, handler)
    if job.get("fsize_limit"):
        import resource

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (job["fsize_limit"],) * 2)
    outcome = {}
    try:
        outcome.update(run(job, fault))
    except BaseException as error:  # the outcome under test, whatever it is
        outcome["exception"] = type(error).__name__
        outcome["errno"] = getattr(error, "errno", None)
    outcome["handler_runs"] = handler_runs
    outcome["calls"] = counts(fault)
    # What the module did after the last handler run returned or raised.
    outcome["calls_after_handler"] = {
        op: n - at_handler[op] for op, n in outcome["calls"].items()
        if at_handler and n != at_handler[op]}
    outcome["real_errors"] = real_errors(fault)
    outcome["fired"] = fault.fault_fired()
    outcome["holding_lock"] = fault.fault_calls_holding_lock()
    outcome["module_seen"] = bool(fault.fault_module_seen())
    outcome["trace"] = fault.fault_trace().decode()
    print(json.dumps(outcome))


def counts(fault):
    return {op: fault.fault_calls(op.encode()) for op in OPS}


def real_errors(fault):
    """{op: {errno: count}} of the real calls that failed."""
    found = {}
    for op in OPS:
        for number in range(1, 160):
            count = fault.fault_real_errors(op.encode(), number)
            if count > 0:
                found.setdefault(op, {})[number] = count
    return found


def run(job, fault):
    if job.get("module") == "casemap":
        import casemap

        return {"result": casemap.toupper(97)}
    import extentcopy

    src = os.open(job["src"], flags(job.get("src_flags", ["O_RDONLY"])))
    dst = os.open(job["dst"], flags(job.get("dst_flags", ["O_WRONLY", "O_CREAT", "O_TRUNC"])), 0o644)
    fault.fault_set_fds(src, dst)
    args = job.get("args", [src, dst])
    if job.get("mutate"):
        threading.Thread(target=mutate, args=(job["src"], job["mutate"])).start()
    if not job.get("counter_thread"):
        return {"result": extentcopy.file_copy(*args)}
    return with_counter(extentcopy.file_copy, args)


def mutate(path, change):
    time.sleep(change["after"])
    if "truncate" in change:
        os.truncate(path, change["truncate"])
    else:
        with open(path, "ab") as f:
            f.write(b"\x5a" * change["append"])


def with_counter(function, args):
    """Counts in another thread while function runs; the count can only grow
    while function has released the interpreter lock."""
    ticks = 0
    started = threading.Event()
    stop = False

    def count():
        nonlocal ticks
        started.set()
        while not stop:
            ticks += 1

    thread = threading.Thread(target=count)
    thread.start()
    started.wait()
    before = ticks
    result = function(*args)
    during = ticks - before
    stop = True
    thread.join()
    return {"result": result, "ticks_during": during}


if __name__ == "__main__":
    main()
