// The reports view: the list, its filter, and opening or deleting one.
import { store } from "../store.js";
import { api } from "../api.js";
import { $, esc, show, str, toast } from "../dom.js";
import { fmtDate } from "../format.js";
import { VIEW_SHOWN, showView } from "./nav.js";
import { renderReportDetail } from "./report-detail.js";
import { bindTrends, renderTrends, showTrendOf } from "./report-trends.js";

// The reports as the server last listed them.
let cachedReports = [];

async function loadReports() {
  const list = $("reports-list");
  list.innerHTML = '<div class="empty-note"><span class="spinner"></span> Carregando relatórios…</div>';
  try {
    const r = await api("/api/reports");
    cachedReports = Array.isArray(r.reports) ? r.reports.filter((x) => x && typeof x === "object") : [];
    renderReportsList();
    renderTrends(cachedReports);
  } catch (err) {
    list.innerHTML = '<div class="error-text">Erro: ' + esc(err.message) + "</div>";
  }
}

function renderReportsList() {
  const list = $("reports-list");
  const filter = $("reports-search").value.trim().toLowerCase();
  // By database or date, as the placeholder says: the date as the list shows it.
  const match = (r) => !filter ||
    [r.title, r.dbname, r.id, fmtDate(r.created_at)].some((v) => str(v).toLowerCase().includes(filter));
  const items = cachedReports.filter(match);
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
      ? 'Eco: <span class="accent">' + esc(r.saved_pretty) + "</span>"
      : esc(r.tables_count) + " tabelas";
    const item = document.createElement("button");
    item.type = "button";
    item.className = "report-item" + (store.activeReportId !== null && str(r.id) === store.activeReportId ? " active" : "");
    item.dataset.id = str(r.id);
    item.innerHTML =
      '<div class="ri-top">' + tag + '<span class="ri-date mono muted">' + esc(fmtDate(r.created_at)) + "</span></div>" +
      '<div class="ri-title">' + esc(str(r.title) || str(r.dbname) || "Sem título") + "</div>" +
      '<div class="ri-meta"><span>Banco: <b class="mono">' + esc(r.dbname) + '</b></span><span class="ri-right">' + right + "</span></div>";
    item.addEventListener("click", () => openReport(str(r.id)));
    frag.appendChild(item);
  }
  list.textContent = "";
  list.appendChild(frag);
}

export async function openReport(id) {
  store.activeReportId = str(id);
  renderReportsList();
  showView("reports");
  show("reports-empty-detail", false);
  const box = $("report-content");
  box.innerHTML = '<div class="empty-note"><span class="spinner"></span> Carregando detalhes do relatório…</div>';
  show(box, true);
  try {
    const r = await api("/api/reports/" + encodeURIComponent(store.activeReportId));
    if (store.activeReportId !== str(id)) return;
    const rep = r.report && typeof r.report === "object" ? r.report : {};
    renderReportDetail(rep, str(id));
    showTrendOf(rep.dbname);
  } catch (err) {
    if (store.activeReportId !== str(id)) return;
    box.innerHTML = '<div class="error-text">Erro: ' + esc(err.message) + "</div>";
  }
}

export async function deleteReport(id) {
  if (!window.confirm("Deseja excluir este relatório (" + id + ")?")) return;
  try {
    await api("/api/reports/delete", { id });
  } catch (err) {
    toast(err.message, "err");
    return;
  }
  toast("Relatório excluído com sucesso.", "ok");
  store.activeReportId = null;
  const box = $("report-content");
  box.textContent = "";
  show(box, false);
  show("reports-empty-detail", true);
  loadReports();
}

export function bindReports() {
  $("btn-refresh-reports").addEventListener("click", loadReports);
  $("reports-search").addEventListener("input", renderReportsList);
  bindTrends();
  store.addEventListener(VIEW_SHOWN, (e) => {
    if (e.detail === "reports") loadReports();
  });
}
