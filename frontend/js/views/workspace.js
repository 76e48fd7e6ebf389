// The workspace of one database: its analysis, the summary tiles, and
// analysing again.
import { store } from "../store.js";
import { api } from "../api.js";
import { $, esc, str, toast } from "../dom.js";
import { STATUS_WORDS, firstLine, fmtHourMinute } from "../format.js";
import { loadActivity, resetActivityPanel } from "./activity.js";
import { showDatabases } from "./databases.js";
import { showView } from "./nav.js";
import { readOptions } from "./options.js";
import { clearRunSummary, setRunningUI } from "./run.js";
import { flushLog, replayEventLog } from "./run-log.js";
import { closeMeasure } from "./measure.js";
import { renderTables, setTableStatus, showTablesLoading } from "./tables.js";
import { wraparoundTile } from "./wraparound.js";

export function wsName() {
  const n = $("ws-dbname").textContent;
  return n === "—" ? "" : n;
}

function storeAnalysis(data) {
  store.wsTables = Array.isArray(data.tables) ? data.tables.filter((t) => t && typeof t === "object") : [];
  store.wsEstimates = data.estimates && typeof data.estimates === "object" && !Array.isArray(data.estimates) ? data.estimates : {};
  store.wsPgstattuple = data.pgstattuple === true;
  store.wsMeasurements = data.measurements && typeof data.measurements === "object" && !Array.isArray(data.measurements)
    ? data.measurements : {};
  store.wsWraparound = data.wraparound && typeof data.wraparound === "object" && !Array.isArray(data.wraparound)
    ? data.wraparound : null;
  closeMeasure();
}

export async function enterWorkspace(name, initial) {
  showView("workspace");
  $("ws-dbname").textContent = name;
  resetActivityPanel();
  const mine = store.runActive && (!store.runDbname || store.runDbname === name);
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

  store.wsTables = [];
  store.wsEstimates = {};
  store.wsPgstattuple = false;
  store.wsMeasurements = {};
  store.wsWraparound = null;
  closeMeasure();
  showAnalyzedAt("");
  renderSummary(null);
  showTablesLoading();
  store.selectPending = true;
  const gen = ++store.selectSeq;
  // A reply is only news for the workspace that asked for it: the user may
  // have entered another database or disconnected while it was on its way.
  const current = () => gen === store.selectSeq && store.connected && wsName() === name;
  try {
    const opts = readOptions(true);
    const r = await api("/api/select", { dbname: name, threshold: opts.threshold, min_dead: opts.min_dead });
    if (gen === store.selectSeq) store.selectPending = false;
    if (!current()) return;
    storeAnalysis(r);
    showAnalyzedAt(r.analyzed_at);
    $("ws-version").textContent = firstLine(r.pg_version);
    renderSummary(r);
    renderTables();
    loadActivity();
  } catch (err) {
    if (gen === store.selectSeq) store.selectPending = false;
    if (!current()) return;
    toast(err.message, "err");
    if (store.activeView === "workspace") showDatabases();
  }
}

function showAnalyzedAt(iso) {
  const hm = fmtHourMinute(iso);
  $("ws-analyzed").textContent = hm ? "analisado às " + hm : "";
}

function renderSummary(data) {
  if (!data) {
    $("ws-summary").innerHTML = ["Tamanho da base", "Tabelas acima do limiar", "Recuperável (estimativa)", "Fragmentação média"]
      .map((l) => '<div class="stat"><div class="stat-label">' + esc(l) + '</div><div class="stat-value">—</div></div>').join("") +
      wraparoundTile(null);
    return;
  }
  const p = data.potential && typeof data.potential === "object" ? data.potential : null;
  const avg = p && p.avg_bloat_pct !== null && p.avg_bloat_pct !== undefined && Number.isFinite(Number(p.avg_bloat_pct))
    ? Number(p.avg_bloat_pct).toFixed(1) + "%" : "—";
  const tiles = [
    ["Tamanho da base", str(data.db_size_pretty) || "—", ""],
    ["Tabelas acima do limiar", p && p.n_actionable !== undefined && p.n_actionable !== null ? str(p.n_actionable) : String(store.wsTables.length), ""],
    ["Recuperável (estimativa)", (p && str(p.total_recoverable_pretty)) || "0 B", "accent"],
    ["Fragmentação média", avg, ""],
  ];
  $("ws-summary").innerHTML = tiles.map(([label, value, cls]) =>
    '<div class="stat"><div class="stat-label">' + esc(label) + '</div><div class="stat-value ' + cls + '">' +
    esc(value) + "</div></div>").join("") + wraparoundTile(data);
}

// POST /api/select for the workspace's database with the options on
// screen, then the tiles and the list. False when nothing was asked or the
// workspace moved on meanwhile; rejects with the failure.
export async function refreshAnalysis() {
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
      if (store.wsTables.length === 0) toast("Análise atualizada — nenhuma tabela acima do limiar.", "ok");
      else toast("Análise atualizada — " + store.wsTables.length + " tabela(s) acima do limiar.", "ok");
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

export function bindWorkspace() {
  $("btn-reanalyze").addEventListener("click", reanalyze);
  $("btn-save-analysis-diag").addEventListener("click", saveAnalysis);
}
