"""Runs one file_copy in a child interpreter under the fault interposer.

Argument: a JSON object with
  src, dst          paths (dst is created and truncated unless dst_flags says)
  src_flags         os.O_* names for the source, default ["O_RDONLY"]
  dst_flags         default ["O_WRONLY", "O_CREAT", "O_TRUNC"]
  handler           "count" (default): the SIGUSR1 handler only counts;
                    "raise": it raises KeyboardInterrupt
  copy_thread       copy in another thread, which blocks SIGUSR1; once a
                    call of the copy is held (the schedule's "hold"), the
                    main thread signals itself, and its handler lets the
                    call go on and raises HandlerRan into the main thread's
                    wait
  args              call file_copy with these instead of the two descriptors
  release_thread    a thread lets a held call (the schedule's "hold") go on
  module            "extentcopy" (default) or "casemap"
  mutate            {"truncate": n} or {"append": n}: another thread changes
                    the source while the schedule holds a call of the copy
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

from tests.helpers.interposer import OPERATIONS as OPS


def flags(names):
    value = 0
    for name in names:
        value |= getattr(os, name)
    return value


def main():
    job = json.loads(sys.argv[1])
    fault = ctypes.CDLL(None)
    fault.fault_trace.restype = ctypes.c_char_p
    fault.fault_asked.restype = ctypes.c_long
    fault.fault_asked.argtypes = (ctypes.c_char_p, ctypes.c_long)
    handler_runs = 0
    at_handler = {}

    def handler(signum, frame):
        nonlocal handler_runs
        handler_runs += 1
        at_handler.update(counts(fault))
        if job.get("handler") == "raise":
            raise KeyboardInterrupt
        if job.get("copy_thread"):
            at_handler["holding"] = fault.fault_holding()
            fault.fault_release()
            raise HandlerRan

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
    held_in_handler = at_handler.pop("holding", None)
    if held_in_handler is not None:
        outcome["held_in_handler"] = held_in_handler
    outcome["calls"] = counts(fault)
    # What the module did after the last handler run returned or raised.
    outcome["calls_after_handler"] = {
        op: n - at_handler[op]
        for op, n in outcome["calls"].items()
        if at_handler and n != at_handler[op]
    }
    outcome["real_errors"] = real_errors(fault)
    outcome["fired"] = fault.fault_fired()
    outcome["rules_fired"] = rules_fired(fault)
    outcome["timed_pauses"] = fault.fault_timed_pauses()
    outcome["holding_lock"] = fault.fault_calls_holding_lock()
    outcome["module_seen"] = bool(fault.fault_module_seen())
    outcome["trace"] = fault.fault_trace().decode()
    outcome["asked"] = {op: asked(fault, op) for op in ("copy_file_range", "sendfile")}
    print(json.dumps(outcome))


def counts(fault):
    return {op: fault.fault_calls(op.encode()) for op in OPS}


def asked(fault, op):
    """The counts the module asked of its first transfers of this kind."""
    counts = []
    while True:
        count = fault.fault_asked(op.encode(), len(counts))
        if count < 0:
            return counts
        counts.append(count)


def rules_fired(fault):
    """How many calls each rule of the schedule applied to, in its order."""
    fired = []
    while True:
        count = fault.fault_rule_fired(len(fired))
        if count < 0:
            return fired
        fired.append(count)


def real_errors(fault):
    """{op: {errno: count}} of the real calls that failed."""
    fault.fault_real_errors_text.restype = ctypes.c_char_p
    found = {}
    for entry in filter(None, fault.fault_real_errors_text().decode().split(",")):
        op, number, count = entry.split(":")
        found.setdefault(op, {})[int(number)] = int(count)
    return found


def run(job, fault):
    if job.get("module") == "casemap":
        import casemap

        return {"result": casemap.toupper(97)}
    import extentcopy

    src = os.open(job["src"], flags(job.get("src_flags", ["O_RDONLY"])))
    dst = os.open(
        job["dst"], flags(job.get("dst_flags", ["O_WRONLY", "O_CREAT", "O_TRUNC"])), 0o644
    )
    fault.fault_set_fds(src, dst)
    args = job.get("args", [src, dst])
    if job.get("copy_thread"):
        return copy_in_thread(fault, args)
    released = {}
    helper = None
    if job.get("mutate"):
        helper = threading.Thread(
            target=release_held, args=(fault, released, job["src"], job["mutate"])
        )
    elif job.get("release_thread"):
        helper = threading.Thread(target=release_held, args=(fault, released))
    if helper:
        helper.start()
    outcome = {"result": extentcopy.file_copy(*args)}
    if helper:
        helper.join()
        outcome.update(released, hold_timeouts=fault.fault_hold_timeouts())
    return outcome


HOLD_WAIT = 60  # seconds; the interposer's own limit


class HandlerRan(Exception):
    pass


def wait_until(condition):
    deadline = time.monotonic() + HOLD_WAIT
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)


def copy_in_thread(fault, args):
    import extentcopy

    done = {}

    def copy():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        done["result"] = extentcopy.file_copy(*args)

    worker = threading.Thread(target=copy)
    worker.start()
    wait_until(fault.fault_holding)
    try:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        # Not join(): a join that a handler interrupts can leave the thread
        # marked as ended while it still runs (seen on 3.9 to 3.12).
        wait_until(lambda: not worker.is_alive())
    except HandlerRan:
        done["handler_stopped_the_wait"] = True
    wait_until(lambda: not worker.is_alive())
    done["hold_timeouts"] = fault.fault_hold_timeouts()
    return done


def release_held(fault, released, path=None, change=None):
    """Waits until a call of the copy is held, changes the source if asked,
    and lets the call go on. Python code runs here, in another thread, while
    the module is inside that call: only if it has released the lock."""
    deadline = time.monotonic() + HOLD_WAIT
    while not fault.fault_holding():
        if time.monotonic() > deadline:
            return
        time.sleep(0.001)
    released["calls_at_release"] = counts(fault)
    if change and "truncate" in change:
        os.truncate(path, change["truncate"])
    elif change:
        with open(path, "ab") as f:
            f.write(b"\x5a" * change["append"])
    fault.fault_release()
    released["released"] = True


if __name__ == "__main__":
    main()
