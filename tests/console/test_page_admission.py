"""Admission in the page (headless chromium): a pending device is accepted
with its button, and removed with the other."""

import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from conftest import DEFAULT_SERIAL, wait_until

SN = DEFAULT_SERIAL


@pytest.fixture
def page():
    profile = tempfile.mkdtemp(prefix="console-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                 "--window-size=1400,1000", "--user-data-dir=" + profile]:
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def test_accept_and_remove_in_the_page(start_console, connected, page):
    console = start_console(admission=True)
    connected(console)
    page.get(console.page + "/device/" + SN)
    accept = wait_until(lambda: (lambda b: b if b.is_displayed() else None)(page.find_element(By.ID, "device-accept")),
                        45, "the Accept button", interval=0.2)
    assert "pending" in page.find_element(By.ID, "device-state").text
    accept.click()
    wait_until(lambda: console.device(SN)["accepted"], 30, "the device accepted", interval=0.2)
    wait_until(lambda: not page.find_element(By.ID, "device-accept").is_displayed(), 30, "the button gone",
               interval=0.2)

    page.find_element(By.ID, "device-remove").click()
    page.switch_to.alert.accept()
    wait_until(lambda: console.device(SN) is None or not console.device(SN)["accepted"], 30, "the device removed",
               interval=0.2)
    assert "device %s removed" % SN in console.stderr()
