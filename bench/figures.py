"""What a reader sees of the benchmarks' results: every figure is read here
from a results file in bench/results, written as a reader would write it,
and every ratio is one convention: how many times as fast the subject
(file_copy, mostly) is as its rival, the median over the rounds of the
rival's time divided by the subject's. The documentation's tables, the
charts and the README's figures all come from here.

    python -m bench.figures          # writes the README's figures anew
    python -m bench.figures --check  # fails where the README differs from the results
"""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
NBSP = "\u00a0"  # a figure and its unit stay on one line in a table


def load(name):
    with open(os.path.join(RESULTS, name)) as f:
        return json.load(f)


# ---------------------------------------------------------------- numbers


def times(factor):
    """A speed-up as a reader writes it: 2,300, 82, 2.2, 1.03, 0.98, 0.28."""
    if factor >= 100:
        step = 10 ** (len(str(int(factor))) - 2)  # two significant figures
        return f"{round(factor / step) * step:,}"
    if factor >= 10:
        return f"{factor:.0f}"
    if factor >= 1.2:
        return f"{factor:.1f}"
    if factor >= 0.1:  # near 1, the second decimal tells
        return f"{factor:.2f}"
    return f"{factor:.2g}"


def duration(seconds, figures=3):
    """163 µs, 557 ms, 1.32 s: figures significant digits at most, no
    trailing zeros, nanoseconds whole."""
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            break
    decimals = 0 if unit == "ns" else max(0, figures - len(str(int(value))))
    text = f"{value:.{decimals}f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return f"{text} {unit}"


def count(number):
    """3.7 million, 480,000."""
    if number >= 1e6:
        return f"{number / 1e6:.1f} million"
    return f"{number:,.0f}"


# ---------------------------------------------------------------- results


def committed_on(path):
    """The date of the commit that last changed a file, "" if none."""
    try:
        done = subprocess.run(
            ["git", "log", "-1", "--format=%cs", "--", path],
            cwd=TOP,
            capture_output=True,
            text=True,
        )
    except OSError:  # no git
        return ""
    return done.stdout.strip() if done.returncode == 0 else ""


def machine(data):
    """The machine and interpreter a run was on, as a sentence's end."""
    m = data["machine"]
    parts = []
    if "cpu" in m:
        parts.append(f"{m['cpus']} CPUs ({m['cpu']})")
    elif "cpus" in m:
        parts.append(f"{m['cpus']} CPUs")
    parts.append(f"Linux {m['kernel']}")
    implementation = m.get("implementation", "CPython")
    parts.append(f"{implementation} {m['python']}")
    if m.get("runs"):
        where = f", on CPU {m['pinned_cpu']}" if "pinned_cpu" in m else ""
        parts.append(f"median of {m['runs']} rounds{where}")
    return ", ".join(parts)


def when(name, data):
    date = data["machine"].get("date")
    if date:
        return f"Measured on {date}"
    date = committed_on(os.path.join(RESULTS, name))
    return (
        f"Measured on or before {date}, when the results were committed"
        if date
        else ("The date of this run was not recorded")
    )


def goal_of(data, row):
    """A row's goal in the one convention, or ""."""
    for result in data["results"]:
        if (result["scenario"], result["filesystem"]) != (row["scenario"], row["filesystem"]):
            continue
        for goal in result.get("goals", []):
            if goal["rival"] == row["rival"]:
                if goal.get("limit"):
                    return goal["text"]
                return f"at least {times(1 / goal['ratio'])}"
    return ""


def result_of(data, scenario, filesystem):
    for result in data["results"]:
        if (result["scenario"], result["filesystem"]) == (scenario, filesystem):
            return result
    raise KeyError((scenario, filesystem))


def speedup(data, scenario, filesystem, rival):
    """How many times as fast the subject is as the rival, in a run."""
    for row in data["rows"]:
        key = (row["scenario"], row["filesystem"], row["rival"])
        if key == (scenario, filesystem, rival):
            return 1 / row["ratio"]
    raise KeyError((scenario, filesystem, rival))


def median(data, scenario, filesystem, who):
    return result_of(data, scenario, filesystem)["medians"][who]


def cell(text):
    """Text in a table cell, as typed: options keep their two hyphens."""
    return re.sub(r"(--[\w=-]+)", r"`\1`", text.replace("|", "\\|"))


def results_table(name):
    """A results file as Markdown: when and where, the table, the notes."""
    data = load(name)
    lines = [f"{when(name, data)}: {machine(data)}.", ""]
    lines += [
        "| scenario | filesystem | copy | median | times as fast | goal | met |",
        "|---|---|---|---:|---:|---|---|",
    ]
    for row in data["rows"]:
        ratio = times(1 / row["ratio"]) if row["ratio"] else ""
        met = {True: "yes", False: "**no**", None: ""}[row["met"]]
        lines.append(
            f"| {cell(row['scenario'])} | {cell(row['filesystem'])} | {cell(row['rival'])} "
            f"| {duration(row['median_s'], 4).replace(' ', NBSP)} | {ratio} "
            f"| {goal_of(data, row)} | {met} |"
        )
    notes = [(r, note) for r in data["results"] for note in r.get("notes", [])]
    if notes:
        lines.append("")
        lines += [f"- {cell(r['scenario'])}: {cell(note)}" for r, note in notes]
    return "\n".join(lines) + "\n"


def parallel_tables(name):
    data = load(name)
    size, files = data["sizes"]["size"], data["sizes"]["files"]
    lines = [f"{when(name, data)}: {machine(data)}.", ""]
    lines += [
        f"| {files} copies of {size >> 20} MiB at once, by | wall time | GiB/s |",
        "|---|---:|---:|",
    ]
    for how, figures in data["copies"].items():
        lines.append(
            f"| {files} {how} | {duration(figures['seconds'])} | {figures['GiB_per_s']:.1f} |"
        )
    lines += ["", "| `casemap.tolower` in | calls a second, all together |", "|---|---:|"]
    for how, figures in data["casemap"].items():
        label = how if how.startswith("one") else f"4 {how}"
        lines.append(f"| {label} | {count(figures['calls_per_s'])} |")
    return "\n".join(lines) + "\n"


def ab_table(name):
    """bench/ab.py's table of two builds, its B / A time ratio turned into
    how many times as fast B (the later build) is as A."""
    with open(os.path.join(RESULTS, name)) as f:
        text = f.read()
    out = []
    if "Measured on" not in text:
        date = committed_on(os.path.join(RESULTS, name))
        out += [f"Measured on or before {date}, when the results were committed.", ""]
    for line in text.splitlines():
        if line.startswith("| scenario |"):
            line = (
                "| scenario | A per copy | B per copy | B: times as fast as A, by these medians |"
            )
        elif line.startswith("|---"):
            pass
        elif line.startswith("| "):
            cells = [c.strip() for c in line.strip("|").split("|")]
            # From the two medians the row shows, so that it points as they
            # do (the file's own ratio is the median of the rounds' ratios).
            cells[-1] = times(seconds_of(cells[1]) / seconds_of(cells[2]))
            line = "| " + " | ".join(cells) + " |"
        out.append(line)
    return "\n".join(out) + "\n"


UNITS = {"s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}


def seconds_of(text):
    """ "117.22 µs" -> 0.00011722."""
    value, unit = text.split()
    return float(value) * UNITS[unit]


def interpreters_table(names):
    """The quick runs of the dense copy and casemap, one file an interpreter,
    under the machine they ran on."""
    runs = [load(name) for name in names]
    where = {
        f"{m['date']}, on {m['cpus']} CPUs ({m['cpu']}), Linux {m['kernel']}, "
        f"median of {m['runs']} rounds"
        for m in (d["machine"] for d in runs)
    }
    lines = [f"Measured on {' and '.join(sorted(where))}.", ""] if runs else []
    lines += [
        "| interpreter | dense 32 MiB: times as fast as the `copy_file_range` loop "
        "| as `shutil.copyfile` | `casemap.tolower`, a call | ctypes `libc.tolower` "
        "| times as fast |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    dense, case = "dense 32 MiB", "casemap.tolower, per call"
    for data in runs:
        m = data["machine"]
        lines.append(
            f"| {m.get('implementation', 'CPython')} {m['python']} "
            f"| {times(speedup(data, dense, 'ext4', 'copy_file_range loop'))} "
            f"| {times(speedup(data, dense, 'ext4', 'shutil.copyfile'))} "
            f"| {duration(median(data, case, '-', 'casemap.tolower'))} "
            f"| {duration(median(data, case, '-', 'ctypes libc.tolower'))} "
            f"| {times(speedup(data, case, '-', 'ctypes libc.tolower'))} |"
        )
    return "\n".join(lines) + "\n"


RELIABILITY = "reliability.json"


def reliability_when():
    """The run the test suite's figures come from."""
    run = load(RELIABILITY)["run"]
    return (
        f"From the test suite's figures of one run (`bench/results/{RELIABILITY}`), "
        f"on {run['date']}: {run['implementation']} {run['python']}, "
        f"{run['cpus']} CPUs ({run['cpu']}), "
        f"Linux {run['kernel']}."
    )


def as_written(text):
    """The suite's figures as a reader writes them: 68,179, 100 µs."""
    text = re.sub(r"\b(\d+) us\b", "\\1 µs", text)
    return re.sub(r"(?<![\d,.])(\d{5,})(?![\d,.])", lambda m: f"{int(m.group(1)):,}", text)


def reliability_table(section, columns=("case", "what the run showed")):
    """One section of the suite's figures as a table. With more than two
    columns, each figure's "; "-separated parts fill the rest."""
    figures_of = load(RELIABILITY)[section]
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    for name in sorted(figures_of):
        value = str(figures_of[name])
        parts = [value] if len(columns) == 2 else value.split("; ")
        if len(columns) > 2:
            # "file_copy 200,000 bytes" under a file_copy column: the name goes
            parts = [p.split(" ", 1)[1] if " " in p else p for p in parts]
        lines.append("| " + " | ".join(cell(as_written(x)) for x in [name, *parts]) + " |")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- the pages' prose


def runs_range(data, scenario, filesystem, who):
    """The fastest and slowest round of one copy, as a range."""
    rounds = result_of(data, scenario, filesystem)["runs"][who]
    return f"{duration(min(rounds))} to {duration(max(rounds))}"


def latency_rows(name):
    data = load(name)
    return {row["rival"].split(",")[0].split(" ")[0]: row["median_s"] for row in data["rows"]}


def span(values, figures=2):
    low, high = min(values), max(values)
    return f"{duration(low, figures)} to {duration(high, figures)}"


HISTORY = "history"  # the records of changes, one folder a change


def paced_requests_history(plain, reflinks):
    """Signal to exception by medium, the builds before and after paced
    requests, as measured when the change was made."""
    runs = {
        (i, when): latency_rows(f"{HISTORY}/paced-requests/stop_latency_media-{i}-{when}.json")
        for i in ("cpython-3.11", "pypy3.9", "pypy3.11")
        for when in ("before", "after")
    }
    after = [rows for (_, when), rows in runs.items() if when == "after"]
    before_pypy = [rows for (i, when), rows in runs.items() if when == "before" and "pypy" in i]
    return {
        "history_latency_after_plain": duration(max(rows[m] for rows in after for m in plain), 2),
        "history_latency_before_pypy": span([rows[m] for rows in before_pypy for m in plain]),
        "history_latency_reflink": span([rows[m] for rows in runs.values() for m in reflinks]),
    }


def substitutions():
    """The figures the pages quote in their prose, by name ({{ name }})."""
    full = load("full.json")
    fig = {}

    def ratio(key, scenario, fs, rival):
        fig[key] = times(speedup(full, scenario, fs, rival))

    took = full["machine"].get("took_s")
    fig["full_took"] = f"{round(took / 60)} minutes" if took else "an unrecorded time"
    fig["full_rounds"] = str(full["machine"]["runs"])
    ratio("dense_loop", "dense 1 GiB", "ext4", "copy_file_range loop")
    ratio("dense_shutil", "dense 1 GiB", "ext4", "shutil.copyfile")
    sparse = "sparse 4 GiB, 64 extents of 1 MiB"
    ratio("sparse_cp", sparse, "ext4", "cp --sparse=always")
    ratio("sparse_shutil", sparse, "ext4", "shutil.copyfile")
    fig["sparse_median"] = duration(median(full, sparse, "ext4", "file_copy"))
    dense = median(full, "dense 1 GiB", "ext4", "file_copy")
    fig["dense_median"] = duration(dense)
    fig["dense_64mib"] = duration(dense / 16)
    ratio("reflink_xfs", "reflink 1 GiB", "xfs", "shutil.copyfile")
    ratio("reflink_btrfs", "reflink 1 GiB", "btrfs", "shutil.copyfile")
    cold = "dense 1 GiB, cold source"
    ratio("xfs0_cold", cold, "xfs, reflink=0", "shutil.copyfile")
    fig["xfs0_cold_ours"] = runs_range(full, cold, "xfs, reflink=0", "file_copy")
    fig["xfs0_cold_theirs"] = runs_range(full, cold, "xfs, reflink=0", "shutil.copyfile")
    for which in ("warm", "cold"):
        small = f"10,000 files of 4 KiB, {which} sources"
        ratio(f"small_{which}_loop", small, "ext4", "copy_file_range loop")
        ratio(f"small_{which}_shutil", small, "ext4", "shutil.copyfile")
    stage = "read/write stage, 256 MiB (extents and sendfile refused)"
    ratio("rw_cat", stage, "ext4", "cat")
    ratio("rw_loop", stage, "ext4", "os.read/os.write loop")
    ratio("rw_busy", stage, "ext4", "file_copy beside a busy Python thread")
    ratio("casemap_ctypes", "casemap.tolower, per call", "-", "ctypes libc.tolower")
    growth = result_of(full, "growth 64 GiB apparent, 64 MiB data", "ext4")
    fig["growth"] = f"{growth['extra']['growth_ratio']:.2f}"
    # Signal to exception by medium, in the runs of the code that ships.
    current = [
        latency_rows(f"stop_latency_media-{i}.json")
        for i in ("cpython-3.11", "pypy3.9", "pypy3.11")
    ]
    plain, reflinks = ("ext4", "tmpfs", "FUSE"), ("xfs", "btrfs")
    fig["latency_plain"] = duration(max(rows[m] for rows in current for m in plain), 2)
    fig["latency_reflink"] = span([rows[m] for rows in current for m in reflinks if m in rows])
    fig.update(paced_requests_history(plain, reflinks))
    stops = load("full-stop_latency.json")
    fig["latency_fuse_bytes"] = duration(
        next(r["median_s"] for r in stops["rows"] if "1-byte extents" in r["rival"])
    )
    if os.path.exists(os.path.join(RESULTS, RELIABILITY)):
        fig["reliability_when"] = reliability_when()
    parallel = load("parallel-3.14.json")["casemap"]
    fig["interpreters_casemap"] = times(
        parallel["interpreters"]["calls_per_s"] / parallel["threads"]["calls_per_s"]
    )
    return fig


# ---------------------------------------------------------------- missed goals

# Why a goal was missed, for each row that can miss one; {names} are the
# figures of substitutions(). A row of the full run that misses its goal
# and has no entry here fails the documentation's build: every miss is
# explained, and only the misses of the run shown.
WHY_MISSED = {
    ("sparse 4 GiB, 64 extents of 1 MiB", "ext4", "shutil.copyfile"): (
        "The copy of a 4 GiB file with 64 MiB of data is the in-kernel copy of "
        "those 64 MiB: at the dense copy's rate in the same run ({dense_median} "
        "for 1 GiB), 64 MiB take {dense_64mib}, and the sparse copy took "
        "{sparse_median}. ext4 cannot share extents, so no copy of that data can "
        "be quicker than the kernel's."
    ),
    ("dense 1 GiB, cold source", "xfs, reflink=0", "shutil.copyfile"): (
        "Both copy in the kernel here; the cold rounds spread widely on this "
        "virtual disk (`file_copy`'s from {xfs0_cold_ours}, `shutil.copyfile`'s "
        "from {xfs0_cold_theirs})."
    ),
    **{
        (f"10,000 files of 4 KiB, {which} sources", "ext4", "copy_file_range loop"): (
            "The extent walk asks each file four more questions than the loop does "
            "(`SEEK_DATA`, `SEEK_HOLE`, then `SEEK_DATA` and `SEEK_END` to find the "
            "end) and the destination's size once."
        )
        for which in ("warm", "cold")
    },
    ("10,000 files of 4 KiB, cold sources", "ext4", "shutil.copyfile"): (
        "With the sources' pages dropped, both read every file from the disk "
        "first; warm, `file_copy` is {small_warm_shutil} times as fast."
    ),
    ("overlayfs lower-only 1 GiB, copied out", "overlay→ext4", "cp"): (
        "The kernel refuses the in-kernel copy from overlayfs to ext4 (`EXDEV`), "
        "and `file_copy` sends the data with `sendfile`; `cp` was faster at it "
        "in this run. Not looked into further."
    ),
    ("FUSE source 256 MiB (bindfs)", "bindfs→ext4", "cp"): (
        "bindfs reports no holes, and `file_copy` sends the whole file with "
        "`sendfile` after the refused in-kernel copy; `cp` was faster at it in "
        "this run. Not looked into further."
    ),
    ("casemap.tolower, per call", "-", "ctypes libc.tolower"): (
        "The call is a `METH_VARARGS` call whose argument tuple the runtime "
        'builds, read by `PyArg_ParseTuple("i")` and answered through '
        '`Py_BuildValue("i")`, the interface the module is defined with; the '
        "module's own code is a small part of it."
    ),
}


def missed_goals():
    """The full run's missed goals, each with why, as a Markdown list."""
    full = load("full.json")
    fig = substitutions()
    lines = []
    for row in full["rows"]:
        if row["met"] is not False:
            continue
        key = (row["scenario"], row["filesystem"], row["rival"])
        if key not in WHY_MISSED:
            raise KeyError(f"bench/figures.py: WHY_MISSED explains no miss of {key}")
        ratio = times(1 / row["ratio"])
        lines.append(
            f"- **{cell(row['scenario'])}** ({row['filesystem']}), against "
            f"{cell(row['rival'])}: {ratio} times as fast, where the goal was "
            f"{goal_of(full, row)}. {WHY_MISSED[key].format(**fig)}"
        )
    return "\n".join(lines or ["Every goal was met."]) + "\n"


# ---------------------------------------------------------------- the README

# The README's table: what it calls each copy, and where the figures are.
README_ROWS = [
    ("a reflink of 1 GiB within XFS", "reflink 1 GiB", "xfs"),
    ("a reflink of 1 GiB within btrfs", "reflink 1 GiB", "btrfs"),
    ("a 4 GiB sparse file with 64 MiB of data", "sparse 4 GiB, 64 extents of 1 MiB", "ext4"),
    ("10,000 files of 4 KiB", "10,000 files of 4 KiB, warm sources", "ext4"),
    ("a dense file of 1 GiB, ext4 to ext4", "dense 1 GiB", "ext4"),
]
RIVAL = "shutil.copyfile"


def readme_figures():
    """The README's figures, between its markers."""
    full = load("full.json")
    dense37 = load("dense-3.7.json")
    rows = ["| copy | `file_copy` | `shutil.copyfile` | times as fast |", "|---|---:|---:|---:|"]
    for label, scenario, fs in README_ROWS:
        ours = median(full, scenario, fs, "file_copy")
        theirs = median(full, scenario, fs, RIVAL)
        rows.append(
            f"| {label} | {duration(ours)} | {duration(theirs)} "
            f"| {times(speedup(full, scenario, fs, RIVAL))} |"
        )
    m = full["machine"]
    when = (
        f"measured {m['date']}"
        if m.get("date")
        else ("results committed " + committed_on(os.path.join(RESULTS, "full.json")))
    )
    header = (
        f"`file_copy` against `shutil.copyfile`: the median of {m['runs']} rounds each, and "
        f"how many times as fast `file_copy` was (the rival's time over its own). On "
        f"{m['cpus']} CPUs ({m['cpu']}), Linux {m['kernel']}, CPython {m['python']}; "
        f"{when} ([every figure](docs/performance.md)):"
    )
    dense = speedup(dense37, "dense 1 GiB", "ext4", RIVAL)
    d = dense37["machine"]
    tail = (
        "A dense copy is level with `shutil` where both copy in the kernel, as they do "
        "from CPython 3.8 on ([each interpreter](docs/performance.md#each-interpreter)); "
        "on CPython 3.7, whose `shutil` copies through user space, `file_copy` copied "
        f"1 GiB {times(dense)} times as fast ({d['date']}, {d['cpus']} CPUs ({d['cpu']}), "
        f"Linux {d['kernel']})."
    )
    return "\n".join([header, "", *rows, "", tail]) + "\n"


START, END = "<!-- figures: from bench/results -->\n", "<!-- figures: end -->\n"


def readme(text):
    """The README with its figures made anew from the results."""
    before, rest = text.split(START, 1)
    _, after = rest.split(END, 1)
    return before + START + readme_figures() + END + after


def main(argv):
    path = os.path.join(TOP, "README.md")
    with open(path) as f:
        text = f.read()
    wanted = readme(text)
    if "--check" in argv:
        if wanted != text:
            sys.exit("README.md: its figures differ from bench/results (python -m bench.figures)")
        return
    with open(path, "w") as f:
        f.write(wanted)


if __name__ == "__main__":
    main(sys.argv[1:])
