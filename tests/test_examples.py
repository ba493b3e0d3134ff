"""The examples run as the README says."""

import os
import re
import subprocess
import sys

from conftest import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")


def run_example(name, *args):
    return subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name), *args],
        env=child_env(),
        check=True,
        capture_output=True,
        text=True,
        timeout=300,
    ).stdout


def test_copy_example_makes_and_copies_a_sparse_sample():
    out = run_example("copy_file.py")
    assert re.search(r"^copied\s+1,073,741,824 bytes$", out, re.M), out
    allocated = [int(n.replace(",", "")) for n in re.findall(r"([\d,]+) bytes allocated", out)]
    assert len(allocated) == 2 and all(n < 64 << 20 for n in allocated), out  # holes kept


def test_copy_example_shows_a_reflink_on_xfs(mounted):
    out = run_example("copy_file.py", "--dir", mounted("xfs"))
    assert re.search(r"^shared\s+8 of 8 destination extents shared .*\(reflink\)$", out, re.M), out


def test_copy_example_copies_a_given_file(tmp_path):
    dst = tmp_path / "passwd"
    out = run_example("copy_file.py", "/etc/passwd", str(dst))
    assert dst.read_bytes() == open("/etc/passwd", "rb").read()
    assert re.search(rf"^copied\s+{dst.stat().st_size:,} bytes$", out, re.M), out


def test_casemap_demo():
    out = run_example("casemap_demo.py")
    assert "LC_CTYPE=C" in out
    assert re.search(r"^\s+97\s+tolower\s+97\s+toupper\s+65$", out, re.M), out


def readme_block(containing):
    """The README's Python example that holds the given text."""
    with open(os.path.join(os.path.dirname(HERE), "README.md")) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    (block,) = [b for b in blocks if containing in b]
    return block


def test_readme_casemap_example_answers_as_its_comments_say(locale_path):
    """Run where its locale exists (the tests' own, by LOCPATH, as the
    README's localedef would make it system-wide)."""
    code = readme_block("import casemap")
    checks = "\nassert casemap.toupper(0xE4) == 0xC4, casemap.toupper(0xE4)"
    checks += "\nassert casemap.tolower(300) == 300\n"
    subprocess.run(
        [sys.executable, "-c", code + checks],
        env=dict(child_env(), LOCPATH=locale_path),
        check=True,
        timeout=60,
    )
