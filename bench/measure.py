"""Timing rivals side by side: alternating runs, warm cache, medians."""

import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional

from harness.record import run_record  # noqa: F401  (when, where, of which product)
from tests.helpers import (
    fsutil,  # the tests' sparse-file helpers
    media,  # noqa: F401  (overlayfs and FUSE mounts)
    mounts,  # and their filesystem images
)
from tests.helpers.copying import copy_path as file_copy  # noqa: F401  (open, file_copy, close)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


@dataclass
class Rival:
    name: str
    run: Callable[[], object]
    self_timed: bool = False  # run() returns the seconds it measured itself


@dataclass
class Goal:
    """file_copy's time divided by the rival's must be at most `ratio`; or,
    with `limit`, the median of the row named `rival` at most that many
    seconds."""

    rival: str
    ratio: float
    text: str
    limit: Optional[float] = None

    def met(self, result, rival):
        if self.limit is not None:
            return result.medians[rival] <= self.limit
        return result.ratio(rival) <= self.ratio


@dataclass
class Result:
    scenario: str
    filesystem: str
    medians: Dict[str, float]
    runs: Dict[str, List[float]]
    goals: List[Goal] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    extra: Dict[str, float] = field(default_factory=dict)
    subject: str = "file_copy"

    def ratio(self, rival):
        """The median of the per-round ratios: rounds pair the rivals in time,
        so a drift of the machine over the run cancels out."""
        pairs = zip(self.runs[self.subject], self.runs[rival])
        return statistics.median(mine / theirs for mine, theirs in pairs)


def cpus_allowed():
    """The CPUs this process may run on. PyPy 3.9's os has no
    sched_getaffinity: taskset tells."""
    if hasattr(os, "sched_getaffinity"):
        return sorted(os.sched_getaffinity(0))
    out = subprocess.run(
        ["taskset", "-pc", str(os.getpid())], check=True, capture_output=True, text=True
    ).stdout
    cpus = []
    for part in out.rsplit(":", 1)[1].strip().split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def pin_to(*cpus):
    """Keeps the calling thread (and the threads it starts) on these CPUs."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, set(cpus))
        return
    subprocess.run(
        ["taskset", "-pc", ",".join(map(str, cpus)), str(threading.get_native_id())],
        check=True,
        capture_output=True,
    )


def seconds(s):
    if s < 1e-3:
        return f"{s * 1e9:.0f} ns" if s < 1e-6 else f"{s * 1e6:.1f} µs"
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def measure(rivals, prepare, runs):
    """Runs every rival `runs` times, in a new order each round, so that none
    always goes first or always follows the same rival (a rival can leave
    work behind for the kernel); prepare() runs, untimed, before each run.
    A self-timed run that measured nothing returns None: a rival with no
    measured run has no median."""
    times = {r.name: [] for r in rivals}
    order = random.Random(len(rivals) * 1000 + runs)
    for _ in range(runs):
        for rival in order.sample(rivals, len(rivals)):
            prepare()
            start = time.perf_counter()
            own = rival.run()
            elapsed = time.perf_counter() - start
            times[rival.name].append(own if rival.self_timed else elapsed)
    times = {name: [t for t in ts if t is not None] for name, ts in times.items()}
    return {name: statistics.median(t) for name, t in times.items() if t}, times


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def warm(path):
    """Reads the data extents of path, so every rival finds them cached."""
    fd = os.open(path, os.O_RDONLY)
    try:
        for start, end in fsutil.data_map(path):
            while start < end:
                chunk = os.pread(fd, min(end - start, 8 << 20), start)
                if not chunk:
                    break
                start += len(chunk)
    finally:
        os.close(fd)


def cool(path):
    """Drops path's pages from the page cache, written back first."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def fresh(dst, *sources, cache="warm"):
    """Before each run: no destination, a synced filesystem, and the sources'
    data in the page cache ("warm") or out of it ("cold")."""

    def prepare():
        remove(dst)
        # syncfs, not sync: another job's writeback is none of the rivals'.
        for path in {os.path.dirname(dst), *sources}:
            mounts.sync_filesystem(path)
        for src in sources:
            (warm if cache == "warm" else cool)(src)

    return prepare


def command(*argv):
    subprocess.run(argv, check=True)


def build_interposer(directory):
    library = os.path.join(directory, "libfault.so")
    subprocess.run(
        [sys.executable, "-m", "tests.helpers.interposer", "cc", library], check=True, cwd=ROOT
    )
    return library


def child_copy(interposer, schedule, src, dst, *args, busy=None):
    """busy: the two CPUs on which the copy runs beside a spinning thread."""
    env = dict(os.environ, LD_PRELOAD=interposer, FAULT_SCHEDULE=schedule)
    busy = ["--busy", ",".join(map(str, busy))] if busy else []
    done = subprocess.run(
        [sys.executable, "-m", "bench.child_copy", *busy, src, dst, *map(str, args)],
        env=env,
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=600,
    )
    if done.returncode:
        raise RuntimeError(f"child_copy.py {src} {dst}: {done.stderr.strip()}")
    out = done.stdout.split()
    return (float(out[0]), int(out[1]), *out[2:])


def file_copy_in_child(interposer, schedule, src, dst, busy=None):
    """file_copy under the fault interposer; the child times the call itself."""
    seconds, copied = child_copy(interposer, schedule, src, dst, busy=busy)[:2]
    size = os.path.getsize(src)
    if copied != size:
        raise RuntimeError(f"file_copy copied {copied} of {size} bytes")
    return seconds


def stop_latency(interposer, schedule, src, dst, delay, whole=None, early_ok=False):
    """The seconds from a signal, `delay` into a copy, to its handler, which
    raises. Where the copy was done before the signal came, fails, or with
    `early_ok` gives None. Where the handler ran only once the copy was done,
    fails, or with a list as `whole` appends to it."""
    seconds, _, outcome = child_copy(interposer, schedule, src, dst, delay)
    if outcome == "early":
        if not early_ok:
            raise RuntimeError(f"{src}: the copy was done before the signal came")
        return None
    if outcome == "whole":
        if whole is None:
            raise RuntimeError(f"{src}: the handler ran only once the copy was done")
        whole.append(seconds)
    return seconds
