"""No reference is lost or kept: over thousands of calls of both modules,
with good arguments and bad ones, a debug build of CPython's count of every
reference (sys.gettotalrefcount) does not grow. The debug lanes run this
with --debug-interpreter, which makes a build without that count a failure."""

import gc
import os
import sys

import casemap
import extentcopy
import pytest

pytestmark = [pytest.mark.boundary]

CALLS = 5000
# What the interpreter's own caches may take in a run, far below a
# reference lost per call.
ALLOWED = CALLS // 50


def copy_calls(src, dst):
    """file_copy with a good pair, then with what it refuses."""

    def good():
        os.ftruncate(dst, 0)
        assert extentcopy.file_copy(src, dst) == 4096

    def refused():
        for args, error in (
            ((src,), TypeError),
            ((src, "dst"), TypeError),
            ((src, 2**40), OverflowError),
            ((-1, dst), OSError),
            ((src, src), OSError),
        ):
            try:
                extentcopy.file_copy(*args)
            except error:
                pass
            else:
                raise AssertionError(f"file_copy{args} did not raise {error.__name__}")

    return good, refused


def case_calls():
    def good():
        assert casemap.tolower(ord("A")) == ord("a") and casemap.toupper(-1) == -1

    def refused():
        for function, args, error in (
            (casemap.tolower, ("A",), TypeError),
            (casemap.toupper, (2**70,), OverflowError),
            (casemap.tolower, (), TypeError),
        ):
            try:
                function(*args)
            except error:
                pass
            else:
                raise AssertionError(f"{function.__name__}{args} did not raise {error.__name__}")

    return good, refused


def growth(call):
    """The total count's growth over CALLS calls, after as many to warm up."""
    for _ in range(CALLS):
        call()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(CALLS):
        call()
    gc.collect()
    return sys.gettotalrefcount() - before


@pytest.fixture
def counted(request):
    if not hasattr(sys, "gettotalrefcount"):
        if request.config.getoption("--debug-interpreter"):
            pytest.fail(f"{sys.executable} is not a debug build (no sys.gettotalrefcount)")
        pytest.skip("needs a debug build of CPython (sys.gettotalrefcount): the debug lanes")


@pytest.fixture
def pair(tmp_path):
    src_path, dst_path = tmp_path / "src", tmp_path / "dst"
    src_path.write_bytes(os.urandom(4096))
    src = os.open(str(src_path), os.O_RDONLY)
    dst = os.open(str(dst_path), os.O_RDWR | os.O_CREAT, 0o600)
    yield src, dst
    os.close(src)
    os.close(dst)


@pytest.mark.parametrize("which", ["good", "refused"])
def test_file_copy_keeps_no_reference(counted, pair, which):
    good, refused = copy_calls(*pair)
    assert growth(good if which == "good" else refused) < ALLOWED


@pytest.mark.parametrize("which", ["good", "refused"])
def test_case_mapping_keeps_no_reference(counted, which):
    good, refused = case_calls()
    assert growth(good if which == "good" else refused) < ALLOWED


def test_the_count_sees_a_reference_kept(counted):
    """The measure itself: a call that keeps one reference each time shows."""
    kept = []
    assert growth(lambda: kept.append(object())) >= CALLS
