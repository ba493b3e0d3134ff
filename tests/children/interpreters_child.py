"""Runs the modules in subinterpreters of a child process (see
subinterpreters.py), under the fault interposer.

Argument: a JSON object whose "mode" is one of
  copy     in one interpreter of `kind`: the `pairs` copied and `codes`
           mapped, in the LC_CTYPE locale `locale` (compiled ones from
           `locpath`); the C library's own answers beside them
  locales  one thread per name in `locales`, each with that locale as its
           own (uselocale), all at once, each mapping `codes` in isolated
           interpreters `rounds` times; the C library's answers in each
           thread beside them
  pool     the `pairs` copied by an InterpreterPoolExecutor of `workers`,
           one copy a job, all submitted at once
  cycles   `cycles` isolated interpreters made and ended one after another,
           each importing both modules, copying `pair` and mapping a code;
           `baseline`: the same without the modules. The resident set and
           the open descriptors after `warmup` cycles and at the end
  signal   `pair` copied in an isolated interpreter in another thread while
           the interposer's schedule interrupts a call of it with SIGUSR1;
           the main interpreter's handler waits until the copy has ended
  errors   each of `cases` ([name, schedule]) in the main interpreter and
           in an isolated one: the exceptions they raise
Prints one JSON object.
"""

import ctypes
import json
import locale
import os
import signal
import sys
import threading
import time

from tests.helpers import subinterpreters
from tests.helpers.locales import LC_CTYPE_MASK, libc

fault = ctypes.CDLL(None)
WAIT = 60  # seconds that any one wait of this child may last


def c_library_map(codes):
    return {"lower": [libc.tolower(c) for c in codes], "upper": [libc.toupper(c) for c in codes]}


def copy(job):
    if job.get("locpath"):
        os.environ["LOCPATH"] = job["locpath"]
    locale.setlocale(locale.LC_CTYPE, job["locale"])
    outcome = subinterpreters.run_job(
        job["kind"], "copy_and_map", pairs=job["pairs"], codes=job["codes"]
    )
    outcome["c_library"] = c_library_map(job["codes"])
    return outcome


def locales(job):
    os.environ["LOCPATH"] = job["locpath"]
    start = threading.Barrier(len(job["locales"]))
    results = {}

    def thread(name):
        own = libc.newlocale(LC_CTYPE_MASK, name.encode(), None)
        if not own:
            results[name] = {"error": "newlocale failed"}
            return
        previous = libc.uselocale(own)
        try:
            start.wait(WAIT)
            answers = [
                subinterpreters.run_job("isolated", "case_map", codes=job["codes"])
                for _ in range(job["rounds"])
            ]
            results[name] = {"answers": answers, "c_library": c_library_map(job["codes"])}
        finally:
            libc.uselocale(previous)
            libc.freelocale(own)

    threads = [threading.Thread(target=thread, args=(name,)) for name in job["locales"]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    return {"threads": results}


def pool(job):
    from concurrent.futures import InterpreterPoolExecutor

    from tests.children import interpreter_jobs

    with InterpreterPoolExecutor(max_workers=job["workers"]) as executor:
        futures = [executor.submit(interpreter_jobs.copy, [pair]) for pair in job["pairs"]]
        return {"copies": [f.result(WAIT)[0] for f in futures]}


def resident_kib():
    """The anonymous memory resident, which a leak grows: the file-backed
    pages, which a loaded machine drops and faults in again between two
    marks, are left out (RssAnon, from Linux 4.5, as copy_file_range)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))


def cycles(job):
    src, dst = job["pair"]
    imports = (
        ""
        if job.get("baseline")
        else (
            "import casemap; from tests.helpers import copying; "
            f"assert copying.copy_path({src!r}, {dst!r}) == os.path.getsize({src!r}); "
            "assert casemap.toupper(97) == 65; "
        )
    )
    script = f"import os; {imports}open({dst!r}, 'ab').close()"
    marks = {}
    for cycle in range(1, job["cycles"] + 1):
        subinterpreters.run("isolated", script)
        if cycle in (job["warmup"], job["cycles"]):
            marks[cycle] = {"rss_kib": resident_kib(), "fds": len(os.listdir("/proc/self/fd"))}
    return {"marks": marks}


def interrupted_copy(job):
    ended = threading.Event()
    during_handler = []
    outcome = {}

    def handler(signum, frame):
        # The main interpreter is busy here until the copy has ended.
        during_handler.append(threading.current_thread() is threading.main_thread())
        during_handler.append(ended.wait(WAIT))

    def copy():
        try:
            outcome["copies"] = subinterpreters.run_job("isolated", "copy", pairs=[job["pair"]])
        finally:
            ended.set()

    signal.signal(signal.SIGUSR1, handler)
    worker = threading.Thread(target=copy)
    worker.start()
    deadline = time.monotonic() + WAIT
    while worker.is_alive() and time.monotonic() < deadline:
        time.sleep(0.001)  # where the handler runs
    outcome.update(
        handler=during_handler,
        attempts=fault.fault_calls(b"save_thread"),
        fired=fault.fault_fired(),
    )
    return outcome


def errors(job):
    found = []
    from tests.children import interpreter_jobs

    for name, schedule in job["cases"]:
        fault.fault_schedule(schedule.encode())
        main = interpreter_jobs.failing_call(name, job["path"])
        fault.fault_schedule(schedule.encode())
        isolated = subinterpreters.run_job("isolated", "failing_call", case=name, path=job["path"])
        found.append({"case": name, "main": main, "isolated": isolated})
    return {"errors": found}


MODES = {
    "copy": copy,
    "locales": locales,
    "pool": pool,
    "cycles": cycles,
    "signal": interrupted_copy,
    "errors": errors,
}


def main():
    job = json.loads(sys.argv[1])
    print(json.dumps(MODES[job["mode"]](job)))


if __name__ == "__main__":
    main()
