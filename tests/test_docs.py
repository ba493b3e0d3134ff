"""The documentation builds with no warning and no network, and its pages
show every image they hold, in a real browser."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import SANITIZED, require_or_skip

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = ["index.html", "performance.html"]

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the documentation runs none of the modules' code"
)
# scripts/setup.sh gives the documentation's tools to the default venv only.
DEFAULT_VENV = os.path.basename(sys.prefix) == ".venv"


def tools_missing(what):
    if DEFAULT_VENV:
        require_or_skip(f"{what} not installed (pip install .[docs])")
    pytest.skip(f"the documentation is built in the default venv; {what} not installed here")


def offline():
    """A command prefix that leaves the network out, where one can be had."""
    if os.geteuid() == 0 and shutil.which("unshare"):
        return ["unshare", "--net", "--"]
    return []


@pytest.fixture(scope="module")
def html(tmp_path_factory):
    try:
        import myst_parser  # noqa: F401
        import sphinx  # noqa: F401
    except ImportError:
        tools_missing("Sphinx and myst-parser are")
    out = tmp_path_factory.mktemp("html")
    done = subprocess.run(
        [
            *offline(),
            sys.executable,
            "-m",
            "sphinx",
            "-W",
            "--keep-going",
            "-n",
            "-q",
            "-b",
            "html",
            os.path.join(ROOT, "docs"),
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    return out


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        tools_missing("selenium is")
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and driver):
        require_or_skip("Debian's chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    session = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    yield session
    session.quit()


IMAGES = """
return Array.from(document.images).map(function (image) {
    return [image.getAttribute("src"), image.complete && image.naturalWidth > 0];
});
"""


@pytest.mark.parametrize("page", PAGES)
def test_every_image_of_the_page_loads(page, html, browser):
    browser.get("file://" + str(html / page))
    images = browser.execute_script(IMAGES)
    assert images, f"{page} shows no image"
    assert [src for src, loaded in images if not loaded] == [], images


def test_the_tables_of_the_results_are_on_the_performance_page(html, browser):
    browser.get("file://" + str(html / "performance.html"))
    text = browser.find_element("tag name", "body").text
    assert "Measured " in text and "file_copy" in text
    assert browser.find_elements("tag name", "table"), "no table of the results"
