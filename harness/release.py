"""The release: the sdist and every wheel from a clean checkout, built from
the sdist's sources, each interpreter where it lives, checked, summed, and
tested from its files alone; built again and compared where asked."""

import concurrent.futures
import glob
import os
import shutil
import subprocess
import tempfile

from harness import lanes
from harness.foreign import target_tools
from harness.sessions import DEFAULT_VENV, JOBS, TOP, WORKERS, private, split_options


def source_date_epoch():
    """SOURCE_DATE_EPOCH, else the time of HEAD's commit: one commit, one set of bytes."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    return subprocess.run(
        ["git", "log", "-1", "--format=%ct"], capture_output=True, text=True, check=True, cwd=TOP
    ).stdout.strip()


def clean_checkout(session, directory):
    """HEAD's tree, as committed, in directory: no untracked or changed file
    reaches the release."""
    changed = subprocess.run(
        ["git", "status", "--porcelain", "--untracked-files=no"],
        capture_output=True,
        text=True,
        check=True,
        cwd=TOP,
    ).stdout
    if changed:
        session.warn("release: uncommitted changes are not in it:\n" + changed)
    os.makedirs(directory)
    archive = subprocess.Popen(["git", "archive", "HEAD"], stdout=subprocess.PIPE, cwd=TOP)
    subprocess.run(["tar", "-x", "-C", directory], stdin=archive.stdout, check=True)
    if archive.wait():
        session.error("release: git archive failed")


class StepFailed(Exception):
    pass


class Steps:
    """Runs one wheel's commands, its output into a log of its own, so that
    several wheels build at once (each emulated one takes minutes)."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *command, env=None, **_):
        with open(self.log, "a") as log:
            log.write("$ " + " ".join(command) + "\n")
            log.flush()
            done = subprocess.run(
                command, env={**os.environ, **(env or {})}, stdout=log, stderr=log, cwd=TOP
            )
        if done.returncode:
            raise StepFailed(f"{command[0]} exited with {done.returncode}")


def build_wheel(run, wheel, sources, work, out, epoch):
    """One wheel, as pip builds it from the sdist's sources, repaired into out."""
    lane = wheel.lane
    raw = os.path.join(work, "raw", wheel.name)
    pip_wheel = [
        "-m",
        "pip",
        "wheel",
        "-q",
        "--no-deps",
        "--no-build-isolation",
        "-w",
        raw,
        sources,
    ]
    if lane.emulated:
        root = lanes.emulated_place(lane)
        run(*root.command("true"))  # made if need be
        tools = os.path.join(work, "tools", wheel.name)
        target_tools(run, lane, tools, packages=("scikit-build-core",))
        env = {"PYTHONPATH": tools, "SOURCE_DATE_EPOCH": epoch}
        run(*root.command(f"python{lane.version}", *pip_wheel, env=env))
    else:
        interpreter = lanes.find(lane)
        if interpreter is None:
            raise StepFailed(f"{lane.version} not found, and its wheel is in the release")
        venv = f".venv-release/{wheel.name}"  # cp311 and i686-cp311 apart
        setup = [
            "bash",
            "scripts/setup.sh",
            "--venv",
            venv,
            "--python",
            interpreter.path,
            "--build-only",
        ]
        run(*interpreter.place.command(*setup, *(["--chroot"] if interpreter.chroot else [])))
        where = interpreter.place.command(env={"SOURCE_DATE_EPOCH": epoch})
        run(*where, f"{venv}/bin/python", *pip_wheel, env={"SOURCE_DATE_EPOCH": epoch})
    # auditwheel's repair: nothing to graft, the tags change. This machine's
    # auditwheel names only its own architecture's policies; for another it
    # takes the one the wheel meets, and the release's check of its files
    # then holds it to the oldest.
    tools = os.path.join(DEFAULT_VENV, "bin")
    (built,) = glob.glob(os.path.join(raw, "*.whl"))
    policy = wheel.policy if lane.architecture == "x86_64" else "auto"
    run(
        f"{tools}/auditwheel",
        "repair",
        "--plat",
        policy,
        "-w",
        out,
        built,
        env={"PATH": os.pathsep.join([tools, os.environ["PATH"]]), "SOURCE_DATE_EPOCH": epoch},
    )


def build_wheels(session, wheels, sources, work, out, epoch, jobs):
    """Every wheel, jobs at a time, the longest first (the emulated ones, the
    Debian unstable roots' the longest of all)."""
    logs = os.path.join(work, "logs")
    os.makedirs(logs)

    def length(wheel):
        if not wheel.lane.emulated:
            return 2
        return 0 if wheel.lane.suite == "sid" else 1

    order = sorted(wheels, key=length)

    def build(wheel):
        build_wheel(Steps(os.path.join(logs, wheel.name)), wheel, sources, work, out, epoch)

    failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for wheel, future in [(w, pool.submit(build, w)) for w in order]:
            try:
                future.result()
                session.log(f"release: {wheel.name} built")
            except StepFailed as error:
                with open(os.path.join(logs, wheel.name)) as log:
                    session.warn(f"release: {wheel.name}: {error}\n" + log.read()[-4000:])
                failed.append(wheel.name)
    if failed:
        session.error("release: failed: " + " ".join(failed))


def write_sums(directory):
    names = sorted(os.listdir(directory))
    with open(os.path.join(directory, lanes.SUMS), "w") as sums:
        for name in names:
            digest = subprocess.run(
                ["sha256sum", name], capture_output=True, text=True, check=True, cwd=directory
            ).stdout
            sums.write(digest)


def replace_directory(session, out, staging):
    """out becomes staging; out may hold only a release's own files."""
    if os.path.isdir(out):
        theirs = [n for n in os.listdir(out) if n != lanes.SUMS and not n.startswith("extentcopy-")]
        if theirs:
            session.error(f"release: {out} holds files of its own: {' '.join(sorted(theirs))}")
        shutil.rmtree(out)
    shutil.move(staging, out)


# Room for the checkout, the sdist, the wheels' builds and the emulated
# roots' tools, at the least: CI builds the whole release in a tmpfs of 3 GiB
# (the roots lie elsewhere).
RELEASE_ROOM = 1 << 30


def check_prerequisites(session, wheels, work):
    """Everything a release needs, each interpreter where it comes from,
    checked before anything is built: all that is missing in one message."""
    missing, found = [], []
    if os.geteuid() != 0:
        missing.append("root (the chroot and the other architectures' roots, their mounts)")
    if not os.path.exists("/etc/debian_version"):
        missing.append("Debian (debootstrap, apt and the cross compilers)")
    for wheel in wheels:
        lane = wheel.lane
        if lane.emulated:
            found.append(f"{wheel.name}: {lane.root} (Debian {lane.suite}, made on first use)")
            continue
        interpreter = lanes.find(lane)
        if interpreter is None:
            missing.append(f"{wheel.name}: {lanes.command_name(lane.version)} (pyenv or PATH)")
        elif interpreter.chroot:
            found.append(f"{wheel.name}: {interpreter.path} in {interpreter.place.name}'s root")
        else:
            found.append(f"{wheel.name}: {interpreter.path}")
    os.makedirs(work, exist_ok=True)
    free = shutil.disk_usage(work).free
    if free < RELEASE_ROOM:
        missing.append(f"{RELEASE_ROOM >> 30} GiB free under {work} ({free / (1 << 30):.1f} GiB)")
    session.log("release: the interpreters:\n  " + "\n  ".join(found))
    if missing:
        session.error("release: missing:\n  " + "\n  ".join(missing))


def make_release(session, only, out, work, jobs):
    """The artifacts --only names (all by default), built from a clean
    checkout of HEAD into out, with their SHA256SUMS, checked by twine."""
    try:
        wheels = lanes.release_wheels(only)
    except ValueError as error:
        session.error(str(error))
    sdist = lanes.release_has_sdist(only)
    session.run("bash", "scripts/setup.sh", "--for", "roots")  # PyPy, debootstrap
    check_prerequisites(session, wheels, work)
    epoch = source_date_epoch()
    session.log(f"release: SOURCE_DATE_EPOCH={epoch}")
    os.makedirs(work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="release-", dir=work)
    checkout, staging = os.path.join(work, "checkout"), os.path.join(work, "dist")
    clean_checkout(session, checkout)
    python = f"{DEFAULT_VENV}/bin/python"
    # The sdist, then every wheel from the sdist's sources: what it lacks,
    # a wheel would lack.
    built = os.path.join(work, "sdist")
    session.run(
        python,
        "-m",
        "build",
        "-q",
        "--sdist",
        "--no-isolation",
        "--outdir",
        built,
        checkout,
        env={"SOURCE_DATE_EPOCH": epoch},
        silent=True,
    )
    (archive,) = glob.glob(os.path.join(built, "*.tar.gz"))
    shutil.unpack_archive(archive, os.path.join(work, "sources"))
    (sources,) = glob.glob(os.path.join(work, "sources", "extentcopy-*"))
    os.makedirs(staging)
    if sdist:
        shutil.copy(archive, staging)
    build_wheels(session, wheels, sources, work, staging, epoch, jobs)
    session.run(python, "-m", "twine", "check", "--strict", *sorted(glob.glob(f"{staging}/*")))
    write_sums(staging)
    replace_directory(session, out, staging)
    missing, extra = lanes.unexpected_files(os.listdir(out), wheels, sdist)
    if missing or extra:
        session.error(
            f"release: {out} lacks {missing or 'nothing'}, and holds {extra or 'no more'}"
        )
    shutil.rmtree(work)
    return wheels


def release(session):
    """The sdist, every wheel and SHA256SUMS, from a clean checkout, into dist/.

    --only ARTIFACTS (sdist, cp37 ... pp311, aarch64-cp311, or an
    architecture: x86_64, aarch64, ...) builds some; --out DIR elsewhere;
    --work DIR where it builds (default build-release, which the roots see);
    --jobs N wheels at a time (default: up to 4, as the CPUs allow). Then the
    release is tested from its files alone (tests/test_release.py;
    --no-check skips it), other ARGS going to that pytest; --again
    ARTIFACTS builds those once more, elsewhere, and fails unless each is
    the same byte for byte."""
    options, args = split_options(
        session, only="", out="dist", work="build-release", jobs=JOBS, again=""
    )
    check = "--no-check" not in args
    args = [a for a in args if a != "--no-check"]
    work, jobs = os.path.abspath(options.work), int(options.jobs)
    make_release(session, options.only, options.out, work, jobs)
    if check:
        check_release(session, options.out, args)
    if options.again:
        again = os.path.join(work, "again")
        make_release(session, options.again, os.path.join(again, "dist"), again, jobs)
        first, second = read_sums(options.out), read_sums(os.path.join(again, "dist"))
        differ = sorted(name for name, digest in second.items() if first.get(name) != digest)
        if differ:
            session.error("release: built again, not the same bytes: " + " ".join(differ))
        session.log(f"release: built again elsewhere, the same bytes: {' '.join(sorted(second))}")
        shutil.rmtree(again)


def check_release(session, directory, args):
    """tests/test_release.py on a release directory, its files alone, and
    the binary checks on every wheel's modules."""
    session.run(
        *private(),
        f"{DEFAULT_VENV}/bin/python",
        "-m",
        "pytest",
        "-p",
        "no:cacheprovider",
        *WORKERS,
        "tests/test_release.py",
        "tests/test_binaries.py",
        f"--release={os.path.abspath(directory)}",
        "--toolchains=none",
        *args,
    )


def read_sums(directory):
    with open(os.path.join(directory, lanes.SUMS)) as f:
        return {name: digest for digest, name in (line.split() for line in f if line.strip())}


def wheels(session):
    """The release's wheels that ARGS name (default: x86-64's) into wheelhouse/, checked.

    ARGS as the release's --only: cp312, pp39, aarch64-cp311, x86_64, ..."""
    only = ",".join(session.posargs) or "x86_64"
    make_release(session, only, "wheelhouse", os.path.join(TOP, "build-release"), JOBS)
    check_release(session, "wheelhouse", [])
