// Starting, following and cancelling a run from the workspace, and the
// summary it leaves.
import { store } from "../store.js";
import { api } from "../api.js";
import { $, esc, show, str, toast } from "../dom.js";
import { confirmActivityBlock } from "./activity.js";
import { quickMode, readOptions } from "./options.js";
import { openReport } from "./reports.js";
import { VIEW_SHOWN } from "./nav.js";
import { appendLog, clearLog, flushLog } from "./run-log.js";
import { bindRunConfirm, confirmRun } from "./run-confirm.js";
import { clearTableStatuses } from "./tables.js";
import { wsName } from "./workspace.js";

export function setRunningUI(running) {
  store.runActive = running;
  show("run-badge", running);
  show("btn-cancel", running);
  show("run-progress", running);
  show("btn-run", !running);
  show("run-options", !running);
  for (const b of document.querySelectorAll("#tables-list .btn-row")) b.disabled = running;
  if (running) show("run-summary", false);
  else $("run-current").textContent = "";
}

export function clearRunSummary() {
  const s = $("run-summary");
  s.textContent = "";
  show(s, false);
}

function resetRunPanel() {
  clearLog();
  $("run-cycle").textContent = "—";
  $("run-current").textContent = "";
  clearRunSummary();
}

async function startRun() {
  const opts = readOptions();
  if (!opts) return;
  if (!confirmActivityBlock()) return;
  const choice = await confirmRun();
  if (!choice) return;
  try {
    await api("/api/run", {
      quick: quickMode(),
      reindex: $("opt-reindex").checked,
      max_cycles: opts.max_cycles,
      threshold: opts.threshold,
      min_dead: opts.min_dead,
      never_terminate: choice.neverTerminate,
    });
  } catch (err) {
    toast(err.message, "err");
    return;
  }
  runAccepted();
}

// The server took this page's start request: running layout at once.
function runAccepted() {
  store.runDbname = wsName();
  store.startWaitSerial = store.pollRunSerial;
  store.ownStartAt = performance.now();
  store.serverRunning = true;
  store.lastRunEventType = "";
  resetRunPanel();
  clearTableStatuses();
  setRunningUI(true);
}

export function runSingleTable(qn) {
  return startTableRun(qn, undefined, (choice) => ({
    table: qn, quick: quickMode(), reindex: $("opt-reindex").checked,
    max_cycles: 1, threshold: 0.0, min_dead: 0, never_terminate: choice.neverTerminate,
  }), "Iniciando otimização individual: ");
}

// ANALYZE of one table whose estimate rests on stale or partial statistics:
// a run of its own, monitored like any other. It runs under the same blocker
// monitor as any maintenance statement, so the user hears the same words
// about who may be signalled.
export function runAnalyzeTable(qn) {
  return startTableRun(qn, "Atualizar estatísticas da tabela",
    (choice) => ({ table: qn, analyze_only: true, never_terminate: choice.neverTerminate }),
    "Iniciando análise de estatísticas: ");
}

// VACUUM (FREEZE, ANALYZE) of the tables of the wraparound group the user
// picked: one pass without index phase, under the same blocker monitor.
export function runWraparoundTables(qns) {
  const label = qns.length === 1 ? qns[0] : qns.length + " tabelas: " + qns.join(", ");
  return startTableRun(label, "Congelar tabelas em risco de wraparound",
    (choice) => ({ wraparound_tables: qns, never_terminate: choice.neverTerminate }),
    "Iniciando congelamento (risco de wraparound): ");
}

// A run of one table: refused while one runs, then the activity warning and
// the confirmation; `body` builds the request from the user's choice.
async function startTableRun(qn, title, body, logPrefix) {
  if (store.runActive) {
    toast("Já existe uma operação em andamento.", "warn");
    return;
  }
  if (!confirmActivityBlock()) return;
  const choice = await confirmRun(qn, title);
  if (!choice) return;
  try {
    await api("/api/run", body(choice));
  } catch (err) {
    toast(err.message, "err");
    return;
  }
  runAccepted();
  appendLog(logPrefix + qn, "cycle");
  flushLog();
}

async function cancelRun() {
  try {
    await api("/api/cancel", {});
  } catch (err) {
    toast(err.message, "err");
  }
}

export function showRunSummary(ev) {
  const panel = $("run-summary");
  const cancelled = ev.cancelled === true;
  const title = ev.outcome === "failed" ? "Resumo da manutenção (Falhou)"
    : cancelled ? "Resumo da manutenção (Cancelada)" : "Resumo da manutenção";
  panel.innerHTML =
    '<div class="summary-block">' +
    '<div class="summary-head"><h3>' + title + "</h3>" +
    '<button type="button" class="icon-btn summary-close" title="Fechar resumo">✕</button></div>' +
    '<div class="summary-line">Tabelas processadas: <span class="mono">' + esc(ev.tables_processed) + "</span></div>" +
    '<div class="summary-line">Espaço recuperado: <span class="mono">' + esc(ev.saved_pretty) + "</span></div>" +
    '<div class="summary-line">Base: <span class="mono">' + esc(str(ev.db_size_before) || "—") + " → " + esc(str(ev.db_size_after) || "—") + "</span></div>" +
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

export function bindRun() {
  $("btn-run").addEventListener("click", startRun);
  bindRunConfirm();
  $("btn-cancel").addEventListener("click", cancelRun);
  // A run's summary belongs to the workspace it ended in.
  store.addEventListener(VIEW_SHOWN, (e) => {
    if (e.detail !== "workspace") clearRunSummary();
  });
}
