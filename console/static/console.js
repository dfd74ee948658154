"use strict";
// The console's page. Everything a device sends is shown as text
// (textContent, input values), never parsed as HTML, and anything keyed by
// what a device sends (serials, configuration sections and keys, message
// types) lives in Maps, so a name like "__proto__" is a name like any other.

const state = {
  serial: null, last: 0, charts: new Map(), statsSeen: 0, config: null, fwRequest: null, terminals: 0,
  devices: new Map(), rows: new Map(), order: [], sort: { key: "serial", dir: 1 }, down: false,
  activity: null, busy: new Set(), capture: null,
};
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

class ApiError extends Error {
  constructor(status, message, record) {
    super(message);
    this.status = status;
    this.record = record || null;  // a request the device refused: its record with the answers
  }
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
  if (!r.ok) {
    const record = data && Array.isArray(data.answers) ? data : null;
    throw new ApiError(r.status, data && data.error ? data.error : r.status + " " + r.statusText, record);
  }
  return data;
}

const dev = (suffix, serial) => "/api/devices/" + encodeURIComponent(serial || state.serial) + (suffix || "");

// ------------------------------------------------------------ time and units

const pad = (n, w) => String(n).padStart(w || 2, "0");

function zoneName() {
  const off = -new Date().getTimezoneOffset();
  const sign = off < 0 ? "-" : "+";
  const text = "UTC" + sign + pad(Math.floor(Math.abs(off) / 60)) + ":" + pad(Math.abs(off) % 60);
  let name = "";
  try { name = Intl.DateTimeFormat().resolvedOptions().timeZone || ""; } catch (e) { /* old browser */ }
  return name && name !== "UTC" ? name + " (" + text + ")" : text;
}

// Local date and time, to the second: "2027-01-04 03:12:09".
function dateTime(t) {
  if (!t) return "";
  const d = new Date(t * 1000);
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
    pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}

function span(s) {
  s = Math.max(0, Math.round(s));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min";
  if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor(s % 86400 / 3600) + " h";
}

const ago = (t) => t ? span(Date.now() / 1000 - t) + " ago" : "";

function bytes(n) {
  if (n == null) return "";
  if (n < 1000) return n + " B";
  if (n < 1e6) return (n / 1e3).toFixed(1) + " kB";
  if (n < 1e9) return (n / 1e6).toFixed(1) + " MB";
  return (n / 1e9).toFixed(2) + " GB";
}

// ------------------------------------------------------- results in place

function showAnswers(target, record) {
  const lines = [record.type + " " + record.requestId];
  for (const a of record.answers) lines.push(a.type + " " + a.state + (a.partial ? " (partial)" : "") + ": " + JSON.stringify(a.data));
  if (!record.done && record.answers.length === 0) lines.push("no answer yet");
  target.textContent = lines.join("\n");
  target.classList.remove("error");
}

function fail(target, e) {
  const lines = ["Error: " + e.message];
  if (e.record) for (const a of e.record.answers) lines.push(a.type + " " + a.state + ": " + JSON.stringify(a.data));
  target.textContent = lines.join("\n");
  target.classList.add("error");
}

// Runs `work` with `button` disabled until it ends; a second click while it
// runs does nothing.
async function busy(button, work) {
  if (button.disabled) return undefined;
  button.disabled = true;
  state.busy.add(button.id);
  try { return await work(); } finally { button.disabled = false; state.busy.delete(button.id); }
}

// ------------------------------------------------------------------ fleet

function devState(d) {
  if (d.accepted === false) return "pending";
  return d.connected ? "connected" : "disconnected";
}

function stateText(d) {
  const s = devState(d);
  if (state.down) return "unknown: console disconnected";
  if (s === "connected" && d.connectedSince) return "connected " + span(Date.now() / 1000 - d.connectedSince);
  if (s === "disconnected" && d.lastSeen) return "disconnected " + span(Date.now() / 1000 - d.lastSeen);
  if (s === "pending") return "pending, " + (d.connected ? "connected" : "disconnected");
  return s;
}

const SORTS = {
  serial: (d) => d.serial, state: (d) => devState(d), lastSeen: (d) => -(d.lastSeen || 0),
  firmware: (d) => d.firmware || "", signal: (d) => -(d.signal == null ? -1 : d.signal), peer: (d) => d.peer || "",
};

function visibleDevices() {
  const q = $("fleet-search").value.trim().toLowerCase();
  const want = $("fleet-state").value;
  const key = SORTS[state.sort.key] || SORTS.serial;
  const list = [];
  for (const d of state.devices.values()) {
    if (want && devState(d) !== want) continue;
    if (q && ![d.serial, d.model, d.firmware, d.peer].some((v) => v && String(v).toLowerCase().includes(q))) continue;
    list.push(d);
  }
  list.sort((a, b) => {
    const x = key(a), y = key(b);
    return (x < y ? -1 : x > y ? 1 : a.serial < b.serial ? -1 : a.serial > b.serial ? 1 : 0) * state.sort.dir;
  });
  return list;
}

function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

function rowFor(d) {
  let tr = state.rows.get(d.serial);
  if (!tr) {
    tr = el("tr", { dataset: { serial: d.serial }, onclick: () => select(d.serial) });
    for (let i = 0; i < 6; i++) tr.append(el("td"));
    state.rows.set(d.serial, tr);
  }
  const c = tr.cells;
  setText(c[0], d.serial);
  setText(c[1], stateText(d));
  c[1].className = "conn st-" + (state.down ? "unknown" : devState(d));
  setText(c[2], d.lastSeen ? ago(d.lastSeen) : "never");
  c[2].title = dateTime(d.lastSeen);
  setText(c[3], d.firmware || "");
  setText(c[4], d.signal == null ? "" : String(d.signal));
  setText(c[5], d.peer || "");
  tr.classList.toggle("selected", d.serial === state.serial);
  return tr;
}

// Rows are kept and changed in place: a click is never lost to a redraw.
function renderFleet() {
  const list = visibleDevices();
  const rows = list.map(rowFor);
  const body = $("device-list").tBodies[0];
  const order = list.map((d) => d.serial);
  if (order.length !== state.order.length || order.some((s, i) => s !== state.order[i])) {
    body.replaceChildren(...rows);
    state.order = order;
  }
  for (const th of $("device-list").tHead.rows[0].cells) {
    th.classList.toggle("sorted-up", th.dataset.sort === state.sort.key && state.sort.dir > 0);
    th.classList.toggle("sorted-down", th.dataset.sort === state.sort.key && state.sort.dir < 0);
  }
  $("no-devices").hidden = state.devices.size > 0;
  $("fleet-count").textContent = state.devices.size ?
    list.length + " of " + state.devices.size + " devices" : "";
  const mine = state.devices.get(state.serial);
  if (mine) {
    const badge = $("device-state");
    badge.textContent = state.down ? "console disconnected" : devState(mine);
    badge.className = "badge " + (state.down ? "" : mine.connected ? "up" : "down");
    $("device-accept").hidden = mine.accepted !== false;
    $("device-since").textContent = state.down ? "" : stateText(mine).replace(/^\S+\s*/, "") +
      (mine.peer ? " from " + mine.peer : "");
  }
}

async function refreshFleet() {
  const { devices } = await api("GET", "/api/devices");
  const seen = new Map();
  for (const d of devices) seen.set(d.serial, d);
  for (const serial of state.rows.keys()) if (!seen.has(serial)) state.rows.delete(serial);
  state.devices = seen;
  renderFleet();
}

function consoleLost(lost) {
  if (state.down === lost) return;
  state.down = lost;
  $("console-down").hidden = !lost;
  renderFleet();
}

function moveSelection(step) {
  const order = state.order;
  if (!order.length) return;
  let i = order.indexOf(state.pointed || state.serial);
  i = i < 0 ? (step >= 0 ? 0 : order.length - 1) : Math.max(0, Math.min(order.length - 1, i + step));
  state.pointed = order[i];
  for (const [s, tr] of state.rows) tr.classList.toggle("selected", s === state.pointed);
  state.rows.get(state.pointed).scrollIntoView({ block: "nearest" });
  // Opening a device asks the console several things: only once the key rests.
  clearTimeout(state.pointTimer);
  state.pointTimer = setTimeout(() => select(state.pointed), 300);
}

function listKeys(ev) {
  const steps = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10, Home: -1e9, End: 1e9 };
  if (ev.key in steps) { ev.preventDefault(); moveSelection(steps[ev.key]); }
  else if (ev.key === "Enter" && state.pointed) { clearTimeout(state.pointTimer); select(state.pointed); }
}

// ----------------------------------------------------------------- device

async function select(serial) {
  state.pointed = serial;
  if (state.serial === serial) return;
  state.serial = serial;
  state.last = 0;
  state.statsSeen = 0;
  state.config = null;
  state.capture = null;
  state.activity = newActivity();
  history.replaceState(null, "", "/device/" + encodeURIComponent(serial));
  $("device").hidden = false;
  $("device-serial").textContent = serial;
  $("activity").tBodies[0].replaceChildren();
  $("config-table").tBodies[0].replaceChildren();
  $("config-changes").replaceChildren();
  for (const id of ["config-result", "action-result", "ping-output", "cap-status", "file-status", "tun-result",
                    "fw-state", "fw-upload-text", "cap-download-status"]) { $(id).textContent = ""; $(id).classList.remove("error"); }
  $("cap-download").hidden = true;
  $("fw-steps").replaceChildren();
  showTerminals();
  renderFleet();
  await Promise.all([refreshDevice(), refreshStats(), pollActivity()]);
}

async function refreshDevice() {
  const serial = state.serial;
  const d = await api("GET", dev());
  if (serial !== state.serial) return;
  fillKv($("facts"), d.facts);
  const info = Object.assign({ agentVersion: d.info.agentVersion || "" }, d.info.init || {});
  fillKv($("info"), info);
  renderTunnels(d.tunnels);
  if (d.capture) renderCapture(d.capture);
}

function fillKv(table, obj) {
  const m = new Map(Object.entries(obj || {}));
  table.tBodies[0].replaceChildren(...[...m.keys()].sort().map((k) => {
    const v = m.get(k);
    return el("tr", {}, el("td", {}, k), el("td", {}, typeof v === "object" && v !== null ? JSON.stringify(v) : v));
  }));
}

// --------------------------------------------------------------- activity
//
// An audit log: a request and its answers make one line (who asked what,
// and how it ended); the protocol's own chatter is folded away.

const NOISE = new Set(["SetTerminalSize", "SetTerminalSizeResponse", "StartRshTransfer", "StartRshTransferResponse",
  "OpenFileStreamSession", "OpenFileStreamSessionResponse", "CloseFileStreamSession",
  "CloseFileStreamSessionResponse", "CloseRshSessionResponse"]);
const NO_ANSWER = new Set(["Reboot", "ResetCellStats"]);
const SHOWN_ROWS = 2000;

function newActivity() {
  return { lines: [], byRequest: new Map(), kinds: new Map(), changed: true, open: new Set() };
}

function words(v) { return Array.isArray(v) ? v.join(" ") : v == null ? "" : String(v); }

function describeRequest(type, data) {
  const d = data && typeof data === "object" ? data : {};
  switch (type) {
    case "SetConfiguration": {
      const names = [];
      for (const [section, keys] of Object.entries(d)) {
        if (keys && typeof keys === "object") for (const k of Object.keys(keys)) names.push(section + "/" + k);
        else names.push(section);
      }
      return "change settings " + names.join(", ");
    }
    case "GetConfiguration": return "read the configuration";
    case "ExecuteRemoteCommand": return "run " + words(d.cmd);
    case "SetActivation": return "set activation " + words(d.activationState);
    case "SetTime": return "set the clock to " + words(d.date) + " " + words(d.time);
    case "UpdateFirmware": return "update firmware" + (d.desiredFirmwareVersion ? " to " + d.desiredFirmwareVersion : "") +
      (d.secureDownloadUrl ? " from " + d.secureDownloadUrl : "");
    case "OpenTunnel": return "open tunnel " + words(d.ConnectionName) + " (" + words(d.ConnectionType) + ")";
    case "CloseTunnel": return "close tunnel " + words(d.ConnectionName);
    case "OpenRshSession": return "open a terminal";
    case "CloseRshSession": return "close a terminal";
    case "Reboot": return "reboot";
    case "ResetCellStats": return "reset cell statistics";
    case "GetStats": return "ask for statistics";
    case "GetInitStats": return "ask for the radio's facts";
    case "GetLogs": return "ask for the logs";
    default: return type + (data ? " " + JSON.stringify(data).slice(0, 120) : "");
  }
}

function answerText(a) {
  const d = a.data;
  let detail = "";
  if (d && typeof d === "object") {
    detail = d.error || d.message || d.actionStatus || d.status || "";
    if (!detail && "exitCode" in d) detail = "exit " + d.exitCode;
    if (typeof detail !== "string") detail = JSON.stringify(detail);
  } else if (typeof d === "string") detail = d;
  return (a.state || "") + (detail ? ": " + String(detail).slice(0, 160) : "");
}

function describeNotice(e) {
  const m = e.message || {}, d = m.data && typeof m.data === "object" ? m.data : {};
  switch (e.type) {
    case "StatsNotify": return "statistics";
    case "InitStatsNotify": return "radio facts" + (d.radioCardModel ? ": " + d.radioCardModel : "");
    case "UpdateConfigurationNotify": return "settings changed on the device: " +
      Object.keys(d).filter((k) => k !== "agentVersion").join(", ");
    case "RebootNotify": return "is rebooting";
    case "DeactivateAgent": return "withdrew its activation";
    case "FaultNotify": return "fault " + JSON.stringify(m.data).slice(0, 160);
    case "PacketCaptureNotify": return "capture finished: " + words(d.status) + " " + words(d.message);
    case "FirmwareUpdateProgress": return "firmware " + words(d.actionState) + ": " + words(d.actionStatus);
    default: return e.type + (m.data != null ? " " + JSON.stringify(m.data).slice(0, 160) : "");
  }
}

function statsText(d) {
  const cell = d && typeof d === "object" && d.cell && typeof d.cell === "object" ? d.cell : {};
  const parts = [];
  if (typeof cell.signalLevel === "number") parts.push("signal " + cell.signalLevel);
  if (typeof cell.sinceConnectedRX === "number") parts.push("cell " + bytes(cell.sinceConnectedRX) + " in");
  if (typeof cell.sinceConnectedTX === "number") parts.push(bytes(cell.sinceConnectedTX) + " out");
  return parts.join(", ");
}

// One entry into the log: a new line, or the answer of a line's request.
function addEntry(log, e) {
  const m = e.message || {};
  if (e.dir === "in" && e.requestId && log.byRequest.has(e.requestId)) {
    const line = log.byRequest.get(e.requestId);
    line.entries.push(e);
    line.answers.push(m);
    line.result = answerText(m);
    line.failed = m.state === "Failed";
    return line;
  }
  const line = { seq: e.seq, time: e.time, entries: [e], answers: [], failed: false, noise: NOISE.has(e.type) };
  if (e.dir === "out") {
    line.kind = e.type;
    line.who = "console";
    line.what = describeRequest(e.type, m.data);
    line.result = NO_ANSWER.has(e.type) ? "sent" : "waiting";
    if (e.requestId) log.byRequest.set(e.requestId, line);
  } else if (e.dir === "event") {
    line.kind = e.type;
    line.who = "console";
    line.what = e.type === "Disconnected" ? "session ended" : e.type;
    line.result = m.data && m.data.reason ? String(m.data.reason) : m.data ? JSON.stringify(m.data) : "";
  } else if (m.clientId !== undefined && m["@class"] && !m.type) {
    line.kind = "Registration";
    line.who = "device";
    line.what = "registered";
    const attrs = m.clientAttributes && typeof m.clientAttributes === "object" ? m.clientAttributes : {};
    line.result = [attrs.model, attrs.version].filter(Boolean).join(" ");
  } else {
    line.kind = e.type;
    line.who = "device";
    line.what = describeNotice(e);
    line.result = e.requestId ? answerText(m) : e.type === "StatsNotify" ? statsText(m.data) : "";
    line.failed = m.state === "Failed";
  }
  log.kinds.set(line.kind, (log.kinds.get(line.kind) || 0) + 1);
  log.lines.push(line);
  return line;
}

function renderActivity() {
  const log = state.activity;
  if (!log) return;
  const select_ = $("activity-type");
  const want = select_.value;
  const kinds = [...log.kinds.keys()].sort().map((k) => k + " (" + log.kinds.get(k) + ")");
  if (kinds.join("\n") !== log.kindsShown) {
    log.kindsShown = kinds.join("\n");
    select_.replaceChildren(el("option", { value: "" }, "every kind"),
      ...[...log.kinds.keys()].sort().map((k) => el("option", { value: k }, k + " (" + log.kinds.get(k) + ")")));
    select_.value = log.kinds.has(want) ? want : "";
  }
  const text = $("activity-filter").value.trim().toLowerCase();
  const noise = $("activity-noise").checked;
  const rows = [];
  let matched = 0, folded = 0;
  for (let i = log.lines.length - 1; i >= 0; i--) {
    const line = log.lines[i];
    if (want && line.kind !== want) continue;
    if (text && !(line.what + " " + line.result + " " + line.kind + " " + line.who).toLowerCase().includes(text)) continue;
    if (line.noise && !noise) { folded++; continue; }
    matched++;
    if (rows.length >= SHOWN_ROWS) continue;
    rows.push(activityRow(line));
    if (log.open.has(line.seq)) rows.push(jsonRow(line));
  }
  $("activity").tBodies[0].replaceChildren(...rows);
  const entries = log.lines.reduce((n, l) => n + l.entries.length, 0);
  $("activity-count").textContent = entries + " entries, " + matched + " lines" +
    (matched > SHOWN_ROWS ? " (newest " + SHOWN_ROWS + " shown)" : "") +
    (folded ? ", " + folded + " protocol lines folded" : "");
  $("activity").dataset.entries = entries;
  log.changed = false;
}

function activityRow(line) {
  const tr = el("tr", { className: (line.failed ? "failed" : "") + (line.noise ? " folded" : ""), dataset: { seq: line.seq } },
    el("td", {}, dateTime(line.time)), el("td", {}, line.who), el("td", {}, line.what), el("td", {}, line.result),
    el("td", {}, el("button", { className: "json", onclick: () => {
      const log = state.activity;
      if (log.open.has(line.seq)) log.open.delete(line.seq); else log.open.add(line.seq);
      renderActivity();
    } }, "JSON")));
  return tr;
}

function jsonRow(line) {
  return el("tr", { className: "json" }, el("td", { colSpan: 5 },
    el("pre", {}, line.entries.map((e) => (e.dir === "out" ? "\u2192 " : e.dir === "in" ? "\u2190 " : "\u2022 ") +
      JSON.stringify(e.message, null, 2)).join("\n"))));
}

async function pollActivity() {
  if (!state.serial) return;
  const serial = state.serial, log = state.activity, first = state.last === 0;
  const { entries } = await api("GET", dev("/activity?since=" + state.last));
  if (serial !== state.serial || log !== state.activity) return;
  let stats = false, config = false, device = false, capture = false;
  for (const e of entries) {
    if (e.seq <= state.last) continue;
    state.last = e.seq;
    addEntry(log, e);
    log.changed = true;
    const m = e.message || {};
    if (e.type === "StatsNotify") stats = true;
    else if (e.type === "UpdateConfigurationNotify") { config = true; if (!first) addChange(e); }
    else if (e.type === "PacketCaptureNotify") capture = true;
    else if (DEVICE_CHANGES.has(e.type) || (e.dir === "in" && m.clientId !== undefined && !m.type)) device = true;
  }
  if (log.changed && !$("tab-activity").hidden) renderActivity();
  // Whatever the entries were, at most one request each; the first answer
  // after opening a device changes nothing its other requests did not get.
  if (first) return;
  if (stats && !$("tab-stats").hidden) refreshStats();
  else if (stats) state.statsStale = true;
  if (config && state.config) loadConfig(false);
  if (capture) refreshCapture();
  if (device) refreshDevice();
}

const DEVICE_CHANGES = new Set(["Disconnected", "InitStatsNotify", "OpenTunnelResponse", "CloseTunnelResponse"]);

// ------------------------------------------------------------- statistics

const COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"];
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800];

// Ticks at round times, about eight across the axis.
function timeTicks(axis) {
  const min = axis.min, max = axis.max, spanS = (max - min) / 1000;
  const step = (STEPS.find((s) => spanS / s <= 8) || 604800) * 1000;
  const off = new Date().getTimezoneOffset() * 60000;  // round in local time
  const ticks = [];
  for (let v = Math.ceil((min - off) / step) * step + off; v <= max; v += step) ticks.push({ value: v });
  axis.ticks = ticks;
}

function tickLabel(value, axis) {
  const d = new Date(value), spanS = (axis.max - axis.min) / 1000;
  const hm = pad(d.getHours()) + ":" + pad(d.getMinutes());
  if (spanS < 600) return hm + ":" + pad(d.getSeconds());
  if (spanS < 86400 * 1.5) return hm;
  return pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + hm;
}

function chart(id, title, datasets, unit) {
  if (state.charts.has(id)) return state.charts.get(id);
  const c = new Chart($(id), {
    type: "line",
    data: { datasets: datasets.map((label, i) => ({ label, data: [], tension: 0, pointRadius: 2, spanGaps: false,
      borderColor: COLORS[i % COLORS.length], backgroundColor: COLORS[i % COLORS.length] })) },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
      interaction: { mode: "nearest", axis: "x", intersect: false },
      plugins: {
        title: { display: true, text: title },
        tooltip: { callbacks: {
          title: (items) => items.length ? dateTime(items[0].parsed.x / 1000) : "",
          label: (item) => item.dataset.label + ": " + (item.parsed.y == null ? "" :
            item.parsed.y.toFixed(item.parsed.y < 10 ? 2 : 1) + " " + c.options.scales.y.title.text),
        } },
      },
      scales: {
        x: { type: "linear", afterBuildTicks: timeTicks, ticks: { callback: function (v) { return tickLabel(v, this); },
             maxRotation: 0, autoSkip: false }, title: { display: true, text: "" } },
        y: { beginAtZero: true, title: { display: true, text: unit } },
      },
    },
  });
  state.charts.set(id, c);
  return c;
}

// Bytes per second between successive counters; a counter that went back
// (the device reconnected or restarted) leaves a gap.
function rates(points, key) {
  const out = [];
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1], b = points[i];
    const dt = b.time - a.time;
    if (a[key] == null || b[key] == null || dt <= 0 || b[key] < a[key]) { out.push({ x: b.time * 1000, y: null }); continue; }
    out.push({ x: b.time * 1000, y: (b[key] - a[key]) / dt });
  }
  return out;
}

function median(list) {
  if (!list.length) return null;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function refreshStats() {
  const serial = state.serial;
  const { points: all } = await api("GET", dev("/stats"));
  if (serial !== state.serial) return;
  state.statsStale = false;
  state.points = all;
  drawStats();
}

function drawStats() {
  const all = state.points || [];
  const range = parseInt($("stats-range").value, 10);
  const now = Date.now() / 1000;
  const newest = all.length ? all[all.length - 1].time : now;
  const end = Math.max(now, newest);
  const start = range ? end - range : (all.length ? all[0].time : end - 3600);
  const points = all.filter((p) => p.time >= start);
  const zone = "time (" + zoneName() + ")";

  const sig = chart("chart-signal", "Signal level", ["signal"], "level");
  sig.data.datasets[0].data = points.map((p) => ({ x: p.time * 1000, y: p.signal }));
  sig.options.scales.y.suggestedMax = 5;
  const names = ["cellRx", "cellTx", "wanRx", "wanTx", "lanRx", "lanTx"];
  const series = names.map((n) => rates(points, n));
  let peak = 0;
  for (const s of series) for (const p of s) if (p.y != null) peak = Math.max(peak, p.y);
  const [unit, div] = peak >= 1e6 ? ["MB/s", 1e6] : ["kB/s", 1e3];
  const tr = chart("chart-traffic", "Traffic", names, unit);
  tr.options.scales.y.title.text = unit;
  series.forEach((s, i) => { tr.data.datasets[i].data = s.map((p) => ({ x: p.x, y: p.y == null ? null : p.y / div })); });
  for (const c of [sig, tr]) {
    c.options.scales.x.min = start * 1000;
    c.options.scales.x.max = end * 1000;
    c.options.scales.x.title.text = zone;
    c.update();
  }
  state.statsSeen = all.length;
  $("chart-signal").dataset.points = points.length;
  $("chart-traffic").dataset.unit = unit;
  $("stats-count").textContent = points.length + " points from " + dateTime(start) + " to " + dateTime(end) +
    " (" + zoneName() + ")";
  const gaps = [];
  for (let i = Math.max(1, all.length - 30); i < all.length; i++) gaps.push(all[i].time - all[i - 1].time);
  const every = median(gaps);
  $("stats-period").textContent = every == null ? "The device has not reported statistics twice yet." :
    "The device reports about every " + span(every) + " (the median of its last reports); the last came " +
    ago(newest) + ", at " + dateTime(newest) + ".";
  const last = all[all.length - 1];
  $("stats-totals").textContent = last ? "Counters at the last report: cell " + bytes(last.cellRx) + " in, " +
    bytes(last.cellTx) + " out since connected; WAN " + bytes(last.wanRx) + " in, " + bytes(last.wanTx) +
    " out; LAN " + bytes(last.lanRx) + " in, " + bytes(last.lanTx) + " out." : "";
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
  if (!state.config) return;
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
    // data-key is for people and tests reading the page, never split again.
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
  out.classList.remove("error");
  out.textContent = "applying " + settings.map((s) => s.section + "/" + s.key).join(", ");
  await busy($("config-apply"), async () => {
    try {
      showAnswers(out, await api("POST", dev("/config"), { settings }));
      await loadConfig(true);
    } catch (e) { fail(out, e); }
  });
}

function addChange(e) {
  const list = $("config-changes");
  const keys = e.settings ? [...new Set(e.settings.map((s) => s.section))].join(", ")
    : Object.keys(e.message.data || {}).filter((k) => k !== "agentVersion").join(", ");
  list.prepend(el("li", {}, dateTime(e.time) + ": " + keys));
  while (list.children.length > 50) list.lastChild.remove();
}

// --------------------------------------------------------------- actions

async function act(button, path, body, confirmText, sentText) {
  if (confirmText && !confirm(confirmText)) return;
  const out = $("action-result");
  await busy(button, async () => {
    try {
      const r = await api("POST", dev(path), body);
      if (sentText) {
        out.classList.remove("error");
        out.textContent = sentText + " (" + dateTime(r.sent) + "). The device gives no answer to it.";
      } else showAnswers(out, r);
    } catch (e) { fail(out, e); }
  });
}

function activationConfirm() {
  const s = state.serial;
  if ($("act-state").value !== "NOT_ACTIVATED") return null;
  return "Withdraw the activation of " + s + "?\n\nThe device marks itself as no longer cloud-managed and ends its " +
    "session with this console. It will not dial in again until cloud management is turned back on at the " +
    "router itself: nothing can be sent to it from here until then.";
}

function rebootConfirm() {
  return "Reboot " + state.serial + "?\n\nThe device restarts at once: its session, terminals, tunnels and " +
    "transfers end. It registers again when it is back up (usually within a few minutes). The device sends " +
    "no answer to a reboot.";
}

async function runPing() {
  const out = $("ping-output");
  await busy($("ping-run"), async () => {
    out.classList.remove("error");
    out.textContent = "running...";
    try {
      const r = await api("POST", dev("/command"), { cmd: ["ping", "-c", $("ping-count").value, $("ping-host").value] });
      const last = r.answers[r.answers.length - 1];
      out.textContent = last ? (last.data.stdout || "") + (last.data.stderr || "") : "no answer";
    } catch (e) { fail(out, e); }
  });
}

async function startCapture() {
  const out = $("cap-status");
  const button = $("cap-start");
  if (button.disabled) return;
  button.disabled = true;
  try {
    const c = await api("POST", dev("/capture"), { interface: $("cap-iface").value,
      duration: parseInt($("cap-duration").value, 10), filter: $("cap-filter").value });
    renderCapture(c);
  } catch (e) { fail(out, e); button.disabled = false; }
}

async function refreshCapture() {
  const { capture } = await api("GET", dev("/capture"));
  if (capture) renderCapture(capture);
}

function renderCapture(c) {
  state.capture = c;
  const out = $("cap-status");
  const a = c.answer ? c.answer.data : null;
  let text = "capture on " + c.interface + " for " + c.duration + " s, started " + dateTime(c.started) + ": ";
  let running = false;
  const failed = a && (a.error || c.answer.state === "Failed");
  if (c.finished) text += c.finished.data.status + " " + (c.finished.data.message || "");
  else if (failed) text += (a.status || "") + " " + (a.error || "") + " " + (a.message || "");
  else {
    const left = c.started + c.duration - Date.now() / 1000;
    running = true;
    text += left > 0 ? Math.ceil(left) + " s left" : "time is up, waiting for the device's result";
  }
  out.textContent = text;
  out.classList.toggle("error", !!failed || (c.finished && c.finished.data.status !== "COMPLETED"));
  $("cap-start").disabled = running;
  $("cap-download").hidden = !(c.finished && c.finished.data.status === "COMPLETED");
  clearTimeout(state.captureTimer);
  if (running) state.captureTimer = setTimeout(() => { if (state.capture === c) renderCapture(c); }, 1000);
}

// A download through fetch: the bytes so far are shown as they come, and a
// refusal or a broken transfer is said in the tab instead of replacing the
// page.
async function download(button, url, fallback, status) {
  await busy(button, async () => {
    status.classList.remove("error");
    status.textContent = "asking the device...";
    try {
      const r = await fetch(url);
      if (!r.ok) {
        let msg = r.status + " " + r.statusText;
        try { const j = await r.json(); if (j.error) msg = j.error; } catch (e) { /* not JSON */ }
        throw new Error(msg);
      }
      const m = /filename="([^"]+)"/.exec(r.headers.get("Content-Disposition") || "");
      const name = m ? m[1] : fallback;
      const reader = r.body.getReader();
      const parts = [];
      let got = 0;
      for (;;) {
        let chunk;
        try { chunk = await reader.read(); } catch (e) {
          throw new Error("the transfer broke off after " + bytes(got) + " (" + e.message + ")");
        }
        if (chunk.done) break;
        parts.push(chunk.value);
        got += chunk.value.length;
        status.textContent = "receiving " + name + ": " + bytes(got) + " so far";
        status.dataset.bytes = got;
      }
      const link = el("a", { href: URL.createObjectURL(new Blob(parts)), download: name });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      status.textContent = name + ": " + bytes(got) + " received";
    } catch (e) {
      status.textContent = "Download failed: " + e.message;
      status.classList.add("error");
    }
  });
}

function downloadFile() {
  const path = $("file-path").value;
  if (!path) { $("file-status").textContent = "give a path"; return; }
  const base = path.replace(/\/+$/, "").split("/").pop() || "file";
  download($("file-download"), dev("/files?path=" + encodeURIComponent(path) + "&form=" + $("file-form").value),
    base, $("file-status"));
}

// --------------------------------------------------------------- firmware

function upload(url, form, onProgress) {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open("POST", url);
    x.upload.onprogress = (ev) => onProgress(ev.loaded, ev.lengthComputable ? ev.total : null);
    x.onload = () => {
      let data = null;
      try { data = JSON.parse(x.responseText); } catch (e) { data = { error: x.status + " " + x.statusText }; }
      if (x.status >= 200 && x.status < 300) resolve(data);
      else reject(new ApiError(x.status, data.error || x.statusText, Array.isArray(data.answers) ? data : null));
    };
    x.onerror = () => reject(new Error("the upload broke off"));
    x.send(form);
  });
}

async function startFirmware() {
  const button = $("fw-start");
  if (button.disabled) return;
  const out = $("fw-state");
  out.classList.remove("error");
  $("fw-steps").replaceChildren();
  $("fw-progress").value = 0;
  $("fw-upload").value = 0;
  $("fw-upload-text").textContent = "";
  state.uploadProgress = [];
  button.disabled = true;
  try {
    let r;
    const file = $("fw-file").files[0];
    if (file) {
      const form = new FormData();
      form.append("image", file, file.name);
      const bar = $("fw-upload");
      r = await upload(dev("/firmware"), form, (loaded, total) => {
        total = total || file.size;
        bar.max = total;
        bar.value = loaded;
        $("fw-upload-text").textContent = bytes(loaded) + " of " + bytes(total) + " sent" +
          (loaded >= total ? ", the console checks the image" : "");
        state.uploadProgress = (state.uploadProgress || []).concat([[loaded, total]]);
      });
      $("fw-upload-text").textContent = bytes(file.size) + " uploaded; the device fetches it from the console";
    } else {
      r = await api("POST", dev("/firmware"), { url: $("fw-url").value, md5: $("fw-md5").value, size: $("fw-size").value });
    }
    state.fwRequest = r.requestId;
    out.textContent = "sent to the device, waiting for its first step";
    pollFirmware(state.serial);
  } catch (e) { fail(out, e); button.disabled = false; }
}

async function pollFirmware(serial) {
  if (!state.fwRequest || serial !== state.serial) { $("fw-start").disabled = false; return; }
  let r;
  try { r = await api("GET", dev("/requests/" + encodeURIComponent(state.fwRequest))); } catch (e) {
    fail($("fw-state"), e); state.fwRequest = null; $("fw-start").disabled = false; return;
  }
  $("fw-steps").replaceChildren(...r.answers.map((a) => el("li", {},
    a.data ? a.data.actionState + ": " + a.data.actionStatus : a.state)));
  const last = r.answers[r.answers.length - 1];
  const bar = $("fw-progress");
  bar.value = Math.min(r.answers.length, bar.max);
  if (last && last.data) {
    $("fw-state").textContent = last.data.actionState + " \u2014 " + last.data.actionStatus;
    $("fw-state").classList.toggle("error", last.state === "Failed");
    if (last.data.actionState === "REBOOTING") bar.value = bar.max;
  }
  if (r.done) { state.fwRequest = null; $("fw-start").disabled = false; }
  else setTimeout(() => pollFirmware(serial), 1000);
}

// ---------------------------------------------------------------- tunnels

function renderTunnels(list) {
  $("tun-list").tBodies[0].replaceChildren(...list.map((t) => el("tr", {},
    el("td", {}, t.name), el("td", {}, t.type), el("td", {}, t.state), el("td", {}, JSON.stringify(t.answer)),
    el("td", {}, el("button", { onclick: (ev) => closeTunnel(ev.target, t.name) }, "Close")))));
}

async function openTunnel() {
  const out = $("tun-result");
  await busy($("tun-open"), async () => {
    try {
      showAnswers(out, await api("POST", dev("/tunnels"),
        { name: $("tun-name").value, type: $("tun-type").value, command: $("tun-command").value }));
    } catch (e) { fail(out, e); }
  });
  refreshDevice();
}

async function closeTunnel(button, name) {
  const out = $("tun-result");
  button.disabled = true;
  try { showAnswers(out, await api("DELETE", dev("/tunnels/" + encodeURIComponent(name)))); } catch (e) { fail(out, e); }
  refreshDevice();
}

// --------------------------------------------------------------- terminal

// Each device has its own box of terminals; only the shown device's is seen.
function terminalsOf(serial) {
  for (const box of $("terminals").children) if (box.dataset.serial === serial) return box;
  const box = el("div", { className: "device-terminals", dataset: { serial } });
  $("terminals").append(box);
  return box;
}

function showTerminals() {
  for (const box of $("terminals").children) box.hidden = box.dataset.serial !== state.serial;
}

function openTerminal() {
  const n = ++state.terminals;
  const serial = state.serial;
  const screen = el("div", { className: "screen" });
  const status = el("span", { className: "status" }, "connecting...");
  let refused = false;
  // The whole window (F11 makes that the whole screen).
  const full = el("button", { onclick: () => {
    const on = !box.classList.contains("full");
    box.classList.toggle("full", on);
    full.textContent = on ? "Leave full screen" : "Full screen";
    setTimeout(() => { try { fit.fit(); } catch (e) { /* hidden */ } term.focus(); }, 50);
  } }, "Full screen");
  const box = el("div", { className: "terminal-box", id: "terminal-" + n, dataset: { serial } },
    el("div", { className: "bar" }, el("span", {}, "terminal " + n + " on " + serial), status, full,
      el("button", { onclick: () => { ws.close(); box.remove(); } }, "Close")), screen);
  terminalsOf(serial).append(box);
  const term = new Terminal({ cursorBlink: true, convertEol: false, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(screen);
  fit.fit();
  box.term = term;  // the browser tests read the screen through it
  const proto = location.protocol === "https:" ? "wss://" : "ws://";
  const ws = new WebSocket(proto + location.host + dev("/terminal", serial));
  ws.binaryType = "arraybuffer";
  const sendSize = () => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
  };
  ws.onmessage = (m) => {
    if (typeof m.data === "string") {
      const ctl = JSON.parse(m.data);
      if (ctl.type === "ready") { status.textContent = "connected"; sendSize(); term.focus(); }
      else if (ctl.type === "error") { refused = true; status.textContent = ctl.text; status.classList.add("error"); }
      return;
    }
    term.write(new Uint8Array(m.data));
  };
  // The device's refusal stays readable; the close only adds to it.
  ws.onclose = () => { status.textContent = refused ? status.textContent + " (closed)" : "closed"; box.dataset.closed = "1"; };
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
  if (name === "stats") {
    if (state.statsStale) refreshStats();
    for (const c of state.charts.values()) c.resize();
  }
  if (name === "activity") renderActivity();
}

function wire() {
  for (const b of $("tabs").children) b.addEventListener("click", () => showTab(b.dataset.tab));
  for (const th of $("device-list").tHead.rows[0].cells) th.addEventListener("click", () => {
    state.sort = { key: th.dataset.sort, dir: state.sort.key === th.dataset.sort ? -state.sort.dir : 1 };
    renderFleet();
  });
  $("fleet-search").oninput = renderFleet;
  $("fleet-state").onchange = renderFleet;
  $("device-list").addEventListener("keydown", listKeys);
  $("fleet-search").addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown" || ev.key === "Enter") { ev.preventDefault(); $("device-list").focus(); moveSelection(ev.key === "Enter" ? 0 : 1); }
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "/" && !/INPUT|TEXTAREA|SELECT/.test(document.activeElement.tagName) &&
        !document.activeElement.closest(".terminal-box")) { ev.preventDefault(); $("fleet-search").focus(); }
  });
  $("stats-refresh").onclick = () => busy($("stats-refresh"), () => api("POST", dev("/stats")).catch(() => {}));
  $("stats-range").onchange = drawStats;
  $("config-load").onclick = () => busy($("config-load"), () => loadConfig(true));
  $("config-apply").onclick = applyConfig;
  $("config-reveal").onchange = renderConfig;
  $("config-filter").oninput = renderConfig;
  $("act-reboot").onclick = () => act($("act-reboot"), "/reboot", undefined, rebootConfirm(), "Reboot sent");
  $("act-reset").onclick = () => act($("act-reset"), "/reset-cell-stats", undefined, null, "Reset cell statistics sent");
  $("device-accept").onclick = () => busy($("device-accept"), async () => {
    try { await api("POST", dev("/accept")); } catch (e) { fail($("action-result"), e); }
    await refreshFleet();
  });
  $("device-remove").onclick = async () => {
    if (!confirm("Remove " + state.serial + "? Its records are deleted; if it dials again it is pending.")) return;
    try { await api("DELETE", dev()); } catch (e) { fail($("action-result"), e); return; }
    location.assign("/");
  };
  $("act-now").onclick = () => {
    const iso = new Date().toISOString();
    $("act-date").value = iso.slice(0, 10);
    $("act-time").value = iso.slice(11, 19);
  };
  $("act-settime").onclick = () => act($("act-settime"), "/time", { date: $("act-date").value, time: $("act-time").value });
  $("act-activation").onclick = () => act($("act-activation"), "/activation",
    { activationKey: $("act-key").value, activationState: $("act-state").value }, activationConfirm());
  $("ping-run").onclick = runPing;
  $("cap-start").onclick = startCapture;
  $("cap-download").onclick = () => download($("cap-download"), dev("/capture.pcap"), "capture.pcap", $("cap-download-status"));
  $("file-log-download").onclick = () => download($("file-log-download"), dev("/files?log=1&form=raw"),
    "messages-" + state.serial + ".txt", $("file-status"));
  $("file-download").onclick = downloadFile;
  $("fw-start").onclick = startFirmware;
  $("tun-template").onclick = async () => {
    try {
      const r = await api("GET", "/api/tunnel-template?name=" + encodeURIComponent($("tun-name").value));
      $("tun-command").value = r.template;
    } catch (e) { fail($("tun-result"), e); }
  };
  $("tun-open").onclick = openTunnel;
  $("term-open").onclick = openTerminal;
  $("activity-type").onchange = renderActivity;
  $("activity-filter").oninput = renderActivity;
  $("activity-noise").onchange = renderActivity;
  $("zone").textContent = "times in " + zoneName();
}

async function tick() {
  try {
    await refreshFleet();
    consoleLost(false);
    await pollActivity();
  } catch (e) {
    // No answer at all (a TypeError from fetch) or a proxy's 5xx: the page
    // has lost the console, and what it shows may be stale.
    if (!(e instanceof ApiError) || e.status >= 500) consoleLost(true);
  }
  setTimeout(tick, 1500);
}

async function start() {
  wire();
  api("GET", "/api/info").then((i) => { $("agent-options").textContent = "agent options: " + i.agentOptions; }).catch(() => {});
  const m = location.pathname.match(/^\/device\/(.+)$/);
  await refreshFleet().catch(() => consoleLost(true));
  if (m) await select(decodeURIComponent(m[1])).catch(() => {});
  setTimeout(tick, 1500);
}

start();
