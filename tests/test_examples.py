"""The examples run as the README says."""

import contextlib
import hashlib
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from tests.helpers import TOP
from tests.helpers.environment import child_env, require_or_skip
from tests.helpers.fork_server import exit_code
from tests.helpers.interposer import rule, schedule
from tests.helpers.pages import python_block

pytestmark = [pytest.mark.project]

EXAMPLES = os.path.join(TOP, "examples")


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


@contextlib.contextmanager
def bind_mounted(source, target):
    """source's file seen at target too, as a bind mount shows it."""
    if os.geteuid() != 0:
        require_or_skip("a bind mount needs root")
    open(target, "w").close()
    subprocess.run(["mount", "--bind", source, target], check=True, timeout=60)
    try:
        yield target
    finally:
        subprocess.run(["umount", target], check=True, timeout=60)


@contextlib.contextmanager
def symlinked(source, target):
    os.symlink(source, target)
    yield target


@contextlib.contextmanager
def hard_linked(source, target):
    os.link(source, target)
    yield target


@contextlib.contextmanager
def same_path(source, _):
    yield source


@contextlib.contextmanager
def open_descriptor(source, _):
    """/proc/self/fd/N of a descriptor that the example inherits."""
    fd = os.open(source, os.O_RDONLY)
    try:
        yield fd
    finally:
        os.close(fd)


ALIASES = [same_path, symlinked, hard_linked, bind_mounted, open_descriptor]


@pytest.mark.parametrize("alias", ALIASES, ids=lambda a: a.__name__.replace("_", " "))
def test_copy_example_refuses_the_source_under_another_name(tmp_path, alias):
    """Nothing is written, not even an emptying, and both names are said."""
    source = tmp_path / "disk.img"
    source.write_bytes(os.urandom(256 << 10))
    before = hashlib.sha256(source.read_bytes()).digest(), source.stat().st_mtime_ns
    with alias(str(source), str(tmp_path / "alias.img")) as target:
        pass_fds = ()
        if isinstance(target, int):
            pass_fds, target = (target,), f"/proc/self/fd/{target}"
        done = subprocess.run(
            [sys.executable, os.path.join(EXAMPLES, "copy_file.py"), str(source), target],
            env=child_env(),
            capture_output=True,
            text=True,
            pass_fds=pass_fds,
            timeout=120,
        )
    assert done.returncode != 0, done.stdout
    assert f"{str(source)!r} and {target!r} are the same file" in done.stderr, done.stderr
    assert "copied" not in done.stdout
    assert (hashlib.sha256(source.read_bytes()).digest(), source.stat().st_mtime_ns) == before


SLOW = 64 << 20  # bytes, moved at 16 bytes a microsecond: about four seconds


@pytest.fixture
def slow_copy(tmp_path, interposer):
    """The example's command and environment for a copy of SLOW bytes that
    the kernel is made to move at 16 MB/s (the interposer sleeps before each
    in-kernel request), and its destination."""
    source, destination = tmp_path / "slow.bin", tmp_path / "copy.bin"
    with open(source, "wb") as f:
        for _ in range(SLOW >> 22):
            f.write(os.urandom(4 << 20))
    command = [sys.executable, os.path.join(EXAMPLES, "copy_file.py"), str(source)]
    env = dict(
        child_env(interposer),
        FAULT_SCHEDULE=schedule(
            rule("copy_file_range", "*", slow=16), rule("sendfile", "*", slow=16)
        ),
    )
    return command + [str(destination)], env, destination


def run_in_terminal(command, env, interrupt_at=None, timeout=120):
    """Runs command on a pseudo-terminal of its own: its exit status and the
    bar's frames, as the terminal drew them. With interrupt_at, Ctrl-C is
    typed once a frame shows at least that fraction."""
    pid, terminal = pty.fork()
    if pid == 0:  # the child: the terminal is its controlling one
        try:
            # as a shell gives its foreground job: a runner that started us
            # in the background (SIGINT ignored) must not make ^C a no-op
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execve(command[0], command, env)
        finally:
            os._exit(127)
    output, typed = b"", False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # EIO: the child's side closed
                break
            if not chunk:
                break
            output += chunk
            if interrupt_at is not None and not typed:
                shown = [f for f in frames(output) if f[0] >= interrupt_at]
                if shown:
                    os.write(terminal, b"\x03")
                    typed = True
        else:
            os.kill(pid, signal.SIGKILL)
        status = os.waitpid(pid, 0)[1]
    finally:
        os.close(terminal)
    return exit_code(status), output.decode(errors="replace")


def frames(output):
    """(fraction, text) of every bar that the output drew."""
    if isinstance(output, bytes):
        output = output.decode(errors="replace")
    found = re.findall(r"\[([#.]{30})\] (.*?) \((\d+)%\)", output)
    return [(int(percent) / 100, f"{bar} {text}") for bar, text, percent in found]


def test_copy_example_shows_a_bar_that_moves_and_ends_at_the_whole(slow_copy):
    command, env, destination = slow_copy
    status, output = run_in_terminal(command, env)
    assert status == 0, output
    drawn = frames(output)
    assert len({fraction for fraction, _ in drawn}) >= 3, output  # it moved
    assert [f for f, _ in drawn] == sorted(f for f, _ in drawn), output  # never back
    assert drawn[-1] == (1.0, "#" * 30 + " 64.0 MiB of 64.0 MiB"), output
    assert "s left" in output and "MiB/s" in output, output
    assert destination.stat().st_size == SLOW


def test_copy_example_stops_at_ctrl_c_with_its_bar_shown(slow_copy):
    command, env, destination = slow_copy
    status, output = run_in_terminal(command, env, interrupt_at=0.1)
    assert status == 130, output
    assert "interrupted" in output, output
    assert 0 < destination.stat().st_size < SLOW, output  # stopped part way


def test_copy_example_writes_plain_lines_where_not_on_a_terminal(slow_copy):
    command, env, destination = slow_copy
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines and all(line.startswith("progress ") for line in lines), done.stderr
    assert "\r" not in done.stderr and "\x1b" not in done.stderr
    assert lines[-1].startswith("progress 64.0 MiB of 64.0 MiB (100%)"), done.stderr
    assert re.search(r"^copied\s+67,108,864 bytes$", done.stdout, re.M), done.stdout


def test_casemap_demo():
    out = run_example("casemap_demo.py")
    assert "LC_CTYPE=C" in out
    assert re.search(r"^\s+97\s+tolower\s+97\s+toupper\s+65$", out, re.M), out


def test_readme_casemap_example_answers_as_its_comments_say(locale_path):
    """Run where its locale exists (the tests' own, by LOCPATH, as the
    README's localedef would make it system-wide)."""
    code = python_block("import casemap")
    checks = "\nassert casemap.toupper(0xE4) == 0xC4, casemap.toupper(0xE4)"
    checks += "\nassert casemap.tolower(300) == 300\n"
    subprocess.run(
        [sys.executable, "-c", code + checks],
        env=dict(child_env(), LOCPATH=locale_path),
        check=True,
        timeout=60,
    )


@pytest.mark.parametrize("alias", [None, symlinked, hard_linked], ids=["new", "symlink", "link"])
def test_readme_copy_example_checks_before_it_empties(tmp_path, alias):
    """As written, in a folder holding its disk.img: a copy, or, where
    disk-copy.img leads to disk.img, SameFileError and the source intact."""
    source = tmp_path / "disk.img"
    content = os.urandom(1 << 20)
    source.write_bytes(content)
    if alias is not None:
        alias(str(source), str(tmp_path / "disk-copy.img")).__enter__()
    done = subprocess.run(
        [sys.executable, "-c", python_block("extentcopy.file_copy")],
        cwd=str(tmp_path),
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert source.read_bytes() == content
    if alias is None:
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "disk-copy.img").read_bytes() == content
    else:
        assert "SameFileError: disk-copy.img is disk.img" in done.stderr, done.stderr


def test_usage_progress_lines_report_the_copy(slow_copy):
    """The usage page's watcher, around the slow copy: its lines climb to
    the whole, and the copy's result is the whole."""
    command, env, destination = slow_copy
    code = (
        "import os, sys, extentcopy\n"
        "src = os.open(sys.argv[1], os.O_RDONLY)\n"
        "dst = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
        + python_block("def watch", "docs/usage.md")
        + "print('result', copied)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, *command[-2:]],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    reports = [int(n.replace(",", "")) for n in re.findall(r"^([\d,]+) of ", done.stdout, re.M)]
    assert len(reports) >= 2 and reports == sorted(reports) and reports[0] < SLOW, done.stdout
    assert f"result {SLOW}" in done.stdout
