// The workspace's activity panel: how busy the database is right now, as
// the last reading says.
import { store } from "../store.js";
import { $, esc, num, show, str } from "../dom.js";
import { fmtAgePretty, fmtTs } from "../format.js";

const ACT_FACES = { safe: "✓", attention: "◐", warning: "⚠", unknown: "?" };

const ACT_LEVELS = ["safe", "attention", "warning", "unknown", "idle"];

function setBanner(level, face) {
  const b = $("activity-banner");
  for (const l of ACT_LEVELS) b.classList.remove("act-" + l);
  b.classList.add("act-" + level);
  $("act-face").textContent = face;
}

// Rewritten only when it changes, so that a steady verdict does not
// flicker or disturb a reader selecting it.
function setActMsg(html) {
  const el = $("act-msg");
  if (el.dataset.src !== html) {
    el.dataset.src = html;
    el.innerHTML = html;
  }
}

// Whether a reading carries field `k` with a value.
const has = (a, k) => a[k] !== undefined && a[k] !== null && a[k] !== "";

function paintMeasuring() {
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

// No reading: the banner, the counters and the clock go; the server line,
// the reminder and the session list keep what they showed.
function paintNone() {
  show("activity-banner", false);
  show("activity-stats", false);
  show("act-clock", false);
}

function paintBanner() {
  const v = store.activityData;
  const known = Object.prototype.hasOwnProperty.call(ACT_FACES, v.level);
  setBanner(known ? v.level : "safe", known ? ACT_FACES[v.level] : "✓");
  show("activity-banner", true);
  setActMsg("<b>" + esc(v.label) + "</b> " + esc(v.message));
}

// Which server and role the measurement used, and the database it reached
// when that is not the workspace's.
function paintServerLine(a) {
  if (!has(a, "server_addr") && !has(a, "conn_user")) {
    show("act-server", false);
    return;
  }
  let line = "";
  if (has(a, "server_addr")) line += "servidor: " + str(a.server_addr);
  if (has(a, "conn_user")) line += " · user: " + str(a.conn_user);
  if (has(a, "connected_db") && str(a.connected_db) !== str(a.dbname)) line += " · conectou a: " + str(a.connected_db);
  $("act-server").textContent = line;
  show("act-server", true);
}

// A danger seen a moment ago stays said while the banner shows calm.
function paintRecentDanger(a) {
  const epoch = num(a.recent_danger_epoch);
  if ((str(a.level) || "safe") === "warning" || epoch === 0) {
    show("act-recent", false);
    return;
  }
  const at = new Date(epoch * 1000).toLocaleTimeString("pt-BR", {
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });
  let text = "⚠ Transação(ões)/lock visto(s) às " + at;
  if (num(a.recent_max_xact_s) !== 0) text += " (a mais longa: " + fmtAgePretty(num(a.recent_max_xact_s)) + ")";
  text += " — confirme que foi resolvido antes de executar o completo.";
  $("act-recent").textContent = text;
  show("act-recent", true);
}

// A role that cannot read other sessions sees their number only.
function paintTiles(a) {
  const restricted = a.restricted === true;
  const stats = $("activity-stats");
  stats.classList.toggle("restricted", restricted);
  const val = (k) => (has(a, k) ? str(a[k]) : "—");
  let conns = val("total_conns");
  if (has(a, "total_conns") && num(a.max_connections) !== 0) conns += " / " + str(a.max_connections);
  $("act-conns").textContent = conns;
  $("act-tile-conns").title = restricted && has(a, "total_conns")
    ? "Há sessões neste banco, mas o estado delas não pôde ser lido (role sem acesso ao pg_stat_activity)." : "";
  $("act-otx").textContent = restricted ? "—" : val("open_tx");
  $("act-longxact").textContent = !restricted && has(a, "longest_xact_pretty") && num(a.longest_xact_s) > 0
    ? str(a.longest_xact_pretty) : "—";
  $("act-queries").textContent = restricted ? "—" : val("active_queries");
  $("act-xidlocks").textContent = restricted ? "—" : val("xid_lock_conns");
  $("act-lock").textContent = restricted ? "—" : val("blocked_conns");
  show(stats, true);
}

// The sessions whose query text the user opened, by pid: the list is
// redrawn at every reading and keeps them open.
const openQueries = new Set();

const pidList = (v) => (Array.isArray(v) ? v.map(num).filter((p) => p > 0) : []);

// Who the session is, what it waits for, and which sessions hold it up or it holds up.
function sessionDetail(s, blocks) {
  const parts = [];
  const who = str(s.user) + (str(s.client_addr) ? " @ " + str(s.client_addr) : "");
  if (who) parts.push('<span class="sess-who mono">' + esc(who) + "</span>");
  if (str(s.wait_event_type)) {
    parts.push('<span class="sess-wait">espera: <span class="mono">' + esc(str(s.wait_event_type)) +
      (str(s.wait_event) ? " · " + esc(str(s.wait_event)) : "") + "</span></span>");
  }
  const by = pidList(s.blocked_by);
  if (by.length) parts.push('<span class="sess-blocked">bloqueada por <b class="mono">' + esc(by.join(", ")) + "</b></span>");
  if (blocks.length) parts.push('<span class="sess-blocks">bloqueia <b class="mono">' + esc(blocks.join(", ")) + "</b></span>");
  return parts.length ? '<div class="sess-detail">' + parts.join('<span class="sess-sep"> · </span>') + "</div>" : "";
}

function queryBox(s) {
  const text = str(s.query) || str(s.last_query);
  if (!text) return "";
  const pid = str(s.pid);
  return '<details class="sess-query" data-pid="' + esc(pid) + '"' + (openQueries.has(pid) ? " open" : "") + ">" +
    "<summary>consulta completa</summary>" +
    '<pre class="mono">' + esc(text) + "</pre>" +
    (s.query_cut === true ? '<div class="sess-cut muted">texto cortado (limite do servidor ou desta leitura)</div>' : "") +
    "</details>";
}

function sessionRow(s, blocks) {
  const state = str(s.state);
  let text;
  // A transaction opened within the last second is 0 s old, not of unknown age.
  if (state === "idle in transaction") text = "tx aberta há " + (s.xact_age_s === 0 ? "0s" : fmtAgePretty(num(s.xact_age_s)));
  else if (state === "idle in transaction (aborted)") text = "tx abortada";
  else if (num(s.query_age_s) > 0) text = "ativa há " + fmtAgePretty(num(s.query_age_s));
  else text = "ativa";
  const age = Math.max(num(s.xact_age_s), num(s.query_age_s));
  const sev = age >= 120 ? " sev-bad" : age >= 30 ? " sev-warn" : "";
  return '<div class="sess-row" data-pid="' + esc(s.pid) + '"><span class="sess-pid mono">' + esc(s.pid) + "</span>" +
    '<span class="sess-state mono' + sev + '">' + esc(text) +
    (s.holds_xid === true ? ' <span class="lock-badge">lock</span>' : "") + "</span>" +
    '<span class="sess-app" title="' + esc(s.last_query) + '">' + esc(s.app) + "</span>" +
    sessionDetail(s, blocks) + queryBox(s) + "</div>";
}

function paintSessions(a) {
  const box = $("act-sessions");
  const sessions = Array.isArray(a.problem_sessions) ? a.problem_sessions.filter((s) => s && typeof s === "object") : [];
  if (a.restricted === true || sessions.length === 0) {
    box.textContent = "";
    show(box, false);
    return;
  }
  const blocks = new Map();
  for (const s of sessions) {
    for (const p of pidList(s.blocked_by)) {
      const k = String(p);
      if (!blocks.has(k)) blocks.set(k, []);
      blocks.get(k).push(num(s.pid));
    }
  }
  box.innerHTML = '<div class="sess-head">' + sessions.length + " sessão(ões) em transação/ativa(s):</div>" +
    sessions.map((s) => sessionRow(s, blocks.get(String(num(s.pid))) || [])).join("");
  show(box, true);
}

function paint() {
  const { state, reading: a } = store.activity;
  if (state === "measuring") return paintMeasuring();
  if (state === "none") return paintNone();
  paintBanner();
  paintServerLine(a);
  paintRecentDanger(a);
  paintTiles(a);
  paintSessions(a);
  $("act-clock").textContent = "atualizado " + fmtTs();
  show("act-clock", true);
}

export function bindActivity() {
  // "toggle" does not bubble: listen while it goes down.
  $("act-sessions").addEventListener("toggle", (e) => {
    const d = e.target;
    if (!(d instanceof HTMLDetailsElement) || !d.dataset.pid) return;
    if (d.open) openQueries.add(d.dataset.pid);
    else openQueries.delete(d.dataset.pid);
  }, true);
  store.on("activity", paint);
  store.on("activityBusy", () => { $("act-spin").style.visibility = store.activityBusy ? "visible" : "hidden"; });
}
