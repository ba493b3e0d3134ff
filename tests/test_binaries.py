"""Properties every shipped module binary must keep, read off the installed
files, and off the same modules built with clang (and, with
--toolchains all, with every toolchain and flag set in builds.py)."""

import ctypes
import importlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
import zlib

import pytest
from elftools.elf.constants import P_FLAGS
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

from harness import lanes  # the release's wheels
from tests.helpers import builds, runtime
from tests.helpers.environment import MODULE_NAMES, SANITIZED, require_or_skip

pytestmark = [
    pytest.mark.binary,
    pytest.mark.no_sanitizer,
    pytest.mark.skipif(SANITIZED, reason="the sanitizer build links its runtimes"),
]

DF_TEXTREL = 0x4
DF_BIND_NOW = 0x8
DF_1_NOW = 0x1


class Binary:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.debug_path = self.path + ".debug"
        self._file = open(self.path, "rb")
        self.elf = ELFFile(self._file)
        self.architecture = runtime.architecture_of(self.elf.header.e_machine)
        # Another architecture's: this machine's C library and gdb are not
        # its, and its interpreter names it.
        self.foreign = self.architecture is not runtime.HOST

    def close(self):
        self._file.close()

    def dynamic(self):
        return next(s for s in self.elf.iter_sections() if isinstance(s, DynamicSection))

    def tags(self, tag):
        return [t.entry.d_val for t in self.dynamic().iter_tags() if t.entry.d_tag == tag]

    def needed(self):
        return [t.needed for t in self.dynamic().iter_tags() if t.entry.d_tag == "DT_NEEDED"]

    def dynamic_symbols(self):
        return list(self.elf.get_section_by_name(".dynsym").iter_symbols())[1:]

    def symbol_versions(self):
        """Undefined symbol name -> the version it requires, or None."""
        versym = self.elf.get_section_by_name(".gnu.version")
        verneed = next(s for s in self.elf.iter_sections() if isinstance(s, GNUVerNeedSection))
        names = {}
        for _, auxes in verneed.iter_versions():
            for aux in auxes:
                names[aux.entry.vna_other] = aux.name
        result = {}
        for index, symbol in enumerate(self.dynamic_symbols(), start=1):
            if symbol.entry.st_shndx == "SHN_UNDEF":
                result[symbol.name] = names.get(versym.get_symbol(index).entry.ndx)
        return result


# The installed modules, and the toolchains they are built with here too:
# --toolchains all for every one, none for none (the interpreter matrix
# builds them on the target and the newest interpreter only).
OTHERS = [name for name in builds.TOOLCHAINS if name != builds.FREE_THREADED]
# Where the headers know a free-threaded build, it is made on every run.
FREE_THREADED_HEADERS = sys.version_info >= (3, 13)


def own_builds(config):
    toolchains = config.getoption("--toolchains")
    made = ["pip"] + {"all": OTHERS, "none": []}.get(toolchains, ["clang"])
    return made + ([builds.FREE_THREADED] if FREE_THREADED_HEADERS else [])


NO_LIMITED_API = (
    "a free-threaded interpreter has no limited API and the build leaves it "
    "out, while its symbols look the same to abi3audit: "
    "test_free_threaded_build_leaves_out_the_limited_api"
)


WHEEL = "wheel "  # a source of binaries: "wheel cp311", "wheel aarch64-cp314"


def release_wheels(release):
    """The wheels of the release that --release names, as sources."""
    if not release:
        return []
    names = os.listdir(release)
    return [WHEEL + w.name for w in lanes.WHEELS if any(w.matches(n) for n in names)]


def pytest_generate_tests(metafunc):
    """`binary`: the modules of each build for this interpreter, and with
    --release those of each wheel, whatever its interpreter and
    architecture: the checks of the binary itself. `own_binary`: the
    builds alone, for the checks of this interpreter's ABI (test_release.py
    checks each wheel's)."""
    for fixture, sources in (
        (
            "binary",
            own_builds(metafunc.config) + release_wheels(metafunc.config.getoption("--release")),
        ),
        ("own_binary", own_builds(metafunc.config)),
    ):
        if fixture in metafunc.fixturenames:
            metafunc.parametrize(
                fixture,
                [(source, m) for source in sources for m in MODULE_NAMES],
                ids=[f"{source}-{m}" for source in sources for m in MODULE_NAMES],
                indirect=True,
                scope="module",
            )


@pytest.fixture(scope="session")
def built(tmp_path_factory, report, request):
    """built(source) -> {module: path}, built or unpacked once a session."""
    made = {}

    def get(source):
        if source == "pip":
            return {name: importlib.import_module(name).__file__ for name in MODULE_NAMES}
        if source.startswith(WHEEL):
            return unpacked(source[len(WHEEL) :], request.config.getoption("--release"))
        if source not in made:
            try:
                made[source] = builds.build(source, str(tmp_path_factory.mktemp("build")))
            except builds.Unavailable as error:
                made[source] = str(error)
        if isinstance(made[source], str):
            require_or_skip(f"{source}: {made[source]}")
        report("toolchains", source, f"built with {builds.compiler_version(source)}")
        return made[source]

    def unpacked(name, release):
        if name not in made:
            (wheel,) = [w for w in lanes.WHEELS if w.name == name]
            (file,) = [n for n in os.listdir(release) if wheel.matches(n)]
            out = str(tmp_path_factory.mktemp("wheel"))
            with zipfile.ZipFile(os.path.join(release, file)) as z:
                z.extractall(out)
            made[name] = {
                m: os.path.join(out, n)
                for m in MODULE_NAMES
                for n in os.listdir(out)
                if n.startswith(m + ".") and n.endswith(".so")
            }
        return made[name]

    return get


def open_binary(request, built):
    source, name = request.param
    b = Binary(name, built(source)[name])
    b.toolchain = source
    return b


@pytest.fixture(scope="module")
def binary(request, built):
    b = open_binary(request, built)
    yield b
    b.close()


@pytest.fixture(scope="module")
def own_binary(request, built):
    b = open_binary(request, built)
    yield b
    b.close()


def readelf(*args):
    return subprocess.run(
        ["readelf", "-W", *args], check=True, capture_output=True, text=True
    ).stdout


def test_position_independent_without_text_relocations(binary):
    assert binary.elf.header.e_type == "ET_DYN"
    assert binary.tags("DT_TEXTREL") == []
    assert all(not flags & DF_TEXTREL for flags in binary.tags("DT_FLAGS"))
    for segment in binary.elf.iter_segments():
        if segment.header.p_type == "PT_LOAD":
            flags = segment.header.p_flags
            assert not (flags & P_FLAGS.PF_W and flags & P_FLAGS.PF_X), "W+X segment"


def test_full_relro_and_immediate_binding(binary):
    assert any(flags & DF_BIND_NOW for flags in binary.tags("DT_FLAGS"))
    assert any(flags & DF_1_NOW for flags in binary.tags("DT_FLAGS_1"))
    relro = [s for s in binary.elf.iter_segments() if s.header.p_type == "PT_GNU_RELRO"]
    assert len(relro) == 1
    start = relro[0].header.p_vaddr
    end = start + relro[0].header.p_memsz
    # Full RELRO: every GOT entry becomes read-only after relocation.
    for name in (".got", ".got.plt"):
        got = binary.elf.get_section_by_name(name)
        if got is not None and got.header.sh_size:
            assert start <= got.header.sh_addr
            assert got.header.sh_addr + got.header.sh_size <= end, name


def test_exports_only_its_init_function(binary):
    # Section symbols (aarch64's and s390x's linkers keep some) name nothing.
    defined = [
        s.name
        for s in binary.dynamic_symbols()
        if s.entry.st_shndx != "SHN_UNDEF" and s.entry.st_info.type != "STT_SECTION"
    ]
    assert defined == [f"PyInit_{binary.name}"]


def test_needs_only_the_c_library(binary):
    assert sorted(binary.needed()) == sorted(binary.architecture.needed)


def test_imports_only_the_python_api_and_glibc(own_binary):
    binary = own_binary
    versions = binary.symbol_versions()
    python_api = {name for name, version in versions.items() if version is None}
    glibc = {name: version for name, version in versions.items() if version is not None}
    assert all(version.startswith("GLIBC_") for version in glibc.values()), glibc
    # A C++ runtime leftover (operator new[], __cxa_guard_acquire, ...) would
    # be unversioned and not found in the interpreter.
    for name in python_api:
        assert name.startswith(runtime.API_PREFIXES), name
        assert hasattr(runtime.runtime_library(), name), name
    if binary.foreign:
        return  # this machine's C library is another architecture's
    for name in glibc:
        assert hasattr(ctypes.CDLL("libc.so.6"), name), name


def test_requires_no_glibc_newer_than_its_architectures_first(binary):
    """2.4 on x86-64 and s390x; aarch64 and ppc64le came with 2.17."""
    for name, version in binary.symbol_versions().items():
        if version is None:
            continue
        major, minor = (int(part) for part in version[len("GLIBC_") :].split(".")[:2])
        assert (major, minor) <= binary.architecture.glibc_floor, f"{name}@{version}"


# By number: a pyelftools older than the property (Debian 12's, for
# aarch64's) gives the number and the raw bytes.
PROPERTY_NUMBERS = {
    "GNU_PROPERTY_X86_FEATURE_1_AND": 0xC0000002,
    "GNU_PROPERTY_AARCH64_FEATURE_1_AND": 0xC0000000,
}


def properties(binary):
    """The GNU properties the linker recorded: {type number: data}."""
    section = binary.elf.get_section_by_name(".note.gnu.property")
    order = "little" if binary.elf.little_endian else "big"
    found = {}
    for note in section.iter_notes() if section is not None else ():
        if note.n_type == "NT_GNU_PROPERTY_TYPE_0":
            for p in note.n_desc:
                data = p.pr_data
                if isinstance(data, bytes) and len(data) == 4:
                    data = int.from_bytes(data, order)
                found[PROPERTY_NUMBERS.get(p.pr_type, p.pr_type)] = data
    return found


def test_control_flow_protection_of_the_architecture(binary):
    expected = binary.architecture.control_flow
    if expected is None:
        assert not properties(binary), "a protection this architecture lacks"
        return
    kind, bits = expected
    assert properties(binary).get(PROPERTY_NUMBERS[kind], 0) & bits == bits, properties(binary)


def producers(debug_path):
    """The compiler options of each compilation unit, as the debug file holds them."""
    found = re.findall(r"DW_AT_producer\s*:.*?: (.*)", readelf("--debug-dump=info", debug_path))
    assert found
    return [producer.split() for producer in found]


def test_stack_protector_is_strong(binary):
    assert "__stack_chk_fail" in binary.symbol_versions()
    for options in producers(binary.debug_path):
        if "GIMPLE" in options:
            continue  # a unit that -flto made at the link: the compiles' options hold
        assert "-fstack-protector-strong" in options, options
        assert "-fPIC" in options, options


def fortify_levels(debug_path):
    """The levels glibc's headers took from _FORTIFY_SOURCE, and the optimizer."""
    macros = readelf("--debug-dump=macro", debug_path)
    return {int(level) for level in re.findall(r"macro : __USE_FORTIFY_LEVEL (\d)$", macros, re.M)}


def test_fortified_at_the_level_asked_for_and_at_least_2(binary):
    """_FORTIFY_SOURCE 2 at least, where the optimizer runs; a builder's
    higher level stays."""
    levels = fortify_levels(binary.debug_path)
    if binary.toolchain.endswith("Debug"):
        assert levels <= {0}, "glibc's checks need the optimizer"
        return
    assert levels == {2}, levels


# The limited API that a build for each interpreter compiles against: 3.7's,
# and from 3.12 and 3.13 on the release's that first has the declarations of
# a module for isolated interpreters. The functions stay 3.7's (abi3audit).
LIMITED_API = [((3, 13), "0x030d0000"), ((3, 12), "0x030c0000"), ((3, 7), "0x03070000")]


NO_STABLE_ABI = "PyPy has no stable ABI: its wheels are tagged by PyPy release"


@runtime.cpython_only(NO_STABLE_ABI)
def test_compiled_against_the_limited_api(own_binary):
    binary = own_binary
    if binary.toolchain == builds.FREE_THREADED:
        pytest.skip(NO_LIMITED_API)
    expected = next(level for version, level in LIMITED_API if sys.version_info >= version)
    macros = readelf("--debug-dump=macro", binary.debug_path)
    assert set(re.findall(r"macro : Py_LIMITED_API (\S+)$", macros, re.M)) == {expected}
    if not binary.foreign:  # named by the target's interpreter
        assert binary.path.endswith(importlib.machinery.EXTENSION_SUFFIXES[0])


@pytest.mark.skipif(
    not FREE_THREADED_HEADERS, reason="the headers before 3.13 know no free-threaded interpreter"
)
def test_free_threaded_build_leaves_out_the_limited_api(built):
    """Compiled only: no free-threaded interpreter can be had to load it."""
    for name, path in built(builds.FREE_THREADED).items():
        macros = readelf("--debug-dump=macro", path + ".debug")
        assert re.search(r"macro : Py_GIL_DISABLED 1$", macros, re.M), name
        assert "Py_LIMITED_API" not in macros, name


# Section types of dynamic linking: none of them belongs in a debug file.
DYNAMIC_TYPES = {
    "SHT_DYNAMIC",
    "SHT_DYNSYM",
    "SHT_HASH",
    "SHT_GNU_HASH",
    "SHT_GNU_verdef",
    "SHT_GNU_verneed",
    "SHT_GNU_versym",
    "SHT_RELA",
    "SHT_REL",
    "SHT_RELR",
}


def test_debug_file_holds_no_dynamic_linking_sections(binary):
    with open(binary.debug_path, "rb") as f:
        found = [
            (s.name, s.header.sh_type)
            for s in ELFFile(f).iter_sections()
            if s.header.sh_type in DYNAMIC_TYPES or s.name in (".interp", ".dynstr")
        ]
    assert found == []


def test_shipped_stripped(binary):
    names = [s.name for s in binary.elf.iter_sections()]
    assert ".symtab" not in names
    assert not [n for n in names if n.startswith(".debug")]


def test_debug_file_found_through_its_debug_link(binary):
    link = binary.elf.get_section_by_name(".gnu_debuglink").data()
    name, _, rest = link.partition(b"\0")
    crc = int.from_bytes(rest[-4:], binary.architecture.byteorder)
    assert name.decode() == os.path.basename(binary.debug_path)
    with open(binary.debug_path, "rb") as f:
        debug = f.read()
    assert zlib.crc32(debug) == crc
    with open(binary.debug_path, "rb") as f:
        debug_elf = ELFFile(f)
        assert debug_elf.get_section_by_name(".debug_info") is not None
        assert build_id(debug_elf) == build_id(binary.elf)


def build_id(elf):
    for note in elf.get_section_by_name(".note.gnu.build-id").iter_notes():
        if note.n_type == "NT_GNU_BUILD_ID":
            return note.n_desc
    raise AssertionError("no build id")


def test_gdb_resolves_symbols_through_the_debug_file(binary):
    if shutil.which("gdb") is None:
        pytest.skip("gdb is not installed")
    if binary.foreign:
        pytest.skip("this machine's gdb reads its own architecture's binaries")
    out = subprocess.run(
        ["gdb", "-batch", "-nx", "-ex", f"info functions PyInit_{binary.name}", binary.path],
        capture_output=True,
        text=True,
        timeout=120,
    ).stdout
    # Only the debug file knows the line that defines the symbol (and its
    # source file, which -flto's units call <artificial>).
    assert re.search(
        rf"^File (.*\.cpp|<artificial>):\n\d+:\s.*PyInit_{binary.name}\(", out, re.M
    ), out


@runtime.cpython_only(NO_STABLE_ABI)
def test_abi3audit_finds_only_the_3_7_limited_api(own_binary):
    binary = own_binary
    if binary.toolchain == builds.FREE_THREADED:
        pytest.skip(NO_LIMITED_API)
    here = os.path.dirname(sys.executable)
    tool = shutil.which("abi3audit", path=os.pathsep.join([here, os.environ.get("PATH", "")]))
    if tool is None:
        require_or_skip("abi3audit is not installed (it needs Python 3.9 or newer)")
    out = subprocess.run(
        [tool, "--report", "--strict", "--assume-minimum-abi3", "3.7", binary.path],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    (report,) = json.loads(out.stdout)["specs"].values()
    result = report["object"]["result"]
    assert result["is_abi3"] and result["is_abi3_baseline_compatible"], result
    assert (result["non_abi3_symbols"], result["future_abi3_objects"]) == ([], {}), result
    assert result["computed"] == "3.7", result


def sections(path):
    with open(path, "rb") as f:
        return {s.name for s in ELFFile(f).iter_sections()}


def debug_macros(paths):
    return readelf("--debug-dump=macro", paths["extentcopy"] + ".debug")


def copies_under_the_sanitizer(paths, tmp_path):
    """The module loads with the sanitizer runtime preloaded, and copies."""
    runtime = subprocess.run(
        ["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True, check=True
    ).stdout.strip()
    src = tmp_path / "src"
    src.write_bytes(os.urandom(100_000))
    script = (
        "import os, sys; import extentcopy; "
        "s = os.open(sys.argv[1], 0); d = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT); "
        "print(extentcopy.file_copy(s, d))"
    )
    env = dict(
        os.environ,
        LD_PRELOAD=runtime,
        ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0",
        PYTHONPATH=os.path.dirname(paths["extentcopy"]),  # this build, not the venv's
    )
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            script,
            str(src),
            str(tmp_path / "dst"),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "dst").read_bytes() == src.read_bytes()
    return "__asan_init" in readelf("--dyn-syms", paths["extentcopy"])


# A builder's flags, each where it belongs: name, environment, what shows it.
BUILDER_FLAGS = [
    (
        "CFLAGS reach the C++ compiles",
        {"CFLAGS": "-DFROM_CFLAGS=7"},
        lambda paths, tmp: re.search(r"macro : FROM_CFLAGS 7$", debug_macros(paths), re.M),
    ),
    (
        "CXXFLAGS reach the link",
        {"CXXFLAGS": "-fuse-ld=gold"},
        lambda paths, tmp: ".note.gnu.gold-version" in sections(paths["extentcopy"]),
    ),
    (
        "a builder's _FORTIFY_SOURCE=3 stays 3",
        {"CXXFLAGS": "-D_FORTIFY_SOURCE=3"},
        lambda paths, tmp: fortify_levels(paths["extentcopy"] + ".debug") == {3},
    ),
    (
        "CFLAGS that only C takes stay out of the C++ compiles",
        {"CFLAGS": "-Werror=implicit-function-declaration -Wstrict-prototypes -std=c11"},
        lambda paths, tmp: (
            not any(
                "-std=c11" in options or "-Wstrict-prototypes" in options
                for options in producers(paths["extentcopy"] + ".debug")
            )
        ),
    ),
    (
        "-fsanitize in CFLAGS gives a sanitizer build",
        {"CFLAGS": "-fsanitize=address"},
        copies_under_the_sanitizer,
    ),
]


@pytest.mark.parametrize("name, env, shows", BUILDER_FLAGS, ids=[r[0] for r in BUILDER_FLAGS])
def test_builder_flags_take_effect(name, env, shows, tmp_path, report, request):
    if request.config.getoption("--toolchains") == "none":
        pytest.skip("--toolchains none: no builds of its own")
    if "gold" in env.get("CXXFLAGS", "") and shutil.which("ld.gold") is None:
        require_or_skip("ld.gold is not installed (binutils)")
    paths = builds.build_with(env, str(tmp_path / "build"))
    assert shows(paths, tmp_path)
    report("toolchains", f"builder's flags: {name}", "held")
