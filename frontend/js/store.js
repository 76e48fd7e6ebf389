// The page's state, all of it. Each field is a property; setting one to a
// different value dispatches an event named after the field, so a view
// follows the fields it paints without the code that changes them knowing
// about the view. A collection changed in place (a map of row statuses,
// the log's lines) is announced with patch(), naming what changed.
//
// Only actions.js and the modules it drives (poll.js, run-events.js) write
// here; views read, subscribe with on(), and ask actions.js for changes.
const INITIAL = {
  // ── the frame ──
  // Which view is on screen ("connect", "databases", "workspace", "reports").
  activeView: "",
  // The program's version as the state reply gave it ("" until read).
  appVersion: "",
  // The page has been told the program is gone: only the closing note shows.
  shutDown: false,
  // The poll stays quiet until boot has read the state once, so that its
  // first batch cannot be undone by boot entering the workspace afterwards.
  booted: false,
  bootedAt: 0,
  // A passing notice for the toasts ({text, kind, n}; n tells two equal ones apart).
  notice: null,
  // The question the page's dialog asks, or null (see actions.ask).
  question: null,
  // An element the page asks to have focused ({id, n}), or null.
  focus: null,

  // ── the login ──
  databases: [],
  pgVersion: "",
  connected: false,
  // Whether the session's connection to the server is encrypted; null: not known.
  tls: null,
  // What protects the key of saved credentials on this system, as the
  // server says ("keyring", "file", "dpapi"); "" when it does not say.
  credentialProtection: "",
  // The saved connection offered back to the form, or null.
  savedPrefill: null,
  // What libpq would connect with when the form says nothing (the state's
  // connect_defaults: environment, service file, password file), or null.
  connectDefaults: null,
  connecting: false,
  // The box under the form: {message, detail} or null.
  connectError: null,
  // What the status bar knows about the two servers behind the page.
  appReachable: true,
  dbReachable: true,

  // ── the database list ──
  // Each database's size in bytes, by name, as last read.
  dbSizes: new Map(),
  refreshingDbs: false,

  // ── the workspace of one database ──
  // The database the workspace shows ("" before any).
  wsDbname: "",
  // The first line of the server's version text, under the title.
  wsVersion: "",
  // The analysis: when it was taken, its tables, their estimates by name,
  // the database's size and the aggregate potential.
  wsAnalyzedAt: "",
  // Whether an analysis is held at all (the tiles show "—" until then), and
  // the server's number of the one held (0: none, or one the server did
  // not number), which the poll names so that it is not sent again.
  wsHasAnalysis: false,
  wsDiagnosisSerial: 0,
  wsTables: [],
  wsEstimates: {},
  wsDbSize: null,  // {bytes, pretty} or null
  wsPotential: null,
  // Whether the database has pgstattuple, and the tables measured with it by name.
  wsPgstattuple: false,
  wsMeasurements: {},
  // The database's wraparound record (ages, verdict, group of flagged
  // tables the threshold leaves out), or null.
  wsWraparound: null,
  // The database's invalid indexes (the diagnosis's invalid_indexes), or
  // null when they were not read.
  wsInvalidIndexes: null,
  // What holds back the database's cleanup horizon (the diagnosis's
  // horizon), and whether its statistics counters were reset
  // (statistics_reset); null when the reply did not carry them.
  wsHorizon: null,
  wsStatsReset: null,
  // The list shows "Analisando tabelas…" while the first analysis is on its way.
  tablesLoading: false,
  // An analysis on its way, and the number of the latest one asked for;
  // how many analyses of any kind are on their way (the poll then asks for
  // no diagnosis: the page's own reply brings it).
  selectPending: false,
  selectSeq: 0,
  analysesInFlight: 0,
  reanalyzing: false,
  savingAnalysis: false,
  // How the table list is ordered and filtered.
  tableSort: { key: "", descending: false },
  tableFilter: "",
  // The run options as the fields hold them (numbers as typed).
  runOptions: { mode: "full", onlineRewrite: false, reindex: true, reindexAll: false, maxCycles: "10", threshold: "1.0", minDead: "100" },

  // ── the run ──
  // Run events: the cursor of the events handled, and the run_serial of the
  // run it counts (0: none yet); the poll names both so the server sends
  // only the events the page lacks.
  lastPolledEvents: 0,
  pollRunSerial: 0,
  // Whether the server still has a run in progress, as the last poll said.
  // The layout follows it: a run reports a cancellation and may still
  // rebuild indexes afterwards.
  serverRunning: false,
  lastRunEventType: "",
  // Set by this page's own accepted start: replies that still describe the
  // previous run document are not taken as the new run's end.
  startWaitSerial: null,
  ownStartAt: 0,
  // A run is in progress as far as the page knows, and its database.
  runActive: false,
  runDbname: "",
  // Why the current run last reported a cancellation ("user", "blocked")
  // and how it said it.
  lastCancelReason: "",
  lastCancelMessage: "",
  // The current run reported a failure (run_error); its summary follows.
  runFailed: false,
  // The execution card: the cycle chip, the current-step line, the log's
  // lines ({text, style, t}) and the summary of a run that ended (its
  // run_summary event) or null.
  runCycle: "—",
  runCurrent: "",
  runLog: [],
  runSummary: null,
  // Per-table status of the run, by qualified name ({status, label}), and
  // the database those tables belong to.
  rowStatuses: new Map(),
  rowStatusesDb: "",
  // The running statement's progress record, or null.
  progress: null,

  // ── the activity panel ──
  // The panel's state: "measuring" after a reset, "shown" with `reading`
  // (the last reply), "none" without one.
  activity: { state: "measuring", reading: null },
  // The last verdict ({level, label, message}) or null.
  activityData: null,
  // A reading has been on its way for a while (the spinner).
  activityBusy: false,

  // ── exact measurement ──
  // The panel's table ({qn, label, sizeBytes}) or null; a reading on its way.
  measureTable: null,
  measureBusy: "",  // "", "approx" or "exact"

  // ── reports ──
  reports: [],
  reportsState: "idle",  // "loading", "ready", "error"
  reportsError: "",
  reportsFilter: "",
  // The report shown in detail: its id, its document, and the state of its reading.
  activeReportId: null,
  activeReport: null,
  reportState: "none",  // "loading", "ready", "error"
  reportError: "",
  // The database whose trend is drawn, or null (the newest report's).
  trendDb: null,

  // ── the update notice ──
  // The last status the server gave, and whether its bar is on screen.
  updateInfo: null,
  updateBar: false,
  updateDismissed: false,
  updateConfirming: false,
  updateBusy: false,
};

// Fields whose value is a fresh object or collection each time the page starts.
function initialValue(key) {
  const v = INITIAL[key];
  if (v instanceof Map) return new Map(v);
  if (Array.isArray(v)) return v.slice();
  if (v && typeof v === "object") return { ...v };
  return v;
}

class Store extends EventTarget {
  #values = {};
  #notices = 0;

  constructor() {
    super();
    for (const key of Object.keys(INITIAL)) {
      this.#values[key] = initialValue(key);
      Object.defineProperty(this, key, {
        enumerable: true,
        get: () => this.#values[key],
        set: (value) => {
          if (Object.is(this.#values[key], value)) return;
          this.#values[key] = value;
          this.dispatchEvent(new CustomEvent(key, { detail: { value, keys: null } }));
        },
      });
    }
    Object.seal(this);
  }

  // Calls `fn({value, keys})` whenever one of `keys` (a field name or a
  // list of them) changes; `keys` of the change is null for a new value,
  // or what a patch() named.
  on(keys, fn) {
    for (const key of Array.isArray(keys) ? keys : [keys]) {
      if (!Object.prototype.hasOwnProperty.call(INITIAL, key)) throw new Error("no such field: " + key);
      this.addEventListener(key, (e) => fn(e.detail, key));
    }
  }

  // A passing notice (a toast): `kind` is "", "ok", "err" or "warn".
  say(text, kind) {
    this.notice = { text: text === undefined || text === null ? "" : String(text), kind: kind || "", n: ++this.#notices };
  }

  // Announces a change made in place to the collection in `key`; `keys`
  // says which of its entries changed (for the log: the index of the first
  // line added).
  patch(key, keys) {
    if (!Object.prototype.hasOwnProperty.call(INITIAL, key)) throw new Error("no such field: " + key);
    this.dispatchEvent(new CustomEvent(key, { detail: { value: this.#values[key], keys } }));
  }
}

export const store = new Store();

// Whether the run in progress is the one of the database the workspace
// shows (or of one the page does not know): the workspace then shows the
// running layout, elsewhere only the title bar's badge says a run goes on.
export function runShownHere(s = store) {
  return s.runActive && (!s.runDbname || s.runDbname === s.wsDbname);
}

// The fields runShownHere() reads, for views that follow it.
export const RUN_HERE_FIELDS = ["runActive", "runDbname", "wsDbname"];
