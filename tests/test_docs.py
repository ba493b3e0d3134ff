"""The documentation builds with no warning and no network, and its pages
read well in a real browser: every image loads, no page scrolls sideways in
a window 1280 pixels wide, commands and options show as typed, numbers as a
reader writes them, and the index starts with how to install and a first
example. The README's figures are those of the results files."""

import json
import os
import re
import shutil
import sys

import pytest

from tests.helpers.environment import SANITIZED, build_docs, require_or_skip

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = ["index.html", "performance.html"]
# Every page of the documentation, by its source.
EVERY_PAGE = sorted(
    name[: -len(".md")] + ".html"
    for name in os.listdir(os.path.join(ROOT, "docs"))
    if name.endswith(".md")
)

pytestmark = [
    pytest.mark.docs,
    pytest.mark.no_sanitizer,
    pytest.mark.skipif(SANITIZED, reason="the documentation runs none of the modules' code"),
]
# scripts/setup.sh gives the documentation's tools to the default venv only.
DEFAULT_VENV = os.path.basename(sys.prefix) == ".venv"


def tools_missing(what):
    if DEFAULT_VENV:
        require_or_skip(f"{what} not installed (pip install .[docs])")
    pytest.skip(f"the documentation is built in the default venv; {what} not installed here")


@pytest.fixture(scope="module")
def html(tmp_path_factory):
    try:
        import myst_parser  # noqa: F401
        import sphinx  # noqa: F401
    except ImportError:
        tools_missing("Sphinx and myst-parser are")
    out = tmp_path_factory.mktemp("html")
    done = build_docs(os.path.join(ROOT, "docs"), out)
    assert done.returncode == 0, done.stderr
    return out


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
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
    # Its profile goes with the test's files, not into /tmp for good.
    options.add_argument(f"--user-data-dir={tmp_path_factory.mktemp('chromium')}")
    session = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    session.set_window_size(1280, 900)
    yield session
    session.quit()


def open_page(browser, path, tries=3):
    """The page, loaded and drawn: its title shown. On a loaded machine a
    tab's renderer can give up and leave a blank page, which a new load
    mends; Selenium waits for the load, not for the elements."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait

    for _ in range(tries):
        browser.get("file://" + str(path))
        try:
            WebDriverWait(browser, 20).until(lambda b: b.find_elements("tag name", "h1"))
            return
        except TimeoutException:
            continue
    raise AssertionError(f"{path}: no title shown after {tries} loads")


IMAGES = """
return Array.from(document.images).map(function (image) {
    return [image.getAttribute("src"), image.complete && image.naturalWidth > 0];
});
"""


@pytest.mark.parametrize("page", PAGES)
def test_every_image_of_the_page_loads(page, html, browser):
    open_page(browser, html / page)
    images = browser.execute_script(IMAGES)
    assert images, f"{page} shows no image"
    assert [src for src, loaded in images if not loaded] == [], images


def test_the_tables_of_the_results_are_on_the_performance_page(html, browser):
    open_page(browser, html / "performance.html")
    text = browser.find_element("tag name", "body").text
    assert "Measured " in text and "file_copy" in text
    assert browser.find_elements("tag name", "table"), "no table of the results"


WIDTH = """
return [document.documentElement.scrollWidth, document.documentElement.clientWidth];
"""
CODE = """
return Array.from(document.querySelectorAll("code, pre")).map(function (e) {
    return e.textContent;
});
"""


@pytest.mark.parametrize("page", EVERY_PAGE)
def test_page_reads_as_written_in_a_1280_pixel_window(page, html, browser):
    open_page(browser, html / page)
    scroll_width, client_width = browser.execute_script(WIDTH)
    assert scroll_width <= client_width, f"{page} scrolls sideways: {scroll_width} px"
    text = browser.find_element("tag name", "body").text
    # "--reflink" must not turn into an en dash, nor a figure into 2.32e+03.
    assert re.findall(r"[\u2013\u2014][A-Za-z]", text) == [], page
    assert [c for c in browser.execute_script(CODE) if re.search("[\u2013\u2014]", c)] == []
    assert re.findall(r"\d[eE][+-]?\d\d", text) == [], page


def test_the_index_starts_with_install_and_a_first_example(html, browser):
    open_page(browser, html / "index.html")
    headings = [h.text.rstrip("¶") for h in browser.find_elements("tag name", "h2")]
    assert headings[:2] == ["Install", "A first example"], headings
    blocks = [b.text for b in browser.find_elements("tag name", "pre")]
    assert "pip install" in blocks[0] and "extentcopy.file_copy" in blocks[1], blocks


def test_the_readme_figures_are_the_results_files():
    if shutil.which("git") is None:
        pytest.skip("the dates of results files that name none come from git")
    from bench import figures

    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    assert figures.readme(text) == text, "python -m bench.figures writes them anew"
    assert re.findall(r"\d[eE][+-]?\d\d", text) == []


def product_named(name):
    """The product commit a results file names ("" where it names none)."""
    path = os.path.join(ROOT, "bench", "results", name)
    if name.endswith(".md"):  # a table of a run: "the product of commit abc123"
        with open(path) as f:
            found = re.search(r"the product of commit ([0-9a-f]{12})", f.read())
        return found.group(1) if found else ""
    with open(path) as f:
        data = json.load(f)
    return (data.get("machine") or data.get("run") or {}).get("product", "")


# Every results file but the fresh root's record of set-up, which no page
# quotes (docs/conf.py leaves it out too).
RESULTS_FILES = sorted(
    name
    for name in os.listdir(os.path.join(ROOT, "bench", "results"))
    if name.endswith((".json", ".md")) and not name.startswith("fresh-")
)


@pytest.mark.parametrize("name", RESULTS_FILES)
def test_the_results_the_pages_quote_are_of_the_code_that_ships(name):
    """A change to the copy or the case mapping asks for its figures again:
    each results file the README and the pages quote names the product it
    measured, the last commit that changed the modules' sources. The
    records of past changes (bench/results/history) are of their builds."""
    if shutil.which("git") is None or not os.path.isdir(os.path.join(ROOT, ".git")):
        pytest.skip("the product's commit comes from git")
    from harness import record

    shipped = record.product_commit()
    assert product_named(name) and shipped.startswith(product_named(name)), name
