"""Two builds of extentcopy side by side, on the copies where a change to
the stages' bookkeeping shows most.

    python -m bench.ab DIR_A DIR_B [--rounds 11] [--cpu N] [--workdir DIR]
                       [--scenarios small,empty,pseudo]

Each DIR holds a built extentcopy module (a CMake build directory, or a
site-packages). Each round runs every scenario once per build, each in a
child of its own, in a new random order; the child times only the
file_copy calls, not the opens and closes around them, whose cost on the
filesystem varies far more than a system call's. Prints the median per
build and the median over the rounds of B's time divided by A's.

The scenarios:
  small, empty, pseudo   10,000 files of 4 KiB, 10,000 empty ones, 2,000
                         copies of files in /proc and /sys: a handful of
                         system calls each
  reflink-xfs, reflink-btrfs
                         1 GiB shared within the filesystem
  dense-ext4, dense-tmpfs
                         1 GiB copied in-kernel, the source cached
  extents-ext4           100,000 extents of 4 KiB, one every 8 KiB
The last five need root: their filesystems are images in memory, on a
tmpfs of the run's own.
"""

import argparse
import datetime
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile

from harness import record  # the machine's CPU, for the record
from tests.helpers import (
    fsutil,  # the tests' sparse files
    mounts,  # and their filesystem images
)

HERE = os.path.dirname(os.path.abspath(__file__))

# /proc/cpuinfo is left out: reading it measures every CPU's frequency.
PSEUDO = [
    "/proc/version",
    "/proc/meminfo",
    "/proc/self/status",
    "/sys/kernel/mm/transparent_hugepage/enabled",
    "/sys/devices/system/cpu/online",
]
SMALL_FILES, EMPTY_COPIES, PSEUDO_COPIES = 10_000, 10_000, 2_000
GiB, KiB = fsutil.GiB, fsutil.KiB
EXTENTS = 100_000
DENSE = fsutil.Layout(GiB, ((0, GiB),))
FRAGMENTED = fsutil.Layout(EXTENTS * 8 * KiB, tuple((i * 8 * KiB, 4 * KiB) for i in range(EXTENTS)))

# scenario: (filesystem, copies a run makes); None: the work directory itself
SCENARIOS = {
    "small": (None, SMALL_FILES),
    "empty": (None, EMPTY_COPIES),
    "pseudo": (None, PSEUDO_COPIES),
    "reflink-xfs": ("xfs", 1),
    "reflink-btrfs": ("btrfs", 1),
    "dense-ext4": ("ext4", 1),
    "dense-tmpfs": ("tmpfs", 1),
    "extents-ext4": ("ext4", 1),
}


def sources(scenario, place):
    if scenario == "small":
        small = os.path.join(place, "small")
        return [os.path.join(small, name) for name in sorted(os.listdir(small))]
    if scenario == "empty":
        return [os.path.join(place, "empty")] * EMPTY_COPIES
    if scenario == "pseudo":
        return PSEUDO * (PSEUDO_COPIES // len(PSEUDO))
    return [os.path.join(place, scenario.split("-")[0])]


def child(build, scenario, place):
    """One timed run, in this process: prints the seconds."""
    import time

    import extentcopy  # the build's: at the front of PYTHONPATH (run_once)

    out = os.path.join(place, "out")
    for name in os.listdir(out):  # new destinations: truncating old ones may flush them
        os.remove(os.path.join(out, name))
    mounts.sync_filesystem(out)
    pairs = [(src, os.path.join(out, str(i))) for i, src in enumerate(sources(scenario, place))]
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


def make_sources(place, scenario):
    os.makedirs(os.path.join(place, "out"), exist_ok=True)
    if scenario == "small":
        os.makedirs(os.path.join(place, "small"))
        rng = random.Random(1)
        for i in range(SMALL_FILES):
            with open(os.path.join(place, "small", f"{i:05}"), "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(16)) * 256)
    elif scenario == "empty":
        open(os.path.join(place, "empty"), "wb").close()
    elif scenario.startswith(("reflink", "dense")):
        fsutil.Layout.write(DENSE, os.path.join(place, scenario.split("-")[0]))
    elif scenario.startswith("extents"):
        fsutil.Layout.write(FRAGMENTED, os.path.join(place, "extents"))
    mounts.sync_filesystem(place)


def mount_places(workdir, scenarios):
    """The directory of each scenario: the filesystems it names, mounted once
    each in memory, a directory of its own on each."""
    kinds = {SCENARIOS[s][0] for s in scenarios} - {None}
    points, places = {}, {}
    if kinds:
        images = mounts.mount_tmpfs(os.path.join(workdir, "images"))
        points["images"] = images
        for kind in sorted(kinds):
            size = 4 * GiB if kind == "ext4" else 3 * GiB
            points[kind] = mounts.mount(kind, workdir, size, direct_io=False, images=images)
    for scenario in scenarios:
        kind = SCENARIOS[scenario][0]
        places[scenario] = os.path.join(points[kind] if kind else workdir, scenario)
        os.makedirs(places[scenario])
    return places, points


def run_once(build, scenario, place):
    path = os.pathsep.join(filter(None, [build, os.environ.get("PYTHONPATH")]))
    out = subprocess.run(
        [sys.executable, "-m", "bench.ab", "--child", build, scenario, place],
        env=dict(os.environ, PYTHONPATH=path),
        cwd=os.path.dirname(HERE),
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return float(out)


def per_copy(seconds):
    return f"{seconds * 1e6:.2f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        return child(*sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--workdir", default=None)
    parser.add_argument(
        "--scenarios",
        default="small,empty,pseudo",
        help=f"comma-separated, of: {', '.join(SCENARIOS)}",
    )
    args = parser.parse_args()
    scenarios = args.scenarios.split(",")
    unknown = set(scenarios) - set(SCENARIOS)
    if unknown:
        parser.error(f"unknown scenarios: {', '.join(sorted(unknown))}")
    os.sched_setaffinity(0, {args.cpu})
    builds = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    with tempfile.TemporaryDirectory(prefix="extentcopy-ab-", dir=args.workdir) as workdir:
        places, points = mount_places(workdir, scenarios)
        try:
            for scenario, place in places.items():
                make_sources(place, scenario)
            times = {(s, b): [] for s in scenarios for b in builds}
            order = list(times)
            for _ in range(args.rounds):
                random.shuffle(order)
                for scenario, build in order:
                    times[scenario, build].append(
                        run_once(builds[build], scenario, places[scenario])
                    )
        finally:
            for kind, point in points.items():
                if kind != "images":
                    mounts.unmount(point)
            if "images" in points:
                mounts.unmount(points["images"])
    print(
        f"Measured on {datetime.date.today()}, on CPU {args.cpu} of {os.cpu_count()} "
        f"({record.cpu_model()}), Linux {platform.release()}, {args.rounds} rounds.\n\n"
        f"A = {builds['A']}\nB = {builds['B']}\n"
    )
    print("| scenario | A per copy | B per copy | B / A |\n|---|---:|---:|---:|")
    for scenario in scenarios:
        count = SCENARIOS[scenario][1]
        a, b = times[scenario, "A"], times[scenario, "B"]
        ratio = statistics.median(y / x for x, y in zip(a, b))
        name = f"{scenario} ({count:,} copies)" if count > 1 else scenario
        print(
            f"| {name} | {per_copy(statistics.median(a) / count)} "
            f"| {per_copy(statistics.median(b) / count)} | {ratio:.3f} |"
        )


if __name__ == "__main__":
    main()
