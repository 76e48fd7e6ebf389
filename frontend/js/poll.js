// What a reply of the state poll changes in the page's state: the running
// statement's progress, the run events the page had not seen, and whether
// a run is still going. Writes the store only; the request is actions.js's.
import { store } from "./store.js";
import { str } from "./dom.js";
import { foldEvent, setRunning } from "./run-events.js";

// The reply's progress record, or null when it is absent or not one.
function progressRecord(p) {
  return p && typeof p === "object" && typeof p.table === "string" && p.table ? p : null;
}

// The query of the next poll: only what the page lacks — the events after
// the ones it holds of this run, and no diagnosis (the workspace asks for
// that itself).
export function pollQuery() {
  return "?diagnosis=0&events_from=" + store.lastPolledEvents + "&run=" + store.pollRunSerial;
}

// Folds one reply in. `sentAt`: when its request left (performance.now()).
// Returns { runEnded }: the server's run has just ended for the workspace
// on screen, whose figures are from before it.
export function foldState(st, sentAt) {
  // Sent in every reply; shown only beside the run's own database.
  const ownRun = st.running === true && (!store.runDbname || store.wsDbname === store.runDbname);
  store.progress = ownRun ? progressRecord(st.progress) : null;
  const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
  const events = info && Array.isArray(info.events) ? info.events : null;
  const serial = Number.isInteger(st.run_serial) ? st.run_serial : 0;
  if (!events) {
    store.lastPolledEvents = 0;
    store.pollRunSerial = 0;
    return followRunning(st, info, serial, sentAt);
  }
  // A server that sends no cursor sends every event: the list restarting
  // shorter than what was handled is then the sign of a new run.
  const base = Number.isInteger(st.events_from) ? st.events_from : 0;
  if (serial !== store.pollRunSerial || base + events.length < store.lastPolledEvents) store.lastPolledEvents = 0;
  store.pollRunSerial = serial;
  for (let i = Math.max(store.lastPolledEvents, base); i < base + events.length; i++) {
    const ev = events[i - base];
    if (ev && typeof ev === "object" && typeof ev.type === "string" && ev.type) foldEvent(ev.type, ev);
  }
  store.lastPolledEvents = Math.max(store.lastPolledEvents, base + events.length);
  return followRunning(st, info, serial, sentAt);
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
  if (store.lastRunEventType === "run_error") return false;
  if (store.activeView !== "workspace" || !store.wsDbname || !store.connected) return false;
  return !store.runDbname || store.runDbname === store.wsDbname;
}
