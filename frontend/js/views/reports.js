// The reports view: the list and its filter.
import { store } from "../store.js";
import { $, esc, str } from "../dom.js";
import { fmtDate, fmtSize } from "../format.js";
import * as actions from "../actions.js";

function paintList() {
  const list = $("reports-list");
  if (store.reportsState === "loading") {
    list.innerHTML = '<div class="empty-note"><span class="spinner"></span> Carregando relatórios…</div>';
    return;
  }
  if (store.reportsState === "error") {
    list.innerHTML = '<div class="error-text">Erro: ' + esc(store.reportsError) + "</div>";
    return;
  }
  if (store.reportsState !== "ready") return;
  const filter = store.reportsFilter.trim().toLowerCase();
  // By database or date, as the placeholder says: the date as the list shows it.
  const match = (r) => !filter ||
    [r.title, r.dbname, r.id, fmtDate(r.created_at)].some((v) => str(v).toLowerCase().includes(filter));
  const items = store.reports.filter(match);
  if (items.length === 0) {
    list.innerHTML = '<div class="empty-note">' +
      (filter ? "Nenhum relatório encontrado para o filtro." : "Nenhum relatório ou análise gerada ainda.") + "</div>";
    return;
  }
  const frag = document.createDocumentFragment();
  for (const r of items) {
    const maint = r.type === "maintenance";
    const tag = r.outcome === "failed" ? '<span class="report-tag cancel">Falhou</span>'
      : r.outcome === "cancelled" ? '<span class="report-tag cancel">Cancelada</span>'
      : maint ? '<span class="report-tag maint">Manutenção</span>' : '<span class="report-tag ana">Análise</span>';
    const right = maint
      ? 'Eco: <span class="accent">' + esc(fmtSize(r.saved_bytes, r.saved_pretty, "0 B")) + "</span>"
      : esc(r.tables_count) + " tabelas";
    const item = document.createElement("button");
    item.type = "button";
    item.className = "report-item" + (store.activeReportId !== null && str(r.id) === store.activeReportId ? " active" : "");
    item.dataset.id = str(r.id);
    item.innerHTML =
      '<div class="ri-top">' + tag + '<span class="ri-date mono muted">' + esc(fmtDate(r.created_at)) + "</span></div>" +
      '<div class="ri-title">' + esc(str(r.title) || str(r.dbname) || "Sem título") + "</div>" +
      '<div class="ri-meta"><span>Banco: <b class="mono">' + esc(r.dbname) + '</b></span><span class="ri-right">' + right + "</span></div>";
    item.addEventListener("click", () => actions.openReport(str(r.id)));
    frag.appendChild(item);
  }
  list.textContent = "";
  list.appendChild(frag);
}

export function bindReports() {
  $("btn-refresh-reports").addEventListener("click", actions.loadReports);
  $("reports-search").addEventListener("input", (e) => actions.filterReports(e.target.value));
  store.on(["reports", "reportsState", "reportsFilter", "activeReportId"], paintList);
}
