"use strict";
// limpera page: one script, no libraries. Every text that comes from the
// server or a report reaches markup only through esc(); handlers are bound
// with addEventListener, never written into markup.

// ───────────────────────── shell state ─────────────────────────

const TOKEN = new URLSearchParams(location.search).get("t") || window.LIMPERA_TOKEN || "";

let activeView = "";
const jsState = { databases: [], pg_version: "", connected: false };
let lastPolledEvents = 0;
// run_serial of the run whose events the cursor counts (0: none yet); the
// poll names it so the server sends only the events the page lacks.
let pollRunSerial = 0;
// Replies are handled in the order the polls were sent: a late reply to an
// older poll would undo what a newer one showed.
let pollsSent = 0;
let pollsHandled = 0;
// Whether the server still has a run in progress, as the last poll said.
// The layout follows it: a run reports a cancellation and may still rebuild
// indexes afterwards.
let serverRunning = false;
let lastRunEventType = "";
// Set by this page's own accepted start: replies that still describe the
// previous run document are not taken as the new run's end.
let startWaitSerial = null;
let ownStartAt = 0;
let bootedAt = 0;
// What the status bar knows about the two servers behind the page.
let appReachable = true;
let dbReachable = true;
// The poll stays quiet until boot has read the state once, so that its first
// batch cannot be undone by boot entering the workspace afterwards.
let booted = false;
let pollTimer = 0;
let activityTimer = 0;

// Workspace
let wsTables = [];
let wsEstimates = {};
let runActive = false;
let runDbname = "";
const rowStatuses = new Map();
const rowEls = new Map();
let logDirty = false;
// "user" or "blocked": why the current run last reported a cancellation.
let lastCancelReason = "";

// Activity panel
let activityData = null;
let actSeq = 0;
let selectPending = false;
let selectSeq = 0;
let actBusyTimer = 0;

// Database list: the size of each database, by name, as last read.
let dbSizes = new Map();

// Reports
let cachedReports = [];
let activeReportId = null;

// Update notice
let updateInfo = null;
let updateDismissed = false;
let updateConfirming = false;
let updateConfirmTimer = 0;

const $ = (id) => document.getElementById(id);

// ───────────────────────── helpers ─────────────────────────

function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Text of a field as the server sent it; absent values print as nothing.
function str(v) {
  return v === undefined || v === null ? "" : String(v);
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function show(el, on) {
  if (typeof el === "string") el = $(el);
  if (el) el.classList.toggle("hidden", !on);
}

// HH:MM:SS of `seconds` since 1970 (an event's "t"), or of now.
function fmtTs(seconds) {
  const when = Number.isFinite(seconds) && seconds > 0 ? new Date(seconds * 1000) : new Date();
  return when.toLocaleTimeString("pt-BR", {
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });
}

// HH:MM of an ISO date-time text; empty when it does not parse.
function fmtHourMinute(iso) {
  const d = new Date(str(iso));
  if (!iso || Number.isNaN(d.getTime())) return "";
  return d.toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit", hour12: false });
}

// Outcomes are stored in English; the page speaks Portuguese.
const OUTCOME_WORDS = { SUCCESS: "concluída", CANCELLED: "cancelada", ERROR: "erro", SKIPPED: "pulada" };
function outcomeWord(outcome) {
  const o = str(outcome);
  return OUTCOME_WORDS[o.toUpperCase()] || o.toLowerCase();
}
// Row statuses as the run document stores them ("ok" / "fail").
const STATUS_WORDS = { run: "executando…", ok: "concluída", fail: "falhou" };

function fmtDate(iso) {
  if (iso === undefined || iso === null || iso === "") return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return d.toLocaleString("pt-BR", {
    day: "2-digit", month: "2-digit", year: "numeric",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });
}

async function api(path, body) {
  const opts = { headers: { "X-Auth-Token": TOKEN } };
  if (body !== undefined) {
    opts.method = "POST";
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data;
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== "object" || Array.isArray(data)) data = {};
  const failed = (message) => {
    const err = new Error(message);
    // The server's own words beside the friendly ones (a connection error's client-library text).
    err.detail = typeof data.detail === "string" ? data.detail : "";
    return err;
  };
  if (!res.ok) throw failed(data.error ? String(data.error) : "HTTP " + res.status);
  if (data.ok === false) throw failed(data.error ? String(data.error) : "Operação não concluída.");
  return data;
}

function toast(message, kind) {
  const el = document.createElement("div");
  el.className = "toast" + (kind ? " " + kind : "");
  el.textContent = str(message);
  $("toasts").appendChild(el);
  setTimeout(() => el.remove(), 5200);
}

// "PostgreSQL 15.4 (Debian …)" → "15.4"
function versionNumber(v) {
  return str(v).trim().split(/\s+/)[1] || "";
}

function firstLine(v) {
  return str(v).split(/\r?\n/)[0];
}

// ───────────────────────── views and navigation ─────────────────────────

function showView(name) {
  activeView = name;
  for (const sec of document.querySelectorAll("main > .view")) {
    sec.classList.toggle("hidden", sec.id !== "view-" + name);
  }
  if (name !== "workspace") clearRunSummary();
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    tab.classList.toggle("active", tab.dataset.nav === name);
  }
  if (name === "reports") loadReports();
}

function updateNavLock() {
  const locked = !jsState.connected;
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    if (tab.dataset.nav === "workspace" || tab.dataset.nav === "databases") {
      tab.classList.toggle("locked", locked);
    }
  }
  show("nav-login", locked);
}

function showConnBadge(version) {
  jsState.pg_version = str(version) || jsState.pg_version;
  appReachable = true;
  dbReachable = true;
  paintConnBadge();
}

// "conectado" only while both limpera and PostgreSQL answer: the poll knows
// about limpera, the activity tick about the database server.
function paintConnBadge() {
  const badge = $("conn-badge");
  if (!jsState.connected) {
    show(badge, false);
    return;
  }
  const v = versionNumber(jsState.pg_version);
  let text = "conectado · " + v;
  if (!appReachable) text = "limpera sem resposta";
  else if (!dbReachable) text = "servidor sem resposta · " + v;
  badge.textContent = text;
  badge.classList.toggle("pill-down", !appReachable || !dbReachable);
  show(badge, true);
}

function setAppReachable(ok) {
  if (appReachable === ok) return;
  appReachable = ok;
  paintConnBadge();
}

function setDbReachable(ok) {
  if (dbReachable === ok) return;
  dbReachable = ok;
  paintConnBadge();
}

function showDatabases() {
  renderDbGrid(jsState.databases, jsState.pg_version);
  showView("databases");
  loadDbSizes(false);
}

function onNavClick(target) {
  if (!jsState.connected && (target === "workspace" || target === "databases")) {
    toast("Faça login (conexão com o banco) para acessar esta área.", "warn");
    showView("connect");
    return;
  }
  if (target === "workspace") {
    const shown = $("ws-dbname").textContent;
    if (runActive && runDbname) enterWorkspace(runDbname);
    else if (shown && shown !== "—") showView("workspace");
    else if (jsState.databases.length) showDatabases();
    else showView("connect");
  } else if (target === "databases") {
    if (jsState.databases.length) showDatabases();
    else showView("connect");
  } else if (target === "reports") {
    showView("reports");
  } else {
    showView("connect");
  }
}

function bindChrome() {
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    tab.addEventListener("click", () => onNavClick(tab.dataset.nav));
  }
  $("run-badge").addEventListener("click", () => {
    if (!runActive) return;
    if (runDbname) enterWorkspace(runDbname);
    else showView("workspace");
  });
  $("btn-shutdown").addEventListener("click", shutdown);
  $("btn-back-dbs").addEventListener("click", showDatabases);
  $("btn-back-dbs-connect").addEventListener("click", showDatabases);
  $("btn-disconnect").addEventListener("click", disconnect);
  $("btn-refresh-dbs").addEventListener("click", refreshDatabases);

  $("btn-run").addEventListener("click", startRun);
  $("btn-cancel").addEventListener("click", cancelRun);
  $("btn-reanalyze").addEventListener("click", reanalyze);
  $("btn-save-analysis-diag").addEventListener("click", saveAnalysis);
  for (const b of document.querySelectorAll("#mode-seg [data-mode]")) {
    b.addEventListener("click", () => {
      for (const o of document.querySelectorAll("#mode-seg [data-mode]")) o.classList.toggle("active", o === b);
    });
  }

  for (const id of ["opt-cycles", "opt-threshold", "opt-dead"]) {
    $(id).addEventListener("change", () => readOption(id));
  }

  $("btn-refresh-reports").addEventListener("click", loadReports);
  $("reports-search").addEventListener("input", renderReportsList);

  // A desktop window has no web context menu; fields keep theirs for copy and paste.
  document.addEventListener("contextmenu", (e) => {
    const t = e.target;
    if (t instanceof Element && t.closest("input, textarea, [contenteditable]:not([contenteditable='false'])")) return;
    if (t instanceof HTMLElement && t.isContentEditable) return;
    e.preventDefault();
  });
}

async function shutdown() {
  if (!window.confirm("Deseja realmente fechar o limpera?")) return;
  try {
    await api("/api/shutdown", {});
  } catch {
    // The server may already be gone; the page closes all the same.
  }
  clearInterval(pollTimer);
  clearInterval(activityTimer);
  document.body.innerHTML =
    '<div class="shutdown-screen"><h1>limpera encerrado</h1>' +
    '<p class="muted">A aplicação foi finalizada com sucesso.</p></div>';
}

// ───────────────────────── start-up and polls ─────────────────────────

async function boot() {
  show("connect-error", false);
  let st;
  try {
    st = await api("/api/state");
  } catch {
    showConnectError("Não autorizado — abra a página pelo link exibido no console do limpera.");
    return;
  }
  jsState.databases = Array.isArray(st.databases) ? st.databases.map(str) : [];
  jsState.pg_version = str(st.pg_version);
  jsState.connected = st.connected === true;
  if (st.version) $("app-version").textContent = str(st.version);
  updateConnectBackButton();
  updateNavLock();

  runActive = st.running === true;
  serverRunning = runActive;
  const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
  runDbname = str(runActive ? st.dbname || info?.dbname : info?.dbname || st.dbname);
  show("run-badge", runActive);

  if (st.saved && typeof st.saved === "object") prefillSaved(st.saved);

  if (jsState.connected) {
    showConnBadge(jsState.pg_version);
    if (st.dbname) enterWorkspace(str(st.dbname), st);
    else showView("databases");
    renderDbGrid(jsState.databases, jsState.pg_version);
  } else {
    showView("connect");
  }
  booted = true;
  bootedAt = Date.now();
  autoUpdateCheck();
}

async function pollProgress() {
  if (!booted) return;
  const seq = ++pollsSent;
  const sentAt = performance.now();
  // Only what the page lacks: the events after the ones it holds of this
  // run, and no diagnosis (the workspace asks for that itself).
  const q = "?t=" + encodeURIComponent(TOKEN) + "&diagnosis=0&events_from=" + lastPolledEvents + "&run=" + pollRunSerial;
  let st;
  try {
    const res = await fetch("/api/state" + q);
    if (seq < pollsHandled) return;
    setAppReachable(true);
    if (!res.ok) return;
    st = await res.json();
  } catch {
    if (seq >= pollsHandled) setAppReachable(false);
    return;
  }
  if (seq < pollsHandled || !st || typeof st !== "object") return;
  pollsHandled = seq;
  const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
  const events = info && Array.isArray(info.events) ? info.events : null;
  const serial = Number.isInteger(st.run_serial) ? st.run_serial : 0;
  if (!events) {
    lastPolledEvents = 0;
    pollRunSerial = 0;
    followRunning(st, serial, sentAt);
    return;
  }
  // A server that sends no cursor sends every event: the list restarting
  // shorter than what was handled is then the sign of a new run.
  const base = Number.isInteger(st.events_from) ? st.events_from : 0;
  if (serial !== pollRunSerial || base + events.length < lastPolledEvents) lastPolledEvents = 0;
  pollRunSerial = serial;
  for (let i = Math.max(lastPolledEvents, base); i < base + events.length; i++) {
    const ev = events[i - base];
    if (ev && typeof ev === "object" && typeof ev.type === "string" && ev.type) handleEvent(ev.type, ev);
  }
  lastPolledEvents = Math.max(lastPolledEvents, base + events.length);
  flushLog();
  followRunning(st, serial, sentAt);
}

// The running layout lasts until the server's run has really ended: its
// last event (summary or error) was seen, or it no longer has a run.
function followRunning(st, serial, sentAt) {
  let running = st.running === true && lastRunEventType !== "run_summary" && lastRunEventType !== "run_error";
  if (startWaitSerial !== null) {
    // This page started a run: until its document replaces the previous
    // one, what the reply says about the previous run is no news.
    if (sentAt < ownStartAt) return;
    if (serial === startWaitSerial && st.running === true) return;
    startWaitSerial = null;
  }
  const wasRunning = serverRunning;
  serverRunning = running;
  if (running && !runActive) {
    const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
    runDbname = str(info?.dbname) || runDbname;
    if (activeView === "workspace" && (!runDbname || wsName() === runDbname)) setRunningUI(true);
    else {
      runActive = true;
      show("run-badge", true);
    }
  } else if (!running && runActive) {
    setRunningUI(false);
  }
  if (wasRunning && !running) afterRunEnded();
}

// The figures on screen are from before the run: analyse once more, as
// the re-analyse button does, unless the run could not reach the server.
function afterRunEnded() {
  if (lastRunEventType === "run_error") return;
  if (activeView !== "workspace" || !wsName() || !jsState.connected) return;
  if (runDbname && runDbname !== wsName()) return;
  refreshAnalysis().catch((err) => toast(err.message, "err"));
}

function activityTick() {
  if (jsState.connected && activeView === "workspace") loadActivity();
}

// ───────────────────────── connection and databases ─────────────────────────

function showConnectError(message, detail) {
  $("connect-error-msg").textContent = str(message);
  $("connect-error-detail").value = str(detail);
  const details = $("connect-error-details");
  details.open = false;
  show(details, !!detail);
  show("connect-error", true);
}

function updateConnectBackButton() {
  show("btn-back-dbs-connect", jsState.databases.length > 0);
}

function bindConnectForm() {
  const form = $("connect-form");
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    show("connect-error", false);
    const btn = $("btn-connect");
    btn.disabled = true;
    btn.textContent = "Entrando…";
    const portNum = parseInt(form.elements.port.value, 10);
    const body = {
      host: form.elements.host.value.trim(),
      port: Number.isNaN(portNum) ? 5432 : portNum,
      user: form.elements.user.value.trim(),
      password: form.elements.password.value,
      save: form.elements.save.checked,
    };
    try {
      const r = await api("/api/connect", body);
      if (r.warning) toast(str(r.warning), "warn");
      jsState.databases = Array.isArray(r.databases) ? r.databases.map(str) : [];
      jsState.pg_version = str(r.version);
      jsState.connected = true;
      showConnBadge(r.version);
      updateConnectBackButton();
      updateNavLock();
      showDatabases();
    } catch (err) {
      showConnectError(err.message, err.detail);
    } finally {
      btn.disabled = false;
      btn.textContent = "Entrar";
    }
  });
  $("btn-copy-error").addEventListener("click", copyConnectError);
}

async function copyConnectError() {
  const text = $("connect-error-msg").textContent.trim();
  if (!text) return;
  let done = false;
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      done = true;
    } catch {
      done = false;
    }
  }
  if (!done) {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;";
    document.body.appendChild(ta);
    ta.select();
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    ta.remove();
  }
  if (done) toast("Mensagem copiada.");
  else toast("Selecione o texto e pressione Ctrl+C.", "err");
}

function prefillSaved(saved) {
  const f = $("connect-form").elements;
  // A field still holding what the page started with has not been typed in.
  const untouched = (el) => !el.value || el.value === el.defaultValue;
  if (untouched(f.host)) f.host.value = str(saved.host) || "localhost";
  if (untouched(f.port)) f.port.value = str(saved.port || 5432);
  if (untouched(f.user)) f.user.value = str(saved.user);
  f.save.checked = true;
  if (saved.has_password === true && !f.password.value) {
    f.password.placeholder = "●●●●●●●● (senha salva e criptografada)";
  }
}

function renderDbGrid(names, version) {
  const grid = $("db-grid");
  grid.textContent = "";
  const v = str(version);
  const paren = v.indexOf("(");
  $("dbs-server-info").textContent = v ? "Servidor: " + (paren >= 0 ? v.slice(0, paren) : v).trim() : "";
  const frag = document.createDocumentFragment();
  for (const name of names || []) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "db-card";
    card.innerHTML =
      '<span class="db-icon">▣</span><span class="db-text"><span class="db-name">' + esc(name) +
      '</span><span class="db-size mono"></span></span><span class="db-hint muted">clicar para analisar</span>';
    card.title = str(name);
    card.dataset.name = str(name);
    card.querySelector(".db-size").textContent = dbSizes.get(str(name)) || "";
    card.addEventListener("click", () => enterWorkspace(str(name)));
    frag.appendChild(card);
  }
  grid.appendChild(frag);
}

// Reads the server's databases with their sizes. Shown cards get their
// size in place; with `relist` the list itself becomes the server's (a
// database created or dropped since the login). Failures of the quiet read
// that accompanies showing the list stay quiet.
async function loadDbSizes(relist) {
  let r;
  try {
    r = await api("/api/databases");
  } catch (err) {
    if (relist) toast(err.message, "err");
    return false;
  }
  const list = Array.isArray(r.databases) ? r.databases.filter((d) => d && typeof d === "object") : [];
  dbSizes = new Map(list.map((d) => [str(d.name), str(d.size_pretty)]));
  if (relist) {
    jsState.databases = list.map((d) => str(d.name));
    updateConnectBackButton();
    renderDbGrid(jsState.databases, jsState.pg_version);
    return true;
  }
  for (const card of document.querySelectorAll("#db-grid .db-card")) {
    card.querySelector(".db-size").textContent = dbSizes.get(card.dataset.name) || "";
  }
  return true;
}

async function refreshDatabases() {
  const btn = $("btn-refresh-dbs");
  btn.disabled = true;
  try {
    if (await loadDbSizes(true)) toast("Lista de bancos atualizada — " + jsState.databases.length + " banco(s).", "ok");
  } finally {
    btn.disabled = false;
  }
}

async function disconnect() {
  try {
    await api("/api/disconnect", {});
  } catch (err) {
    toast(err.message, "err");
  }
  jsState.databases = [];
  jsState.pg_version = "";
  jsState.connected = false;
  dbSizes = new Map();
  runActive = false;
  runDbname = "";
  serverRunning = false;
  show("run-badge", false);
  paintConnBadge();
  setRunningUI(false);
  showView("connect");
  updateConnectBackButton();
  updateNavLock();
}

// ───────────────────────── workspace ─────────────────────────

// The option fields as they take effect. An empty or unreadable field
// falls back to its default and shows it, so what is on screen is what is
// sent; a value out of range is refused with a message (null).
const OPTIONS = {
  "opt-threshold": { def: "1.0", parse: parseFloat, min: 0, max: Infinity,
    refuse: "O limiar de fragmentação não pode ser negativo." },
  "opt-dead": { def: "100", parse: (t) => Math.trunc(Number(t)), min: 0, max: Infinity,
    refuse: "O mínimo de fragmentos não pode ser negativo." },
  "opt-cycles": { def: "10", parse: (t) => Math.trunc(Number(t)), min: 1, max: 50,
    refuse: "O máximo de ciclos vai de 1 a 50." },
};

function readOption(id) {
  const o = OPTIONS[id];
  const el = $(id);
  const text = el.value.trim();
  let v = text === "" ? NaN : o.parse(text);
  if (!Number.isFinite(v)) {
    el.value = o.def;
    v = o.parse(o.def);
  } else if (Number(text) !== v) {
    el.value = String(v);  // a minimum of "150.7" counts as 150: the field says so
  }
  return v >= o.min && v <= o.max ? v : null;
}

// The three options, or null after telling the user what is wrong. With
// `resetBad` a value out of range is replaced by its default instead (for
// an analysis the user did not ask for with these fields).
function readOptions(resetBad = false) {
  const out = {};
  for (const [id, key] of [["opt-threshold", "threshold"], ["opt-dead", "min_dead"], ["opt-cycles", "max_cycles"]]) {
    let v = readOption(id);
    if (v === null && resetBad) {
      $(id).value = OPTIONS[id].def;
      v = readOption(id);
    }
    if (v === null) {
      toast(OPTIONS[id].refuse, "err");
      $(id).focus();
      return null;
    }
    out[key] = v;
  }
  return out;
}

function quickMode() {
  return document.querySelector("#mode-seg [data-mode].active")?.dataset.mode === "quick";
}

function wsName() {
  const n = $("ws-dbname").textContent;
  return n === "—" ? "" : n;
}

function storeAnalysis(data) {
  wsTables = Array.isArray(data.tables) ? data.tables.filter((t) => t && typeof t === "object") : [];
  wsEstimates = data.estimates && typeof data.estimates === "object" && !Array.isArray(data.estimates) ? data.estimates : {};
}

async function enterWorkspace(name, initial) {
  showView("workspace");
  $("ws-dbname").textContent = name;
  resetActivityPanel();
  const mine = runActive && (!runDbname || runDbname === name);
  setRunningUI(mine);
  if (!mine) clearRunSummary();

  if (initial && Array.isArray(initial.tables) && initial.tables.length > 0) {
    storeAnalysis(initial);
    showAnalyzedAt(initial.analyzed_at);
    $("ws-version").textContent = firstLine(initial.pg_version);
    renderSummary(initial);
    renderTables();
    const info = initial.run_info && typeof initial.run_info === "object" ? initial.run_info : null;
    if (info) {
      if (info.cycle) $("run-cycle").textContent = str(info.cycle);
      if (info.current_status) $("run-current").textContent = str(info.current_status);
      replayEventLog(Array.isArray(info.events) ? info.events : []);
      flushLog();
      if (info.statuses && typeof info.statuses === "object") {
        for (const [qn, s] of Object.entries(info.statuses)) {
          if (s && typeof s === "object") setTableStatus(qn, str(s.status), STATUS_WORDS[str(s.status)] || str(s.label));
        }
      }
    }
    return;
  }

  wsTables = [];
  wsEstimates = {};
  showAnalyzedAt("");
  renderSummary(null);
  $("tables-list").innerHTML =
    '<tr><td colspan="7" class="empty-row"><span class="spinner"></span> Analisando tabelas…</td></tr>';
  rowEls.clear();
  selectPending = true;
  const gen = ++selectSeq;
  // A reply is only news for the workspace that asked for it: the user may
  // have entered another database or disconnected while it was on its way.
  const current = () => gen === selectSeq && jsState.connected && wsName() === name;
  try {
    const opts = readOptions(true);
    const r = await api("/api/select", { dbname: name, threshold: opts.threshold, min_dead: opts.min_dead });
    if (gen === selectSeq) selectPending = false;
    if (!current()) return;
    storeAnalysis(r);
    showAnalyzedAt(r.analyzed_at);
    $("ws-version").textContent = firstLine(r.pg_version);
    renderSummary(r);
    renderTables();
    loadActivity();
  } catch (err) {
    if (gen === selectSeq) selectPending = false;
    if (!current()) return;
    toast(err.message, "err");
    if (activeView === "workspace") showDatabases();
  }
}

function showAnalyzedAt(iso) {
  const hm = fmtHourMinute(iso);
  $("ws-analyzed").textContent = hm ? "analisado às " + hm : "";
}

function renderSummary(data) {
  if (!data) {
    $("ws-summary").innerHTML = ["Tamanho da base", "Tabelas acima do limiar", "Recuperável (estimativa)", "Fragmentação média"]
      .map((l) => '<div class="stat"><div class="stat-label">' + esc(l) + '</div><div class="stat-value">—</div></div>').join("");
    return;
  }
  const p = data.potential && typeof data.potential === "object" ? data.potential : null;
  const avg = p && p.avg_bloat_pct !== null && p.avg_bloat_pct !== undefined && Number.isFinite(Number(p.avg_bloat_pct))
    ? Number(p.avg_bloat_pct).toFixed(1) + "%" : "—";
  const tiles = [
    ["Tamanho da base", str(data.db_size_pretty) || "—", ""],
    ["Tabelas acima do limiar", p && p.n_actionable !== undefined && p.n_actionable !== null ? str(p.n_actionable) : String(wsTables.length), ""],
    ["Recuperável (estimativa)", (p && str(p.total_recoverable_pretty)) || "0 B", "accent"],
    ["Fragmentação média", avg, ""],
  ];
  $("ws-summary").innerHTML = tiles.map(([label, value, cls]) =>
    '<div class="stat"><div class="stat-label">' + esc(label) + '</div><div class="stat-value ' + cls + '">' +
    esc(value) + "</div></div>").join("");
}

function renderTables() {
  const body = $("tables-list");
  rowEls.clear();
  $("tables-count-label").textContent = wsTables.length + " tabela(s)";
  if (wsTables.length === 0) {
    body.innerHTML = '<tr><td colspan="7" class="empty-row">Nenhuma tabela acima do limiar — tudo dentro dos limites. ✨</td></tr>';
    return;
  }
  const frag = document.createDocumentFragment();
  for (const t of wsTables) {
    const qn = str(t.qualified_name);
    const ratio = num(t.dead_ratio);
    const sev = ratio >= 10 ? "bad" : ratio >= 2 ? "warn" : "";
    const width = Math.max(0, Math.min(100, ratio));
    const est = wsEstimates[qn] && typeof wsEstimates[qn] === "object" ? wsEstimates[qn] : null;
    const tr = document.createElement("tr");
    tr.innerHTML =
      '<td class="obj"><div class="obj-name">' + esc(t.name) + '</div><div class="obj-schema mono">' + esc(t.schema) + "</div></td>" +
      '<td class="frag"><div class="frag-cell"><div class="bar-wrap"><div class="bar-fill ' + sev + '"></div></div><span class="frag-val mono">' + esc(ratio.toFixed(1)) + "%</span></div></td>" +
      '<td class="num mono">' + esc(str(t.size_pretty) || "—") + "</td>" +
      '<td class="num mono">' + esc((est && str(est.recoverable_pretty)) || "—") + "</td>" +
      '<td class="num mono">' + esc(t.n_dead_tup) + "</td>" +
      '<td class="status"><span class="dot"></span>—</td>' +
      '<td class="col-action"><button type="button" class="btn btn-sm btn-row">▶</button></td>';
    // Set through the style object: the page's policy refuses style attributes in markup.
    tr.querySelector(".bar-fill").style.width = width + "%";
    const btn = tr.querySelector(".btn-row");
    btn.title = "Otimizar apenas esta tabela (" + str(t.name) + ")";
    btn.disabled = runActive;
    btn.addEventListener("click", () => runSingleTable(qn));
    rowEls.set(qn, tr);
    frag.appendChild(tr);
  }
  body.textContent = "";
  body.appendChild(frag);
  for (const [qn, s] of rowStatuses) {
    if (rowEls.has(qn)) paintStatus(qn, s);
  }
}

function paintStatus(qn, s) {
  const tr = rowEls.get(qn);
  if (!tr) return;
  const cls = s.status === "run" || s.status === "ok" || s.status === "fail" ? " " + s.status : "";
  tr.querySelector("td.status").innerHTML = '<span class="dot' + cls + '"></span>' + esc(s.label);
}

function setTableStatus(qn, status, label) {
  const s = { status: str(status), label: str(label) };
  rowStatuses.set(str(qn), s);
  paintStatus(str(qn), s);
}

// A new run starts from clean rows: statuses of earlier runs are gone.
function clearTableStatuses() {
  rowStatuses.clear();
  for (const tr of rowEls.values()) tr.querySelector("td.status").innerHTML = '<span class="dot"></span>—';
}

function setRunningUI(running) {
  runActive = running;
  show("run-badge", running);
  show("btn-cancel", running);
  show("run-progress", running);
  show("btn-run", !running);
  show("run-options", !running);
  for (const b of document.querySelectorAll("#tables-list .btn-row")) b.disabled = running;
  if (running) show("run-summary", false);
  else $("run-current").textContent = "";
}

function clearRunSummary() {
  const s = $("run-summary");
  s.textContent = "";
  show(s, false);
}

function resetRunPanel() {
  $("run-log").textContent = "";
  logDirty = false;
  $("run-cycle").textContent = "—";
  $("run-current").textContent = "";
  clearRunSummary();
}

async function startRun() {
  const opts = readOptions();
  if (!opts) return;
  if (!confirmActivityBlock()) return;
  try {
    await api("/api/run", {
      quick: quickMode(),
      reindex: $("opt-reindex").checked,
      max_cycles: opts.max_cycles,
      threshold: opts.threshold,
      min_dead: opts.min_dead,
    });
  } catch (err) {
    toast(err.message, "err");
    return;
  }
  runAccepted();
}

// The server took this page's start request: running layout at once.
function runAccepted() {
  runDbname = wsName();
  startWaitSerial = pollRunSerial;
  ownStartAt = performance.now();
  serverRunning = true;
  lastRunEventType = "";
  resetRunPanel();
  clearTableStatuses();
  setRunningUI(true);
}

async function runSingleTable(qn) {
  if (runActive) {
    toast("Já existe uma operação em andamento.", "warn");
    return;
  }
  if (!confirmActivityBlock()) return;
  try {
    await api("/api/run", {
      table: qn, quick: quickMode(), reindex: $("opt-reindex").checked,
      max_cycles: 1, threshold: 0.0, min_dead: 0,
    });
  } catch (err) {
    toast(err.message, "err");
    return;
  }
  runAccepted();
  appendLog("Iniciando otimização individual: " + qn, "cycle");
  flushLog();
}

async function cancelRun() {
  try {
    await api("/api/cancel", {});
  } catch (err) {
    toast(err.message, "err");
  }
}

// POST /api/select for the workspace's database with the options on
// screen, then the tiles and the list. False when nothing was asked or the
// workspace moved on meanwhile; rejects with the failure.
async function refreshAnalysis() {
  const opts = readOptions();
  if (!opts) return false;
  const name = wsName();
  const r = await api("/api/select", { dbname: name, threshold: opts.threshold, min_dead: opts.min_dead });
  if (wsName() !== name) return false;
  storeAnalysis(r);
  showAnalyzedAt(r.analyzed_at);
  renderSummary(r);
  renderTables();
  return true;
}

async function reanalyze() {
  const btn = $("btn-reanalyze");
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = "Reanalisando…";
  clearRunSummary();
  try {
    if (await refreshAnalysis()) {
      if (wsTables.length === 0) toast("Análise atualizada — nenhuma tabela acima do limiar.", "ok");
      else toast("Análise atualizada — " + wsTables.length + " tabela(s) acima do limiar.", "ok");
    }
  } catch (err) {
    toast(err.message, "err");
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
}

async function saveAnalysis() {
  const btn = $("btn-save-analysis-diag");
  btn.disabled = true;
  try {
    await api("/api/analysis/save", {});
    toast("Análise diagnóstica salva nos relatórios!", "ok");
  } catch (err) {
    toast(err.message, "err");
  } finally {
    btn.disabled = false;
  }
}

// ───────────────────────── run log and events ─────────────────────────

// `t`: the event's own time (seconds since 1970); now when absent.
function appendLog(text, style, t) {
  const line = document.createElement("div");
  line.className = "log-line" + (style ? " " + style : "");
  line.innerHTML = '<span class="log-ts">' + esc(fmtTs(t)) + "</span> " + esc(text);
  $("run-log").appendChild(line);
  logDirty = true;
}

function flushLog() {
  if (!logDirty) return;
  const log = $("run-log");
  log.scrollTop = log.scrollHeight;
  logDirty = false;
}

// The log lines of one event; `live` adds what only the live handler writes.
function eventLines(type, ev, live) {
  const r = ev.result && typeof ev.result === "object" ? ev.result : null;
  switch (type) {
    case "run_started":
      return [["Início da manutenção — " + str(ev.dbname) + " (modo " + str(ev.mode) + ")", "cycle"],
        ["Tamanho da base antes: " + str(ev.db_size_before), ""]];
    case "cycle_started":
      return [["── Ciclo " + str(ev.cycle) + " ──", "cycle"]];
    case "cycle_queued":
      return [[str(ev.count) + " tabela(s) acima do limiar neste ciclo.", ""]];
    case "table_started":
      return [["▶ " + str(ev.table) + " (" + str(ev.index) + "/" + str(ev.count) + ")", ""]];
    case "table_done": {
      if (!r) return [];
      const outcome = str(r.outcome);
      if (outcome === "SUCCESS") {
        const lines = [["✓ " + str(r.table) + " · " + str(r.duration_s) + "s · " + str(r.size_before_pretty) + " → " +
          str(r.size_after_pretty) + " · economia " + str(r.size_saved_pretty), "ok"]];
        if (live && num(r.blockers) !== 0) lines.push(["   " + str(r.blockers) + " contenção(ões) detectada(s)", ""]);
        return lines;
      }
      if (outcome === "CANCELLED") return [["✕ " + str(r.table) + " cancelado", "err"]];
      return [["✕ " + str(r.table) + " falhou: " + (str(r.error_msg) || "erro"), "err"]];
    }
    case "cycle_done":
      return [["Ciclo " + str(ev.cycle) + ": " + str(ev.succeeded) + "/" + str(ev.total) + " ok · economia " + str(ev.saved_pretty), "cycle"]];
    case "all_clean":
    case "run_done":
      return [["✓ " + str(ev.message), "ok"]];
    case "run_cancelled":
      return [["■ " + str(ev.message), "err"]];
    case "run_error":
      return [["✕ " + str(ev.message), "err"]];
    case "run_summary": {
      // A report that could not be written is said so, cancelled or not.
      const notSaved = ev.report_error ? [["✕ " + str(ev.report_error), "err"]] : [];
      if (ev.cancelled === true) {
        // Only the user's own cancel is called so; the monitor's gave its reason in run_cancelled.
        const head = lastCancelReason === "blocked" ? "Manutenção interrompida: " : "Manutenção cancelada pelo usuário: ";
        return [[head + str(ev.tables_processed) + " tabela(s) processada(s) · economia parcial " +
          str(ev.saved_pretty), "err"]].concat(notSaved);
      }
      return [["Concluído: " + str(ev.tables_processed) + " tabela(s) · economia total " + str(ev.saved_pretty), "ok"],
        ["Base: " + str(ev.db_size_before) + " → " + str(ev.db_size_after), "ok"]].concat(notSaved);
    }
    case "reindex_started":
      return [["── Otimização de índices ──", "cycle"]];
    case "reindex_table":
      if (ev.skipped === true) return [["↷ pulada " + str(ev.table) + " (" + str(ev.reason) + ")", ""]];
      return [["▶ " + str(ev.table), ""]];
    case "reindex_table_done":
      return ev.ok === true ? [["   ✓ ok — " + str(ev.table), "ok"]] : [["   ✕ falhou — " + str(ev.table), "err"]];
    case "reindex_done":
      return [["✓ Índices otimizados.", "ok"]];
    default:
      return [];
  }
}

function handleEvent(type, ev) {
  lastRunEventType = type;
  switch (type) {
    case "run_started":
      if (ev.dbname) runDbname = str(ev.dbname);
      lastCancelReason = "";
      clearTableStatuses();
      if (activeView === "workspace" && (!runDbname || wsName() === runDbname)) setRunningUI(true);
      else {
        runActive = true;
        show("run-badge", true);
      }
      $("run-log").textContent = "";
      break;
    case "cycle_started":
      $("run-cycle").textContent = "Ciclo " + str(ev.cycle) + "/" + str(ev.max_cycles);
      break;
    case "table_started":
      $("run-current").textContent = str(ev.table) + " — aguardando…";
      setTableStatus(ev.table, "run", "executando…");
      break;
    case "table_status":
      $("run-current").textContent = str(ev.message);
      return;
    case "table_done": {
      const r = ev.result && typeof ev.result === "object" ? ev.result : null;
      if (!r) return;
      if (str(r.outcome) === "SUCCESS") setTableStatus(r.table, "ok", outcomeWord("SUCCESS"));
      else setTableStatus(r.table, "fail", outcomeWord(r.outcome));
      break;
    }
    case "run_cancelled":
      // The run may go on with its index phase: the layout stays until its
      // summary, or until the state says the run is over.
      lastCancelReason = str(ev.reason);
      break;
    case "run_error":
      // A failed run sends neither run_cancelled nor run_summary; without
      // this the page would keep a cancel button for a run that is gone.
      setRunningUI(false);
      // Said where it is seen, unless it is history replayed after a reload.
      if (num(ev.t) * 1000 >= bootedAt - 1000) toast(str(ev.message) || "Falha na execução.", "err");
      break;
    case "reindex_started":
      // The vacuum's last status would otherwise stand for the whole index phase.
      $("run-current").textContent = str(ev.message);
      break;
    case "run_summary":
      showRunSummary(ev);
      setRunningUI(false);
      break;
    default:
      break;
  }
  for (const [text, style] of eventLines(type, ev, true)) appendLog(text, style, num(ev.t));
}

function replayEventLog(events) {
  $("run-log").textContent = "";
  for (const ev of events) {
    if (!ev || typeof ev !== "object" || typeof ev.type !== "string") continue;
    for (const [text, style] of eventLines(ev.type, ev, false)) appendLog(text, style, num(ev.t));
  }
}

function showRunSummary(ev) {
  const panel = $("run-summary");
  const cancelled = ev.cancelled === true;
  panel.innerHTML =
    '<div class="summary-block">' +
    '<div class="summary-head"><h3>' + (cancelled ? "Resumo da manutenção (Cancelada)" : "Resumo da manutenção") + "</h3>" +
    '<button type="button" class="icon-btn summary-close" title="Fechar resumo">✕</button></div>' +
    '<div class="summary-line">Tabelas processadas: <span class="mono">' + esc(ev.tables_processed) + "</span></div>" +
    '<div class="summary-line">Espaço recuperado: <span class="mono">' + esc(ev.saved_pretty) + "</span></div>" +
    '<div class="summary-line">Base: <span class="mono">' + esc(ev.db_size_before) + " → " + esc(ev.db_size_after) + "</span></div>" +
    (ev.report_id ? '<a href="#" class="summary-link">Ver relatório salvo →</a>' : "") +
    (ev.report_error ? '<div class="summary-line summary-error">' + esc(ev.report_error) + "</div>" : "") +
    "</div>";
  panel.querySelector(".summary-close").addEventListener("click", () => show(panel, false));
  const link = panel.querySelector(".summary-link");
  if (link) {
    const id = str(ev.report_id);
    link.addEventListener("click", (e) => {
      e.preventDefault();
      openReport(id);
    });
  }
  show(panel, true);
}

// ───────────────────────── activity panel ─────────────────────────

const ACT_FACES = { safe: "✓", attention: "◐", warning: "⚠", unknown: "?" };
const ACT_LEVELS = ["safe", "attention", "warning", "unknown", "idle"];

function setBanner(level, face) {
  const b = $("activity-banner");
  for (const l of ACT_LEVELS) b.classList.remove("act-" + l);
  b.classList.add("act-" + level);
  $("act-face").textContent = face;
}

function stopBusy() {
  clearTimeout(actBusyTimer);
  actBusyTimer = 0;
  $("act-spin").style.visibility = "hidden";
}

function resetActivityPanel() {
  actSeq++;
  stopBusy();
  activityData = null;
  setBanner("idle", "◌");
  setActMsg("Medindo atividade do banco…");
  show("activity-banner", true);
  $("act-clock").textContent = "medindo…";
  show("act-clock", true);
  show("act-server", false);
  show("act-recent", false);
  show("activity-stats", false);
  const s = $("act-sessions");
  s.textContent = "";
  show(s, false);
}

function setActMsg(html) {
  const el = $("act-msg");
  if (el.dataset.src !== html) {
    el.dataset.src = html;
    el.innerHTML = html;
  }
}

async function loadActivity() {
  if (!jsState.connected || activeView !== "workspace" || selectPending || !wsName()) return;
  const gen = ++actSeq;
  clearTimeout(actBusyTimer);
  actBusyTimer = setTimeout(() => {
    if (gen === actSeq) $("act-spin").style.visibility = "visible";
  }, 200);
  let reply;
  try {
    reply = await api("/api/activity");
  } catch {
    if (gen === actSeq) {
      stopBusy();
      renderActivity(null);
    }
    return;
  }
  if (gen !== actSeq) return;
  stopBusy();
  // A workspace whose database cannot be measured: its server is not answering.
  setDbReachable(reply.available === true);
  renderActivity(reply);
}

function renderActivity(a) {
  if (!a || a.available !== true) {
    activityData = null;
    show("activity-banner", false);
    show("activity-stats", false);
    show("act-clock", false);
    return;
  }
  const level = str(a.level) || "safe";
  activityData = { level, label: str(a.label), message: str(a.message) };
  const known = Object.prototype.hasOwnProperty.call(ACT_FACES, level);
  setBanner(known ? level : "safe", known ? ACT_FACES[level] : "✓");
  show("activity-banner", true);
  setActMsg("<b>" + esc(activityData.label) + "</b> " + esc(activityData.message));

  const has = (k) => a[k] !== undefined && a[k] !== null && a[k] !== "";
  if (has("server_addr") || has("conn_user")) {
    let line = "";
    if (has("server_addr")) line += "servidor: " + str(a.server_addr);
    if (has("conn_user")) line += " · user: " + str(a.conn_user);
    if (has("connected_db") && str(a.connected_db) !== str(a.dbname)) line += " · conectou a: " + str(a.connected_db);
    $("act-server").textContent = line;
    show("act-server", true);
  } else {
    show("act-server", false);
  }

  const epoch = num(a.recent_danger_epoch);
  if (level !== "warning" && epoch !== 0) {
    const at = new Date(epoch * 1000).toLocaleTimeString("pt-BR", {
      hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
    });
    let text = "⚠ Transação(ões)/lock visto(s) às " + at;
    if (num(a.recent_max_xact_s) !== 0) text += " (a mais longa: " + fmtAgePretty(num(a.recent_max_xact_s)) + ")";
    text += " — confirme que foi resolvido antes de executar o completo.";
    $("act-recent").textContent = text;
    show("act-recent", true);
  } else {
    show("act-recent", false);
  }

  const restricted = a.restricted === true;
  const stats = $("activity-stats");
  stats.classList.toggle("restricted", restricted);
  const val = (k) => (has(k) ? str(a[k]) : "—");
  let conns = val("total_conns");
  if (has("total_conns") && num(a.max_connections) !== 0) conns += " / " + str(a.max_connections);
  $("act-conns").textContent = conns;
  $("act-tile-conns").title = restricted && has("total_conns")
    ? "Há sessões neste banco, mas o estado delas não pôde ser lido (role sem acesso ao pg_stat_activity)." : "";
  $("act-otx").textContent = restricted ? "—" : val("open_tx");
  $("act-longxact").textContent = !restricted && has("longest_xact_pretty") && num(a.longest_xact_s) > 0
    ? str(a.longest_xact_pretty) : "—";
  $("act-queries").textContent = restricted ? "—" : val("active_queries");
  $("act-xidlocks").textContent = restricted ? "—" : val("xid_lock_conns");
  $("act-lock").textContent = restricted ? "—" : val("blocked_conns");
  show(stats, true);

  const box = $("act-sessions");
  const sessions = Array.isArray(a.problem_sessions) ? a.problem_sessions.filter((s) => s && typeof s === "object") : [];
  if (restricted || sessions.length === 0) {
    box.textContent = "";
    show(box, false);
  } else {
    let html = '<div class="sess-head">' + sessions.length + " sessão(ões) em transação/ativa(s):</div>";
    for (const s of sessions) {
      const state = str(s.state);
      let text;
      if (state === "idle in transaction") text = "tx aberta há " + fmtAgePretty(num(s.xact_age_s));
      else if (state === "idle in transaction (aborted)") text = "tx abortada";
      else if (num(s.query_age_s) > 0) text = "ativa há " + fmtAgePretty(num(s.query_age_s));
      else text = "ativa";
      const age = Math.max(num(s.xact_age_s), num(s.query_age_s));
      const sev = age >= 120 ? " sev-bad" : age >= 30 ? " sev-warn" : "";
      html += '<div class="sess-row"><span class="sess-pid mono">' + esc(s.pid) + "</span>" +
        '<span class="sess-state mono' + sev + '">' + esc(text) +
        (s.holds_xid === true ? ' <span class="lock-badge">lock</span>' : "") + "</span>" +
        '<span class="sess-app" title="' + esc(s.last_query) + '">' + esc(s.app) + "</span></div>";
    }
    box.innerHTML = html;
    show(box, true);
  }

  $("act-clock").textContent = "atualizado " + fmtTs();
  show("act-clock", true);
}

function fmtAgePretty(sec) {
  const s = Math.floor(num(sec));
  if (!s || s <= 0) return "—";
  if (s < 60) return s + "s";
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r ? m + "m" + r + "s" : m + "m";
}

function confirmActivityBlock() {
  if (!activityData || activityData.level === "safe" || activityData.level === "attention") return true;
  if (activityData.level !== "warning" && activityData.level !== "unknown") return true;
  return window.confirm(activityData.message + "\n\n" +
    "A manutenção pode travar/demorar (ou o risco não pôde ser avaliado) agora.\nDeseja continuar mesmo assim?");
}

// ───────────────────────── reports ─────────────────────────

async function loadReports() {
  const list = $("reports-list");
  list.innerHTML = '<div class="empty-note"><span class="spinner"></span> Carregando relatórios…</div>';
  try {
    const r = await api("/api/reports");
    cachedReports = Array.isArray(r.reports) ? r.reports.filter((x) => x && typeof x === "object") : [];
    renderReportsList();
  } catch (err) {
    list.innerHTML = '<div class="error-text">Erro: ' + esc(err.message) + "</div>";
  }
}

function renderReportsList() {
  const list = $("reports-list");
  const filter = $("reports-search").value.trim().toLowerCase();
  const match = (r) => !filter || [r.title, r.dbname, r.id].some((v) => str(v).toLowerCase().includes(filter));
  const items = cachedReports.filter(match);
  if (items.length === 0) {
    list.innerHTML = '<div class="empty-note">' +
      (filter ? "Nenhum relatório encontrado para o filtro." : "Nenhum relatório ou análise gerada ainda.") + "</div>";
    return;
  }
  const frag = document.createDocumentFragment();
  for (const r of items) {
    const maint = r.type === "maintenance";
    const tag = r.outcome === "cancelled" ? '<span class="report-tag cancel">Cancelada</span>'
      : maint ? '<span class="report-tag maint">Manutenção</span>' : '<span class="report-tag ana">Análise</span>';
    const right = maint
      ? 'Eco: <span class="accent">' + esc(r.saved_pretty) + "</span>"
      : esc(r.tables_count) + " tabelas";
    const item = document.createElement("button");
    item.type = "button";
    item.className = "report-item" + (activeReportId !== null && str(r.id) === activeReportId ? " active" : "");
    item.dataset.id = str(r.id);
    item.innerHTML =
      '<div class="ri-top">' + tag + '<span class="ri-date mono muted">' + esc(fmtDate(r.created_at)) + "</span></div>" +
      '<div class="ri-title">' + esc(str(r.title) || str(r.dbname) || "Sem título") + "</div>" +
      '<div class="ri-meta"><span>Banco: <b class="mono">' + esc(r.dbname) + '</b></span><span class="ri-right">' + right + "</span></div>";
    item.addEventListener("click", () => openReport(str(r.id)));
    frag.appendChild(item);
  }
  list.textContent = "";
  list.appendChild(frag);
}

async function openReport(id) {
  activeReportId = str(id);
  renderReportsList();
  showView("reports");
  show("reports-empty-detail", false);
  const box = $("report-content");
  box.innerHTML = '<div class="empty-note"><span class="spinner"></span> Carregando detalhes do relatório…</div>';
  show(box, true);
  try {
    const r = await api("/api/reports/" + encodeURIComponent(activeReportId));
    if (activeReportId !== str(id)) return;
    renderReportDetail(r.report && typeof r.report === "object" ? r.report : {}, str(id));
  } catch (err) {
    if (activeReportId !== str(id)) return;
    box.innerHTML = '<div class="error-text">Erro: ' + esc(err.message) + "</div>";
  }
}

function outcomeClass(outcome, amberWord) {
  if (outcome === "SUCCESS") return "badge-ok";
  if (outcome === amberWord) return "badge-skip";
  return "badge-err";
}

function chips(indexes) {
  return indexes.filter((i) => i && typeof i === "object").map((i) =>
    '<span class="tag-chip">' + esc(i.name) + (i.size_pretty ? ' <span class="muted">(' + esc(i.size_pretty) + ")</span>" : "") +
    "</span>").join("");
}

function fmtDuration(d) {
  return d === undefined || d === null || d === "" ? "—" : str(d) + "s";
}

function renderReportDetail(rep, requestedId) {
  const id = str(rep.id) || requestedId;
  const maint = rep.type === "maintenance";
  const cancelled = rep.outcome === "cancelled";
  const results = Array.isArray(rep.results) ? rep.results.filter((x) => x && typeof x === "object") : null;
  const count = rep.tables_count !== undefined && rep.tables_count !== null ? str(rep.tables_count) : results ? String(results.length) : "0";
  const kind = cancelled ? '<span class="rep-kind err">Manutenção (Interrompida)</span>'
    : maint ? '<span class="rep-kind ok">Otimização Geral</span>' : '<span class="rep-kind info">Diagnóstico de Estrutura</span>';

  let html =
    '<div class="report-head"><div class="report-head-text">' +
    '<div class="report-title">' + esc(str(rep.title) || "Relatório") + "</div>" +
    '<div class="report-meta">Banco: <b class="mono">' + esc(rep.dbname) + "</b> · Data: " + esc(fmtDate(rep.created_at)) +
    // An analysis may be saved a while after its figures were read.
    (rep.analyzed_at ? " · Analisado em: " + esc(fmtDate(rep.analyzed_at)) : "") +
    ' · ID: <span class="mono muted">' + esc(id) + "</span></div></div>" +
    '<button type="button" id="btn-delete-report" class="btn btn-danger btn-ghost-danger">Excluir</button></div>' +
    '<div class="rep-boxes">' +
    '<div class="rep-box"><div class="stat-label">Tipo de Operação</div><div class="rep-box-value">' + kind + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">Objetos Processados</div><div class="rep-box-value">' + esc(count) + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">' + (maint ? "Espaço Liberado" : "Potencial de Otimização") +
    '</div><div class="rep-box-value accent">' + esc(str(rep.saved_pretty) || "0 B") + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">Volume da Base</div><div class="rep-box-value">' +
    esc(str(rep.db_size_before) || "—") + " → " + esc(str(rep.db_size_after) || "—") + "</div></div>" +
    "</div>";

  if (maint && results) {
    if (results.length > 0) {
      html += "<h3 class=\"rep-h\">Objetos Processados (" + results.length + ")</h3>" +
        '<div class="rep-scroll"><table class="rep-table"><thead><tr><th>Objeto</th><th>Ação Efetuada</th><th>Resultado</th><th class="num">Duração</th>' +
        '<th class="num">Antes</th><th class="num">Depois</th><th class="num">Espaço Liberado</th></tr></thead><tbody>';
      for (const res of results) {
        const obj = res.table ? str(res.table) : res.schema ? str(res.schema) + "." + str(res.name) : "";
        const idx = Array.isArray(res.indexes) ? res.indexes.filter((i) => i && typeof i === "object") : [];
        const outcome = str(res.outcome);
        html += "<tr><td><b>" + esc(obj) + "</b>" +
          (idx.length ? '<div class="muted small">' + idx.length + " índice(s) vinculado(s)</div>" : "") + "</td>" +
          '<td class="mono accent">' + esc(str(res.action) || "Otimização") + "</td>" +
          '<td class="' + outcomeClass(outcome, "CANCELLED") + '">' + esc(outcomeWord(outcome)) + "</td>" +
          '<td class="num mono">' + esc(fmtDuration(res.duration_s)) + "</td>" +
          '<td class="num mono">' + esc(str(res.size_before_pretty) || "—") + "</td>" +
          '<td class="num mono">' + esc(str(res.size_after_pretty) || "—") + "</td>" +
          '<td class="num mono ' + (outcome === "SUCCESS" ? "badge-ok" : "muted") + '">' + esc(str(res.size_saved_pretty) || "0 B") + "</td></tr>";
        if (idx.length) {
          html += '<tr class="idx-row"><td colspan="7"><b>Índices do objeto:</b> ' + chips(idx) + "</td></tr>";
        }
      }
      html += "</tbody></table></div>";
    } else {
      html += '<div class="framed-note muted">✓ Todas as tabelas estavam dentro dos limites operacionais configurados. ' +
        "Nenhuma tabela necessitou de reestruturação neste ciclo.</div>";
    }
    const opts = Array.isArray(rep.index_optimizations) ? rep.index_optimizations.filter((x) => x && typeof x === "object") : [];
    if (opts.length > 0) {
      html += "<h3 class=\"rep-h\">Otimização de Índices (" + opts.length + ")</h3>" +
        '<div class="rep-scroll"><table class="rep-table"><thead><tr><th>Tabela</th><th>Ação</th><th>Resultado</th><th class="num">Duração</th>' +
        "<th>Índices Otimizados</th></tr></thead><tbody>";
      for (const o of opts) {
        const outcome = str(o.outcome);
        const idx = Array.isArray(o.indexes) ? o.indexes : [];
        html += "<tr><td><b>" + esc(o.table) + "</b></td>" +
          '<td class="mono accent">' + esc(str(o.action) || "Otimização de índices") + "</td>" +
          '<td class="' + outcomeClass(outcome, "SKIPPED") + '">' + esc(outcomeWord(outcome)) + "</td>" +
          '<td class="num mono">' + esc(fmtDuration(o.duration_s)) + "</td>" +
          "<td>" + (idx.length ? chips(idx) : '<span class="muted">—</span>') + "</td></tr>";
        html += leftoversRow(o.leftover_indexes);
      }
      html += "</tbody></table></div>";
    }
  }

  if (!maint && Array.isArray(rep.tables)) {
    const tables = rep.tables.filter((x) => x && typeof x === "object");
    html += "<h3 class=\"rep-h\">Objetos Analisados (" + tables.length + ")</h3>" +
      '<div class="rep-scroll"><table class="rep-table"><thead><tr><th>Objeto</th><th class="num">Tamanho</th><th class="num">Fragmentos</th>' +
      '<th class="num">Nível de Fragmentação</th></tr></thead><tbody>';
    for (const t of tables) {
      const name = t.qualified_name ? str(t.qualified_name) : str(t.schema) + "." + str(t.name);
      html += "<tr><td><b>" + esc(name) + "</b></td>" +
        '<td class="num mono">' + esc(t.size_pretty) + "</td>" +
        '<td class="num mono">' + esc(t.n_dead_tup) + "</td>" +
        '<td class="num mono">' + esc(num(t.dead_ratio).toFixed(1)) + "%</td></tr>";
    }
    html += "</tbody></table></div>";
  }

  const box = $("report-content");
  box.innerHTML = html;
  $("btn-delete-report").addEventListener("click", () => deleteReport(id));
}

// What an interrupted rebuild left behind: the invalid indexes the run
// dropped, and the statements a DBA still has to run where it could not.
function leftoversRow(left) {
  if (!left || typeof left !== "object") return "";
  const dropped = Array.isArray(left.dropped) ? left.dropped.map(str) : [];
  const failed = Array.isArray(left.not_dropped) ? left.not_dropped.filter((x) => x && typeof x === "object") : [];
  const parts = [];
  if (dropped.length) {
    parts.push("<b>Índices inválidos removidos:</b> " + dropped.map((d) => '<code class="mono">' + esc(d) + "</code>").join(", "));
  }
  if (failed.length) {
    parts.push('<b class="badge-err">Não removidos — execute:</b> ' +
      failed.map((f) => '<code class="mono">' + esc(str(f.sql)) + "</code>").join(" "));
  }
  if (left.error) {
    parts.push('<b class="badge-err">Índices inválidos não verificados</b> (' + esc(str(left.error)) + ") — execute: " +
      '<code class="mono">' + esc(str(left.sql)) + "</code>");
  }
  return parts.length ? '<tr class="idx-row leftovers"><td colspan="5">' + parts.join("<br>") + "</td></tr>" : "";
}

async function deleteReport(id) {
  if (!window.confirm("Deseja excluir este relatório (" + id + ")?")) return;
  try {
    await api("/api/reports/delete", { id });
  } catch (err) {
    toast(err.message, "err");
    return;
  }
  toast("Relatório excluído com sucesso.", "ok");
  activeReportId = null;
  const box = $("report-content");
  box.textContent = "";
  show(box, false);
  show("reports-empty-detail", true);
  loadReports();
}

// ───────────────────────── update notice ─────────────────────────

function showUpdateBar(info) {
  if (updateDismissed) return;
  $("update-version").textContent = str(info.latest_version) || "—";
  show("btn-update-notes", !!info.notes_url);
  show("update-bar", true);
}

async function autoUpdateCheck() {
  if (updateDismissed) return;
  try {
    const info = await api("/api/update/status");
    updateInfo = info;
    if (info.available === true) showUpdateBar(info);
  } catch {
    // The automatic check stays silent.
  }
}

function bindUpdateBar() {
  $("btn-update-dismiss").addEventListener("click", () => {
    updateDismissed = true;
    show("update-bar", false);
  });
  $("btn-update-notes").addEventListener("click", async () => {
    if (!updateInfo || !updateInfo.notes_url) return;
    try {
      await api("/api/external/open", { url: str(updateInfo.notes_url) });
    } catch (err) {
      toast(err.message, "err");
    }
  });
  $("btn-check-update").addEventListener("click", async () => {
    let info;
    try {
      info = await api("/api/update/status?force=1");
    } catch (err) {
      toast(err.message, "err");
      return;
    }
    updateInfo = info;
    updateDismissed = false;
    if (info.available === true) {
      showUpdateBar(info);
      toast("Nova versão " + str(info.latest_version) + " disponível — olhe a barra acima.", "ok");
    } else {
      show("update-bar", false);
      const v = $("app-version").textContent;
      toast("Verificação realizada — você está atualizado" + (v ? " (v" + v + ")" : "") + ".", "ok");
    }
  });
  const apply = $("btn-update-apply");
  apply.addEventListener("click", async () => {
    if (!updateConfirming) {
      updateConfirming = true;
      apply.textContent = "Confirmar e reiniciar?";
      updateConfirmTimer = setTimeout(() => {
        updateConfirming = false;
        apply.textContent = "Atualizar";
      }, 4000);
      return;
    }
    clearTimeout(updateConfirmTimer);
    updateConfirming = false;
    apply.disabled = true;
    apply.textContent = "Baixando…";
    try {
      const r = await api("/api/update/apply", {});
      if (r.restarting === true) {
        toast("Baixada. Aplicando e reiniciando…");
        updateDismissed = true;
        show("update-bar", false);
        setTimeout(() => {
          api("/api/shutdown", {}).catch(() => {});
        }, 1600);
      } else {
        apply.disabled = false;
        apply.textContent = "Atualizar";
      }
    } catch (err) {
      apply.disabled = false;
      apply.textContent = "Atualizar";
      toast(err.message, "err");
    }
  });
}

// ───────────────────────── start ─────────────────────────

// Reachable by name, for the run summary's link and the embedding shell.
window.openReport = openReport;

bindConnectForm();
bindChrome();
bindUpdateBar();
pollTimer = setInterval(pollProgress, 2000);
activityTimer = setInterval(activityTick, 2000);
boot();
