"""Benchmarks file_copy and casemap side by side with their rivals.

    python -m bench.run            # the full run (needs root: it mounts images)
    python -m bench.run --quick    # small sizes, as CI runs it

Another build of the modules (a CMake build directory: the build before a
change, say) runs instead of the installed one from the front of PYTHONPATH,
which the children that copy under the interposer inherit.

Prints a table of medians and ratios, and writes it as JSON (and, for the
cost-growth scenario, a plot). No goal is asserted: a missed goal is
reported in the table.
"""

import argparse
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench import charts
from bench.measure import HERE, build_interposer, cpus_allowed, mounts, pin_to, run_record, seconds
from bench.scenarios import FULL, QUICK, Bench, GiB, human

# Image sizes (sparse files on the host): room for the largest source and a
# full, unshared copy of it at once.
IMAGES = {
    "full": {"ext4": 12 * GiB, "xfs": 4 * GiB, "xfs-noreflink": 4 * GiB, "btrfs": 4 * GiB},
    "quick": {"ext4": 2 * GiB, "xfs": 1 * GiB, "xfs-noreflink": 1 * GiB, "btrfs": 1 * GiB},
}


def mount_all(workdir, mode, direct_io):
    places = {}
    for kind, size in IMAGES[mode].items():
        places[kind] = mounts.mount(kind, workdir, size, direct_io)
    places["tmpfs"] = mounts.mount_tmpfs(os.path.join(workdir, "tmpfs"))
    return places


def pin(cpu):
    """Runs every rival on one CPU, and a second thread, where one is needed,
    on another. Left to migrate, a copy's time here varied by 2x from run
    to run with the CPU it landed on."""
    allowed = cpus_allowed()
    main = allowed[-1] if cpu is None else cpu
    other = next((c for c in reversed(allowed) if c != main), main)
    pin_to(main)
    return main, other


def check_free_space(workdir, mode):
    needed = sum(IMAGES[mode].values())
    free = shutil.disk_usage(workdir).free
    if free < needed:
        sys.exit(f"bench: {human(needed)} free needed under {workdir}, {free / GiB:.1f} GiB free")


def machine():
    return dict(
        run_record(),
        cp=subprocess.run(["cp", "--version"], capture_output=True, text=True).stdout.splitlines()[
            0
        ],
    )


def rows(result):
    for rival, median in result.medians.items():
        goal = next((g for g in result.goals if g.rival == rival), None)
        # Rows measured against a limit alone have no subject to divide by.
        paired = result.subject in result.medians and rival != result.subject
        ratio = result.ratio(rival) if paired else None
        yield {
            "scenario": result.scenario,
            "filesystem": result.filesystem,
            "rival": rival,
            "median_s": median,
            "ratio": ratio,
            "goal": goal.text if goal else "",
            "met": goal.met(result, rival) if goal else None,
        }


def ratio_text(ratio):
    if ratio is None:
        return ""
    if ratio < 1:
        return f"{ratio:.3g} ({1 / ratio:.3g}x faster)"
    return f"{ratio:.3g}"


def markdown(results, info, mode):
    lines = [
        f"Machine: {info['cpus']} CPUs ({info['cpu']}), Linux {info['kernel']}, "
        f"{info['implementation']} {info['python']}, {info['cp']}; {mode} run on "
        f"{info['date']}, on CPU {info['pinned_cpu']}, median of "
        f"{info['runs']} runs in a new order each round. Ratio: the median over the rounds of "
        "the subject's time divided by the rival's.",
        "",
        "| scenario | fs | rival | median | ratio | goal | met |",
        "|---|---|---|---:|---:|---|---|",
    ]
    for result in results:
        for row in rows(result):
            met = {None: "", True: "yes", False: "**no**"}[row["met"]]
            lines.append(
                f"| {row['scenario']} | {row['filesystem']} | {row['rival']} | "
                f"{seconds(row['median_s'])} | {ratio_text(row['ratio'])} | "
                f"{row['goal']} | {met} |"
            )
    notes = [f"- {r.scenario} ({r.filesystem}): {n}" for r in results for n in r.notes]
    return "\n".join(lines + ([""] + notes if notes else []))


def chosen(name, parts, names):
    """stop_latency alone, or with "stop" every scenario named so."""
    return any(part == name or (part not in names and part in name) for part in parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, as CI runs it")
    parser.add_argument("--runs", type=int, help="runs per rival (default 11, quick 3)")
    parser.add_argument("--json", help="where to write the results")
    parser.add_argument(
        "--label", help="what the run measured, for its charts: the build before a change, say"
    )
    parser.add_argument(
        "--only",
        help="run only these scenarios (comma-separated): a method name is that one "
        "alone, other text each scenario whose name contains it",
    )
    parser.add_argument("--workdir", default=None, help="where the images go")
    parser.add_argument(
        "--memory",
        action="store_true",
        help="the images in memory, on a tmpfs of the run's own, as CI runs "
        "the quick sizes: on a disk that other work keeps busy, removing "
        "them can take longer than the run",
    )
    parser.add_argument("--cpu", type=int, help="the CPU to run on (default: the last one)")
    args = parser.parse_args()
    mode = "quick" if args.quick else "full"
    runs = args.runs or (3 if args.quick else 11)
    out_json = args.json or os.path.join(HERE, "results", f"{mode}.json")

    if os.geteuid() != 0:
        sys.exit("bench: needs root, to mount its ext4, XFS and btrfs images")
    cpus = pin(args.cpu)
    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="extentcopy-bench-", dir=args.workdir)
    if args.memory:
        mounts.mount_tmpfs(workdir)
    if not args.memory:  # in memory, the images hold only what is written
        check_free_space(workdir, mode)
    places = mount_all(workdir, mode, direct_io=not args.memory)
    try:
        bench = Bench(QUICK if args.quick else FULL, runs, places, build_interposer(workdir), cpus)
        plan = [
            ("dense_on_ext4", ()),
            ("sparse_on_ext4", ()),
            ("reflink", ("xfs",)),
            ("reflink", ("btrfs",)),
            ("xfs_destination", ("warm",)),
            ("xfs_destination", ("cold",)),
            ("within_xfs_without_reflink", ("warm",)),
            ("within_xfs_without_reflink", ("cold",)),
            ("small_files", ("warm",)),
            ("small_files", ("cold",)),
            ("cost_growth", ()),
            ("sendfile_stage", ()),
            ("read_write_stage", ()),
            ("overlay_out", ()),
            ("fuse_source", ()),
            ("stop_latency", ()),
            ("stop_latency_media", ()),
            ("counting_thread", ()),
            ("casemap_calls", ()),
        ]
        results, failed = [], []
        for name, params in plan:
            if args.only and not chosen(name, args.only.split(","), {n for n, _ in plan}):
                continue
            print(f"bench: {name} {' '.join(params)}", file=sys.stderr, flush=True)
            # One scenario that cannot be measured here costs its own rows,
            # not the half hour of the others'.
            try:
                got = bench.run(name, params)
            except Exception as error:  # reported, and the run fails
                print(f"bench: {name} failed: {error!r}", file=sys.stderr, flush=True)
                failed.append(f"{name} {' '.join(params)}: {error}".replace("  ", " "))
                continue
            results.extend(got if isinstance(got, list) else [got])
    finally:
        for point in places.values():
            mounts.unmount(point)
        if args.memory:
            mounts.unmount(workdir)
        shutil.rmtree(workdir, ignore_errors=True)

    info = dict(
        machine(),
        runs=runs,
        mode=mode,
        pinned_cpu=cpus[0],
        build=args.label or "",
        took_s=round(time.monotonic() - started),
        failed=failed,
    )
    table = markdown(results, info, mode)
    print(table)
    os.makedirs(os.path.dirname(out_json), exist_ok=True)
    with open(out_json, "w") as f:
        json.dump(
            {
                "machine": info,
                "rows": [row for r in results for row in rows(r)],
                "results": [dataclasses.asdict(r) for r in results],
                "markdown": table,
            },
            f,
            indent=1,
        )
    print(f"bench: results in {out_json}", file=sys.stderr)
    try:
        drawn = charts.draw_all(os.path.dirname(os.path.abspath(out_json)))
    except ImportError as error:  # no matplotlib for this interpreter (PyPy)
        drawn = []
        print(f"bench: no charts drawn: {error}", file=sys.stderr)
    for chart in drawn:
        print(f"bench: chart in {chart}", file=sys.stderr)
    if failed:
        sys.exit("bench: not measured: " + "; ".join(failed))


if __name__ == "__main__":
    main()
