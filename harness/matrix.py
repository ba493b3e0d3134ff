"""Every interpreter's lane, some at a time, and the table of their runs."""

import contextlib
import json
import os
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

from harness import lanes
from harness.sessions import TOP, set_up, split_options


def junit_counts(path):
    """passed / failed / skipped, from pytest's junit file."""
    root = ET.parse(path).getroot()
    suite = root if root.tag == "testsuite" else root.find("testsuite")
    tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
    failed = int(suite.get("failures")) + int(suite.get("errors"))
    return f"{tests - skipped - failed} / {failed} / {skipped}"


def matrix(session):
    """Every interpreter's lane, --jobs at a time (default 2), then a table.

    --skip VERSIONS, comma-separated, leaves some out (CI: the default
    interpreter's, which the test session runs); --only VERSIONS names the
    ones to run. Other ARGS go to each lane's pytest."""
    options, args = split_options(session, jobs="2", skip="", only="")
    set_up(session)
    skip, only = (
        set(filter(None, options.skip.split(","))),
        set(filter(None, options.only.split(","))),
    )
    chosen = [
        lane
        for lane in lanes.MATRIX
        if lane.version not in skip and (not only or lane.version in only)
    ]
    found = {lane.name: lanes.find(lane) for lane in chosen}
    failures, rows = [], {}
    for lane in chosen:
        if found[lane.name] is None:
            session.log(f"matrix: {lane.version} not found, skipped")
            rows[lane.name] = f"| {lane.version} | not found | - |"
            if lane.version == lanes.TARGET and os.environ.get("CI"):
                session.log("matrix: CPython 3.7 is the target and must be tested in CI")
                failures.append(lane.version)

    # The longest first, by a guess: a whole suite 3, a subset 1 (on PyPy 2:
    # its children start slower); the chroot's last, after the machine's
    # own, waiting for the chroot on sid.sh's lock.
    def cost(lane):
        if lane.tests == "whole":
            return 3
        return 2 if lane.version.startswith("pypy") else 1

    queue = sorted(
        (lane for lane in chosen if found[lane.name]),
        key=lambda lane: (found[lane.name].chroot, -cost(lane)),
    )
    session.log("matrix: in turn: " + " ".join(lane.version for lane in queue))
    os.makedirs(".venv-matrix", exist_ok=True)
    maker = None
    if any(found[lane.name].chroot for lane in queue):  # the chroot made meanwhile
        with open(".venv-matrix/sid.log", "w") as log:
            maker = subprocess.Popen(
                lanes.PLACES["sid"].command("true"), stdout=log, stderr=subprocess.STDOUT
            )
    printing, taking = threading.Lock(), threading.Lock()

    def run_lanes(number):
        while True:
            with taking:
                if not queue:
                    return
                lane = queue.pop(0)
            session.log(f"matrix: lane {number}: {lane.version}")
            junit = os.path.join(TOP, lane.venv, "junit.xml")
            with contextlib.suppress(FileNotFoundError):
                os.remove(junit)
            out = f"{lane.venv}.out"
            with open(out, "w") as log:
                done = subprocess.run(
                    [
                        sys.executable,
                        "-m",
                        "nox",
                        "--no-color",
                        "-s",
                        lane.name,
                        "--",
                        "-q",
                        "-p",
                        "no:cacheprovider",
                        f"--junitxml={junit}",
                        *args,
                    ],
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    cwd=TOP,
                )
            with printing, open(out) as log:
                sys.stderr.write(log.read())
                sys.stderr.flush()
            rows[lane.name] = matrix_row(lane, junit, done.returncode)
            if done.returncode:
                failures.append(lane.version)

    workers = [threading.Thread(target=run_lanes, args=(i + 1,)) for i in range(int(options.jobs))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if maker is not None:
        maker.wait()
    table = [
        f"{run_description()}",
        "",
        "| interpreter | imports | passed / failed / skipped |",
        "|---|---|---|",
    ]
    table += [rows.get(lane.name, f"| {lane.version} | not run | - |") for lane in chosen]
    text = "\n".join(table)
    print("\n" + text)
    with open(".venv-matrix/table.md", "w") as f:
        f.write(text + "\n")
    if failures or len(rows) < len(chosen):
        session.error("matrix: failed: " + " ".join(failures or ["a lane not run"]))


def run_description():
    """When, on what and of which product the matrix ran: the table's first
    line."""
    from harness import record

    run = record.run_record(cpus=len(os.sched_getaffinity(0)))
    return (
        f"Measured on {run['date']}: {run['cpus']} CPUs ({run['cpu']}), "
        f"Linux {run['kernel']}; the product of commit {run['product'][:12]}."
    )


def matrix_row(lane, junit, returncode):
    try:
        with open(os.path.join(TOP, lane.venv) + ".json") as f:
            status = json.load(f)
    except (OSError, ValueError):
        return f"| {lane.version} | set-up failed | - |"
    result = junit_counts(junit) if os.path.exists(junit) else "not run"
    if lane.tests != "whole":
        result += " (subset)"
    imports = "yes" if status["imports"] else "no"
    return f"| {status['interpreter']} | {imports} | {result} |"
