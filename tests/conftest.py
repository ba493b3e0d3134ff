import importlib
import os

import pytest

MODULE_NAMES = ("extentcopy", "casemap")


def pytest_report_header(config):
    lines = []
    for name in MODULE_NAMES:
        try:
            lines.append(f"{name}: {importlib.import_module(name).__file__}")
        except ImportError as error:
            lines.append(f"{name}: not importable ({error})")
    return lines


def require_or_skip(reason):
    """Skip where the machine lacks a facility; in CI a missing one fails."""
    if os.environ.get("CI"):
        pytest.fail(f"required in CI: {reason}")
    pytest.skip(reason)


@pytest.fixture(scope="session")
def locale_path(tmp_path_factory):
    import locales

    path = locales.compile_locales(str(tmp_path_factory.mktemp("locales")))
    if path is None:
        require_or_skip("localedef is not installed (Debian package libc-bin/locales)")
    return path
