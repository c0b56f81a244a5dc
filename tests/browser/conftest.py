import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program(setting, name):
    found = os.environ.get(setting) or shutil.which(name)
    if not found:
        pytest.fail("{} not found: install it or set {}".format(name, setting))
    return found


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    """The demo, as its command starts it, on free loopback ports; its
    home page address."""
    environment = dict(os.environ, PYTHONUNBUFFERED="1")
    process = subprocess.Popen(
        [sys.executable, "-m", "demo", "--port", "0", "--idp-port", "0",
         "--state", str(tmp_path_factory.mktemp("demo-state"))],
        cwd=ROOT, env=environment, stdout=subprocess.PIPE, text=True)
    first_line = process.stdout.readline()
    address = re.search(r"open (http://\S+/) ", first_line)
    if address is None:
        process.kill()
        pytest.fail("the demo did not start: " + first_line + process.stdout.read())
    yield address.group(1)
    process.terminate()
    assert process.wait(timeout=30) == 0
    assert "quarvel demo: stopped." in process.stdout.read()


@pytest.fixture(scope="session")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = program("QUARVEL_CHROMIUM", "chromium")
    profile = tempfile.mkdtemp(prefix="quarvel-chromium-")
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1000,700",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root otherwise
    # The browser is none of ours: a sanitizer runtime preloaded for the modules stays out of it.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    service = Service(program("QUARVEL_CHROMEDRIVER", "chromedriver"), env=environment)
    driver = webdriver.Chrome(service=service, options=options)
    driver.implicitly_wait(10)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def signed_out(browser, demo):
    browser.delete_all_cookies()
    browser.get(demo)
    return browser
