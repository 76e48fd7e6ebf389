// What each event of a run changes in the page's state: the log's lines,
// the cycle chip and current step, the tables' statuses, whether a run is
// in progress, and its summary. Writes the store only.
import { store } from "./store.js";
import { num, str } from "./dom.js";
import { STATUS_WORDS, blockedByText, outcomeStatus } from "./format.js";
import { eventLines } from "./components/run-log-lines.js";

// A run starts or ends as far as the page is concerned. A run that starts
// has no summary yet; one that ends has no current step.
export function setRunning(running) {
  if (running === store.runActive) return;
  store.runActive = running;
  if (running) store.runSummary = null;
  else store.runCurrent = "";
}

export function appendLog(text, style, t) {
  store.runLog.push({ text, style, t });
  store.patch("runLog", store.runLog.length - 1);
}

export function clearLog() {
  store.runLog = [];
}

// `why`: what left the table alone (a skip's reason, who held it), or "".
export function setRowStatus(qn, status, label, why = "") {
  const key = str(qn);
  store.rowStatuses.set(key, { status: str(status), label: str(label), why: str(why) });
  store.patch("rowStatuses", [key]);
}

// A new run starts from clean rows: statuses of earlier runs are gone.
// `dbname`: the database whose tables the statuses will name.
export function clearRowStatuses(dbname) {
  store.rowStatusesDb = str(dbname);
  store.rowStatuses = new Map();
}

// The statuses of a run document (table → {status, label}), as a page that
// opens in the middle of a run or after it finds them.
export function takeRowStatuses(statuses, dbname) {
  if (!statuses || typeof statuses !== "object") return;
  if (str(dbname) && store.rowStatusesDb !== str(dbname)) clearRowStatuses(dbname);
  const keys = [];
  for (const [qn, s] of Object.entries(statuses)) {
    if (!s || typeof s !== "object") continue;
    store.rowStatuses.set(qn, { status: str(s.status), label: STATUS_WORDS[str(s.status)] || str(s.label) });
    keys.push(qn);
  }
  if (keys.length) store.patch("rowStatuses", keys);
}

export function foldEvent(type, ev) {
  store.lastRunEventType = type;
  switch (type) {
    case "run_started":
      if (ev.dbname) store.runDbname = str(ev.dbname);
      store.lastCancelReason = "";
      store.lastCancelMessage = "";
      store.runFailed = false;
      clearRowStatuses(store.runDbname);
      setRunning(true);
      clearLog();
      break;
    case "cycle_started":
      store.runCycle = "Ciclo " + str(ev.cycle) + "/" + str(ev.max_cycles);
      break;
    case "table_started":
      store.runCurrent = str(ev.table) + " — aguardando…";
      setRowStatus(ev.table, "run", "executando…");
      break;
    case "table_status":
      store.runCurrent = str(ev.message);
      return;
    case "table_done": {
      const r = ev.result && typeof ev.result === "object" ? ev.result : null;
      if (!r) return;
      const s = outcomeStatus(r.outcome);
      const why = s.status === "skip" ? str(r.skip_reason)
        : s.status === "blocked" ? "bloqueada por " + (blockedByText(r.blocked_by) || "outra sessão") : "";
      setRowStatus(r.table, s.status, s.label, why);
      break;
    }
    case "tables_skipped":
      // Left alone before their turn: no table_done follows for them.
      for (const t of Array.isArray(ev.tables) ? ev.tables : []) {
        if (t && typeof t === "object" && str(t.table)) setRowStatus(t.table, "skip", STATUS_WORDS.skip, str(t.reason));
      }
      break;
    case "run_cancelled":
      // The run may go on with its index phase: the layout stays until its
      // summary, or until the state says the run is over.
      store.lastCancelReason = str(ev.reason);
      // The first reason the run gave stays its reason, as its report keeps it.
      if (!store.lastCancelMessage) store.lastCancelMessage = str(ev.message);
      break;
    case "run_error":
      // The failed run's report and summary follow, but the run does no
      // more work: without this the page would keep a cancel button for it.
      store.runFailed = true;
      setRunning(false);
      // Said where it is seen, unless it is history replayed after a reload.
      if (num(ev.t) * 1000 >= store.bootedAt - 1000) store.say(str(ev.message) || "Falha na execução.", "err");
      break;
    case "reindex_started":
      // The vacuum's last status would otherwise stand for the whole index phase.
      store.runCurrent = str(ev.message);
      break;
    case "run_summary":
      store.runSummary = ev;
      setRunning(false);
      break;
    default:
      break;
  }
  for (const [text, style] of eventLines(type, ev, true, store.lastCancelReason)) appendLog(text, style, num(ev.t));
}

// The log of a run document's events as a page opened later shows it at
// once: the same lines as the live handler, nothing else. `note`: a first
// line saying what the document's events leave out ("" for none).
export function replayLog(events, note = "") {
  clearLog();
  if (note) appendLog(note, "", 0);
  let reason = "";
  for (const ev of events) {
    if (!ev || typeof ev !== "object" || typeof ev.type !== "string") continue;
    if (ev.type === "run_started") reason = "";
    if (ev.type === "run_cancelled") reason = str(ev.reason);
    for (const [text, style] of eventLines(ev.type, ev, false, reason)) appendLog(text, style, num(ev.t));
  }
}
