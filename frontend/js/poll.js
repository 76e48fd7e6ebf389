// What a reply of the state poll changes in the page's state: the running
// statement's progress, the run events the page had not seen, and whether
// a run is still going. Writes the store only; the request is actions.js's.
import { store } from "./store.js";
import { str } from "./dom.js";
import { appendLog, clearLog, clearRowStatuses, foldEvent, setRunning, takeRowStatuses } from "./run-events.js";

// A page that holds none of a long run's events is sent only its last
// ones: the log then starts with a note of those left out.
export const EVENTS_TAIL = 1000;

// The reply's progress record, or null when it is absent or not one.
function progressRecord(p) {
  return p && typeof p === "object" && typeof p.table === "string" && p.table ? p : null;
}

// The query of the next poll: only what the page lacks — nothing of the
// login, the events after the ones it holds of this run (and the statuses
// they change), and the diagnosis only when it is not the one it holds.
export function pollQuery() {
  const diagnosis = store.wsDiagnosisSerial > 0 && store.analysesInFlight === 0
    ? "diagnosis_held=" + store.wsDiagnosisSerial : "diagnosis=0";
  return "?brief=1&" + diagnosis + "&events_from=" + store.lastPolledEvents + "&run=" + store.pollRunSerial +
    "&events_tail=" + EVENTS_TAIL;
}

export function skippedNote(n) {
  return "… " + n + " evento(s) desta execução não são mostrados aqui (estão no relatório).";
}

// The events before `base` were left out of the reply (the page holds
// fewer than that): what the document says of them stands in for them —
// the run's database, its statuses, its cycle and step — and the log says
// how many lines it does not show.
function adoptDocument(info, base) {
  if (store.lastPolledEvents === 0) {
    store.runDbname = String(info.dbname ?? "") || store.runDbname;
    clearRowStatuses(store.runDbname);
    clearLog();
  }
  appendLog(skippedNote(base - store.lastPolledEvents), "", 0);
  takeRowStatuses(info.statuses, info.dbname);
  if (info.cycle) store.runCycle = String(info.cycle);
  if (info.current_status) store.runCurrent = String(info.current_status);
}

// Folds one reply in. `sentAt`: when its request left (performance.now()).
// Returns { runEnded, analysis }: the server's run has just ended for the
// workspace on screen, whose figures are from before it; a diagnosis of the
// workspace's database newer than the one on screen, or null.
export function foldState(st, sentAt) {
  const analysis = diagnosisNews(st);
  // Sent in every reply; shown only beside the run's own database.
  const ownRun = st.running === true && (!store.runDbname || store.wsDbname === store.runDbname);
  store.progress = ownRun ? progressRecord(st.progress) : null;
  const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
  const events = info && Array.isArray(info.events) ? info.events : null;
  const serial = Number.isInteger(st.run_serial) ? st.run_serial : 0;
  if (!events) {
    store.lastPolledEvents = 0;
    store.pollRunSerial = 0;
    return { ...followRunning(st, info, serial, sentAt), analysis };
  }
  // A server that sends no cursor sends every event: the list restarting
  // shorter than what was handled is then the sign of a new run.
  const base = Number.isInteger(st.events_from) ? st.events_from : 0;
  if (serial !== store.pollRunSerial || base + events.length < store.lastPolledEvents) store.lastPolledEvents = 0;
  store.pollRunSerial = serial;
  if (base > store.lastPolledEvents) {
    adoptDocument(info, base);
    store.lastPolledEvents = base;
  }
  for (let i = Math.max(store.lastPolledEvents, base); i < base + events.length; i++) {
    const ev = events[i - base];
    if (ev && typeof ev === "object" && typeof ev.type === "string" && ev.type) foldEvent(ev.type, ev);
  }
  store.lastPolledEvents = Math.max(store.lastPolledEvents, base + events.length);
  return { ...followRunning(st, info, serial, sentAt), analysis };
}

// A reply that carries a diagnosis: the server's is not the one the page
// holds (another page analysed again). It is news for the workspace of its
// database when no analysis of the page's own is on its way; either way the
// page now knows that diagnosis, and is not sent it again.
function diagnosisNews(st) {
  if (!Array.isArray(st.tables) || !Number.isInteger(st.diagnosis_serial)) return null;
  const mine = st.dbname === store.wsDbname && !store.selectPending && store.analysesInFlight === 0 && store.wsHasAnalysis;
  store.wsDiagnosisSerial = st.diagnosis_serial;
  return mine ? st : null;
}

// The running layout lasts until the server's run has really ended: its
// last event (summary or error) was seen, or it no longer has a run.
function followRunning(st, info, serial, sentAt) {
  const running = st.running === true && store.lastRunEventType !== "run_summary" && store.lastRunEventType !== "run_error";
  if (store.startWaitSerial !== null) {
    // This page started a run: until its document replaces the previous
    // one, what the reply says about the previous run is no news.
    if (sentAt < store.ownStartAt) return { runEnded: false };
    if (serial === store.startWaitSerial && st.running === true) return { runEnded: false };
    store.startWaitSerial = null;
  }
  const wasRunning = store.serverRunning;
  store.serverRunning = running;
  if (running && !store.runActive) {
    store.runDbname = str(info?.dbname) || store.runDbname;
    setRunning(true);
  } else if (!running && store.runActive) {
    setRunning(false);
  }
  return { runEnded: wasRunning && !running && figuresStale() };
}

// Whether the workspace on screen shows figures the run just changed: not
// after a run that could not reach the server.
function figuresStale() {
  if (store.lastRunEventType === "run_error" || store.runFailed) return false;
  if (store.activeView !== "workspace" || !store.wsDbname || !store.connected) return false;
  return !store.runDbname || store.runDbname === store.wsDbname;
}
