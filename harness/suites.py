"""The test lanes that run on this machine or in a native root: the suite
on an interpreter's venv, on the coverage build."""

import glob
import json
import os
import shutil
import subprocess

from harness import lanes
from harness.sessions import (
    DEFAULT_VENV,
    TOP,
    WORKERS,
    built_wheel,
    cmake_build,
    describe,
    locked,
    private,
    selection,
    set_up,
    set_up_host,
    split_options,
    venv_python,
)


def test_lane(session, lane):
    """Set-up, the import of both modules, then pytest on the lane's tests."""
    options, args = split_options(session, tests=None)
    set_up_host(session, lane)  # PyPy 3.9 comes from Debian's packages
    interpreter = lanes.find(lane)
    if interpreter is None:
        missing = f"{lane.version} not found (pyenv, PATH, or the chroot as root)"
        if os.environ.get("CI") and lane.version == lanes.TARGET:
            session.error(f"{missing}: the target must be tested in CI")
        session.skip(missing)
    set_up(session, lane, interpreter)
    python = venv_python(lane)
    # What the lane knows, as the tests' options: ARGS may name them again,
    # and pytest takes the last.
    facts = [f"--toolchains={lane.toolchains}", f"--built-wheel={built_wheel(lane)}"]
    env = {
        # .venv's tools serve the interpreters too old or too different to
        # run them (abi3audit before 3.9, auditwheel on PyPy 3.9).
        "PATH": os.pathsep.join([os.environ["PATH"], os.path.join(DEFAULT_VENV, "bin")]),
    }
    prefix = private()
    if lane.sanitizers:
        runtime = subprocess.run(
            ["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True, check=True
        ).stdout.strip()
        # The interpreter is not built with the sanitizers, so its own leaks
        # at exit are not ours: leak checks run in the tests that look for
        # the modules' own.
        facts.append(f"--sanitizer-runtime={runtime}")
        env.update(
            LD_PRELOAD=runtime,
            ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1:"
            "strict_string_checks=1",
            UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1",
        )
    if interpreter.chroot:
        # sid.sh makes the environment afresh: the settings go on the command.
        prefix = interpreter.place.command(env={k: v for k, v in env.items() if k != "PATH"})
        env = {}
    # Tried as the tests will run: a sanitizer build imports only after its
    # runtime is preloaded.
    imported = subprocess.run(
        [*prefix, python, "-c", "import extentcopy, casemap"], cwd=TOP, env={**os.environ, **env}
    )
    status = {
        "interpreter": describe(interpreter, python, lane.version),
        "imports": imported.returncode == 0,
    }
    if lane in lanes.MATRIX:  # for the matrix's table
        with open(os.path.join(TOP, lane.venv) + ".json", "w") as f:
            json.dump(status, f)
    if not status["imports"]:
        session.log("the modules did not import; the tests show why")
    # A debug build: its development mode's checks too, and the tests that
    # need its counts fail rather than skip.
    dev = ["-X", "dev"] if lane.debug else []
    if lane.debug:
        facts.append("--debug-interpreter")
    session.run(
        *prefix,
        python,
        *dev,
        "-m",
        "pytest",
        *WORKERS,
        *facts,
        *selection(lane, options, args),
        env=env,
    )
    if not status["imports"]:
        session.error("the modules did not import")


def coverage_lane(session, lane):
    """The modules built with gcov's counters, the lane's tests run on them by
    the default venv's interpreter, then gcovr's report (gcovr.cfg): text
    here, HTML in the lane's directory. Fails below its figures."""
    options, args = split_options(session, tests=None)
    set_up(session)
    session.install("gcovr")
    build = os.path.join(TOP, lane.venv)
    python = venv_python(lanes.BY_NAME["test"])
    with locked(build):
        shutil.rmtree(build, ignore_errors=True)  # the counts of a run before
        # Unoptimized: each line and branch as written.
        cmake_build(
            session,
            build,
            "-DCMAKE_BUILD_TYPE=Debug",
            "-DEXTENSION_COVERAGE=ON",
            f"-DPython_EXECUTABLE={python}",
        )
        site = os.path.join(build, "site")
        os.makedirs(site)
        for name in glob.glob(os.path.join(build, "cmake", "*.so")):
            shutil.copy(name, site)
        env = {"PYTHONPATH": site}
        imported = subprocess.run(
            [
                python,
                "-c",
                "import casemap, extentcopy; print(extentcopy.__file__, casemap.__file__)",
            ],
            env={**os.environ, **env},
            capture_output=True,
            text=True,
        )
        if (
            not all(path.startswith(site) for path in imported.stdout.split())
            or imported.returncode
        ):
            session.error(
                f"the coverage build is not what imports: {imported.stdout}{imported.stderr}"
            )
        tests = [f"--toolchains={lane.toolchains}", *selection(lane, options, args)]
        session.run(*private(), python, "-m", "pytest", *WORKERS, *tests, env=env, external=True)
        os.makedirs(os.path.join(build, "html"))
        # By file, the lines missed; then both figures, checked.
        session.run(
            "gcovr",
            "--object-directory",
            f"{build}/cmake",
            "--txt",
            "-",
            "--html-details",
            f"{build}/html/index.html",
        )


def lane_doc(lane):
    where = {"": "this machine's python3"}.get(lane.version, lane.version)
    tests = {
        "whole": "the whole suite",
        "boundary": "the tests at the interpreter's boundary",
        "emulated": "the boundary and the copies on ext4, tmpfs, XFS, btrfs",
        "native root": "the whole suite but the pages'",
        "sanitized": "the suite of what runs the modules' own code",
        "interpreter": "the tests at the interpreter's boundary",
        "covered": "the suite but the binaries' and the pages'",
    }[lane.tests]
    tests = tests[0].upper() + tests[1:]
    if lane.debug:
        return f"{tests} on CPython {where}'s debug build, with -X dev, in {lane.venv}."
    if lane.coverage:
        return f"{tests} against the build with gcov's counters; gcovr's report of both modules."
    if lane in lanes.I686:
        return f"{tests} on i686, Debian's {where}, natively in its root."
    if lane.sanitizers:
        return f"{tests} against the ASan + UBSan build, in {lane.venv}."
    if lane.emulated:
        return f"{tests} on {lane.architecture}, {where}, under qemu-user."
    return f"{tests} on {where}, in {lane.venv}."
