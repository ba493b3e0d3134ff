"""The modules built from this checkout by other toolchains and flag sets,
as a packager would build them: cmake with the compilers and flags taken
from the environment, into a directory of their own."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

from tests.helpers import TOP as ROOT

MODULES = ("extentcopy", "casemap")


def dpkg_buildflags(options):
    """What Debian's packaging gives a package's build: CPPFLAGS go with
    CFLAGS and CXXFLAGS, as debhelper passes them to cmake."""
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS=options)
    out = subprocess.run(
        ["dpkg-buildflags", "--export=sh"], env=env, check=True, capture_output=True, text=True
    ).stdout
    flags = {}
    for line in out.splitlines():
        name, _, value = line[len("export ") :].partition("=")
        flags[name] = shlex.split(value)[0] if value else ""
    return {
        "CFLAGS": f"{flags['CFLAGS']} {flags['CPPFLAGS']}",
        "CXXFLAGS": f"{flags['CXXFLAGS']} {flags['CPPFLAGS']}",
        "LDFLAGS": flags["LDFLAGS"],
    }


CLANG = {"CC": "clang", "CXX": "clang++"}  # the distribution's own
# name -> (environment, build type, the tools it needs)
TOOLCHAINS = {
    "clang": (CLANG, "Release", ("clang",)),
    "clang, lld": (dict(CLANG, LDFLAGS="-fuse-ld=lld"), "Release", ("clang", "ld.lld")),
    "gcc, gold": ({"LDFLAGS": "-fuse-ld=gold"}, "Release", ("ld.gold",)),
    "gcc, lld": ({"LDFLAGS": "-fuse-ld=lld"}, "Release", ("ld.lld",)),
    "gcc, Debug": ({}, "Debug", ()),
    "gcc, RelWithDebInfo": ({}, "RelWithDebInfo", ()),
    "gcc, dpkg-buildflags hardening=+all": (
        lambda: dpkg_buildflags("hardening=+all"),
        "Release",
        ("dpkg-buildflags",),
    ),
    "gcc, -flto": ({"CFLAGS": "-flto", "CXXFLAGS": "-flto"}, "Release", ()),
    "gcc, -march=native": ({"CXXFLAGS": "-march=native"}, "Release", ()),
}
# The headers of 3.13 and newer read as a free-threaded interpreter's: all
# that can be had of one here (none is packaged).
FREE_THREADED = "gcc, free-threaded headers (Py_GIL_DISABLED)"
TOOLCHAINS[FREE_THREADED] = ({"CXXFLAGS": "-DPy_GIL_DISABLED=1"}, "Release", ())

# Debian's cross compilers, with this interpreter's headers: the binaries of
# the other architectures Linux wheels are built for, to check, not to load.
# Not the 32-bit ones, which need headers of their own (pyconfig.h's sizes),
# nor riscv64, whose linker in Debian 12 (binutils 2.40) puts .got after
# .data, outside RELRO: the release builds those wheels in their roots, and
# the binary checks run on every wheel of a release.
CROSS = {
    "aarch64": "aarch64-linux-gnu",
    "ppc64le": "powerpc64le-linux-gnu",
    "s390x": "s390x-linux-gnu",
}
for processor, triplet in CROSS.items():
    TOOLCHAINS[f"{processor}, cross"] = (
        {"CC": f"{triplet}-gcc", "CXX": f"{triplet}-g++"},
        "Release",
        (f"{triplet}-g++", f"{triplet}-objcopy"),
    )


def cross_definitions(name):
    """The CMake definitions of a cross build: the target, its objcopy and
    the headers, which the interpreter cannot run to tell for the target."""
    if not name.endswith(", cross"):
        return []
    processor = name.split(",")[0]
    triplet = CROSS[processor]
    return [
        "-DCMAKE_SYSTEM_NAME=Linux",
        f"-DCMAKE_SYSTEM_PROCESSOR={processor}",
        f"-DCMAKE_OBJCOPY={shutil.which(triplet + '-objcopy')}",
        f"-DPython_INCLUDE_DIR={sysconfig.get_paths()['include']}",
    ]


class Unavailable(Exception):
    pass


def compiler_version(name):
    """The compiler a toolchain row uses, as it names itself."""
    env = TOOLCHAINS[name][0]
    compiler = (env() if callable(env) else env).get("CXX", "c++")
    out = subprocess.run([compiler, "--version"], capture_output=True, text=True)
    return out.stdout.splitlines()[0] if out.returncode == 0 else f"{compiler}: not found"


def build(name, directory):
    """Builds both modules with toolchain `name`; {module: path}."""
    env, build_type, tools = TOOLCHAINS[name]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise Unavailable(f"{', '.join(missing)} not installed")
    return build_with(
        env() if callable(env) else env, directory, build_type, definitions=cross_definitions(name)
    )


def tool(name):
    """The build tool beside this interpreter (pip installs cmake and ninja
    there), or on PATH."""
    here = os.path.dirname(sys.executable)
    return shutil.which(name, path=os.pathsep.join([here, os.environ.get("PATH", "")]))


def build_with(env, directory, build_type="Release", check=True, definitions=()):
    """cmake configure and build; {module: path}, or the failed run."""
    environment = dict(os.environ, **env)
    for flags in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "CC", "CXX"):
        if flags not in env:
            environment.pop(flags, None)  # only what the row says
    cmake = tool("cmake")
    configure = subprocess.run(
        [
            cmake,
            "-S",
            ROOT,
            "-B",
            directory,
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
            f"-DCMAKE_BUILD_TYPE={build_type}",
            f"-DPython_EXECUTABLE={sys.executable}",
            *definitions,
        ],
        env=environment,
        capture_output=True,
        text=True,
        timeout=600,
    )
    if configure.returncode == 0:
        configure = subprocess.run(
            [cmake, "--build", directory],
            env=environment,
            capture_output=True,
            text=True,
            timeout=600,
        )
    if configure.returncode:
        if check:
            raise AssertionError(configure.stdout + configure.stderr)
        return configure
    suffix = next(
        name
        for name in os.listdir(directory)
        if name.startswith("extentcopy.") and name.endswith(".so")
    )[len("extentcopy") :]
    return {module: os.path.join(directory, module + suffix) for module in MODULES}
