// The page's controller: every intention a view raises is a function here.
// This is the only module that talks to the server (api.js) and, with the
// folding of poll replies and run events it drives (poll.js,
// run-events.js), the only one that writes the store. Views read the store
// and call these; nothing here touches the document.
import { store, runShownHere } from "./store.js";
import { api, request } from "./api.js";
import { record, records, str } from "./dom.js";
import { firstLine } from "./format.js";
import { EVENTS_TAIL, foldState, pollQuery, skippedNote } from "./poll.js";
import { OPTION_RULES, settleOption } from "./run-options.js";
import {
  appendLog, clearLog, clearRowStatuses, replayLog, setRunning, takeRowStatuses,
} from "./run-events.js";

const POLL_MS = 2000;

// ───── notices, questions, focus ─────

export function notify(text, kind) {
  store.say(text, kind);
}

let focusCount = 0;
function focusField(id) {
  store.focus = { id, n: ++focusCount };
}

// The question on screen and what its answer resolves.
let answerQuestion = null;

// Puts `question` in the page's dialog and resolves with { value, choices }
// once the user answers (value null: dismissed), or with null at once when
// another question is still open. `question`: { kind, title, …, choices }.
function ask(question) {
  if (store.question) return Promise.resolve(null);
  return new Promise((resolve) => {
    answerQuestion = resolve;
    store.question = { ...question, choices: { ...(question.choices || {}) } };
  });
}

// The user's answer to the open question (null: dismissed).
export function answer(value) {
  const q = store.question;
  if (!q) return;
  const resolve = answerQuestion;
  answerQuestion = null;
  store.question = null;
  resolve?.({ value, choices: q.choices });
}

// A choice inside the open question changed (a check box).
export function setChoice(key, value) {
  const q = store.question;
  if (!q) return;
  store.question = { ...q, choices: { ...q.choices, [key]: value } };
}

// ───── start-up, views, navigation ─────

export async function boot() {
  store.connectError = null;
  let st;
  try {
    // Of a long run's events, the last ones: a page opened after it shows
    // the end of its log, and every table's status.
    st = await api("/api/state?events_from=0&run=0&events_tail=" + EVENTS_TAIL);
  } catch {
    store.connectError = { message: "Não autorizado — abra a página pelo link exibido no console do limpera.", detail: "" };
    return;
  }
  store.databases = Array.isArray(st.databases) ? st.databases.map(str) : [];
  store.pgVersion = str(st.pg_version);
  store.connected = st.connected === true;
  store.tls = typeof st.tls === "boolean" ? st.tls : null;
  store.credentialProtection = str(st.credential_protection);
  if (st.version) store.appVersion = str(st.version);
  // A test build may ask for faster polls.
  if (Number.isInteger(st.poll_ms) && st.poll_ms > 0) startPolls(st.poll_ms);

  store.runActive = st.running === true;
  store.serverRunning = store.runActive;
  const info = record(st.run_info);
  store.runDbname = str(store.runActive ? st.dbname || info?.dbname : info?.dbname || st.dbname);

  if (record(st.saved)) store.savedPrefill = st.saved;
  store.connectDefaults = record(st.connect_defaults);

  if (store.connected) {
    store.appReachable = true;
    store.dbReachable = true;
    if (st.dbname) enterWorkspace(str(st.dbname), st);
    else showView("databases");
  } else {
    showView("connect");
  }
  store.booted = true;
  store.bootedAt = Date.now();
  autoUpdateCheck();
}

// Shows a view. Showing the reports view reads the list again, every time;
// leaving the workspace closes the summary of a run that ended there.
export function showView(name) {
  store.activeView = name;
  if (name !== "workspace") store.runSummary = null;
  if (name === "reports") loadReports();
}

// A click on a tab of the side bar.
export function navigate(target) {
  if (!store.connected && (target === "workspace" || target === "databases")) {
    notify("Faça login (conexão com o banco) para acessar esta área.", "warn");
    showView("connect");
    return;
  }
  if (target === "workspace") {
    if (store.runActive && store.runDbname) enterWorkspace(store.runDbname);
    else if (store.wsDbname) showView("workspace");
    else if (store.databases.length) showDatabases();
    else showView("connect");
  } else if (target === "databases") {
    if (store.databases.length) showDatabases();
    else showView("connect");
  } else if (target === "reports") {
    showView("reports");
  } else {
    showView("connect");
  }
}

// The title bar's run badge: to the run's workspace.
export function openRunBadge() {
  if (!store.runActive) return;
  if (store.runDbname) enterWorkspace(store.runDbname);
  else showView("workspace");
}

// ───── the login ─────

// `form`: the fields as typed ({host, port, user, password, save}).
export async function connect(form) {
  store.connectError = null;
  store.connecting = true;
  const portNum = parseInt(str(form.port), 10);
  const body = {
    host: str(form.host).trim(),
    port: Number.isNaN(portNum) ? 5432 : portNum,
    user: str(form.user).trim(),
    password: str(form.password),
    save: form.save === true,
  };
  try {
    const r = await api("/api/connect", body);
    if (r.warning) notify(str(r.warning), "warn");
    store.databases = Array.isArray(r.databases) ? r.databases.map(str) : [];
    store.pgVersion = str(r.version) || store.pgVersion;
    store.tls = typeof r.tls === "boolean" ? r.tls : null;
    store.connected = true;
    store.appReachable = true;
    store.dbReachable = true;
    showDatabases();
  } catch (err) {
    store.connectError = { message: err.message, detail: err.detail || "" };
  } finally {
    store.connecting = false;
  }
}

export async function disconnect() {
  try {
    await api("/api/disconnect", {});
  } catch (err) {
    notify(err.message, "err");
  }
  store.databases = [];
  store.pgVersion = "";
  store.connected = false;
  store.tls = null;
  store.dbSizes = new Map();
  setRunning(false);
  store.runDbname = "";
  store.serverRunning = false;
  showView("connect");
}

// ───── the database list ─────

export function showDatabases() {
  showView("databases");
  loadDbSizes(false);
}

// Reads the server's databases with their sizes. With `relist` the list
// itself becomes the server's (a database created or dropped since the
// login). Failures of the quiet read that accompanies showing the list
// stay quiet.
async function loadDbSizes(relist) {
  let r;
  try {
    r = await api("/api/databases");
  } catch (err) {
    if (relist) notify(err.message, "err");
    return false;
  }
  const list = records(r.databases);
  store.dbSizes = new Map(list.map((d) => [str(d.name), { bytes: d.size_bytes, pretty: str(d.size_pretty) }]));
  if (relist) store.databases = list.map((d) => str(d.name));
  return true;
}

export async function refreshDatabases() {
  store.refreshingDbs = true;
  try {
    if (await loadDbSizes(true)) notify("Lista de bancos atualizada — " + store.databases.length + " banco(s).", "ok");
  } finally {
    store.refreshingDbs = false;
  }
}

// ───── the workspace ─────

function storeAnalysis(data) {
  store.wsTables = records(data.tables);
  store.wsEstimates = record(data.estimates) || {};
  store.wsPgstattuple = data.pgstattuple === true;
  store.wsMeasurements = record(data.measurements) || {};
  store.wsWraparound = record(data.wraparound);
  store.wsInvalidIndexes = Array.isArray(data.invalid_indexes) ? records(data.invalid_indexes) : null;
  store.wsHorizon = record(data.horizon);
  store.wsStatsReset = record(data.statistics_reset);
  store.wsDbSize = { pretty: str(data.db_size_pretty), bytes: data.db_size_bytes };
  store.wsPotential = record(data.potential);
  store.wsAnalyzedAt = str(data.analyzed_at);
  store.wsHasAnalysis = true;
  store.wsDiagnosisSerial = Number.isInteger(data.diagnosis_serial) ? data.diagnosis_serial : 0;
  store.tablesLoading = false;
  store.measureTable = null;
}

function forgetAnalysis() {
  store.wsTables = [];
  store.wsEstimates = {};
  store.wsPgstattuple = false;
  store.wsMeasurements = {};
  store.wsWraparound = null;
  store.wsInvalidIndexes = null;
  store.wsHorizon = null;
  store.wsStatsReset = null;
  store.wsDbSize = null;
  store.wsPotential = null;
  store.wsAnalyzedAt = "";
  store.wsHasAnalysis = false;
  store.wsDiagnosisSerial = 0;
  store.measureTable = null;
}

// Opens the workspace of `name`: from `initial` (a state reply, after a
// reload) when it holds the analysis, otherwise by analysing it on the server.
export async function enterWorkspace(name, initial) {
  showView("workspace");
  store.wsDbname = name;
  resetActivity();
  if (!runShownHere()) store.runSummary = null;

  if (initial && Array.isArray(initial.tables) && initial.tables.length > 0) {
    storeAnalysis(initial);
    store.wsVersion = firstLine(initial.pg_version);
    const info = record(initial.run_info);
    if (info) {
      if (info.cycle) store.runCycle = str(info.cycle);
      if (info.current_status) store.runCurrent = str(info.current_status);
      const skipped = Number.isInteger(initial.events_from) ? initial.events_from : 0;
      replayLog(Array.isArray(info.events) ? info.events : [], skipped > 0 ? skippedNote(skipped) : "");
      takeRowStatuses(info.statuses, info.dbname);
    }
    return;
  }

  forgetAnalysis();
  store.tablesLoading = true;
  store.selectPending = true;
  const gen = ++store.selectSeq;
  // A reply is only news for the workspace that asked for it: the user may
  // have entered another database or disconnected while it was on its way.
  const current = () => gen === store.selectSeq && store.connected && store.wsDbname === name;
  try {
    const opts = readOptions(true);
    const r = await analyse(name, opts);
    if (gen === store.selectSeq) store.selectPending = false;
    if (!current()) return;
    storeAnalysis(r);
    store.wsVersion = firstLine(r.pg_version);
    loadActivity();
  } catch (err) {
    if (gen === store.selectSeq) store.selectPending = false;
    if (!current()) return;
    notify(err.message, "err");
    if (store.activeView === "workspace") showDatabases();
  }
}

// POST /api/select: the reply, or the failure.
async function analyse(dbname, opts) {
  store.analysesInFlight++;
  try {
    return await api("/api/select", { dbname, threshold: opts.threshold, min_dead: opts.min_dead });
  } finally {
    store.analysesInFlight--;
  }
}

// POST /api/select for the workspace's database with the options on
// screen. False when nothing was asked or the workspace moved on
// meanwhile; rejects with the failure.
async function refreshAnalysis() {
  const opts = readOptions();
  if (!opts) return false;
  const name = store.wsDbname;
  const r = await analyse(name, opts);
  if (store.wsDbname !== name) return false;
  storeAnalysis(r);
  return true;
}

// The user's own "Reanalisar": the figures are new, and the statuses of a
// run that has ended are history, not the state of these tables any more.
export async function reanalyze() {
  store.reanalyzing = true;
  store.runSummary = null;
  try {
    if (await refreshAnalysis()) {
      if (!store.runActive) clearRowStatuses("");
      if (store.wsTables.length === 0) notify("Análise atualizada — nenhuma tabela acima do limiar.", "ok");
      else notify("Análise atualizada — " + store.wsTables.length + " tabela(s) acima do limiar.", "ok");
    }
  } catch (err) {
    notify(err.message, "err");
  } finally {
    store.reanalyzing = false;
  }
}

export async function saveAnalysis() {
  store.savingAnalysis = true;
  try {
    await api("/api/analysis/save", {});
    notify("Análise diagnóstica salva nos relatórios!", "ok");
  } catch (err) {
    notify(err.message, "err");
  } finally {
    store.savingAnalysis = false;
  }
}

// ───── the table list's order and filter ─────

// Text columns start A–Z, figures largest first; a second click reverses.
export function sortTables(key, textual) {
  const s = store.tableSort;
  store.tableSort = s.key === key ? { key, descending: !s.descending } : { key, descending: !textual };
}

export function filterTables(text) {
  store.tableFilter = str(text).trim().toLowerCase();
}

// ───── run options ─────

// Every table of the database in the list (threshold and minimum at 0),
// analysed again: after a reset of the counters no table has dead tuples
// to be listed for, yet each one may need its ANALYZE.
export function listEveryTable() {
  editOption("threshold", "0");
  editOption("minDead", "0");
  return reanalyze();
}

export function editOption(key, text) {
  if (!OPTION_RULES[key] || store.runOptions[key] === text) return;
  store.runOptions = { ...store.runOptions, [key]: text };
}

// A field the user left: what it holds as it takes effect.
export function settleField(key) {
  if (!OPTION_RULES[key]) return;
  const { text } = settleOption(key, store.runOptions[key]);
  editOption(key, text);
}

export function setMode(mode) {
  store.runOptions = { ...store.runOptions, mode: mode === "quick" ? "quick" : "full" };
}

// Full mode's online rewrite where the server has one (19 and later): off
// unless asked, since older snapshots read the rewritten table as empty.
export function setOnlineRewrite(on) {
  store.runOptions = { ...store.runOptions, onlineRewrite: on === true };
}

export function setReindex(on) {
  store.runOptions = { ...store.runOptions, reindex: on === true };
}

// The index phase's scope: every table's indexes, or only those of tables
// with an index estimated past the run's threshold.
export function setReindexAll(on) {
  store.runOptions = { ...store.runOptions, reindexAll: on === true };
}

// The three figures, or null after telling the user what is wrong. With
// `resetBad` a value out of range is replaced by its default instead (for
// an analysis the user did not ask for with these fields).
function readOptions(resetBad = false) {
  const out = {};
  for (const [key, name] of [["threshold", "threshold"], ["minDead", "min_dead"], ["maxCycles", "max_cycles"]]) {
    let settled = settleOption(key, store.runOptions[key]);
    if (settled.value === null && resetBad) settled = settleOption(key, OPTION_RULES[key].def);
    editOption(key, settled.text);
    if (settled.value === null) {
      notify(OPTION_RULES[key].refuse, "err");
      focusField(OPTION_RULES[key].field);
      return null;
    }
    out[name] = settled.value;
  }
  return out;
}

// ───── runs ─────

// The confirmation before a run, which says what the run will do (and, when
// the activity panel's verdict is one of risk, that first): `run` is
// { kind: "maintenance" | "table" | "analyze" | "freeze", table, tables }
// (components/run-plan.js). The request's choices ({ never_terminate,
// terminate_idle_writers }) when the user chose "Executar", null otherwise.
async function confirmRun(run) {
  const reply = await ask({ kind: "run", run, choices: { neverTerminate: false, terminateIdleWriters: false } });
  if (!reply || reply.value !== "run") return null;
  return {
    never_terminate: reply.choices.neverTerminate === true,
    terminate_idle_writers: reply.choices.terminateIdleWriters === true,
  };
}

// A yes-or-no question in the page's dialog; true for yes.
async function askYes(title, text, yes, { no = "Cancelar", danger = false } = {}) {
  const reply = await ask({ kind: "ask", title, text, yes, no, danger });
  return reply !== null && reply.value === "yes";
}

export async function startRun() {
  const opts = readOptions();
  if (!opts) return;
  const choice = await confirmRun({ kind: "maintenance" });
  if (!choice) return;
  try {
    await api("/api/run", {
      quick: store.runOptions.mode === "quick",
      online_rewrite: store.runOptions.mode === "full" && store.runOptions.onlineRewrite === true,
      reindex: store.runOptions.reindex,
      reindex_scope: store.runOptions.reindexAll ? "all" : "bloated",
      max_cycles: opts.max_cycles,
      threshold: opts.threshold,
      min_dead: opts.min_dead,
      ...choice,
    });
  } catch (err) {
    notify(err.message, "err");
    return;
  }
  runAccepted();
}

// The server took this page's start request: running layout at once.
function runAccepted() {
  store.runDbname = store.wsDbname;
  store.startWaitSerial = store.pollRunSerial;
  store.ownStartAt = performance.now();
  store.serverRunning = true;
  store.lastRunEventType = "";
  clearLog();
  store.runCycle = "—";
  store.runCurrent = "";
  store.runSummary = null;
  clearRowStatuses(store.runDbname);
  setRunning(true);
}

export function runTable(qn) {
  return startTableRun(qn, { kind: "table", table: qn }, (choice) => ({
    table: qn, quick: store.runOptions.mode === "quick",
    online_rewrite: store.runOptions.mode === "full" && store.runOptions.onlineRewrite === true,
    reindex: store.runOptions.reindex, max_cycles: 1, threshold: 0.0, min_dead: 0, ...choice,
  }), "Iniciando otimização individual: ");
}

// ANALYZE of one table whose estimate rests on stale or partial statistics:
// a run of its own, monitored like any other. It runs under the same blocker
// monitor as any maintenance statement, so the user hears the same words
// about who may be signalled.
export function analyzeTable(qn) {
  return startTableRun(qn, { kind: "analyze", table: qn },
    (choice) => ({ table: qn, analyze_only: true, ...choice }),
    "Iniciando análise de estatísticas: ");
}

// VACUUM (FREEZE, ANALYZE) of the tables of the wraparound group the user
// picked: one pass without index phase, under the same blocker monitor.
export function freezeTables(qns) {
  if (!qns.length) return undefined;
  const label = qns.length === 1 ? qns[0] : qns.length + " tabelas: " + qns.join(", ");
  return startTableRun(label, { kind: "freeze", tables: qns },
    (choice) => ({ wraparound_tables: qns, ...choice }),
    "Iniciando congelamento (risco de wraparound): ");
}

// A run of one table (or of a few): refused while one runs, then the
// confirmation of `run`; `body` builds the request from the user's choice.
async function startTableRun(qn, run, body, logPrefix) {
  if (store.runActive) {
    notify("Já existe uma operação em andamento.", "warn");
    return;
  }
  const choice = await confirmRun(run);
  if (!choice) return;
  try {
    await api("/api/run", body(choice));
  } catch (err) {
    notify(err.message, "err");
    return;
  }
  runAccepted();
  appendLog(logPrefix + qn, "cycle", 0);
}

// The user's cancel. A run stopped in its index phase sends no
// run_cancelled: the summary's reason is then the cancel this page asked for.
export async function cancelRun() {
  try {
    await api("/api/cancel", {});
  } catch (err) {
    notify(err.message, "err");
    return;
  }
  if (!store.lastCancelMessage) store.lastCancelMessage = USER_CANCEL;
}

const USER_CANCEL = "Operação cancelada pelo usuário.";

export function closeRunSummary() {
  store.runSummary = null;
}

// ───── the two timers ─────

// Replies are handled in the order the polls were sent: a late reply to an
// older poll would undo what a newer one showed.
let pollsSent = 0;
let pollsHandled = 0;
let pollTimer = 0;
let activityTimer = 0;

// Every `ms` (2 s unless a test build says otherwise), both polls.
export function startPolls(ms = POLL_MS) {
  stopPolls();
  pollTimer = setInterval(pollProgress, ms);
  activityTimer = setInterval(activityTick, ms);
}

function stopPolls() {
  clearInterval(pollTimer);
  clearInterval(activityTimer);
}

async function pollProgress() {
  if (!store.booted) return;
  const seq = ++pollsSent;
  const sentAt = performance.now();
  let st;
  try {
    const res = await request("/api/state" + pollQuery());
    if (seq < pollsHandled) return;
    store.appReachable = true;
    if (!res.ok) return;
    st = await res.json();
  } catch {
    if (seq >= pollsHandled) store.appReachable = false;
    return;
  }
  if (seq < pollsHandled || !st || typeof st !== "object") return;
  pollsHandled = seq;
  const news = foldState(st, sentAt);
  if (news.analysis) storeAnalysis(news.analysis);
  // The figures on screen are from before the run: analyse once more, as
  // the re-analyse button does.
  if (news.runEnded) refreshAnalysis().catch((err) => notify(err.message, "err"));
}

function activityTick() {
  if (store.connected && store.activeView === "workspace") loadActivity();
}

// ───── the activity panel ─────

// The number of the latest reading asked for, and the timer that shows
// the spinner when a reading takes long.
let actSeq = 0;
let actBusyTimer = 0;

function stopBusy() {
  clearTimeout(actBusyTimer);
  actBusyTimer = 0;
  store.activityBusy = false;
}

// A workspace entered: no reading yet, and none still on its way counts.
function resetActivity() {
  actSeq++;
  stopBusy();
  store.activityData = null;
  store.activity = { state: "measuring", reading: null };
}

async function loadActivity() {
  if (!store.connected || store.activeView !== "workspace" || store.selectPending || !store.wsDbname) return;
  const gen = ++actSeq;
  clearTimeout(actBusyTimer);
  actBusyTimer = setTimeout(() => {
    if (gen === actSeq) store.activityBusy = true;
  }, 200);
  let reply;
  try {
    reply = await api("/api/activity");
  } catch {
    if (gen === actSeq) {
      stopBusy();
      takeActivity(null);
    }
    return;
  }
  if (gen !== actSeq) return;
  stopBusy();
  // A workspace whose database cannot be measured: its server is not answering.
  store.dbReachable = reply.available === true;
  if (typeof reply.tls === "boolean") store.tls = reply.tls;
  takeActivity(reply);
}

function takeActivity(a) {
  if (!a || a.available !== true) {
    store.activityData = null;
    store.activity = { state: "none", reading: store.activity.reading };
    return;
  }
  store.activityData = { level: str(a.level) || "safe", label: str(a.label), message: str(a.message) };
  store.activity = { state: "shown", reading: a };
}

// ───── exact measurement ─────

export function openMeasure(qn, label, sizeBytes) {
  store.measureTable = { qn: str(qn), label: str(label), sizeBytes };
}

export function closeMeasure() {
  store.measureTable = null;
}

export async function measure(exact) {
  const qn = store.measureTable?.qn;
  if (!qn || store.measureBusy) return;
  store.measureBusy = exact ? "exact" : "approx";
  try {
    const data = await api("/api/measure", { table: qn, exact });
    const m = record(data.measurement);
    if (!m) throw new Error("Resposta sem medição.");
    store.wsMeasurements = { ...(store.wsMeasurements || {}), [str(m.table)]: m };
    // The measurement is the server's diagnosis's too: the poll need not send it back.
    if (Number.isInteger(data.diagnosis_serial) && store.wsDiagnosisSerial > 0) store.wsDiagnosisSerial = data.diagnosis_serial;
  } catch (err) {
    notify(err.message, "err");
  } finally {
    store.measureBusy = "";
  }
}

// ───── reports ─────

export async function loadReports() {
  store.reportsState = "loading";
  try {
    const r = await api("/api/reports");
    store.reports = records(r.reports);
    store.reportsState = "ready";
  } catch (err) {
    store.reportsError = err.message;
    store.reportsState = "error";
  }
}

export function filterReports(text) {
  store.reportsFilter = str(text);
}

export async function openReport(id) {
  const want = str(id);
  store.activeReportId = want;
  showView("reports");
  store.activeReport = null;
  store.reportState = "loading";
  try {
    const r = await api("/api/reports/" + encodeURIComponent(want));
    if (store.activeReportId !== want) return;
    const rep = record(r.report) || {};
    store.activeReport = rep;
    store.reportState = "ready";
    if (str(rep.dbname)) store.trendDb = str(rep.dbname);
  } catch (err) {
    if (store.activeReportId !== want) return;
    store.reportError = err.message;
    store.reportState = "error";
  }
}

export async function deleteReport(id) {
  if (!(await askYes("Excluir relatório", "Deseja excluir este relatório (" + id + ")?", "Excluir", { danger: true }))) return;
  try {
    await api("/api/reports/delete", { id });
  } catch (err) {
    notify(err.message, "err");
    return;
  }
  notify("Relatório excluído com sucesso.", "ok");
  store.activeReportId = null;
  store.activeReport = null;
  store.reportState = "none";
  loadReports();
}

export function chooseTrend(db) {
  store.trendDb = str(db);
}

// The native window saves an export itself and says here how it went (a
// browser shows its own download instead).
export function exportFinished(ok, path, error) {
  if (ok) notify("Exportado: " + str(path), "ok");
  else notify("Falha ao exportar: " + str(error), "err");
}

// ───── the update notice ─────

function offerUpdate(info) {
  if (store.updateDismissed) return;
  store.updateInfo = info;
  store.updateBar = true;
}

export async function autoUpdateCheck() {
  if (store.updateDismissed) return;
  try {
    const info = await api("/api/update/status");
    store.updateInfo = info;
    if (info.available === true) offerUpdate(info);
  } catch {
    // The automatic check stays silent.
  }
}

export function dismissUpdate() {
  store.updateDismissed = true;
  store.updateBar = false;
}

export async function openUpdateNotes() {
  const info = store.updateInfo;
  if (!info || !info.notes_url) return;
  try {
    await api("/api/external/open", { url: str(info.notes_url) });
  } catch (err) {
    notify(err.message, "err");
  }
}

// The title bar's button asks the server to look again, and says what it found.
export async function checkUpdateNow() {
  let info;
  try {
    info = await api("/api/update/status?force=1");
  } catch (err) {
    notify(err.message, "err");
    return;
  }
  store.updateInfo = info;
  store.updateDismissed = false;
  if (info.available === true) {
    offerUpdate(info);
    notify("Nova versão " + str(info.latest_version) + " disponível — olhe a barra acima.", "ok");
  } else {
    store.updateBar = false;
    const v = store.appVersion || "—";
    notify("Verificação realizada — você está atualizado" + (v ? " (v" + v + ")" : "") + ".", "ok");
  }
}

// "Atualizar" asks once more before it downloads; the question goes away
// by itself after a few seconds.
let confirmTimer = 0;

export function applyUpdate() {
  if (store.updateBusy) return;
  if (!store.updateConfirming) {
    store.updateConfirming = true;
    confirmTimer = setTimeout(() => {
      store.updateConfirming = false;
    }, 4000);
    return;
  }
  clearTimeout(confirmTimer);
  store.updateConfirming = false;
  downloadAndRestart();
}

// Second click: the server downloads and starts the updater; the page then
// asks the server to shut down so the updater can swap the executable.
async function downloadAndRestart() {
  store.updateBusy = true;
  try {
    const r = await api("/api/update/apply", {});
    if (r.restarting !== true) {
      store.updateBusy = false;
      return;
    }
    notify("Baixada. Aplicando e reiniciando…");
    store.updateDismissed = true;
    store.updateBar = false;
    setTimeout(() => {
      api("/api/shutdown", {}).catch(() => {});
    }, 1600);
  } catch (err) {
    store.updateBusy = false;
    notify(err.message, "err");
  }
}

// ───── closing ─────

// The words of the question before the program ends, with what ending it
// does to a run in progress.
function closingQuestion() {
  const running = store.runActive
    ? " Uma manutenção está em andamento" + (store.runDbname ? " em " + store.runDbname : "") +
      ": encerrar o limpera a cancela (a tabela em andamento fica como estava antes dela)."
    : "";
  return "Deseja realmente fechar o limpera?" + running;
}

export async function shutdown() {
  if (!(await askYes("Encerrar o limpera", closingQuestion(), "Encerrar", { danger: store.runActive }))) return;
  await endProgram();
}

async function endProgram() {
  try {
    await api("/api/shutdown", {});
  } catch {
    // The server may already be gone; the page closes all the same.
  }
  stopPolls();
  store.shutDown = true;
}

// The native window's close button. True: close now (no run would be
// lost). False: the page asks first, in its dialog, and ends the program
// itself if the user says so; the window stays otherwise. Answers at once.
export function closeRequested() {
  if (store.shutDown || !store.runActive) return true;
  if (store.question) answer(null);
  askYes("Fechar o limpera", closingQuestion(), "Fechar e cancelar", { no: "Continuar a manutenção", danger: true })
    .then((yes) => (yes ? endProgram() : undefined));
  return false;
}
