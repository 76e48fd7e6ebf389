// The execution card's run: the buttons that start and cancel it, the
// running layout, the cycle chip, the current step and the summary a run
// leaves.
import { store, runShownHere, RUN_HERE_FIELDS } from "../store.js";
import { $, esc, show, str } from "../dom.js";
import { blockedByText, fmtCount, fmtSize } from "../format.js";
import * as actions from "../actions.js";

// Running layout: cancel, cycle chip, current step and log; idle layout:
// the options and the run button.
function paintLayout() {
  const running = runShownHere();
  show("btn-cancel", running);
  show("run-progress", running);
  show("btn-run", !running);
  show("run-options", !running);
  paintSummary();
}

function paintSummary() {
  const panel = $("run-summary");
  const ev = store.runSummary;
  if (!ev || runShownHere()) {
    panel.textContent = "";
    show(panel, false);
    return;
  }
  const cancelled = ev.cancelled === true;
  const title = ev.outcome === "failed" ? "Resumo da manutenção (Falhou)"
    : cancelled ? "Resumo da manutenção (Cancelada)" : "Resumo da manutenção";
  panel.innerHTML =
    '<div class="summary-block">' +
    '<div class="summary-head"><h3>' + title + "</h3>" +
    '<button type="button" class="icon-btn summary-close" title="Fechar resumo">✕</button></div>' +
    // Why a run was cancelled, as the run said it: the user's cancel or a table held past its limit.
    (cancelled ? '<div class="summary-line summary-reason">Motivo: ' +
      esc(store.lastCancelMessage || "cancelada antes do fim.") + "</div>" : "") +
    '<div class="summary-line">Tabelas processadas: <span class="mono">' + esc(ev.tables_processed) + "</span></div>" +
    '<div class="summary-line">Espaço recuperado: <span class="mono">' + esc(fmtSize(ev.saved_bytes, ev.saved_pretty, "0 B")) +
    "</span>" + (typeof ev.reindex_saved_bytes === "number" ? ' <span class="muted summary-reindex">(dos quais índices: ' +
      esc(fmtSize(ev.reindex_saved_bytes, ev.reindex_saved_pretty, "0 B")) + ")</span>" : "") + "</div>" +
    '<div class="summary-line">Base: <span class="mono">' + esc(fmtSize(ev.db_size_before_bytes, ev.db_size_before)) + " → " +
    esc(fmtSize(ev.db_size_after_bytes, ev.db_size_after)) + "</span></div>" +
    notMaintainedHtml(ev) +
    (ev.report_id ? '<a href="#" class="summary-link">Ver relatório salvo →</a>' : "") +
    (ev.report_error ? '<div class="summary-line summary-error">' + esc(ev.report_error) + "</div>" : "") +
    "</div>";
  panel.querySelector(".summary-close").addEventListener("click", actions.closeRunSummary);
  const link = panel.querySelector(".summary-link");
  if (link) {
    const id = str(ev.report_id);
    link.addEventListener("click", (e) => {
      e.preventDefault();
      actions.openReport(id);
    });
  }
  show(panel, true);
}

// The tables the run did not maintain, which are no failures: those given
// up on while another session held them (the summary's blocked_tables,
// with who held each) and those left alone (the run's statuses).
function notMaintainedHtml(ev) {
  const blocked = Array.isArray(ev.blocked_tables) ? ev.blocked_tables.filter((b) => b && typeof b === "object") : [];
  let skipped = 0;
  if (!store.rowStatusesDb || store.rowStatusesDb === str(store.runDbname)) {
    for (const s of store.rowStatuses.values()) if (s.status === "skip") skipped++;
  }
  let html = "";
  if (blocked.length) {
    html += '<div class="summary-line summary-blocked">Bloqueadas por outra sessão (não mantidas): <span class="mono">' +
      esc(fmtCount(blocked.length)) + "</span>" +
      '<ul class="summary-list">' + blocked.map((b) => "<li><span class=\"mono\">" + esc(str(b.table)) + "</span>" +
        (blockedByText(b.blocked_by) ? " — " + esc(blockedByText(b.blocked_by)) : "") + "</li>").join("") + "</ul></div>";
  }
  if (skipped) {
    html += '<div class="summary-line summary-skipped">Puladas (não mantidas): <span class="mono">' + esc(fmtCount(skipped)) +
      "</span></div>";
  }
  return html;
}

export function bindRun() {
  $("btn-run").addEventListener("click", actions.startRun);
  $("btn-cancel").addEventListener("click", actions.cancelRun);
  store.on(RUN_HERE_FIELDS, paintLayout);
  store.on("runSummary", paintSummary);
  // The skipped count of a page opened after the run comes with the statuses.
  store.on("rowStatuses", () => { if (store.runSummary && !runShownHere()) paintSummary(); });
  store.on("runCycle", () => { $("run-cycle").textContent = store.runCycle; });
  store.on("runCurrent", () => { $("run-current").textContent = store.runCurrent; });
}
