import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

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
    """The demo, as its command starts it, on free loopback ports: its home
    page's address, and its IdP's."""
    environment = dict(os.environ, PYTHONUNBUFFERED="1")
    terminal_log = tmp_path_factory.mktemp("demo-terminal") / "stderr.log"
    process = subprocess.Popen(
        [sys.executable, "-m", "demo", "--port", "0", "--idp-port", "0",
         "--state", str(tmp_path_factory.mktemp("demo-state"))],
        cwd=ROOT, env=environment, stdout=subprocess.PIPE, stderr=terminal_log.open("w"), text=True)
    first_line = process.stdout.readline()
    addresses = re.search(r"open (http://\S+/) +\(its IdP: (http://\S+)/sso\)", first_line)
    if addresses is None:
        process.kill()
        pytest.fail("the demo did not start: " + first_line + process.stdout.read())
    # `log()`: what the demo has written to its terminal's log so far.
    yield types.SimpleNamespace(home=addresses.group(1), idp=addresses.group(2), log=terminal_log.read_text)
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
    for site in (demo.home, demo.idp):
        browser.get(site + "/" if site == demo.idp else site)
        browser.delete_all_cookies()
    browser.get(demo.home)
    return browser
