"""Every lane of the tests, each fact stated once: which interpreter, where it
lives, which tests it runs and which toolchains its binary checks build
with; and for each other architecture, what its root holds. noxfile.py
makes a session of each lane; this module knows nothing of nox, so that the
tests can read it too."""

import glob
import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from typing import Optional, Tuple

from harness.architectures import ARCHITECTURES

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The roots made on first use and kept: the Debian unstable chroot of the
# interpreters that Debian 12 lacks, and a root of each other architecture
# (CI keeps this directory in memory).
ROOTS = "/var/tmp/extentcopy"
TARGET = "3.7"  # the interpreter the modules are built for: the whole suite runs there
VERSIONS = ("3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
PYPY_VERSIONS = ("pypy3.9", "pypy3.11")
# Where this machine lacks them, they come from Debian unstable's packages.
CHROOT_VERSIONS = ("3.14", "3.15", "pypy3.11")


@dataclass(frozen=True)
class Place:
    """Where a command runs: this machine, or a Debian root with this
    checkout at its own path inside, which scripts/root.sh makes on first use
    and enters (`enter`: the words that run a command there)."""

    name: str
    enter: Tuple[str, ...] = ()

    @property
    def here(self):
        return not self.enter

    def command(self, *command, env=None):
        """The command there, its environment the variables of env alone
        in a root (whose environment is made afresh), on top of this one's
        here. With no command, the prefix that runs one."""
        settings = [f"{k}={v}" for k, v in (env or {}).items()]
        if self.here:
            return ["env", *settings, *command] if settings else list(command)
        return [*self.enter, *settings, *command]


HERE = Place("here")
# The roots that this machine runs natively, each a row over root.sh:
# Debian unstable's interpreters; Debian 12's and Debian unstable's of
# 32-bit x86. Those of the other architectures are their lanes'
# (emulated_place).
PLACES = {
    "sid": Place("sid", ("bash", "scripts/sid.sh")),
    "i386": Place("i386", ("bash", "scripts/i386.sh")),
    "sid-i386": Place("sid-i386", ("bash", "scripts/i386.sh", "--sid")),
}


@dataclass(frozen=True)
class TestSet:
    """A lane's tests: a marker expression of the kinds and facets that
    pyproject.toml registers ("" for all), and whether it takes the binary
    checks, whose tools an emulated lane installs for them."""

    expression: str
    binaries: bool


# The tests a lane runs, by name. The copies on filesystems, media and
# scripted or changing sources depend on the kernel, not on the
# interpreter: the whole suite runs them.
TESTS = {
    "whole": TestSet("", binaries=True),
    # Where the interpreter meets the modules, and the binaries and wheel.
    "boundary": TestSet("boundary or binary", binaries=True),
    # Under emulation: the boundary (each architecture's cross build is
    # checked as a file on this machine, in the default suite), with what
    # differs by architecture: hostile inputs, large files, each filesystem.
    "emulated": TestSet("boundary or architecture", binaries=False),
    # In a root of another architecture that runs natively: all but the
    # pages', which need a browser (the pages are the same).
    "native root": TestSet("not docs", binaries=True),
    # Where the interpreter meets the modules, alone: a debug build of
    # CPython, whose own checks of the C API are what it adds.
    "interpreter": TestSet("boundary", binaries=False),
    # Against the coverage build: all that runs on this machine without a
    # browser but for the checks of the shipped binaries, which it is not.
    "covered": TestSet("not binary and not docs", binaries=False),
    # Against the sanitizer build: what runs the modules' own code.
    "sanitized": TestSet("not no_sanitizer", binaries=False),
}


def marker_args(test_set, args):
    """pytest's -m for the set, and ARGS: a -m among ARGS narrows the set
    (pytest keeps only the last -m it is given). ARGS that name tests
    replace the set."""
    if names_tests(args):
        return list(args)
    rest, wanted = [], [test_set.expression]
    words = iter(args)
    for word in words:
        if word == "-m":
            wanted.append(next(words, ""))
        elif word.startswith("-m") and not word.startswith("-m="):
            wanted.append(word[2:])
        else:
            rest.append(word)
    wanted = [w for w in wanted if w]
    if not wanted:
        return rest
    expression = " and ".join(f"({w})" for w in wanted) if len(wanted) > 1 else wanted[0]
    return ["-m", expression, *rest]


@dataclass(frozen=True)
class Emulation:
    """What a root of another architecture needs, beside its ELF facts."""

    debian: str  # Debian's name of the architecture
    # qemu-user's settings. aarch64: qemu's own hash for pointer
    # authentication instead of the architecture's (the checks are the same;
    # Debian unstable's binaries, which sign every return, ran 2.5 times faster).
    qemu: Tuple[str, ...] = ()
    qemu_name: str = ""  # qemu's name of it, where it differs
    # The interpreters its lanes take from Debian (SUITES): riscv64 came
    # with Debian 13, which has 3.13 alone, so it has no Debian 12's 3.11.
    versions: Tuple[str, ...] = ("3.11", "3.14", "3.15")


EMULATIONS = {
    "aarch64": Emulation("arm64", ("QEMU_CPU=max,pauth-impdef=on",)),
    "ppc64le": Emulation("ppc64el"),
    "s390x": Emulation("s390x"),
    "armv7l": Emulation("armhf", qemu_name="arm"),
    "riscv64": Emulation("riscv64", versions=("3.14", "3.15")),
}

# What building and testing the modules in a root takes, and no more: no
# init, no services, nothing that needs its maintainer scripts run.
ROOT_PACKAGES = (
    "ca-certificates g++ make cmake ninja-build pkg-config binutils file e2fsprogs xfsprogs "
    "util-linux locales python3-pytest python3-pytest-xdist python3-pytest-timeout "
    "python3-hypothesis python3-pyelftools btrfs-progs python3-pip"
).split()
# ... and for the whole suite: the tools of its FUSE and read-only image
# rows, its own FUSE filesystem's headers, and the node that pyright runs on.
WHOLE_SUITE_PACKAGES = "fuse3 fuse2fs bindfs libfuse3-dev squashfs-tools erofs-utils nodejs".split()
# Each suite's interpreters: Debian 12's 3.11, Debian unstable's 3.14 and 3.15.
SUITES = {"3.11": "bookworm", "3.14": "sid", "3.15": "sid"}


@dataclass(frozen=True)
class Lane:
    """One interpreter's run of the tests."""

    name: str  # its nox session
    version: str  # X.Y for CPython, pypyX.Y for PyPy; "" for this machine's python3
    venv: str  # where its venv lives (an emulated lane's: its build)
    tests: str  # a key of TESTS
    toolchains: str = "none"  # --toolchains: the binary checks' own builds
    architecture: str = "x86_64"  # another one runs in its root, under qemu-user
    build: str = ""  # a config setting for the modules' build
    extras: str = "test"  # of the project, installed into the venv
    sanitizers: bool = False  # the build and the run under ASan and UBSan
    place: str = ""  # a root of PLACES that holds its interpreter
    debug: bool = False  # CPython's debug build (pythonX.Yd), run with -X dev
    coverage: bool = False  # the modules built with gcov's counters, into venv/site

    @property
    def emulated(self):
        return self.architecture in EMULATIONS

    @property
    def suite(self):
        """The Debian release of an emulated lane's root."""
        return SUITES[self.version]

    @property
    def root(self):
        """An emulated lane's root of its architecture."""
        prefix = "" if self.suite == "bookworm" else "sid-"
        return f"{ROOTS}/{prefix}{self.architecture}"

    @property
    def root_packages(self):
        if self.suite == "bookworm":
            packages = ["python3", "python3-dev", "python3-venv", "libpython3.11-testsuite"]
        else:
            packages = [
                f"{name}{version}{part}"
                for version in ("3.14", "3.15")
                for name, part in (
                    ("python", ""),
                    ("python", "-dev"),
                    ("python", "-venv"),
                    ("libpython", "-testsuite"),
                )
            ]
        whole = WHOLE_SUITE_PACKAGES if self.tests == "whole" else []
        return ROOT_PACKAGES + whole + packages


def _matrix_lane(version):
    target = version == TARGET
    return Lane(
        f"test-{version}",
        version,
        f".venv-matrix/{version}",
        "whole" if target else "boundary",
        # The modules' builds by other toolchains do not differ between
        # interpreters: the whole suite's runs build them.
        toolchains="clang" if target else "none",
    )


def _emulated_lane(architecture, version):
    suffix = "" if version == EMULATIONS[architecture].versions[0] else f"-{version}"
    # aarch64, the second most common server platform, runs the whole suite
    # on Debian 12's interpreter.
    whole = architecture == "aarch64" and version == "3.11"
    return Lane(
        f"emulated-{architecture}{suffix}",
        version,
        f"build-foreign/{architecture}-{version}",
        "whole" if whole else "emulated",
        architecture=architecture,
    )


# 32-bit x86, natively: Debian 12's CPython 3.11 with the whole suite but
# the pages', and Debian unstable's 3.14 and 3.15 with the tests where the
# interpreter meets the module.
I686 = (
    Lane("i686", "3.11", ".venv-matrix/i686", "native root", architecture="i686", place="i386"),
    *(
        Lane(
            f"i686-{version}",
            version,
            f".venv-matrix/i686-{version}",
            "boundary",
            architecture="i686",
            place="sid-i386",
        )
        for version in ("3.14", "3.15")
    ),
)

# Debian unstable's debug builds of CPython: their assertions in the C API
# catch misuse that a release build lets pass, and they count every
# reference (tests/test_refcounts.py).
DEBUG = tuple(
    Lane(
        f"debug-{version}",
        version,
        f".venv-matrix/debug-{version}",
        "interpreter",
        place="sid",
        debug=True,
    )
    for version in ("3.14", "3.15")
)

LANES = (
    # The README's test command: the machine's python3 in .venv, which
    # builds the documentation too.
    Lane("test", "", ".venv", "whole", toolchains="clang", extras="test,docs"),
    Lane(
        "sanitize",
        "",
        ".venv-sanitize",
        "sanitized",
        toolchains="clang",
        build="cmake.define.EXTENSION_SANITIZE=ON",
        sanitizers=True,
    ),
    # The default venv's interpreter and tools, the modules built with
    # gcov's counters beside it (PYTHONPATH), gcovr's report.
    Lane("coverage", "", "build-coverage", "covered", coverage=True),
    *(_matrix_lane(version) for version in VERSIONS + PYPY_VERSIONS),
    *I686,
    *DEBUG,
    *(
        _emulated_lane(arch, version)
        for arch, emulation in EMULATIONS.items()
        for version in emulation.versions
    ),
)
BY_NAME = {lane.name: lane for lane in LANES}
MATRIX = tuple(lane for lane in LANES if lane.name.startswith("test-"))


def emulated_place(lane):
    """An emulated lane's root of its architecture, under qemu-user."""
    emulation = EMULATIONS[lane.architecture]
    enter = (
        "bash",
        "scripts/root.sh",
        "--arch",
        emulation.debian,
        "--qemu",
        emulation.qemu_name or lane.architecture,
        lane.root,
        lane.suite,
        *lane.root_packages,
        "--",
        *emulation.qemu,
    )
    return Place(lane.architecture, enter)


def wheel_tag(version):
    """The wheel tag's interpreter part: cp37, pp39."""
    if version.startswith("pypy"):
        return "pp" + version[len("pypy") :].replace(".", "")
    return "cp" + version.replace(".", "")


def command_name(version):
    """The interpreter's name on PATH, here or in the chroot."""
    return version if version.startswith("pypy") else f"python{version}"


def _version_key(path):
    return [int(part) if part.isdigit() else part for part in path.replace("-", ".").split(".")]


def find_on_host(version):
    """A CPython under pyenv (the newest X.Y.Z), else pythonX.Y on PATH; a
    PyPy as pypyX.Y on PATH; "python3" for the machine's own. None if none."""
    if not version:
        return shutil.which("python3")
    if not version.startswith("pypy"):
        root = (
            subprocess.run(["pyenv", "root"], capture_output=True, text=True)
            if shutil.which("pyenv")
            else None
        )
        if root is not None and root.returncode == 0:
            found = sorted(
                glob.glob(os.path.join(root.stdout.strip(), "versions", f"{version}.[0-9]*")),
                key=_version_key,
            )
            for candidate in reversed(found):
                python = os.path.join(candidate, "bin", "python")
                if os.access(python, os.X_OK):
                    return python
    return shutil.which(command_name(version))


@dataclass(frozen=True)
class Interpreter:
    path: str  # where it runs: in a root, a path there
    place: Place = HERE

    @property
    def chroot(self):
        return not self.place.here


def find(lane) -> Optional[Interpreter]:
    """Where a lane's interpreter is: this machine's, else, for the versions
    Debian 12 lacks, the Debian unstable chroot's (made on first use, as
    root); an emulated lane's is its root's."""
    if lane.emulated:
        return Interpreter(f"/usr/bin/python{lane.version}", emulated_place(lane))
    if lane.place:
        found = os.geteuid() == 0  # the root is made on first use
        command = f"/usr/bin/python{lane.version}{'d' if lane.debug else ''}"
        return Interpreter(command, PLACES[lane.place]) if found else None
    path = find_on_host(lane.version)
    if path:
        return Interpreter(path)
    if lane.version in CHROOT_VERSIONS and os.geteuid() == 0:
        return Interpreter(command_name(lane.version), PLACES["sid"])
    return None


def names_tests(args):
    """Whether pytest's arguments name tests of their own."""
    return any(arg == "tests" or arg.startswith(("tests/", "tests" + os.sep)) for arg in args)


def architecture(name):
    """The facts of an architecture, by the name uname gives it."""
    return ARCHITECTURES[name]


# ---------------------------------------------------------------- the release

with open(os.path.join(TOP, "pyproject.toml")) as _f:
    VERSION = re.search(r'^version = "(.+)"$', _f.read(), re.M).group(1)
SDIST = f"extentcopy-{VERSION}.tar.gz"
SUMS = "SHA256SUMS"


@dataclass(frozen=True)
class Wheel:
    """One wheel of the release: the lane whose interpreter builds it, and
    installs it for the test of the release."""

    lane: Lane

    @property
    def name(self):
        """As --only names it: cp311, pp39, aarch64-cp311."""
        tag = wheel_tag(self.lane.version)
        return tag if self.lane.architecture == "x86_64" else f"{self.lane.architecture}-{tag}"

    @property
    def policy(self):
        """The oldest manylinux policy of its architecture, which it meets."""
        return architecture(self.lane.architecture).manylinux

    def matches(self, filename):
        tag = wheel_tag(self.lane.version)
        return (
            re.fullmatch(
                rf"extentcopy-{re.escape(VERSION)}-{tag}-[^-]+-(\S+\.)?{self.policy}\.whl", filename
            )
            is not None
        )


# Every CPython and PyPy on x86-64; CPython 3.11, 3.14 and 3.15 on the
# emulated others and on i686.
WHEELS = tuple(Wheel(lane) for lane in LANES if lane in MATRIX or lane.emulated or lane in I686)


def release_wheels(only=""):
    """The wheels that --only names: single ones (cp311, aarch64-cp314) or an
    architecture's all (x86_64, aarch64, ...); every one by default or for "all"."""
    names = [name for name in only.split(",") if name not in ("", "sdist", "all")]
    chosen = [w for w in WHEELS if not names or w.name in names or w.lane.architecture in names]
    unknown = set(names) - {w.name for w in WHEELS} - {w.lane.architecture for w in WHEELS}
    if unknown:
        raise ValueError("not a wheel of the release: " + ", ".join(sorted(unknown)))
    return chosen


def release_has_sdist(only=""):
    return not only or bool({"sdist", "all"} & set(only.split(",")))


def unexpected_files(names, wheels, sdist=True):
    """What a release directory holding names lacks or holds beyond the
    release's artifacts: (missing, extra)."""
    names = set(names)
    missing, extra = [], set(names) - {SUMS, SDIST}
    for wanted in (SUMS, SDIST) if sdist else (SUMS,):
        if wanted not in names:
            missing.append(wanted)
    if not sdist and SDIST in names:
        extra.add(SDIST)
    for wheel in wheels:
        found = sorted(name for name in names if wheel.matches(name))
        if not found:
            missing.append(f"a wheel {wheel.name} ({wheel.policy})")
        extra -= set(found[:1])  # a second of one tag stays extra
    return missing, sorted(extra)
