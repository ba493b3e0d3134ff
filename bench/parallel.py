"""Copies and case mapping in parallel: threads, isolated interpreters and
processes side by side.

    python -m bench.parallel [--quick] [--dir DIR] [--json PATH]

- copies: `files` files of `size` each, copied at once by as many threads,
  by an InterpreterPoolExecutor of as many isolated interpreters (3.14 on),
  and by a pool of as many processes; the wall time of the whole batch.
- casemap.tolower: `calls` calls in each of 4 threads, and in each of 4
  isolated interpreters; calls a second, all of them together.

The files lie in DIR (default /dev/shm: memory, so that the disk plays no
part); each round copies every file afresh. Medians of the rounds; no goal
is asserted.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import sys
import tempfile
import time

from bench.parallel_jobs import copy_pair, map_calls
from harness.record import run_record
from tests.helpers.fsutil import Layout, MiB

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


INTERPRETERS = sys.version_info >= (3, 14)
FULL = {"files": 16, "size": 64 * MiB, "calls": 2_000_000, "rounds": 7}
QUICK = {"files": 16, "size": 4 * MiB, "calls": 100_000, "rounds": 3}


def executors(workers):
    made = {
        "threads": lambda: concurrent.futures.ThreadPoolExecutor(workers),
        "processes": lambda: concurrent.futures.ProcessPoolExecutor(workers),
    }
    if INTERPRETERS:
        # A new interpreter's path is the runtime's; the jobs' modules are here.
        made["interpreters"] = lambda: concurrent.futures.InterpreterPoolExecutor(
            workers, initializer=exec, initargs=(f"import sys; sys.path.insert(0, {TOP!r})",)
        )
    return made


def timed_batch(executor, function, jobs):
    """The wall time of all the jobs at once, the pool already started."""
    list(executor.map(function, jobs[:1]))  # every worker up before the clock starts
    list(executor.map(function, [jobs[0]] * executor._max_workers))
    start = time.perf_counter()
    results = list(executor.map(function, jobs))
    return time.perf_counter() - start, results


def bench_copies(directory, sizes):
    pairs = []
    for i in range(sizes["files"]):
        src = Layout(sizes["size"], ((0, sizes["size"]),)).write(
            os.path.join(directory, f"src{i}"), seed=i
        )
        pairs.append((src, os.path.join(directory, f"dst{i}")))
    medians = {}
    for name, make in executors(sizes["files"]).items():
        with make() as executor:
            times = []
            for _ in range(sizes["rounds"]):
                seconds, results = timed_batch(executor, copy_pair, pairs)
                assert results == [sizes["size"]] * len(pairs), results
                times.append(seconds)
        medians[name] = statistics.median(times)
    total = sizes["files"] * sizes["size"]
    return {name: {"seconds": s, "GiB_per_s": total / s / 2**30} for name, s in medians.items()}


def bench_casemap(sizes, workers=4):
    medians = {}
    for name, make in executors(workers).items():
        if name == "processes":
            continue
        with make() as executor:
            rates = []
            for _ in range(sizes["rounds"]):
                wall, _ = timed_batch(executor, map_calls, [sizes["calls"]] * workers)
                rates.append(workers * sizes["calls"] / wall)
        medians[name] = {"calls_per_s": statistics.median(rates)}
    single = min(map_calls(sizes["calls"]) for _ in range(3))
    medians["one thread alone"] = {"calls_per_s": sizes["calls"] / single}
    return medians


def markdown(copies, mapping, sizes):
    lines = [
        f"| {sizes['files']} copies of {sizes['size'] // MiB} MiB at once, by | wall time "
        "| GiB/s |",
        "|---|---|---|",
    ]
    for name, row in copies.items():
        lines.append(
            f"| {sizes['files']} {name} | {row['seconds'] * 1e3:.0f} ms | {row['GiB_per_s']:.1f} |"
        )
    lines += ["", "| casemap.tolower in | calls a second, all together |", "|---|---|"]
    for name, row in mapping.items():
        lines.append(
            f"| {name if name.startswith('one') else '4 ' + name} "
            f"| {row['calls_per_s'] / 1e6:.1f} million |"
        )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--json")
    args = parser.parse_args()
    sizes = QUICK if args.quick else FULL
    directory = tempfile.mkdtemp(prefix="extentcopy-parallel-", dir=args.dir)
    try:
        copies = bench_copies(directory, sizes)
    finally:
        for name in os.listdir(directory):
            os.remove(os.path.join(directory, name))
        os.rmdir(directory)
    mapping = bench_casemap(sizes)
    table = markdown(copies, mapping, sizes)
    print(table)
    info = run_record()
    out = args.json or os.path.join(
        HERE, "results", f"parallel-{'quick' if args.quick else 'full'}.json"
    )
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump(
            {
                "machine": info,
                "sizes": sizes,
                "copies": copies,
                "casemap": mapping,
                "markdown": table,
            },
            f,
            indent=1,
        )
    print(f"bench: results in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
