"use strict";
// The console's page. Everything a device sends is shown as text
// (textContent, input values), never parsed as HTML.

const state = { serial: null, last: 0, charts: {}, statsSeen: 0, config: null, fwRequest: null, terminals: 0 };
window.consoleState = state;  // read by the browser tests

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "dataset") Object.assign(e.dataset, v);
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e[k] = v;
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(c == null ? "" : String(c)));
  return e;
}

async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const r = await fetch(path, opts);
  let data = null;
  try { data = await r.json(); } catch (e) { data = { error: r.status + " " + r.statusText }; }
  if (!r.ok) throw new Error(data && data.error ? data.error : r.statusText);
  return data;
}

const dev = (suffix) => "/api/devices/" + encodeURIComponent(state.serial) + (suffix || "");

function ago(t) {
  if (!t) return "";
  const s = Math.max(0, Math.round(Date.now() / 1000 - t));
  if (s < 60) return s + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  return Math.floor(s / 3600) + " h ago";
}

function duration(s) {
  if (s == null) return "";
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return (d ? d + "d " : "") + h + "h " + m + "m";
}

function showAnswers(target, record) {
  const lines = [record.type + " " + record.requestId];
  for (const a of record.answers) lines.push(a.type + " " + a.state + (a.partial ? " (partial)" : "") + ": " + JSON.stringify(a.data));
  if (!record.done && record.answers.length === 0) lines.push("no answer yet");
  target.textContent = lines.join("\n");
}

function fail(target, e) { target.textContent = "Error: " + e.message; }

// ------------------------------------------------------------------ fleet

async function refreshFleet() {
  const { devices } = await api("GET", "/api/devices");
  const body = $("device-list").tBodies[0];
  // Rebuilt only when something shown changed, so a click is not lost to a redraw.
  const shown = JSON.stringify([state.serial, devices.map((d) => [d.serial, d.model, d.firmware, d.connected,
    ago(d.lastSeen), duration(d.uptime)])]);
  if (shown !== state.fleetShown) { state.fleetShown = shown; body.replaceChildren(...devices.map((d) => {
    const tr = el("tr", { dataset: { serial: d.serial }, onclick: () => select(d.serial) },
      el("td", {}, d.serial), el("td", {}, d.model), el("td", {}, d.firmware),
      el("td", { className: "conn" }, d.connected ? "connected" : "disconnected"),
      el("td", {}, ago(d.lastSeen)), el("td", {}, duration(d.uptime)));
    if (d.serial === state.serial) tr.classList.add("selected");
    return tr;
  })); }
  $("no-devices").hidden = devices.length > 0;
  const mine = devices.find((d) => d.serial === state.serial);
  if (mine) {
    $("device-state").textContent = (mine.accepted ? "" : "pending, ") + (mine.connected ? "connected" : "disconnected");
    $("device-state").className = "badge " + (mine.connected ? "up" : "down");
    $("device-accept").hidden = mine.accepted;
  }
}

async function select(serial) {
  if (state.serial === serial) return;
  state.serial = serial;
  state.last = 0;
  state.statsSeen = 0;
  state.config = null;
  history.replaceState(null, "", "/device/" + encodeURIComponent(serial));
  $("device").hidden = false;
  $("device-serial").textContent = serial;
  $("activity").tBodies[0].replaceChildren();
  $("config-table").tBodies[0].replaceChildren();
  $("config-changes").replaceChildren();
  $("file-log-download").href = dev("/files?log=1&form=raw");
  await Promise.all([refreshFleet(), refreshDevice(), refreshStats(), pollActivity()]);
}

async function refreshDevice() {
  const d = await api("GET", dev());
  fillKv($("facts"), d.facts);
  const info = Object.assign({ agentVersion: d.info.agentVersion || "" }, d.info.init || {});
  fillKv($("info"), info);
  renderTunnels(d.tunnels);
  if (d.capture) renderCapture(d.capture);
}

function fillKv(table, obj) {
  table.tBodies[0].replaceChildren(...Object.keys(obj || {}).sort().map((k) =>
    el("tr", {}, el("td", {}, k), el("td", {}, typeof obj[k] === "object" ? JSON.stringify(obj[k]) : obj[k]))));
}

// --------------------------------------------------------------- activity

async function pollActivity() {
  if (!state.serial) return;
  const serial = state.serial;
  const { entries } = await api("GET", dev("/activity?since=" + state.last));
  if (serial !== state.serial) return;
  const body = $("activity").tBodies[0];
  let stats = false, config = false;
  for (const e of entries) {
    state.last = Math.max(state.last, e.seq);
    const arrow = e.dir === "in" ? "\u2190" : e.dir === "out" ? "\u2192" : "\u2022";
    body.prepend(el("tr", { onclick: () => showJson(e.message) },
      el("td", {}, new Date(e.time * 1000).toLocaleTimeString()), el("td", {}, arrow), el("td", {}, e.type),
      el("td", {}, e.state), el("td", {}, e.requestId)));
    if (e.type === "StatsNotify") stats = true;
    if (e.type === "UpdateConfigurationNotify") { config = true; addChange(e); }
    if (e.type === "PacketCaptureNotify") refreshCapture();
    if (e.type === "Disconnected" || e.message["@class"]) refreshDevice();
  }
  while (body.rows.length > 1000) body.deleteRow(-1);
  if (stats) refreshStats();
  if (config && state.config) loadConfig(false);
}

function showJson(msg) {
  const pre = $("activity-json");
  pre.hidden = false;
  pre.textContent = JSON.stringify(msg, null, 2);
}

// ------------------------------------------------------------- statistics

const COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"];

function chart(id, title, datasets, yOptions) {
  if (state.charts[id]) return state.charts[id];
  const c = new Chart($(id), {
    type: "line",
    data: { labels: [], datasets: datasets.map((label, i) => ({ label, data: [], tension: 0.2, pointRadius: 3,
      borderColor: COLORS[i % COLORS.length], backgroundColor: COLORS[i % COLORS.length] })) },
    options: { animation: false, maintainAspectRatio: false, plugins: { title: { display: true, text: title } },
               scales: { y: yOptions || {} } },
  });
  state.charts[id] = c;
  return c;
}

async function refreshStats() {
  const { points } = await api("GET", dev("/stats"));
  const labels = points.map((p) => new Date(p.time * 1000).toLocaleTimeString());
  const sig = chart("chart-signal", "Signal level", ["signal"], { suggestedMin: 0, suggestedMax: 5 });
  sig.data.labels = labels;
  sig.data.datasets[0].data = points.map((p) => p.signal);
  sig.update();
  const names = ["cellRx", "cellTx", "wanRx", "wanTx", "lanRx", "lanTx"];
  const tr = chart("chart-traffic", "Traffic (bytes)", names);
  tr.data.labels = labels;
  names.forEach((n, i) => { tr.data.datasets[i].data = points.map((p) => p[n]); });
  tr.update();
  state.statsSeen = points.length;
  $("chart-signal").dataset.points = points.length;
  $("stats-count").textContent = points.length + " points";
}

// ---------------------------------------------------------- configuration


async function loadConfig(refresh) {
  const out = $("config-result");
  try {
    const reveal = $("config-reveal").checked ? "reveal=1" : "";
    const query = [refresh ? "refresh=1" : "", reveal].filter(Boolean).join("&");
    const r = await api("GET", dev("/config" + (query ? "?" + query : "")));
    state.config = r.settings || [];
    renderConfig();
    for (const c of r.changes) addChange({ time: c.time, settings: c.settings }, true);
  } catch (e) { fail(out, e); }
}

// Sections and keys are the device's texts: kept in fields, never used as
// object keys or joined into one name to be split again.
function renderConfig() {
  const body = $("config-table").tBodies[0];
  const filter = $("config-filter").value.toLowerCase();
  const rows = [];
  let section = null;
  for (const s of state.config) {
    const name = s.section + "/" + s.key;
    if (filter && !name.toLowerCase().includes(filter)) continue;
    if (s.section !== section) {
      section = s.section;
      rows.push(el("tr", { className: "section" }, el("th", { colSpan: 2 }, section)));
    }
    const value = String(s.value);
    const masked = s.secret && value === "******";
    const input = el("input", { value, dataset: { key: name, original: value } });
    input.setting = s;
    input.readOnly = masked;
    input.addEventListener("input", () => {
      input.classList.toggle("changed", input.value !== input.dataset.original);
      $("config-apply").disabled = !body.querySelector("input.changed");
    });
    rows.push(el("tr", {}, el("td", {}, name), el("td", {}, input)));
  }
  body.replaceChildren(...rows);
  $("config-apply").disabled = true;
}

async function applyConfig() {
  const settings = [];
  for (const input of $("config-table").querySelectorAll("input.changed")) {
    settings.push({ section: input.setting.section, key: input.setting.key, value: input.value });
  }
  const out = $("config-result");
  out.textContent = "applying " + settings.map((s) => s.section + "/" + s.key).join(", ");
  try {
    const r = await api("POST", dev("/config"), { settings });
    showAnswers(out, r);
    await loadConfig(true);
  } catch (e) { fail(out, e); }
}

function addChange(e, replay) {
  const list = $("config-changes");
  const keys = e.settings ? [...new Set(e.settings.map((s) => s.section))].join(", ")
    : Object.keys(e.message.data || {}).filter((k) => k !== "agentVersion").join(", ");
  list.prepend(el("li", {}, new Date(e.time * 1000).toLocaleString() + ": " + keys));
  if (replay) while (list.children.length > 50) list.lastChild.remove();
}

// --------------------------------------------------------------- actions

async function act(path, body, confirmText) {
  if (confirmText && !confirm(confirmText)) return;
  const out = $("action-result");
  try { showAnswers(out, await api("POST", dev(path), body)); } catch (e) { fail(out, e); }
}

async function runPing() {
  const out = $("ping-output");
  out.textContent = "running...";
  try {
    const r = await api("POST", dev("/command"), { cmd: ["ping", "-c", $("ping-count").value, $("ping-host").value] });
    const last = r.answers[r.answers.length - 1];
    out.textContent = last ? (last.data.stdout || "") + (last.data.stderr || "") : "no answer";
  } catch (e) { fail(out, e); }
}

async function startCapture() {
  const out = $("cap-status");
  try {
    const c = await api("POST", dev("/capture"), { interface: $("cap-iface").value,
      duration: parseInt($("cap-duration").value, 10), filter: $("cap-filter").value });
    renderCapture(c);
  } catch (e) { fail(out, e); }
}

async function refreshCapture() {
  const { capture } = await api("GET", dev("/capture"));
  if (capture) renderCapture(capture);
}

function renderCapture(c) {
  const a = c.answer ? c.answer.data : null;
  let text = "capture on " + c.interface + " for " + c.duration + " s: ";
  if (c.finished) text += c.finished.data.status + " " + c.finished.data.message;
  else if (a) text += (a.status || "") + " " + (a.error || "") + " " + (a.message || "");
  else text += "no answer";
  $("cap-status").textContent = text;
  const link = $("cap-download");
  link.hidden = !(c.finished && c.finished.data.status === "COMPLETED");
  link.href = dev("/capture.pcap");
}

function downloadFile() {
  const path = $("file-path").value;
  if (!path) return;
  $("file-download").href = dev("/files?path=" + encodeURIComponent(path) + "&form=" + $("file-form").value);
}

// --------------------------------------------------------------- firmware

async function startFirmware() {
  const out = $("fw-state");
  $("fw-steps").replaceChildren();
  $("fw-progress").value = 0;
  try {
    let r;
    const file = $("fw-file").files[0];
    if (file) {
      const form = new FormData();
      form.append("image", file, file.name);
      const resp = await fetch(dev("/firmware"), { method: "POST", body: form });
      r = await resp.json();
      if (!resp.ok) throw new Error(r.error);
    } else {
      r = await api("POST", dev("/firmware"), { url: $("fw-url").value, md5: $("fw-md5").value, size: $("fw-size").value });
    }
    state.fwRequest = r.requestId;
    out.textContent = "sent";
    pollFirmware();
  } catch (e) { fail(out, e); }
}

async function pollFirmware() {
  if (!state.fwRequest) return;
  const r = await api("GET", dev("/requests/" + encodeURIComponent(state.fwRequest)));
  $("fw-steps").replaceChildren(...r.answers.map((a) => el("li", {}, a.data.actionState + ": " + a.data.actionStatus)));
  const last = r.answers[r.answers.length - 1];
  const bar = $("fw-progress");
  bar.value = Math.min(r.answers.length, bar.max);
  if (last) {
    $("fw-state").textContent = last.data.actionState + " \u2014 " + last.data.actionStatus;
    if (last.data.actionState === "REBOOTING") bar.value = bar.max;
  }
  if (r.done) state.fwRequest = null;
  else setTimeout(pollFirmware, 1000);
}

// ---------------------------------------------------------------- tunnels

function renderTunnels(list) {
  $("tun-list").tBodies[0].replaceChildren(...list.map((t) => el("tr", {},
    el("td", {}, t.name), el("td", {}, t.type), el("td", {}, t.state), el("td", {}, JSON.stringify(t.answer)),
    el("td", {}, el("button", { onclick: () => closeTunnel(t.name) }, "Close")))));
}

async function openTunnel() {
  const out = $("tun-result");
  try {
    showAnswers(out, await api("POST", dev("/tunnels"),
      { name: $("tun-name").value, type: $("tun-type").value, command: $("tun-command").value }));
  } catch (e) { fail(out, e); }
  refreshDevice();
}

async function closeTunnel(name) {
  const out = $("tun-result");
  try { showAnswers(out, await api("DELETE", dev("/tunnels/" + encodeURIComponent(name)))); } catch (e) { fail(out, e); }
  refreshDevice();
}

// --------------------------------------------------------------- terminal

function openTerminal() {
  const n = ++state.terminals;
  const screen = el("div", { className: "screen" });
  const status = el("span", {}, "connecting...");
  const box = el("div", { className: "terminal-box", id: "terminal-" + n },
    el("div", { className: "bar" }, el("span", {}, "terminal " + n + " on " + state.serial), status,
      el("button", { onclick: () => ws.close() }, "Close")), screen);
  $("terminals").append(box);
  const term = new Terminal({ cursorBlink: true, convertEol: false, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(screen);
  fit.fit();
  box.term = term;  // the browser tests read the screen through it
  const proto = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(proto + location.host + dev("/terminal"));
  ws.binaryType = "arraybuffer";
  const sendSize = () => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
  };
  ws.onmessage = (m) => {
    if (typeof m.data === "string") {
      const ctl = JSON.parse(m.data);
      if (ctl.type === "ready") { status.textContent = "connected"; sendSize(); term.focus(); }
      else if (ctl.type === "error") { status.textContent = ctl.text; }
      return;
    }
    term.write(new Uint8Array(m.data));
  };
  ws.onclose = () => { status.textContent = "closed"; };
  const enc = new TextEncoder();
  term.onData((d) => { if (ws.readyState === WebSocket.OPEN) ws.send(enc.encode(d)); });
  term.onResize(sendSize);
  const observer = new ResizeObserver(() => { try { fit.fit(); } catch (e) { /* hidden */ } });
  observer.observe(screen);
}

// ------------------------------------------------------------------ wiring

function showTab(name) {
  for (const b of $("tabs").children) b.classList.toggle("active", b.dataset.tab === name);
  for (const t of document.querySelectorAll(".tab")) t.hidden = t.id !== "tab-" + name;
  if (name === "config" && !state.config) loadConfig(false);
  if (name === "stats") for (const c of Object.values(state.charts)) c.resize();
}

function wire() {
  for (const b of $("tabs").children) b.addEventListener("click", () => showTab(b.dataset.tab));
  $("stats-refresh").onclick = () => api("POST", dev("/stats")).catch(() => {});
  $("config-load").onclick = () => loadConfig(true);
  $("config-apply").onclick = applyConfig;
  $("config-reveal").onchange = () => loadConfig(false);
  $("config-filter").oninput = renderConfig;
  $("act-reboot").onclick = () => act("/reboot", undefined, "Reboot " + state.serial + "?");
  $("act-reset").onclick = () => act("/reset-cell-stats");
  $("device-accept").onclick = async () => {
    await api("POST", dev("/accept")).catch(() => {});
    refreshFleet();
  };
  $("device-remove").onclick = async () => {
    if (!confirm("Remove " + state.serial + "? Its records are deleted; if it dials again it is pending.")) return;
    await api("DELETE", dev()).catch(() => {});
    location.assign("/");
  };
  $("act-now").onclick = () => {
    const iso = new Date().toISOString();
    $("act-date").value = iso.slice(0, 10);
    $("act-time").value = iso.slice(11, 19);
  };
  $("act-settime").onclick = () => act("/time", { date: $("act-date").value, time: $("act-time").value });
  $("act-activation").onclick = () => act("/activation", { activationKey: $("act-key").value, activationState: $("act-state").value });
  $("ping-run").onclick = runPing;
  $("cap-start").onclick = startCapture;
  $("file-path").oninput = downloadFile;
  $("file-form").onchange = downloadFile;
  $("fw-start").onclick = startFirmware;
  $("tun-template").onclick = async () => {
    const r = await api("GET", "/api/tunnel-template?name=" + encodeURIComponent($("tun-name").value));
    $("tun-command").value = r.template;
  };
  $("tun-open").onclick = openTunnel;
  $("term-open").onclick = openTerminal;
}

async function tick() {
  try {
    await refreshFleet();
    await pollActivity();
  } catch (e) { /* the console may be restarting; try again */ }
  setTimeout(tick, 1500);
}

async function start() {
  wire();
  api("GET", "/api/info").then((i) => { $("agent-options").textContent = "agent options: " + i.agentOptions; });
  const m = location.pathname.match(/^\/device\/(.+)$/);
  if (m) await select(decodeURIComponent(m[1])).catch(() => {});
  tick();
}

start();
