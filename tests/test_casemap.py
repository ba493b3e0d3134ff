import inspect
import locale
import threading

import casemap
import pytest

from tests.helpers.locales import (
    BUILT_IN,
    LC_CTYPE_MASK,
    SINGLE_BYTE,
    ctype_locale,
    libc,
    locpath,
)

pytestmark = [pytest.mark.boundary]


INT_MAX = 2**31 - 1
INT_MIN = -(2**31)
DE = "de_DE.ISO-8859-1"

# argument, tolower, toupper, locale (None: the same in every locale)
EDGE_CASES = [
    (97, 97, 65, "C"),
    (97, 97, 65, "POSIX"),
    (65, 97, 65, "C"),
    (65, 97, 65, "POSIX"),
    (-1, -1, -1, None),
    (-128, 128, 128, "C"),
    (-2, 254, 254, "C"),
    (255, 255, 255, "C"),
    (256, 256, 256, None),
    (-129, -129, -129, None),
    (INT_MAX, INT_MAX, INT_MAX, None),
    (INT_MIN, INT_MIN, INT_MIN, None),
    (228, 228, 196, DE),
    (196, 228, 196, DE),
    (-28, 228, 196, DE),  # 228 read as a signed byte
]
ALL_LOCALES = [*BUILT_IN, *SINGLE_BYTE]


def cases_in(name):
    return [(c, lower, upper) for c, lower, upper, where in EDGE_CASES if where in (None, name)]


@pytest.mark.parametrize("name", ALL_LOCALES)
def test_edge_cases(name, locale_path):
    with ctype_locale(name, locale_path):
        for c, lower, upper in cases_in(name):
            assert (casemap.tolower(c), casemap.toupper(c)) == (lower, upper), c


CODES = [*range(-200, 301), INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX]


@pytest.mark.parametrize("name", ALL_LOCALES)
def test_agrees_with_the_c_library(name, locale_path):
    with ctype_locale(name, locale_path):
        lower = [casemap.tolower(c) for c in CODES]
        upper = [casemap.toupper(c) for c in CODES]
        assert lower == [libc.tolower(c) for c in CODES]
        assert upper == [libc.toupper(c) for c in CODES]


def test_single_byte_locales_really_differ_from_c(locale_path):
    """Guards the agreement test: each compiled locale maps codes that C keeps."""
    for name in SINGLE_BYTE:
        with ctype_locale(name, locale_path):
            changed = [c for c in range(128, 256) if casemap.toupper(c) != c]
        assert changed, name


def test_next_call_follows_setlocale(locale_path):
    with ctype_locale(DE, locale_path):
        assert (casemap.toupper(228), casemap.tolower(196)) == (196, 228)
        locale.setlocale(locale.LC_CTYPE, "C")
        assert (casemap.toupper(228), casemap.tolower(196)) == (228, 196)
        with locpath(locale_path):
            locale.setlocale(locale.LC_CTYPE, "tr_TR.ISO-8859-9")
        assert (casemap.toupper(105), casemap.tolower(73)) == (221, 253)  # dotted and dotless i


def test_each_thread_answers_by_its_own_locale(locale_path):
    locales = ["tr_TR.ISO-8859-9", DE, "ru_RU.KOI8-R", "C"]
    names = locales * 4  # sixteen threads, four to a locale
    barrier = threading.Barrier(len(names))
    results, errors = {}, []

    def worker(index, name):
        handle = libc.newlocale(LC_CTYPE_MASK, name.encode(), None)
        if not handle:
            errors.append(name)
            barrier.abort()
            return
        old = libc.uselocale(handle)
        try:
            barrier.wait()  # every thread now holds its locale at once
            expected = [(libc.tolower(c), libc.toupper(c)) for c in range(-128, 256)]
            for _ in range(50):  # the others keep calling meanwhile
                mine = [(casemap.tolower(c), casemap.toupper(c)) for c in range(-128, 256)]
                if mine != expected:
                    errors.append((index, name))
            barrier.wait()
            results[index] = (name, tuple(mine))
        finally:
            libc.uselocale(old)
            libc.freelocale(handle)

    # LOCPATH is process-wide: set once, not by each thread around its own call.
    with ctype_locale("C"), locpath(locale_path):
        threads = [threading.Thread(target=worker, args=(i, n)) for i, n in enumerate(names)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        main_thread = [casemap.toupper(c) for c in range(128, 256)]
    assert errors == []
    assert main_thread == list(range(128, 256))
    by_locale = {}
    for name, answers in results.values():
        by_locale.setdefault(name, set()).add(answers)
    assert len(results) == len(names)
    assert all(len(answers) == 1 for answers in by_locale.values())  # same locale, same answers
    assert len({answers.pop() for answers in by_locale.values()}) == len(locales)  # all differ


@pytest.mark.parametrize("function", [casemap.tolower, casemap.toupper])
@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((2**31,), {}, OverflowError),
        ((-(2**31) - 1,), {}, OverflowError),
        (("a",), {}, TypeError),
        ((b"a",), {}, TypeError),
        ((1.5,), {}, TypeError),
        ((), {}, TypeError),
        ((1, 2), {}, TypeError),
        ((), {"c": 97}, TypeError),
        ((97,), {"c": 97}, TypeError),
    ],
)
def test_argument_errors(function, args, kwargs, error):
    with pytest.raises(error) as raised:
        function(*args, **kwargs)
    if not kwargs:
        assert function.__name__ not in str(raised.value)  # bare "i" format


def test_docstrings_namespace_and_no_text_signature():
    assert casemap.__doc__ == "Module for converting case using the system locale"
    assert casemap.tolower.__doc__ == "Convert to lower case using system locale."
    assert casemap.toupper.__doc__ == "Convert to upper case using system locale."
    public = [name for name in vars(casemap) if not name.startswith("__")]
    assert public == ["tolower", "toupper"]
    for function in (casemap.tolower, casemap.toupper):
        assert function.__text_signature__ is None
        with pytest.raises(ValueError):
            inspect.signature(function)


# What the pages say of the locale in force. The environment of a new
# interpreter: which variables it holds, and what 0xE4 maps to with no
# setlocale call.
STARTUP = [
    ({"LC_CTYPE": DE}, 0xC4),
    ({"LANG": DE}, 0xC4),
    ({"LC_ALL": "C", "LC_CTYPE": DE}, 0xE4),  # LC_ALL first
    ({"LC_ALL": "C.UTF-8"}, 0xE4),
    ({}, 0xE4),  # nothing set: "C"
]


@pytest.mark.parametrize("settings, upper", STARTUP, ids=lambda v: str(v))
def test_the_interpreter_takes_lc_ctype_from_the_environment_as_it_starts(
    settings, upper, locale_path
):
    import os
    import subprocess
    import sys

    from tests.helpers.environment import child_env

    env = {k: v for k, v in child_env().items() if not k.startswith(("LC_", "LANG"))}
    if DE in settings.values():
        env["LOCPATH"] = locale_path
    env.update(settings)
    code = "import casemap; print(casemap.toupper(0xE4))"
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == upper, (settings, os.environ.get("LOCPATH"))


def test_a_utf8_locale_leaves_codes_128_to_255_alone():
    """Its tables are per byte, and no byte above 127 is a character there."""
    with ctype_locale("C.UTF-8"):
        assert [casemap.toupper(c) for c in range(128, 256)] == list(range(128, 256))
        assert [casemap.tolower(c) for c in range(128, 256)] == list(range(128, 256))
        assert (casemap.toupper(ord("a")), casemap.tolower(ord("A"))) == (ord("A"), ord("a"))


def test_a_user_without_root_makes_the_locale_in_a_folder_of_their_own():
    """localedef into a folder that user owns, then LOCPATH: the README's
    casemap example answers as its comments say."""
    import os
    import shutil
    import subprocess
    import sys
    import tempfile

    from tests.helpers.environment import child_env, require_or_skip
    from tests.helpers.pages import python_block

    if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        require_or_skip("no localedef or no locale sources (Debian package locales)")
    # A folder that such a user can reach: pytest's own directory is root's alone.
    home = tempfile.mkdtemp(prefix="extentcopy-user-")
    try:
        folder = os.path.join(home, "locales")
        os.mkdir(folder)
        as_user = []
        if os.geteuid() == 0:  # the tests' root acts as a user who is not
            os.chmod(home, 0o755)
            os.chown(folder, 65534, 65534)
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        subprocess.run(
            [*as_user, "localedef", "-i", "de_DE", "-f", "ISO-8859-1", os.path.join(folder, DE)],
            check=True,
            capture_output=True,
            timeout=120,
        )
        checks = "\nassert casemap.toupper(0xE4) == 0xC4\nassert casemap.tolower(300) == 300\n"
        subprocess.run(
            [sys.executable, "-c", python_block("import casemap") + checks],
            env=dict(child_env(), LOCPATH=folder),
            check=True,
            timeout=60,
        )
    finally:
        shutil.rmtree(home)
