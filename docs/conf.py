"""Sphinx configuration: the pages are Markdown (MyST). The benchmark
tables are generated from bench/results at each build, each under the date
and machine it was measured on; the charts are the ones the benchmarks drew
there (bench/charts.py)."""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(ROOT, "bench", "results")
GENERATED = os.path.join(HERE, "_generated")

project = "extentcopy and casemap"
author = "the extentcopy developers"
copyright = "2026, the extentcopy developers"
release = "0.1.0"

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3
exclude_patterns = ["_build", "_generated"]
html_theme = "alabaster"
html_theme_options = {"page_width": "1100px", "sidebar_width": "230px"}
html_title = "extentcopy and casemap"
# No page may reach out: the build runs without a network.
intersphinx_mapping = {}


def committed_on(path):
    """The date of the commit that last changed a results file."""
    done = subprocess.run(
        ["git", "log", "-1", "--format=%cs", "--", path], cwd=ROOT, capture_output=True, text=True
    )
    return done.stdout.strip() if done.returncode == 0 else ""


def measured(path, machine):
    date = machine.get("date")
    if date:
        return f"Measured on {date}."
    date = committed_on(path)
    return (
        f"Measured on or before {date}, when the results were committed."
        if date
        else "The date of this run was not recorded."
    )


def results_page(name):
    """One results file as Markdown: when, then the table the run printed,
    which names the machine."""
    path = os.path.join(RESULTS, name)
    with open(path) as f:
        data = json.load(f)
    machine = data.get("machine", {})
    lines = [measured(path, machine), ""]
    if "cpu" not in machine:  # files that carry less about the machine
        lines += ["Machine: " + ", ".join(f"{k} {v}" for k, v in machine.items()), ""]
    return "\n".join(lines + [data["markdown"], ""])


def generate(app, config):
    os.makedirs(GENERATED, exist_ok=True)
    for name in sorted(os.listdir(RESULTS)):
        if name.endswith(".json"):
            target = os.path.join(GENERATED, name[: -len(".json")] + ".md")
            with open(target, "w") as f:
                f.write(results_page(name))


def setup(app):
    app.connect("config-inited", generate)
