"""The benchmark scenarios: file_copy against what users would otherwise use."""

import contextlib
import ctypes
import errno
import functools
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
import timeit
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

import casemap

from bench.measure import (
    Goal,
    Result,
    Rival,
    command,
    cool,
    file_copy,
    file_copy_in_child,
    fresh,
    fsutil,
    measure,
    media,
    mounts,
    pin_to,
    remove,
    seconds,
    stop_latency,
    warm,
)
from tests.helpers.interposer import rule, schedule

KiB, MiB, GiB = fsutil.KiB, fsutil.MiB, fsutil.GiB
TO_SENDFILE = rule("lseek_data", 1, errno.EINVAL)
TO_READ_WRITE = schedule(TO_SENDFILE, rule("sendfile", 1, errno.EINVAL))


@dataclass
class Sizes:
    dense: int
    sparse: int
    sparse_extent: int
    reflink: int
    small_files: int
    growth: tuple
    growth_data: int
    shutil_growth_limit: int
    sendfile: int
    read_write: int
    stop_source: int
    stop_delay: float
    fuse: int
    casemap_calls: int


FULL = Sizes(
    dense=1 * GiB,
    sparse=4 * GiB,
    sparse_extent=1 * MiB,
    reflink=1 * GiB,
    small_files=10_000,
    growth=(1 * GiB, 4 * GiB, 16 * GiB, 64 * GiB),
    growth_data=64 * MiB,
    shutil_growth_limit=4 * GiB,
    sendfile=1 * GiB,
    read_write=256 * MiB,
    stop_source=1 * GiB,
    stop_delay=0.1,
    fuse=256 * MiB,
    casemap_calls=1_000_000,
)
QUICK = Sizes(
    dense=32 * MiB,
    sparse=256 * MiB,
    sparse_extent=64 * KiB,
    reflink=32 * MiB,
    small_files=300,
    growth=(64 * MiB, 256 * MiB, 1 * GiB),
    growth_data=4 * MiB,
    shutil_growth_limit=256 * MiB,
    sendfile=32 * MiB,
    read_write=8 * MiB,
    stop_source=256 * MiB,
    stop_delay=0.02,
    fuse=16 * MiB,
    casemap_calls=50_000,
)


def spread(size, data, extents=64):
    """`extents` equal data extents spread evenly over `size` bytes."""
    length, step = data // extents, size // extents
    return fsutil.Layout(size, tuple((i * step, length) for i in range(extents)))


def _copy_file_range():
    """os.copy_file_range, or on 3.7 the C library's own."""
    if hasattr(os, "copy_file_range"):
        return os.copy_file_range
    libc = ctypes.CDLL(None, use_errno=True)
    libc.copy_file_range.restype = ctypes.c_ssize_t
    libc.copy_file_range.argtypes = [
        ctypes.c_int,
        ctypes.c_void_p,
        ctypes.c_int,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.c_uint,
    ]

    def copy(src, dst, count):
        n = libc.copy_file_range(src, None, dst, None, count, 0)
        if n < 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
        return n

    return copy


COPY_FILE_RANGE = _copy_file_range()


def copy_file_range_loop(src, dst, copy_file_range=COPY_FILE_RANGE):
    """The in-kernel limit: copy_file_range asked for the rest until done."""
    s = os.open(src, os.O_RDONLY)
    d = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = os.fstat(s).st_size
        while left > 0:
            n = copy_file_range(s, d, left)
            if n == 0:
                break
            left -= n
    finally:
        os.close(s)
        os.close(d)


def read_write_loop(src, dst):
    """A plain os.read/os.write loop with the source's block size."""
    s = os.open(src, os.O_RDONLY)
    d = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        block = os.fstat(s).st_blksize
        while True:
            chunk = os.read(s, block)
            if not chunk:
                break
            view = memoryview(chunk)
            while view:
                view = view[os.write(d, view) :]
    finally:
        os.close(s)
        os.close(d)


def cat(src, dst):
    with open(dst, "wb") as out:
        subprocess.run(["cat", src], stdout=out, check=True)


# The scenarios of one file, written where `source` names, copied where
# `destination` does (the source's filesystem by default), by file_copy
# and by the row's rivals: each a row.
@dataclass(frozen=True)
class OneFile:
    title: Callable[[Sizes], str]
    shown: str  # where, as the table shows it
    source: str
    layout: Callable[[Sizes], fsutil.Layout]
    rivals: Tuple[str, ...]  # of RIVALS
    goals: object  # Goals, or a function of the medians that gives them
    destination: str = ""
    cache: str = "warm"
    # file_copy in a child under the interposer, whose schedule refuses the
    # earlier stages; the child times the call itself
    schedule: str = ""
    allocation: bool = False  # what file_copy allocated, once: a reflink's none
    # Once measured: the notes, from the source and the medians.
    notes: Callable[[str, dict], List[str]] = lambda src, medians: []
    file: str = "src"  # where in `source` the layout is written
    # The file as the copies read it, through a mount that through(bench,
    # file, undo) makes (undo: an ExitStack); the written file itself
    # without one.
    through: Optional[Callable] = None


def dense(size):
    return fsutil.Layout(size, ((0, size),))


def faster_of_cp_and_shutil(medians):
    faster = min(("cp", "shutil.copyfile"), key=medians.get)
    return (Goal(faster, 1.05, "at most 1.05x the faster rival"),)


def overlay_of(bench, image, undo):
    """A file of a container image's lower layer, as the overlay shows it."""
    lower = os.path.dirname(image)
    layers = [lower] + [os.path.join(os.path.dirname(lower), name) for name in ("upper", "work")]
    for layer in layers[1:]:
        os.makedirs(layer)
        undo.callback(remove, layer)
    mounted = bench.media(bench.where("ext4"))
    undo.callback(mounted.undo)
    return os.path.join(mounted.overlay(*layers), os.path.basename(image))


def bindfs_of(bench, file, undo):
    """The file read through a FUSE daemon (bindfs) on the second CPU."""
    mounted = bench.media(bench.where("ext4"))
    undo.callback(mounted.undo)
    point = bench.on_second_cpu(lambda: mounted.bindfs(os.path.dirname(file)))
    return os.path.join(point, os.path.basename(file))


def daemon_share(src, medians):
    daemon = medians["reading alone (cat > /dev/null)"]
    share = daemon / medians["file_copy"]
    return [
        f"reading the file through the daemon alone takes {seconds(daemon)}, "
        f"{share:.0%} of file_copy's time"
        + (": the FUSE daemon sets the pace" if share >= 0.5 else "")
    ]


# Each rival: (src, dst) -> what a run calls.
RIVALS = {
    "copy_file_range loop": lambda s, d: lambda: copy_file_range_loop(s, d),
    "cp": lambda s, d: lambda: command("cp", s, d),
    "cp --reflink=never": lambda s, d: lambda: command("cp", "--reflink=never", s, d),
    "cp --reflink=always": lambda s, d: lambda: command("cp", "--reflink=always", s, d),
    "cp --sparse=always": lambda s, d: lambda: command("cp", "--sparse=always", s, d),
    "shutil.copyfile": lambda s, d: lambda: shutil.copyfile(s, d),
    "cat": lambda s, d: lambda: cat(s, d),
    "os.read/os.write loop": lambda s, d: lambda: read_write_loop(s, d),
    "reading alone (cat > /dev/null)": lambda s, d: lambda: cat(s, os.devnull),
}
AT_MOST_SHUTIL = (Goal("shutil.copyfile", 1.05, "at most 1.05x shutil.copyfile"),)
HUNDRED_TIMES_SHUTIL = Goal("shutil.copyfile", 1 / 100, "at least 100x faster than shutil.copyfile")


def against_shutil(shown, source, destination=""):
    """A dense file against shutil and cp, its source warm and cold."""
    return {
        cache: OneFile(
            lambda z, cache=cache: f"dense {human(z.dense)}, {cache} source",
            shown,
            source,
            lambda z: dense(z.dense),
            ("shutil.copyfile", "cp"),
            AT_MOST_SHUTIL,
            destination=destination,
            cache=cache,
        )
        for cache in ("warm", "cold")
    }


ON_XFS = against_shutil("ext4→xfs", "ext4", destination="xfs")
WITHOUT_REFLINK = against_shutil("xfs, reflink=0", "xfs-noreflink")
# By the run's name and parameters (bench/run.py's plan).
ONE_FILE = {
    # Both copy in-kernel the same way; only the overhead around differs.
    ("dense_on_ext4", ()): OneFile(
        lambda z: f"dense {human(z.dense)}",
        "ext4",
        "ext4",
        lambda z: dense(z.dense),
        ("copy_file_range loop", "cp --reflink=never", "shutil.copyfile"),
        (Goal("copy_file_range loop", 1.02, "at most 1.02x the copy_file_range loop"),),
    ),
    ("sparse_on_ext4", ()): OneFile(
        lambda z: f"sparse {human(z.sparse)}, 64 extents of {human(z.sparse_extent)}",
        "ext4",
        "ext4",
        lambda z: spread(z.sparse, 64 * z.sparse_extent),
        ("cp --sparse=always", "shutil.copyfile"),
        (HUNDRED_TIMES_SHUTIL, Goal("cp --sparse=always", 1.05, "at most 1.05x cp")),
    ),
    **{
        ("reflink", (kind,)): OneFile(
            lambda z: f"reflink {human(z.reflink)}",
            kind,
            kind,
            lambda z: dense(z.reflink),
            ("cp --reflink=always", "shutil.copyfile"),
            (HUNDRED_TIMES_SHUTIL,),
            allocation=True,
        )
        for kind in ("xfs", "btrfs")
    },
    # Onto a server's XFS from another filesystem: never a reflink.
    **{("xfs_destination", (cache,)): row for cache, row in ON_XFS.items()},
    **{("within_xfs_without_reflink", (cache,)): row for cache, row in WITHOUT_REFLINK.items()},
    ("sendfile_stage", ()): OneFile(
        lambda z: f"sendfile stage, {human(z.sendfile)} (extent walk refused)",
        "ext4",
        "ext4",
        lambda z: dense(z.sendfile),
        ("cat", "shutil.copyfile"),
        (Goal("shutil.copyfile", 1.1, "at most 1.1x shutil.copyfile"),),
        schedule=TO_SENDFILE,
    ),
    ("read_write_stage", ()): OneFile(
        lambda z: f"read/write stage, {human(z.read_write)} (extents and sendfile refused)",
        "ext4",
        "ext4",
        lambda z: dense(z.read_write),
        ("os.read/os.write loop", "cat", "file_copy beside a busy Python thread"),
        (Goal("os.read/os.write loop", 1.0, "at most 1.0x the Python loop"),),
        schedule=TO_READ_WRITE,
        notes=lambda src, medians: [
            f"file_copy and the loop use the source's st_blksize, {os.stat(src).st_blksize} "
            "bytes per read and write; cat uses 128 KiB, so it makes "
            f"{128 * KiB // os.stat(src).st_blksize}x fewer system calls",
            "every 20 ms the stage takes the lock back to let signal handlers "
            "run; beside a thread that never waits, that costs up to the "
            "thread's switch interval (5 ms) each time",
        ],
    ),
    # A file of a container image's lower layer, copied out of the overlay
    # onto another filesystem.
    ("overlay_out", ()): OneFile(
        lambda z: f"overlayfs lower-only {human(z.dense)}, copied out",
        "overlay→ext4",
        "xfs",
        lambda z: dense(z.dense),
        ("cp", "shutil.copyfile"),
        faster_of_cp_and_shutil,
        destination="ext4",
        file="lower/image",
        through=overlay_of,
    ),
    ("fuse_source", ()): OneFile(
        lambda z: f"FUSE source {human(z.fuse)} (bindfs)",
        "bindfs→ext4",
        "ext4",
        lambda z: dense(z.fuse),
        ("cp", "shutil.copyfile", "reading alone (cat > /dev/null)"),
        faster_of_cp_and_shutil,
        file="under/f",
        through=bindfs_of,
        notes=daemon_share,
    ),
}


class Bench:
    def __init__(self, sizes, runs, places, interposer, cpus):
        self.sizes, self.runs, self.places, self.interposer = sizes, runs, places, interposer
        self.cpus = cpus

    def where(self, kind):
        return self.places[kind]

    def run(self, name, params):
        """A run of the plan: a row of ONE_FILE, or a method of its own."""
        row = ONE_FILE.get((name, tuple(params)))
        return self.one_file(row) if row else getattr(self, name)(*params)

    def one_file(self, row):
        """Write the row's source, measure file_copy and the rivals, remove."""
        with contextlib.ExitStack() as undo:
            written = os.path.join(self.where(row.source), row.file)
            os.makedirs(os.path.dirname(written), exist_ok=True)
            undo.callback(remove, os.path.join(self.where(row.source), row.file.split("/")[0]))
            row.layout(self.sizes).write(written)
            src = row.through(self, written, undo) if row.through else written
            return self.measure_one_file(row, src)

    def measure_one_file(self, row, src):
        dst = os.path.join(self.where(row.destination or row.source), "src.copy")
        extra, notes = {}, []
        if row.allocation:
            before = mounts.free_bytes(os.path.dirname(dst))
            file_copy(src, dst)
            extra["allocated_bytes"] = before - mounts.free_bytes(os.path.dirname(dst))
            notes.append(
                f"file_copy allocated {extra['allocated_bytes'] / MiB:.2f} MiB of new space"
            )
        rivals = [self.file_copy_rival(row, src, dst)]
        for name in row.rivals:
            if name == "file_copy beside a busy Python thread":
                rivals.append(self.file_copy_rival(row, src, dst, name, busy=self.cpus))
            else:
                rivals.append(Rival(name, RIVALS[name](src, dst)))
        medians, runs = measure(rivals, fresh(dst, src, cache=row.cache), self.runs)
        notes += row.notes(src, medians)
        remove(dst)
        goals = row.goals(medians) if callable(row.goals) else row.goals
        title = row.title(self.sizes)
        return Result(title, row.shown, medians, runs, list(goals), notes=notes, extra=extra)

    def file_copy_rival(self, row, src, dst, name="file_copy", busy=None):
        if not row.schedule:
            return Rival(name, lambda: file_copy(src, dst))

        def copy():
            return file_copy_in_child(self.interposer, row.schedule, src, dst, busy=busy)

        return Rival(name, copy, self_timed=True)

    def small_files(self, cache):
        d = self.where("ext4")
        srcs, dsts = os.path.join(d, "small"), os.path.join(d, "small.copy")
        os.makedirs(srcs)
        names = [f"{i:05}" for i in range(self.sizes.small_files)]
        for name in names:
            with open(os.path.join(srcs, name), "wb") as f:
                f.write(os.urandom(4 * KiB))
        pairs = [(os.path.join(srcs, n), os.path.join(dsts, n)) for n in names]

        def prepare():
            remove(dsts)
            os.makedirs(dsts)
            mounts.sync_filesystem(dsts)
            for src, _ in pairs:
                (warm if cache == "warm" else cool)(src)

        def each(copy):
            return lambda: [copy(src, dst) for src, dst in pairs]

        medians, runs = measure(
            [
                Rival("file_copy", each(file_copy)),
                Rival("shutil.copyfile", each(shutil.copyfile)),
                Rival("copy_file_range loop", each(copy_file_range_loop)),
            ],
            prepare,
            self.runs,
        )
        remove(srcs)
        remove(dsts)
        return Result(
            f"{self.sizes.small_files:,} files of 4 KiB, {cache} sources",
            "ext4",
            medians,
            runs,
            [
                Goal("shutil.copyfile", 0.8, "at most 0.8x shutil.copyfile"),
                Goal("copy_file_range loop", 1.0, "at most 1.0x the copy_file_range loop"),
            ],
            notes=[
                "each copy opens both files and closes them, on both sides; the "
                "loop is open, fstat, copy_file_range, close"
            ],
        )

    def cost_growth(self):
        d = self.where("ext4")
        results = []
        for size in self.sizes.growth:
            src, dst = os.path.join(d, "growth"), os.path.join(d, "growth.copy")
            spread(size, self.sizes.growth_data).write(src)
            # Each rival bound to this size's files, not to the loop's names.
            rivals = [
                Rival("file_copy", functools.partial(file_copy, src, dst)),
                Rival(
                    "cp --sparse=always",
                    functools.partial(command, "cp", "--sparse=always", src, dst),
                ),
            ]
            if size <= self.sizes.shutil_growth_limit:
                rivals.append(
                    Rival("shutil.copyfile", functools.partial(shutil.copyfile, src, dst))
                )
            medians, runs = measure(rivals, fresh(dst, src), self.runs)
            remove(src)
            remove(dst)
            results.append(
                Result(
                    f"growth {human(size)} apparent, {human(self.sizes.growth_data)} data",
                    "ext4",
                    medians,
                    runs,
                    extra={"apparent_size": size},
                )
            )
        flat = results[-1].medians["file_copy"] / results[0].medians["file_copy"]
        results[-1].notes.append(
            f"file_copy at {human(self.sizes.growth[-1])} takes {flat:.2f}x its time at "
            f"{human(self.sizes.growth[0])}, for {self.sizes.growth[-1] // self.sizes.growth[0]}x "
            "the apparent size"
        )
        results[-1].extra["growth_ratio"] = flat
        return results

    def media(self, directory):
        """Mount points of their own: an earlier scenario's stay behind."""
        return media.Media(tempfile.mkdtemp(prefix="points-", dir=directory))

    def on_second_cpu(self, start):
        """start() with the second CPU, so that a daemon it starts runs
        there, as it would on any machine with two."""
        pin_to(self.cpus[1])
        try:
            return start()
        finally:
            pin_to(self.cpus[0])

    def one_byte_extents(self, mounted, d):
        """A dense file that a FUSE daemon of the tests' own (scriptfs)
        tells as extents of 1 byte: three round trips to the daemon a byte."""
        content = os.path.join(d, "one-byte-content")
        fsutil.Layout(MiB, ((0, MiB),)).write(content)
        script = os.path.join(d, "one-byte-script")
        with open(script, "w") as f:
            f.write(f"f content={content} seek=extents:1\n")
        binary = media.build_scriptfs(d)
        point = self.on_second_cpu(lambda: mounted.fuse(binary, script, mounted.place("scriptfs")))
        return os.path.join(point, "f")

    def stop_latency(self):
        """From a signal whose handler raises, partway through a copy, to the
        exception out of file_copy: in each stage, and for a source without
        end."""
        d = self.where("ext4")
        src, dst = os.path.join(d, "stop"), os.path.join(d, "stop.copy")
        fsutil.Layout(self.sizes.stop_source, ((0, self.sizes.stop_source),)).write(src)
        # As big, in extents of 4 KiB: each copied in full, none cut short.
        fragmented = os.path.join(d, "fragmented")
        blocks = self.sizes.stop_source // (8 * KiB)
        fsutil.Layout(
            self.sizes.stop_source, tuple((i * 8 * KiB, 4 * KiB) for i in range(blocks))
        ).write(fragmented)
        delay, jitter = self.sizes.stop_delay, random.Random(7)
        mounted = self.media(d)

        # A random moment in the copy: a fixed one can fall in step with
        # the copy's own pauses and show only the best case.
        def latency(schedule, source):
            return lambda: stop_latency(
                self.interposer, schedule, source, dst, delay + jitter.uniform(0, 0.03)
            )

        try:
            one_byte = self.one_byte_extents(mounted, d)
            medians, runs = measure(
                [
                    Rival("sparse stage", latency("", src), self_timed=True),
                    Rival(
                        f"sparse stage, {blocks:,} extents of 4 KiB",
                        latency("", fragmented),
                        self_timed=True,
                    ),
                    Rival(
                        "sparse stage, FUSE file of 1 MiB in 1-byte extents",
                        latency("", one_byte),
                        self_timed=True,
                    ),
                    Rival("sendfile stage", latency(TO_SENDFILE, src), self_timed=True),
                    Rival("read/write stage", latency(TO_READ_WRITE, src), self_timed=True),
                    Rival("/proc/self/pagemap", latency("", "/proc/self/pagemap"), self_timed=True),
                ],
                fresh(dst, src, fragmented),
                self.runs,
            )
        finally:
            mounted.undo()
        for path in (src, fragmented, dst, os.path.join(d, "one-byte-content")):
            remove(path)
        goals = [Goal(rival, 1, "under 50 ms", limit=0.05) for rival in medians]
        return Result(
            f"signal to exception, {human(self.sizes.stop_source)} copy "
            f"signalled {delay * 1e3:.0f}-{delay * 1e3 + 30:.0f} ms into it",
            "ext4",
            medians,
            runs,
            goals,
            subject="",
            notes=[
                "a handler that raises; the time from the signal to the exception out of file_copy"
            ],
        )

    def stop_latency_media(self):
        """From a signal whose handler raises, partway through a copy, to the
        exception out of file_copy, on each medium: where the kernel cuts an
        in-kernel transfer short for the signal, and where it does not (a
        reflink first writes back what of the source is dirty)."""
        size, delay, jitter = self.sizes.stop_source, self.sizes.stop_delay, random.Random(9)
        layout = fsutil.Layout(size, ((0, size),))
        ext4 = self.where("ext4")
        mounted = self.media(ext4)
        under = os.path.join(ext4, "under")
        os.makedirs(under)
        made = []

        def place(kind, name):
            made.append(os.path.join(self.where(kind), name))
            return made[-1]

        whole = {}  # per medium: the runs whose handler waited for the whole copy
        early = {}  # per medium: the copies done before the signal, made again

        def latency(name, src, dst, dirty=False):
            waited = whole.setdefault(name, [])

            def attempt():
                remove(dst)  # with a reflink, the old source's extents go too
                if dirty:
                    # A new file, twice as big, not yet written back: btrfs
                    # writes back on close a file that was cut to 0, and
                    # writing back to an image in memory is quick.
                    remove(src)
                    fsutil.write_dirty(src, 2 * size)
                return stop_latency(
                    self.interposer,
                    "",
                    src,
                    dst,
                    delay + jitter.uniform(0, 0.03),
                    whole=waited,
                    early_ok=True,
                )

            def run():
                # A reflink whose writeback went quickly can be done before
                # the signal: that run tells nothing, so it is made again.
                for _ in range(5):
                    seconds = attempt()
                    if seconds is not None:
                        return seconds
                    early[name] = early.get(name, 0) + 1
                return None  # this round measured nothing: said in the notes

            return Rival(name, run, self_timed=True)

        try:
            point = self.on_second_cpu(lambda: mounted.bindfs(under))
            for kind in ("ext4", "tmpfs"):
                layout.write(place(kind, "stop"))
            layout.write(os.path.join(under, "stop"))
            rivals = [
                latency("ext4", place("ext4", "stop"), place("ext4", "stop.copy")),
                latency("tmpfs", place("tmpfs", "stop"), place("tmpfs", "stop.copy")),
                latency(
                    "xfs, a reflink of a source not yet written back",
                    place("xfs", "stop"),
                    place("xfs", "stop.copy"),
                    dirty=True,
                ),
                latency(
                    "btrfs, a reflink of a source not yet written back",
                    place("btrfs", "stop"),
                    place("btrfs", "stop.copy"),
                    dirty=True,
                ),
                latency(
                    "FUSE source (bindfs over ext4) onto ext4",
                    os.path.join(point, "stop"),
                    place("ext4", "fuse.copy"),
                ),
            ]
            medians, runs = measure(rivals, lambda: self.settle_media(), self.runs)
        finally:
            mounted.undo()
            for path in made + [under]:
                remove(path)
        goals = [Goal(rival, 1, "under 50 ms", limit=0.05) for rival in medians]
        notes = [
            f"{platform.python_implementation()} {platform.python_version()}; a handler that raises"
        ]
        for name, waited in whole.items():
            if waited:
                notes.append(
                    f"{name}: in {len(waited)} of {len(runs[name])} runs the "
                    "handler ran only once the whole copy was done"
                )
        for name, count in early.items():
            notes.append(
                f"{name}: a run made again {count} times in all, its copy "
                "done before the signal came"
            )
            if len(runs[name]) < self.runs:
                notes.append(
                    f"{name}: measured in {len(runs[name])} of {self.runs} rounds; in the "
                    "others each of 5 copies was done before the signal came"
                )
        return Result(
            f"signal to exception by medium, {human(size)} copy signalled "
            f"{delay * 1e3:.0f}-{delay * 1e3 + 30:.0f} ms into it",
            "-",
            medians,
            runs,
            goals,
            subject="",
            notes=notes,
        )

    def settle_media(self):
        """Written back, and the blocks of removed files given back to the
        images: an image in memory would otherwise keep every block it was
        ever written, and a run that copies whole files outgrows its tmpfs."""
        for kind in ("ext4", "tmpfs"):
            mounts.sync_filesystem(self.where(kind))
        for kind in ("ext4", "xfs", "btrfs"):
            command("fstrim", self.where(kind))

    def counting_thread(self):
        """How fast another Python thread counts while file_copy runs."""
        d = self.where("ext4")
        src, dst = os.path.join(d, "dense"), os.path.join(d, "dense.copy")
        fsutil.Layout(self.sizes.dense, ((0, self.sizes.dense),)).write(src)
        prepare = fresh(dst, src)
        runs = {"counting beside file_copy": [], "counting alone": []}
        for _ in range(self.runs):
            prepare()
            seconds = count_while(lambda: file_copy(src, dst), self.cpus[1])
            runs["counting beside file_copy"].append(seconds["per_million"])
            prepare()  # the copy's writeback done: both counts see a quiet machine
            alone = count_while(functools.partial(time.sleep, seconds["elapsed"]), self.cpus[1])
            runs["counting alone"].append(alone["per_million"])
        remove(src)
        remove(dst)
        medians = {name: statistics.median(t) for name, t in runs.items()}
        return Result(
            f"a thread counting while another copies {human(self.sizes.dense)}",
            "ext4",
            medians,
            runs,
            [Goal("counting alone", 1 / 0.8, "keeps at least 80% of its solo rate")],
            subject="counting beside file_copy",
            notes=["times are per million increments of a Python counter"],
        )

    def casemap_calls(self):
        libc = ctypes.CDLL("libc.so.6")
        n = self.sizes.casemap_calls
        # Statements, not lambdas: a lambda would add its own call to each.
        calls = {
            "casemap.tolower": "tolower(65)",
            "ctypes libc.tolower": "libc_tolower(65)",
            "str.lower": "a.lower()",
        }
        names = {"tolower": casemap.tolower, "libc_tolower": libc.tolower, "a": "A"}
        runs = {name: [] for name in calls}
        for _ in range(self.runs):
            for name, statement in calls.items():
                best = min(timeit.repeat(statement, globals=names, number=n, repeat=3))
                runs[name].append(best / n)
        medians = {name: statistics.median(t) for name, t in runs.items()}
        return Result(
            "casemap.tolower, per call",
            "-",
            medians,
            runs,
            [Goal("ctypes libc.tolower", 1 / 5, "at least 5x faster than ctypes")],
            subject="casemap.tolower",
            notes=[
                "a call of a METH_VARARGS function: the runtime packs the argument "
                'tuple, PyArg_ParseTuple reads the "i" format, Py_BuildValue the '
                "result's; the module's own code is a few percent of it (perf)"
            ],
        )


def count_while(work, cpu):
    """Runs work() in this thread while another thread, on `cpu`, counts;
    returns the counter's seconds per million increments, and how long
    work() took."""
    count, stop = 0, False

    def counter():
        nonlocal count
        pin_to(cpu)
        while not stop:
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    time.sleep(0.01)
    start_count, start = count, time.perf_counter()
    work()
    elapsed, counted = time.perf_counter() - start, count - start_count
    stop = True
    thread.join()
    # On a loaded machine the counter may not run at all during a short
    # copy: no increment, no rate.
    per_million = elapsed / counted * 1e6 if counted else math.inf
    return {"per_million": per_million, "elapsed": elapsed}


def human(n):
    for unit, size in (("GiB", GiB), ("MiB", MiB), ("KiB", KiB)):
        if n >= size and n % size == 0:
            return f"{n // size} {unit}"
    return f"{n} B"
