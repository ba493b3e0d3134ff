"""The charts of the benchmarks, drawn from their results (bench/results):
run.py draws them after every run; the documentation shows them.

    python -m bench.charts [RESULTS_DIR]    # draws every chart it has results for

- speedup-full.png: file_copy against shutil.copyfile, scenario by scenario
  (full.json)
- cost_growth-<mode>.png: copy time against apparent size (<mode>.json)
- stop_latency_media.png: signal to exception by medium, per interpreter,
  before and after (stop_latency_media-*.json)
"""

import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
GiB = 1 << 30


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def load(path):
    with open(path) as f:
        return json.load(f)


def cost_growth(results, path):
    growth = [r for r in results if "apparent_size" in r["extra"]]
    if not growth:
        return False
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for rival in dict.fromkeys(name for r in growth for name in r["medians"]):
        points = [
            (r["extra"]["apparent_size"] / GiB, r["medians"][rival])
            for r in growth
            if rival in r["medians"]
        ]
        ax.plot(*zip(*points), marker="o", label=rival)
    ax.set_xscale("log", base=2)
    sizes = [r["extra"]["apparent_size"] / GiB for r in growth]
    ax.set_xticks(sizes)
    ax.set_xticklabels([f"{size:g}" for size in sizes])
    ax.set_yscale("log")
    plain_ticks(ax.yaxis)
    ax.set_xlabel("apparent size (GiB), same data in every file")
    ax.set_ylabel("copy time (s)")
    ax.set_title("Cost growth: sparse files on ext4")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def plain_ticks(axis):
    """Log-scale ticks as a reader writes numbers: 1, 10, 1,000, not 10^3."""
    from matplotlib.ticker import FuncFormatter

    axis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,g}"))


def speedup(data, path):
    """How many times as fast as shutil.copyfile, where both ran: each bar
    starts at 1, level, so that its length on the log axis is the factor,
    to the right where file_copy was faster, to the left where slower."""
    from bench import figures

    bars = [
        (f"{r['scenario']} ({r['filesystem']})", 1 / r["ratio"])
        for r in data["rows"]
        if r["rival"] == "shutil.copyfile" and r["ratio"]
    ]
    if not bars:
        return False
    plt = pyplot()
    from matplotlib.patches import Patch

    fig, ax = plt.subplots(figsize=(8, 0.42 * len(bars) + 2.0))
    names, factors = zip(*reversed(bars))
    faster, slower = "#2b7bba", "#d9822b"
    ys = range(len(names))
    ax.barh(
        ys,
        [f - 1 for f in factors],
        left=1,
        color=[faster if f >= 1 else slower for f in factors],
    )
    ax.set_yticks(list(ys))
    ax.set_yticklabels(names)
    ax.set_xscale("log")
    plain_ticks(ax.xaxis)
    ax.axvline(1, color="black", linewidth=0.8)
    for y, factor in zip(ys, factors):
        ahead = factor >= 1
        ax.text(
            factor * (1.08 if ahead else 1 / 1.08),
            y,
            figures.times(factor),
            va="center",
            ha="left" if ahead else "right",
            fontsize=8,
        )
    ax.set_xlabel("times as fast as shutil.copyfile (median over the rounds; log scale)")
    ax.set_title("file_copy against shutil.copyfile")
    ax.tick_params(axis="y", labelsize=8)
    ax.set_xlim(left=min(min(factors), 1) / 2, right=max(factors) * 8)
    ax.legend(
        handles=[
            Patch(color=faster, label="faster than shutil.copyfile"),
            Patch(color=slower, label="slower than shutil.copyfile"),
        ],
        fontsize=8,
        loc="lower right",
    )
    m = data["machine"]
    fig.text(
        0.01,
        0.01,
        f"Measured on {m.get('date', 'an unrecorded date')}: {m['cpus']} CPUs ({m['cpu']}), "
        f"Linux {m['kernel']}, {m.get('implementation', 'CPython')} {m['python']}",
        fontsize=7,
        color="#555555",
    )
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def stop_latency_media(runs, path):
    """runs: [(label, rows)]: one group of bars per medium, one bar per run."""
    if not runs:
        return False
    plt = pyplot()
    media = list(dict.fromkeys(r["rival"] for _, rows in runs for r in rows))
    fig, ax = plt.subplots(figsize=(8, 0.5 * len(media) * len(runs) / 2 + 1.6))
    height = 0.8 / len(runs)
    for i, (label, rows) in enumerate(runs):
        medians = {r["rival"]: r["median_s"] * 1e3 for r in rows}
        ys = [len(media) - 1 - m + (i - (len(runs) - 1) / 2) * height for m in range(len(media))]
        ax.barh(ys, [medians.get(m, 0) for m in media], height=height, label=label)
    ax.set_yticks(range(len(media)))
    ax.set_yticklabels(reversed(media), fontsize=8)
    ax.set_xscale("log")
    plain_ticks(ax.xaxis)
    ax.axvline(50, color="black", linewidth=0.8, linestyle="--")
    ax.text(50 * 1.05, len(media) - 0.6, "50 ms", fontsize=8)
    ax.set_xlabel("from the signal to its handler's exception (ms, median; log scale)")
    ax.set_title("Ctrl-C during a copy, by medium")
    ax.legend(
        fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.09), ncol=2
    )  # clear of the bars
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def latency_label(data):
    machine = data["machine"]
    return f"{machine.get('implementation', 'CPython')} {machine['python']}" + (
        f", {machine['build']}" if machine.get("build") else ""
    )


def draw_all(directory=RESULTS):
    """Every chart whose results are in the directory; the paths drawn."""
    drawn = []
    for mode in ("full", "quick"):
        source = os.path.join(directory, f"{mode}.json")
        if os.path.exists(source):
            data = load(source)
            target = os.path.join(directory, f"cost_growth-{mode}.png")
            if cost_growth(data["results"], target):
                drawn.append(target)
            target = os.path.join(directory, f"speedup-{mode}.png")
            if mode == "full" and speedup(data, target):
                drawn.append(target)
    latency = [
        load(p) for p in sorted(glob.glob(os.path.join(directory, "stop_latency_media-*.json")))
    ]
    runs = [
        (latency_label(d), [r for r in d["rows"] if r["scenario"].startswith("signal")])
        for d in latency
    ]
    target = os.path.join(directory, "stop_latency_media.png")
    if stop_latency_media(runs, target):
        drawn.append(target)
    return drawn


if __name__ == "__main__":
    for path in draw_all(sys.argv[1] if len(sys.argv) > 1 else RESULTS):
        print(path)
