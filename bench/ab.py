"""Two builds of extentcopy side by side, on the copies where a change to
the stages' bookkeeping shows most: many small regular files, empty files
and pseudo-files, whose copies are a handful of system calls each.

    python bench/ab.py DIR_A DIR_B [--rounds 11] [--cpu N] [--workdir DIR]

Each DIR holds a built extentcopy module (a CMake build directory, or a
site-packages). Each round runs every scenario once per build, each in a
child of its own, in a new random order; the child times only the
file_copy calls, not the opens and closes around them, whose cost on the
filesystem varies far more than a system call's.
Prints the median per build and the median over the rounds of B's time
divided by A's.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile

# /proc/cpuinfo is left out: reading it measures every CPU's frequency.
PSEUDO = ["/proc/version", "/proc/meminfo", "/proc/self/status",
          "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"]
SMALL_FILES, EMPTY_COPIES, PSEUDO_COPIES = 10_000, 10_000, 2_000


def child(build, scenario, workdir):
    """One timed run, in this process: prints the seconds."""
    import time

    sys.path.insert(0, build)
    import extentcopy

    out = os.path.join(workdir, "out")
    for name in os.listdir(out):  # new destinations: truncating old ones may flush them
        os.remove(os.path.join(out, name))
    os.sync()
    if scenario == "small":
        small = os.path.join(workdir, "small")
        sources = [os.path.join(small, name) for name in sorted(os.listdir(small))]
    elif scenario == "empty":
        sources = [os.path.join(workdir, "empty")] * EMPTY_COPIES
    else:
        sources = PSEUDO * (PSEUDO_COPIES // len(PSEUDO))
    pairs = [(src, os.path.join(out, str(i))) for i, src in enumerate(sources)]
    clock, spent = time.perf_counter, 0.0
    for src, dst in pairs:
        s = os.open(src, os.O_RDONLY)
        d = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        start = clock()
        extentcopy.file_copy(s, d)
        spent += clock() - start
        os.close(d)
        os.close(s)
    print(spent)


def make_sources(workdir):
    os.makedirs(os.path.join(workdir, "small"))
    os.makedirs(os.path.join(workdir, "out"))
    rng = random.Random(1)
    for i in range(SMALL_FILES):
        with open(os.path.join(workdir, "small", f"{i:05}"), "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(16)) * 256)
    open(os.path.join(workdir, "empty"), "wb").close()
    os.sync()


def run_once(build, scenario, workdir):
    out = subprocess.run([sys.executable, __file__, "--child", build, scenario, workdir],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        return child(*sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--workdir", default=None)
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.cpu})
    builds = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    with tempfile.TemporaryDirectory(prefix="extentcopy-ab-", dir=args.workdir) as workdir:
        make_sources(workdir)
        times = {(s, b): [] for s in ("small", "empty", "pseudo") for b in builds}
        order = list(times)
        for _ in range(args.rounds):
            random.shuffle(order)
            for scenario, build in order:
                times[scenario, build].append(run_once(builds[build], scenario, workdir))
    counts = {"small": SMALL_FILES, "empty": EMPTY_COPIES, "pseudo": PSEUDO_COPIES}
    print(f"A = {builds['A']}\nB = {builds['B']}\n{args.rounds} rounds on CPU {args.cpu}\n")
    print("| scenario | A per copy | B per copy | B / A |\n|---|---:|---:|---:|")
    for scenario, count in counts.items():
        a, b = times[scenario, "A"], times[scenario, "B"]
        ratio = statistics.median(y / x for x, y in zip(a, b))
        print(f"| {scenario} ({count:,} copies) | {statistics.median(a) / count * 1e6:.2f} µs "
              f"| {statistics.median(b) / count * 1e6:.2f} µs | {ratio:.3f} |")


if __name__ == "__main__":
    main()
