"""The console's page in a real headless browser (Debian's chromium through
chromium-driver), against the real agent on a simulated device.  A failed
test leaves a screenshot in $CONSOLE_SCREENSHOTS (default:
<build dir>/console-screenshots)."""

import os
import shutil
import tempfile
import time
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from conftest import DEFAULT_SERIAL, wait_until

SN = DEFAULT_SERIAL
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1400,1000"]


def make_browser(downloads):
    profile = tempfile.mkdtemp(prefix="console-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile]:
        opts.add_argument(flag)
    opts.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                           "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.profile_dir = profile
    return driver


@pytest.fixture
def browser(request, tmp_path, build_dir):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    driver = make_browser(downloads)
    driver.downloads = downloads
    yield driver
    report = getattr(request.node, "rep_call", None)
    if report is not None and report.failed:
        shots = Path(os.environ.get("CONSOLE_SCREENSHOTS") or build_dir / "console-screenshots")
        shots.mkdir(parents=True, exist_ok=True)
        path = shots / ("%s-%d.png" % (request.node.name, time.time()))
        try:
            driver.save_screenshot(str(path))
            print("screenshot of the failure: %s" % path)
        except WebDriverException as e:
            print("no screenshot: %s" % e)
    driver.quit()
    shutil.rmtree(driver.profile_dir, ignore_errors=True)


def wait(browser, predicate, what, timeout=45):
    return wait_until(lambda: predicate(browser), timeout, what, interval=0.2)


def by_id(browser, id_):
    return browser.find_element(By.ID, id_)


def open_device(browser, console):
    browser.get(console.page + "/")
    # The list is redrawn as devices change: find and click the row in one step.
    shown = wait(browser, lambda b: b.execute_script(
        "const r = document.querySelector('#device-list tr[data-serial=\"%s\"]');"
        "if (!r) return null; const t = r.textContent; r.click(); return t;" % SN), "the device in the list")
    assert "connected" in shown and "4.2.17" in shown
    wait(browser, lambda b: b.find_element(By.ID, "device-serial").text == SN, "the device page")


def tab(browser, name):
    browser.find_element(By.CSS_SELECTOR, '#tabs button[data-tab="%s"]' % name).click()


def test_facts_chart_setting_and_ping(console, connected, device, browser):
    connected(console)
    open_device(browser, console)
    wait(browser, lambda b: "serialNumber" in by_id(b, "facts").text and SN in by_id(b, "facts").text, "the facts")

    tab(browser, "stats")
    for _ in range(2):
        by_id(browser, "stats-refresh").click()
    wait(browser, lambda b: int(by_id(b, "chart-signal").get_attribute("data-points") or 0) >= 2, "two points")

    tab(browser, "config")
    field = wait(browser, lambda b: b.find_elements(By.CSS_SELECTOR, 'input[data-key="system/name"]'),
                 "the configuration table")[0]
    secret = browser.find_element(By.CSS_SELECTOR, 'input[data-key="web/pass"]')
    assert secret.get_attribute("value") == "******"
    field.clear()
    field.send_keys("from-the-page")
    by_id(browser, "config-apply").click()
    wait(browser, lambda b: "Completed" in by_id(b, "config-result").text, "the final answer")
    assert "Pending" in by_id(browser, "config-result").text
    assert device.config()["system/name"] == "from-the-page"

    tab(browser, "diagnostics")
    by_id(browser, "ping-count").clear()
    by_id(browser, "ping-count").send_keys("1")
    by_id(browser, "ping-run").click()
    wait(browser, lambda b: "1 packets transmitted, 1 received" in by_id(b, "ping-output").text, "ping's output")


def screen_text(browser, index=1):
    return browser.execute_script(
        "const t = document.getElementById('terminal-' + arguments[0]).term; const b = t.buffer.active;"
        "let s = ''; for (let i = 0; i < b.length; i++) s += b.getLine(i).translateToString(true) + '\\n';"
        "return s;", index)


def test_terminal_log_download_and_firmware(console, connected, device, browser, tmp_path):
    connected(console)
    open_device(browser, console)

    tab(browser, "terminal")
    by_id(browser, "term-open").click()
    wait(browser, lambda b: "$ " in screen_text(b), "the shell's prompt")
    browser.find_element(By.CSS_SELECTOR, "#terminal-1 .xterm-helper-textarea").send_keys("echo $((6*7))\n")
    wait(browser, lambda b: "\n42\n" in screen_text(b), "42 on the screen")

    tab(browser, "files")
    by_id(browser, "file-log-download").click()
    name = "messages-%s.txt" % SN
    done = wait(browser, lambda b: (browser.downloads / name).exists() and (browser.downloads / name), "the log")
    assert b"syslogd started: BusyBox" in done.read_bytes()

    tab(browser, "firmware")
    image = tmp_path / "rld50-4.3.0.img"
    image.write_bytes(b"firmware from the page" * 2000)
    by_id(browser, "fw-file").send_keys(str(image))
    by_id(browser, "fw-start").click()
    wait(browser, lambda b: "REBOOTING" in by_id(b, "fw-state").text, "REBOOTING", timeout=90)
    bar = by_id(browser, "fw-progress")
    assert bar.get_attribute("value") == bar.get_attribute("max")
    assert device.path("/vlmr/rld50fwimage.img").read_bytes() == image.read_bytes()
