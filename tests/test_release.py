"""The release as a user gets it: every wheel installed from the release's
files alone into a fresh venv of its interpreter (the other architectures'
in their roots, under qemu-user), the sdist built and installed from its
file, and what each wheel must hold. Runs on a release that --release
names: `nox -s release` makes one and runs these on it."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

import pytest

from harness import lanes
from tests.helpers.environment import build_docs, require_or_skip

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = [pytest.mark.project]

MODULES = ("extentcopy", "casemap")
SIZE = 8 << 20

# A sparse file of data between holes, copied: what the copy returned,
# whether the bytes are the same, and the blocks of source and copy.
SPARSE = """\
import os, sys, tempfile
import casemap, extentcopy
with tempfile.TemporaryDirectory(dir=sys.argv[1]) as d:
    src, dst = os.path.join(d, "src"), os.path.join(d, "dst")
    with open(src, "wb") as f:
        for offset in (1 << 20, 5 << 20):
            f.seek(offset)
            f.write(os.urandom(1 << 16))
        f.truncate(int(sys.argv[2]))
    s = os.open(src, os.O_RDONLY)
    t = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        copied = extentcopy.file_copy(s, t)
    finally:
        os.close(s)
        os.close(t)
    with open(src, "rb") as a, open(dst, "rb") as b:
        same = a.read() == b.read()
    print(extentcopy.__file__, copied, same, os.stat(src).st_blocks, os.stat(dst).st_blocks,
          casemap.toupper(97))
"""


@pytest.fixture(scope="session")
def release(request):
    path = request.config.getoption("--release")
    if not path:
        pytest.skip("no release given (--release DIR): nox -s release makes one and checks it")
    return os.path.abspath(path)


def sums(release):
    with open(os.path.join(release, lanes.SUMS)) as f:
        return dict(reversed(line.split()) for line in f if line.strip())


def test_the_sums_name_every_file_and_match_it(release):
    listed = sums(release)
    assert sorted(listed) == sorted(n for n in os.listdir(release) if n != lanes.SUMS)
    for name, digest in listed.items():
        with open(os.path.join(release, name), "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == digest, name


@pytest.fixture(params=lanes.WHEELS, ids=lambda wheel: wheel.name)
def wheel(request, release):
    """A wheel of the release, and its file."""
    found = [name for name in os.listdir(release) if request.param.matches(name)]
    if not found:
        pytest.skip(f"{request.param.name} is not in this release (--only)")
    (name,) = found
    return request.param, os.path.join(release, name)


def test_wheel_holds_both_modules_their_debug_files_and_the_stubs(wheel):
    _, path = wheel
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        top = sorted(n for n in names if "/" not in n)
        debug = [n for n in top if n.startswith("casemap") and n.endswith(".debug")]
        suffix = debug[0][len("casemap") : -len(".debug")] if debug else ""
        assert re.fullmatch(r"\.[\w.-]+\.so", suffix), top
        assert top == sorted(m + suffix + end for m in MODULES for end in ("", ".debug"))
        for module in MODULES:
            link = debug_link(z.read(module + suffix))
            debug = z.read(module + suffix + ".debug")
            assert link == (module + suffix + ".debug", zlib.crc32(debug)), module
    packages = {n.split("/")[0] for n in names if "/" in n and ".dist-info/" not in n}
    assert packages == {"extentcopy-stubs", "casemap-stubs"}


def debug_link(data):
    """The file name and CRC that a module's .gnu_debuglink section holds."""
    import io

    from elftools.elf.elffile import ELFFile

    elf = ELFFile(io.BytesIO(data))
    link = elf.get_section_by_name(".gnu_debuglink").data()
    name, _, rest = link.partition(b"\0")
    order = "little" if elf.little_endian else "big"
    return name.decode(), int.from_bytes(rest[-4:], order)


def test_auditwheel_finds_the_oldest_policy_of_its_architecture(wheel):
    lane_wheel, path = wheel
    out = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", path],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    ).stdout
    assert lane_wheel.policy in out, out


def test_cpythons_modules_use_the_3_7_limited_api_only(wheel, tmp_path):
    lane_wheel, path = wheel
    if lane_wheel.lane.version.startswith("pypy"):
        pytest.skip("PyPy has no stable ABI")
    tool = shutil.which("abi3audit", path=os.path.dirname(sys.executable))
    if tool is None:
        require_or_skip("abi3audit is not installed (pip install abi3audit)")
    with zipfile.ZipFile(path) as z:
        z.extractall(tmp_path)
    modules = [str(tmp_path / n) for n in os.listdir(tmp_path) if n.endswith(".so")]
    done = subprocess.run(
        [tool, "--strict", "--assume-minimum-abi3", "3.7", *modules],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.fixture
def place(release):
    """A directory under this checkout, which the chroot and the roots see,
    holding a copy of the release's files (links) for pip to find them in."""
    os.makedirs(os.path.join(ROOT, "build-release"), exist_ok=True)
    directory = tempfile.mkdtemp(prefix="check-", dir=os.path.join(ROOT, "build-release"))
    shutil.copytree(release, os.path.join(directory, "links"))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def where(lane):
    """The command prefix that runs a lane's interpreter where it lives, and that interpreter."""
    if lane.emulated:
        if os.geteuid() != 0:
            require_or_skip("the other architectures' roots need root")
        return lanes.emulated_place(lane).command(), f"/usr/bin/python{lane.version}"
    interpreter = lanes.find(lane)
    if interpreter is None:
        require_or_skip(f"{lane.version} is not on this machine")
    return interpreter.place.command(), interpreter.path


def install_and_copy(lane, place, *requirement):
    """A fresh venv of the lane's interpreter, the requirement installed by
    its own pip, and the sparse copy there: what the copy printed."""
    prefix, python = where(lane)
    venv = os.path.join(place, "venv")
    # Only what the venv holds: not the modules a PYTHONPATH names.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}

    def run(*command):
        done = subprocess.run(
            [*prefix, *command], cwd=ROOT, env=env, capture_output=True, text=True, timeout=1800
        )
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        return done.stdout

    run(python, "-m", "venv", venv)
    run(f"{venv}/bin/python", "-m", "pip", "install", "-q", *requirement)
    script = os.path.join(place, "sparse.py")
    with open(script, "w") as f:
        f.write(SPARSE)
    return run(f"{venv}/bin/python", script, place, str(SIZE)).split(), venv


def assert_copied_sparse(out, venv):
    module, copied, same, src_blocks, dst_blocks, upper = out
    assert module.startswith(venv), module
    assert (int(copied), same, upper) == (SIZE, "True", "65")
    if int(src_blocks) * 512 < SIZE:  # where the filesystem keeps holes, the copy does too
        assert int(dst_blocks) <= int(src_blocks), (src_blocks, dst_blocks)


def test_wheel_installs_from_the_release_alone_and_copies_a_sparse_file(wheel, place):
    lane_wheel, _ = wheel
    out, venv = install_and_copy(
        lane_wheel.lane,
        place,
        "--no-index",
        "--find-links",
        os.path.join(place, "links"),
        "extentcopy",
    )
    assert_copied_sparse(out, venv)


# The target and the newest interpreter build the sdist as pip builds it for
# a user (the build tools from the index, the project from the file).
SDIST_LANES = [lanes.BY_NAME["test-" + lanes.TARGET], lanes.BY_NAME["test-" + lanes.VERSIONS[-1]]]


@pytest.mark.parametrize("lane", SDIST_LANES, ids=lambda lane: lane.version)
def test_sdist_builds_and_installs_from_its_file_and_copies_a_sparse_file(lane, release, place):
    if lanes.SDIST not in os.listdir(release):
        pytest.skip("the sdist is not in this release (--only)")
    out, venv = install_and_copy(lane, place, os.path.join(place, "links", lanes.SDIST))
    assert_copied_sparse(out, venv)


def test_the_docs_build_from_the_unpacked_sdist_alone(release, tmp_path):
    """As a packager builds them: no checkout, no git, no network."""
    if lanes.SDIST not in os.listdir(release):
        pytest.skip("the sdist is not in this release (--only)")
    try:
        import myst_parser  # noqa: F401
        import sphinx  # noqa: F401
    except ImportError:
        require_or_skip("Sphinx and myst-parser are not installed (pip install .[docs])")
    import tarfile

    with tarfile.open(os.path.join(release, lanes.SDIST)) as sdist:
        sdist.extractall(str(tmp_path))
    (top,) = os.listdir(str(tmp_path))
    done = build_docs(os.path.join(str(tmp_path), top, "docs"), tmp_path / "html")
    assert done.returncode == 0, done.stderr
    assert os.path.exists(str(tmp_path / "html" / "performance.html"))
