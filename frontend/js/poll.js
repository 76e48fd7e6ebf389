// The two timers of the page: the run's progress (every event the server
// adds, and whether a run is still going) and the activity panel.
import { store } from "./store.js";
import { request } from "./api.js";
import { show, str, toast } from "./dom.js";
import { handleEvent } from "./run-events.js";
import { setAppReachable } from "./status-bar.js";
import { loadActivity } from "./views/activity.js";
import { setRunningUI } from "./views/run.js";
import { showProgress } from "./views/progress.js";
import { flushLog } from "./views/run-log.js";
import { refreshAnalysis, wsName } from "./views/workspace.js";

const POLL_MS = 2000;

// Replies are handled in the order the polls were sent: a late reply to an
// older poll would undo what a newer one showed.
let pollsSent = 0;
let pollsHandled = 0;
let pollTimer = 0;
let activityTimer = 0;

export function startPolls() {
  pollTimer = setInterval(pollProgress, POLL_MS);
  activityTimer = setInterval(activityTick, POLL_MS);
}

export function stopPolls() {
  clearInterval(pollTimer);
  clearInterval(activityTimer);
}

async function pollProgress() {
  if (!store.booted) return;
  const seq = ++pollsSent;
  const sentAt = performance.now();
  // Only what the page lacks: the events after the ones it holds of this
  // run, and no diagnosis (the workspace asks for that itself).
  const q = "?diagnosis=0&events_from=" + store.lastPolledEvents + "&run=" + store.pollRunSerial;
  let st;
  try {
    const res = await request("/api/state" + q);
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
  // Sent in every reply; shown only beside the run's own database.
  const ownRun = st.running === true && (!store.runDbname || wsName() === store.runDbname);
  showProgress(ownRun ? st.progress : null);
  const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
  const events = info && Array.isArray(info.events) ? info.events : null;
  const serial = Number.isInteger(st.run_serial) ? st.run_serial : 0;
  if (!events) {
    store.lastPolledEvents = 0;
    store.pollRunSerial = 0;
    followRunning(st, serial, sentAt);
    return;
  }
  // A server that sends no cursor sends every event: the list restarting
  // shorter than what was handled is then the sign of a new run.
  const base = Number.isInteger(st.events_from) ? st.events_from : 0;
  if (serial !== store.pollRunSerial || base + events.length < store.lastPolledEvents) store.lastPolledEvents = 0;
  store.pollRunSerial = serial;
  for (let i = Math.max(store.lastPolledEvents, base); i < base + events.length; i++) {
    const ev = events[i - base];
    if (ev && typeof ev === "object" && typeof ev.type === "string" && ev.type) handleEvent(ev.type, ev);
  }
  store.lastPolledEvents = Math.max(store.lastPolledEvents, base + events.length);
  flushLog();
  followRunning(st, serial, sentAt);
}

// The running layout lasts until the server's run has really ended: its
// last event (summary or error) was seen, or it no longer has a run.
function followRunning(st, serial, sentAt) {
  const running = st.running === true && store.lastRunEventType !== "run_summary" && store.lastRunEventType !== "run_error";
  if (store.startWaitSerial !== null) {
    // This page started a run: until its document replaces the previous
    // one, what the reply says about the previous run is no news.
    if (sentAt < store.ownStartAt) return;
    if (serial === store.startWaitSerial && st.running === true) return;
    store.startWaitSerial = null;
  }
  const wasRunning = store.serverRunning;
  store.serverRunning = running;
  if (running && !store.runActive) {
    const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
    store.runDbname = str(info?.dbname) || store.runDbname;
    if (store.activeView === "workspace" && (!store.runDbname || wsName() === store.runDbname)) setRunningUI(true);
    else {
      store.runActive = true;
      show("run-badge", true);
    }
  } else if (!running && store.runActive) {
    setRunningUI(false);
  }
  if (wasRunning && !running) afterRunEnded();
}

// The figures on screen are from before the run: analyse once more, as
// the re-analyse button does, unless the run could not reach the server.
function afterRunEnded() {
  if (store.lastRunEventType === "run_error" || store.runFailed) return;
  if (store.activeView !== "workspace" || !wsName() || !store.connected) return;
  if (store.runDbname && store.runDbname !== wsName()) return;
  refreshAnalysis().catch((err) => toast(err.message, "err"));
}

function activityTick() {
  if (store.connected && store.activeView === "workspace") loadActivity();
}
