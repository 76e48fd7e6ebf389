// The page's shared state. Each field is a plain property; setting one to
// a different value dispatches an event named after the field (detail: the
// new value), so a view can follow a piece of state without the module
// that changes it knowing about the view.
const INITIAL = {
  // Which view is on screen ("connect", "databases", "workspace", "reports").
  activeView: "",
  // The login: the server's databases, its version text, whether connected.
  databases: [],
  pgVersion: "",
  connected: false,
  // What the status bar knows about the two servers behind the page.
  appReachable: true,
  dbReachable: true,
  // The poll stays quiet until boot has read the state once, so that its
  // first batch cannot be undone by boot entering the workspace afterwards.
  booted: false,
  bootedAt: 0,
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
  // The running layout and the database whose run it shows.
  runActive: false,
  runDbname: "",
  // "user" or "blocked": why the current run last reported a cancellation.
  lastCancelReason: "",
  // The current run reported a failure (run_error); its summary follows.
  runFailed: false,
  // The workspace's analysis: its tables and their estimates by name.
  wsTables: [],
  wsEstimates: {},
  // Whether the database has pgstattuple, and the tables measured with it by name.
  wsPgstattuple: false,
  wsMeasurements: {},
  // The database's wraparound record (ages, verdict, group of flagged
  // tables the threshold leaves out), or null.
  wsWraparound: null,
  // An analysis on its way, and the number of the latest one asked for.
  selectPending: false,
  selectSeq: 0,
  // The activity panel's last reading ({level, label, message}) or null.
  activityData: null,
  // Database list: the size of each database, by name, as last read.
  dbSizes: new Map(),
  // The report shown in the reports view, or null.
  activeReportId: null,
};

class Store extends EventTarget {
  #values = { ...INITIAL };

  constructor() {
    super();
    for (const key of Object.keys(INITIAL)) {
      Object.defineProperty(this, key, {
        enumerable: true,
        get: () => this.#values[key],
        set: (value) => {
          if (Object.is(this.#values[key], value)) return;
          this.#values[key] = value;
          this.dispatchEvent(new CustomEvent(key, { detail: value }));
        },
      });
    }
    Object.seal(this);
  }
}

export const store = new Store();
