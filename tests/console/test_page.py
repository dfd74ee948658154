"""The device page as a field engineer works in it, in headless chromium:
finding a device in a fleet, reading its statistics and its activity,
long work that shows its progress and its failures where they happen, and
a terminal that outlives the agent's idle limit.  Fleets and histories are
written into the console's state file before it starts; the device that is
talked to is the real agent on a simulated device."""

import time

from selenium.webdriver.common.alert import Alert
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import DEFAULT_SERIAL, agent_args, wait_until
from console.devices import dumps, stats_point
from console.store import Store
from test_browser import browser, by_id, open_device, screen_text, tab, wait  # noqa: F401 (browser: a fixture)

SN = DEFAULT_SERIAL


def seed(state, devices=(), stats=(), activity=()):
    """Writes devices [(serial, facts)], statistics [(serial, time, data)]
    and activity entries [(serial, entry)] into a console's state file."""
    state.mkdir(parents=True, exist_ok=True)
    store = Store(state / "console.sqlite3")
    for serial, facts in devices:
        store.save_device(serial, facts, {}, time.time() - 120)
    for serial, t, data in stats:
        store.add_stats(serial, t, dumps(stats_point(data)))
    for serial, entry in activity:
        store.add_activity(serial, entry["seq"], dumps(entry))
    store.close()


def rows(browser):
    return browser.execute_script(
        "return [...document.querySelectorAll('#device-list tbody tr')].map((r) => r.dataset.serial);")


def test_search_filter_sort_and_keys_in_a_fleet_of_100(start_console, connected, browser, tmp_path):
    state = tmp_path / "console-state"
    seed(state, [("FLEET%05d" % i, {"model": "RLD50", "version": "4.2.%d" % (i % 7)}) for i in range(99)])
    console = start_console(state)
    connected(console)
    browser.get(console.page + "/")
    wait(browser, lambda b: len(rows(b)) == 100, "100 rows")

    by_id(browser, "fleet-search").send_keys("ET00042")
    wait(browser, lambda b: rows(b) == ["FLEET00042"], "the one device searched for")
    assert by_id(browser, "fleet-count").text == "1 of 100 devices"
    by_id(browser, "fleet-search").clear()

    Select(by_id(browser, "fleet-state")).select_by_visible_text("connected")
    wait(browser, lambda b: rows(b) == [SN], "the one connected device")
    row = browser.find_element(By.CSS_SELECTOR, '#device-list tr[data-serial="%s"]' % SN)
    state_cell, _, firmware, _, peer = [c.text for c in row.find_elements(By.TAG_NAME, "td")[1:]]
    assert state_cell.startswith("connected ") and state_cell.split()[-1] in ("s", "min"), state_cell
    assert firmware == "4.2.17" and peer.startswith("127.0.0.1"), (firmware, peer)
    Select(by_id(browser, "fleet-state")).select_by_visible_text("all states")
    wait(browser, lambda b: len(rows(b)) == 100, "100 rows again")

    # Sorted by serial, then the other way round by a second click.
    assert rows(browser)[:2] == ["FLEET00000", "FLEET00001"]
    browser.find_element(By.CSS_SELECTOR, '#device-list th[data-sort="serial"]').click()
    wait(browser, lambda b: rows(b)[0] == SN and rows(b)[1] == "FLEET00098", "the reversed order")

    # Keyboard: down twice from the top opens the second row's device, whose
    # page stands beside the list, not below its 100 rows.
    by_id(browser, "device-list").send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN)
    wait(browser, lambda b: by_id(b, "device-serial").text == "FLEET00098", "the device opened by keys")
    assert browser.execute_script("return document.getElementById('device').getBoundingClientRect().top") < 200

    console.stop()
    wait(browser, lambda b: by_id(b, "console-down").is_displayed(), "console disconnected")
    assert by_id(browser, "console-down").text == "console disconnected"
    assert "console disconnected" in browser.find_element(
        By.CSS_SELECTOR, '#device-list tr[data-serial="%s"] td.conn' % SN).text


def counters(rx):
    return {"cell": {"signalLevel": 3, "sinceConnectedRX": rx, "sinceConnectedTX": rx // 2},
            "wan": {"rxBytes": rx, "txBytes": rx}, "lan": {"rxBytes": 0, "txBytes": 0}, "system": {"upTime": 1000}}


def test_statistics_on_a_time_axis_as_rates(start_console, browser, tmp_path):
    state = tmp_path / "console-state"
    t0 = time.time() - 1200
    # 410 s and then 30 s apart: 164 kB in the first gap (0.4 kB/s), 30 kB
    # in the second (1 kB/s); and one point three hours before.
    points = [(t0 - 3 * 3600, 0), (t0, 1_000_000), (t0 + 410, 1_164_000), (t0 + 440, 1_194_000)]
    seed(state, [("STATS1", {"model": "RLD50", "version": "4.2.17"})],
         [("STATS1", t, counters(rx)) for t, rx in points])
    console = start_console(state)
    browser.get(console.page + "/device/STATS1")
    tab(browser, "stats")
    wait(browser, lambda b: by_id(b, "chart-signal").get_attribute("data-points") == "4", "the last day's points")
    Select(by_id(browser, "stats-range")).select_by_visible_text("last hour")
    wait(browser, lambda b: by_id(b, "chart-signal").get_attribute("data-points") == "3", "the last hour's")

    got = browser.execute_script("""
        const s = window.consoleState.charts.get('chart-signal'), c = window.consoleState.charts.get('chart-traffic');
        const px = s.data.datasets[0].data.map((p) => s.scales.x.getPixelForValue(p.x));
        const data = c.data.datasets[0].data;  // cellRx
        c.tooltip.setActiveElements([{datasetIndex: 0, index: 1}], {x: c.scales.x.getPixelForValue(data[1].x), y: 10});
        c.update();
        return {type: c.scales.x.type, unit: c.options.scales.y.title.text, rates: data.map((p) => p.y), px,
                ticks: c.scales.x.ticks.map((t) => t.label), zone: c.options.scales.x.title.text,
                tipTitle: c.tooltip.title, tipBody: c.tooltip.body.map((b) => b.lines.join(' '))};""")
    assert got["unit"] == "kB/s" and got["type"] == "linear"
    assert [round(r, 3) for r in got["rates"]] == [0.4, 1.0], got["rates"]
    gap1, gap2 = got["px"][1] - got["px"][0], got["px"][2] - got["px"][1]
    assert abs(gap1 / gap2 - 410 / 30) < 2, got["px"]  # drawn to time, not evenly
    assert all(":" in t for t in got["ticks"]) and len(got["ticks"]) >= 3, got["ticks"]
    assert got["zone"].startswith("time (") and "UTC" in got["zone"], got["zone"]
    assert got["tipTitle"][0].count("-") == 2 and got["tipTitle"][0].count(":") == 2, got["tipTitle"]
    assert got["tipBody"] == ["cellRx: 1.00 kB/s"], got["tipBody"]
    period = by_id(browser, "stats-period").text
    assert "reports about every" in period, period
    assert "UTC" in by_id(browser, "stats-count").text


def test_a_failed_download_is_shown_in_its_tab(console, connected, browser):
    connected(console)
    open_device(browser, console)
    tab(browser, "files")
    by_id(browser, "file-path").send_keys("/no/such/file")
    by_id(browser, "file-download").click()
    status = wait(browser, lambda b: "Download failed" in by_id(b, "file-status").text and by_id(b, "file-status"),
                  "the failure in the tab")
    assert "Cannot open file" in status.text and "error" in status.get_attribute("class")
    assert browser.current_url.endswith("/device/" + SN)
    assert by_id(browser, "tabs").is_displayed() and not by_id(browser, "file-download").get_attribute("disabled")


def test_capture_counts_down_and_downloads_count_bytes(console, connected, browser):
    connected(console)
    open_device(browser, console)
    tab(browser, "diagnostics")
    by_id(browser, "cap-iface").clear()
    by_id(browser, "cap-iface").send_keys("lo")
    by_id(browser, "cap-duration").clear()
    by_id(browser, "cap-duration").send_keys("4")

    def counting(b):
        # The agent refuses while any tcpdump runs on the machine, another
        # suite's included: start again once that one is over.
        text = by_id(b, "cap-status").text
        if "already running" in text and not by_id(b, "cap-start").get_attribute("disabled"):
            time.sleep(1)
            by_id(b, "cap-start").click()
        return " s left" in text and by_id(b, "cap-status")

    by_id(browser, "cap-start").click()
    status = wait(browser, counting, "time left", 90)
    assert by_id(browser, "cap-start").get_attribute("disabled")
    wait(browser, lambda b: "COMPLETED" in status.text, "the capture's end", 60)
    assert not by_id(browser, "cap-start").get_attribute("disabled")
    by_id(browser, "cap-download").click()
    done = wait(browser, lambda b: "received" in by_id(b, "cap-download-status").text and
                by_id(b, "cap-download-status"), "the capture downloaded")
    got = int(done.get_attribute("data-bytes"))
    pcap = wait(browser, lambda b: [p for p in b.downloads.glob("capture-*.pcap")], "the file")[0]
    assert got == pcap.stat().st_size == 24, (got, pcap)


def test_firmware_upload_shows_its_bytes_then_the_device_steps(console, connected, device, browser, tmp_path):
    connected(console)
    open_device(browser, console)
    tab(browser, "firmware")
    image = tmp_path / "rld50-4.3.0.img"
    image.write_bytes(bytes(range(256)) * (12 << 12))  # 12 MiB
    by_id(browser, "fw-file").send_keys(str(image))
    by_id(browser, "fw-start").click()
    wait(browser, lambda b: by_id(b, "fw-steps").find_elements(By.TAG_NAME, "li"), "the device's first step", 90)
    size = image.stat().st_size
    # The bytes sent, as the browser counts them: the image in its form.
    sent = browser.execute_script("return window.consoleState.uploadProgress")
    assert sent and sent == sorted(sent) and sent[-1][0] == sent[-1][1] and size < sent[-1][1] < size + 4096, sent
    bar = by_id(browser, "fw-upload")
    assert bar.get_attribute("value") == bar.get_attribute("max") == str(sent[-1][1])
    assert "uploaded" in by_id(browser, "fw-upload-text").text
    wait(browser, lambda b: "REBOOTING" in by_id(b, "fw-state").text, "REBOOTING", timeout=90)
    wait(browser, lambda b: not by_id(b, "fw-start").get_attribute("disabled"), "the button back")
    assert device.path("/vlmr/rld50fwimage.img").read_bytes() == image.read_bytes()


def test_confirmations_before_cutting_the_device_off(console, connected, browser):
    agent = connected(console)
    open_device(browser, console)
    tab(browser, "actions")

    by_id(browser, "act-reset").click()
    wait(browser, lambda b: "Reset cell statistics sent" in by_id(b, "action-result").text, "sent")

    by_id(browser, "act-reboot").click()
    alert = Alert(browser)
    assert "Reboot %s?" % SN in alert.text and "registers again" in alert.text, alert.text
    alert.dismiss()

    Select(by_id(browser, "act-state")).select_by_visible_text("NOT_ACTIVATED")
    by_id(browser, "act-activation").click()
    alert = Alert(browser)
    assert "no longer cloud-managed" in alert.text and "will not dial in again" in alert.text, alert.text
    alert.dismiss()
    time.sleep(0.5)  # what a dismissed dialog would have sent, had it sent anything
    sent = [e["type"] for e in console.get("/api/devices/%s/activity" % SN)["entries"] if e["dir"] == "out"]
    assert "SetActivation" not in sent and "Reboot" not in sent and "ResetCellStats" in sent, sent

    by_id(browser, "act-activation").click()
    Alert(browser).accept()
    console.wait_message(SN, "SetActivation")
    wait_until(lambda: not console.device(SN)["connected"], 30, "the session to end")
    assert agent.proc.poll() is None


def test_a_terminal_showing_output_outlives_the_agent_idle_limit(start_console, start_agent, device, browser,
                                                                  monkeypatch, tmp_path):
    # The agent's 300 s and the console's 60 s, shrunk alike: the shell
    # prints for more than three idle limits with no key pressed.
    monkeypatch.setenv("CONSOLE_TERM_KEEPALIVE_MS", "500")
    seed(tmp_path / "console-state", [("OTHER1", {"model": "RLD50", "version": "4.2.17"})])
    console = start_console()
    start_agent(*agent_args(device, url=console.agent_url, ca=console.ca, sn=SN),
                env=dict(device.env(), TERM_INACTIVITY_MS="2000"))
    wait_until(lambda: (console.device(SN) or {}).get("connected"), 30, "the agent to register")
    open_device(browser, console)
    tab(browser, "terminal")
    by_id(browser, "term-open").click()
    wait(browser, lambda b: "$ " in screen_text(b), "the shell's prompt")
    rows_before = browser.execute_script("return document.getElementById('terminal-1').term.rows")
    assert rows_before > 20, rows_before
    browser.find_element(By.CSS_SELECTOR, "#terminal-1 .xterm-helper-textarea").send_keys(
        "n=0; while [ $n -lt 40 ]; do n=$((n+1)); echo tick$n; sleep 0.2; done; echo all-ticks\n")
    wait(browser, lambda b: "all-ticks\n" in screen_text(b), "eight seconds of output", 60)
    assert "closed" not in browser.find_element(By.CSS_SELECTOR, "#terminal-1 .status").text
    browser.find_element(By.CSS_SELECTOR, "#terminal-1 .xterm-helper-textarea").send_keys("echo $((6*7))\n")
    wait(browser, lambda b: "\n42\n" in screen_text(b), "the shell still answering")

    # Full screen gives the terminal more rows; another device does not show it.
    browser.find_element(By.XPATH, "//div[@id='terminal-1']//button[text()='Full screen']").click()
    wait(browser, lambda b: b.execute_script("return document.getElementById('terminal-1').term.rows") > rows_before,
         "more rows")
    browser.find_element(By.XPATH, "//div[@id='terminal-1']//button[text()='Leave full screen']").click()
    browser.execute_script(
        "document.querySelector('#device-list tr[data-serial=\"OTHER1\"]').click()")
    wait(browser, lambda b: by_id(b, "device-serial").text == "OTHER1", "the other device")
    assert not by_id(browser, "terminal-1").is_displayed()
    assert by_id(browser, "device-state").text == "disconnected"
    by_id(browser, "term-open").click()
    status = wait(browser, lambda b: b.find_elements(By.CSS_SELECTOR, "#terminal-2 .status.error"), "the refusal")[0]
    wait(browser, lambda b: "(closed)" in status.text, "the close after the refusal")
    assert "not connected" in status.text, status.text


def entries_of_a_busy_device(serial, count):
    """`count` activity entries: configuration changes with their answers,
    terminal sizes, statistics and a refused command, 30 s apart."""
    out, seq, t = [], 0, time.time() - 30 * count

    def add(direction, msg):
        nonlocal seq, t
        seq += 1
        t += 30
        out.append((serial, {"seq": seq, "time": t, "dir": direction, "type": msg.get("type", ""),
                             "requestId": msg.get("requestId", ""), "state": msg.get("state", ""), "message": msg}))

    def request(rid, type_, data):
        return {"requestId": rid, "deviceId": serial, "type": type_, "@class": "com.velmora.device.messages.DeviceMessage",
                "state": "None", "partial": False, "data": data}

    i = 0
    while seq < count - 4:
        i += 1
        rid = "r%d" % i
        if i % 3 == 0:
            add("out", request(rid, "SetTerminalSize", {"streamId": "t", "columns": 80, "rows": 24}))
            add("in", {"requestId": rid, "type": "SetTerminalSizeResponse", "state": "Completed", "data": {}})
        elif i % 3 == 1:
            add("out", request(rid, "SetConfiguration", {"system": {"name": "n%d" % i}}))
            add("in", {"requestId": rid, "type": "SetConfigurationResponse", "state": "Completed", "data": {}})
        else:
            add("in", {"type": "StatsNotify", "state": "None", "data": counters(i)})
            add("in", {"type": "StatsNotify", "state": "None", "data": counters(i + 1)})
    add("out", request("bad", "ExecuteRemoteCommand", {"cmd": ["ls", "/"]}))
    add("in", {"requestId": "bad", "type": "ExecuteRemoteCommandResponse", "state": "Failed",
               "data": {"error": "command not allowed"}})
    while seq < count:
        add("event", {"type": "Disconnected", "data": {"reason": "closed (code 1000)"}})
    return out


def test_activity_of_5000_entries_in_one_request_as_an_audit_log(start_console, browser, tmp_path):
    state = tmp_path / "console-state"
    seed(state, [("BUSY1", {"model": "RLD50", "version": "4.2.17"})],
         activity=entries_of_a_busy_device("BUSY1", 5000))
    console = start_console(state)
    browser.get(console.page + "/device/BUSY1")
    tab(browser, "activity")
    wait(browser, lambda b: by_id(b, "activity").get_attribute("data-entries") == "5000", "5000 entries")
    asked = browser.execute_script(
        "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/api/devices/BUSY1'));")
    assert len([n for n in asked if "/activity?since=0" in n]) == 1 and len(asked) < 10, asked

    lines = browser.find_elements(By.CSS_SELECTOR, "#activity tbody tr")
    first = [c.text for c in lines[0].find_elements(By.TAG_NAME, "td")]
    assert first[1:4] == ["console", "session ended", "closed (code 1000)"], first
    assert first[0].count("-") == 2 and first[0].count(":") == 2, first[0]
    refused = browser.find_element(By.CSS_SELECTOR, "#activity tbody tr.failed")
    assert [c.text for c in refused.find_elements(By.TAG_NAME, "td")[1:4]] == [
        "console", "run ls /", "Failed: command not allowed"]
    count = by_id(browser, "activity-count").text
    assert "protocol lines folded" in count, count
    assert not browser.find_elements(By.XPATH, "//table[@id='activity']//td[contains(text(), 'SetTerminalSize')]")

    # A request and its answer are one line; the JSON is there on demand.
    Select(by_id(browser, "activity-type")).select_by_visible_text(
        next(o.text for o in by_id(browser, "activity-type").find_elements(By.TAG_NAME, "option")
             if o.text.startswith("SetConfiguration ")))
    by_id(browser, "activity-filter").send_keys("system/name")
    first = wait(browser, lambda b: b.find_elements(By.CSS_SELECTOR, "#activity tbody tr"), "the changes")
    texts = [c.text for c in first[0].find_elements(By.TAG_NAME, "td")]
    assert texts[2].startswith("change settings system/name") and texts[3] == "Completed", texts
    assert len(first) == 833 and "833 lines" in by_id(browser, "activity-count").text
    first[0].find_element(By.CSS_SELECTOR, "button.json").click()
    shown = wait(browser, lambda b: b.find_elements(By.CSS_SELECTOR, "#activity tr.json pre"), "the JSON")[0].text
    assert '"type": "SetConfiguration"' in shown and '"type": "SetConfigurationResponse"' in shown, shown
