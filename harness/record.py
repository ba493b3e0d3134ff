"""When, where and of which product a run was made: the record that every
results file and every committed run of the suite carries, so that a page
quoting one can tell whether it is of the code that ships.

    python3 -m harness.record    # the record of a run made now, as JSON
"""

import datetime
import json
import os
import platform
import subprocess

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The product's sources: a record names the last commit that changed them.
PRODUCT = ("copy", "case", "include")


def git(*args, top=TOP):
    """git's answer, "" without git or outside a clone."""
    try:
        done = subprocess.run(["git", *args], cwd=top, capture_output=True, text=True)
    except OSError:
        return ""
    return done.stdout.strip() if done.returncode == 0 else ""


def product_commit(top=TOP):
    """The last commit that changed the product's sources."""
    return git("log", "-1", "--format=%H", "--", *PRODUCT, top=top)


def cpu_model():
    """The CPU's model, as /proc/cpuinfo names it."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def run_record(cpus=None):
    """cpus: the CPUs the run had; by default the machine's (a benchmark
    pinned to one CPU still ran on this machine)."""
    return {
        "date": datetime.date.today().isoformat(),
        "kernel": platform.release(),
        "cpu": cpu_model(),
        "cpus": cpus or os.cpu_count(),
        "implementation": platform.python_implementation(),
        "python": platform.python_version(),
        "product": product_commit(),
        "commit": git("rev-parse", "HEAD"),
    }


if __name__ == "__main__":
    print(json.dumps(run_record(len(os.sched_getaffinity(0)))))
