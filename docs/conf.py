"""Sphinx configuration: the pages are Markdown (MyST). The benchmark
tables and the figures the pages quote are generated from bench/results at
each build (bench/figures.py), each under the date and machine it was
measured on; the charts are the ones the benchmarks drew there
(bench/charts.py)."""

import os
import re

from bench import figures  # Sphinx runs from the checkout's top (python -m sphinx)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(ROOT, "bench", "results")
GENERATED = os.path.join(HERE, "_generated")

project = "extentcopy and casemap"
author = "the extentcopy developers"
copyright = "2026, the extentcopy developers"
# The version is written once, in pyproject.toml, which the sdist holds too.
with open(os.path.join(ROOT, "pyproject.toml")) as _f:
    release = re.search(r'^version = "(.+)"$', _f.read(), re.M).group(1)
version = release

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
myst_enable_extensions = ["colon_fence", "substitution"]
# Commands and options as typed: no "--" turned into a dash, no curled quotes.
smartquotes = False
myst_heading_anchors = 3
exclude_patterns = ["_build", "_generated"]
html_theme = "alabaster"
html_theme_options = {"page_width": "1100px", "sidebar_width": "230px"}
html_title = "extentcopy and casemap"
html_static_path = ["_static"]
html_css_files = ["tables.css"]
# No page may reach out: the build runs without a network.
intersphinx_mapping = {}


def page_of(name):
    """A results file as the page shows it (bench/figures.py)."""
    if name.startswith("parallel"):
        return figures.parallel_tables(name)
    if os.path.basename(name).startswith("ab-"):
        return figures.ab_table(name)
    return figures.results_table(name)


def generate(app, config):
    names = sorted(os.listdir(RESULTS))
    tables = [n for n in names if os.path.isfile(os.path.join(RESULTS, n))]
    history = os.path.join(RESULTS, figures.HISTORY)
    for change in sorted(os.listdir(history)):
        tables += [
            f"{figures.HISTORY}/{change}/{n}" for n in os.listdir(os.path.join(history, change))
        ]
    for name in tables:
        stem, ext = os.path.splitext(name)
        base = os.path.basename(stem)
        shown = ext == ".json" or base.startswith("ab-")
        if (
            shown
            and "quick" not in base
            and not base.startswith(("interpreter-", "reliability", "fresh-"))
        ):
            target = os.path.join(GENERATED, stem + ".md")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                f.write(page_of(name))
    if os.path.exists(os.path.join(RESULTS, figures.RELIABILITY)):
        for section, columns in RELIABILITY_SECTIONS.items():
            stem = "reliability-" + section.replace(" ", "-")
            with open(os.path.join(GENERATED, stem + ".md"), "w") as f:
                f.write(figures.reliability_table(section, columns))
    with open(os.path.join(GENERATED, "missed-goals.md"), "w") as f:
        f.write(figures.missed_goals())
    quick = sorted((n for n in names if n.startswith("interpreter-")), key=interpreter_order)
    with open(os.path.join(GENERATED, "interpreters.md"), "w") as f:
        f.write(figures.interpreters_table(quick))


# The sections of the suite's figures that the pages show, and their columns.
TWO = ("case", "what the run showed")
RELIABILITY_SECTIONS = {
    "signal storms": ("storm", "what the run showed"),
    "signals during a copy": ("copy and handler", "where the handler ran"),
    "injected faults": TWO,
    "random fault schedules": TWO,
    "threads": TWO,
    "changing sources": ("change", "what the run showed"),
    "leaks": ("path", "resident set after the calls"),
    "hostile inputs": ("input", "outcome"),
    "scripted sources": ("source", "`file_copy`", "`cp`", "`shutil.copyfile`"),
    "interpreter differences": TWO,
}


def interpreter_order(name):
    """interpreter-3.7.json before interpreter-3.15.json, PyPy last."""
    version = name[len("interpreter-") : -len(".json")]
    return (version.startswith("pypy"), [int(n) for n in version.replace("pypy", "").split(".")])


myst_substitutions = figures.substitutions()


def setup(app):
    app.connect("config-inited", generate)
