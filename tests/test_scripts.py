"""The archive the Debian unstable chroot comes from is the one this
machine's apt uses (scripts/mirror.sh), read from fake apt sources."""

import os
import subprocess

import pytest

pytestmark = [pytest.mark.project]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARCHIVE, LOCAL, SECURITY = (
    "http://archive.test/debian",
    "http://local.test/d",
    "http://security.test/debian-security",
)

SOURCES = [
    # name, {file under etc/apt: content}, the mirror expected
    (
        "deb822, the release's stanza after the security archive's",
        {
            "sources.list.d/debian.sources": f"Types: deb\nURIs: {SECURITY}\n"
            "Suites: bookworm-security\nComponents: main\n\n"
            f"Types: deb deb-src\nURIs: {ARCHIVE} {LOCAL}\nSuites: bookworm bookworm-updates\n"
            "Components: main\n"
        },
        ARCHIVE,
    ),
    (
        "deb822, a disabled stanza and a source-only one come first",
        {
            "sources.list.d/a.sources": f"Types: deb\nURIs: {LOCAL}\n"
            "Suites: bookworm\nEnabled: no\n\n"
            f"Types: deb-src\nURIs: {LOCAL}\nSuites: bookworm\n\n"
            f"Types: deb\nURIs: {ARCHIVE}\nSuites: bookworm\n"
        },
        ARCHIVE,
    ),
    (
        "one-line sources.list with options and comments",
        {
            "sources.list": f"# deb {LOCAL} bookworm main\n"
            f"deb [arch=amd64 signed-by=/k.gpg] {ARCHIVE} bookworm main\n"
        },
        ARCHIVE,
    ),
    (
        "another vendor's repository only",
        {"sources.list.d/vendor.list": f"deb {LOCAL} nodistro main\n"},
        "",
    ),
    ("no apt sources", {}, ""),
]


@pytest.mark.parametrize("name, files, expected", SOURCES, ids=[s[0] for s in SOURCES])
def test_mirror_comes_from_the_machines_apt_sources(name, files, expected, tmp_path):
    os.makedirs(tmp_path / "apt" / "sources.list.d")
    (tmp_path / "os-release").write_text("ID=debian\nVERSION_CODENAME=bookworm\n")
    for path, content in files.items():
        (tmp_path / "apt" / path).write_text(content)
    found = subprocess.run(
        ["bash", "-c", f'source {ROOT}/scripts/mirror.sh && host_mirror "$0"', str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout.strip()
    assert found == expected


def test_no_script_names_a_package_host():
    """Mirrors come from the machine or from DEBIAN_MIRROR, never from a script."""
    named = []
    harness = [
        os.path.join(ROOT, name) for name in ("noxfile.py", ".ci/run", ".pre-commit-config.yaml")
    ]
    for top, _, files in os.walk(os.path.join(ROOT, "scripts")):
        if "__pycache__" not in top:
            harness += [os.path.join(top, name) for name in files]
    for path in harness:
        with open(path) as f:
            if "://" in f.read():
                named.append(os.path.relpath(path, ROOT))
    assert named == []


@pytest.mark.parametrize(
    "version, tag", [("3.7", "cp37"), ("3.15", "cp315"), ("pypy3.9", "pp39"), ("pypy3.11", "pp311")]
)
def test_each_version_has_its_wheel_tag(version, tag):
    """The release expects each interpreter's wheel by this part of its tag."""
    from harness import lanes

    assert lanes.wheel_tag(version) == tag


def release_names():
    """A whole release's file names, as the release makes them."""
    from harness import lanes

    names = [lanes.SDIST, lanes.SUMS]
    for wheel in lanes.WHEELS:
        tag = lanes.wheel_tag(wheel.lane.version)
        abi = tag + ("m" if tag == "cp37" else "")
        old = {"x86_64": "manylinux1_x86_64"}.get(
            wheel.lane.architecture, f"manylinux2014_{wheel.lane.architecture}"
        )
        names.append(f"extentcopy-{lanes.VERSION}-{tag}-{abi}-{old}.{wheel.policy}.whl")
    return lanes, names


def aarch64_at(policy):
    return lambda name: (
        name.replace("manylinux_2_17_aarch64", policy) if "-cp311-" in name else name
    )


# name, what is done to a whole release's names, what the check finds missing / extra
DIRECTORIES = [
    ("the whole release", lambda names: names, 0, 0),
    ("a wheel missing", lambda names: [n for n in names if "-cp312-" not in n], 1, 0),
    ("a file of another kind", lambda names: names + ["notes.txt"], 0, 1),
    (
        "two wheels of one tag",
        lambda names: names + [names[2].replace("manylinux1", "linux")],
        0,
        1,
    ),
    (
        "a wheel of a newer policy",
        lambda names: [aarch64_at("manylinux_2_28_aarch64")(n) for n in names],
        1,
        1,
    ),
    ("no sums", lambda names: [n for n in names if n != "SHA256SUMS"], 1, 0),
]


@pytest.mark.parametrize(
    "name, change, missing, extra", DIRECTORIES, ids=[d[0] for d in DIRECTORIES]
)
def test_release_refuses_a_directory_without_exactly_its_files(name, change, missing, extra):
    lanes, names = release_names()
    found_missing, found_extra = lanes.unexpected_files(change(names), lanes.WHEELS)
    assert (len(found_missing), len(found_extra)) == (missing, extra), (found_missing, found_extra)
