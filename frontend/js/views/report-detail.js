// One report in full: the detail pane of the reports view.
import { $, esc, num, str } from "../dom.js";
import { fmtDate, fmtDuration, outcomeWord, sessionText } from "../format.js";
import { deleteReport } from "./reports.js";

function outcomeClass(outcome, amberWord) {
  if (outcome === "SUCCESS") return "badge-ok";
  if (outcome === amberWord) return "badge-skip";
  return "badge-err";
}

function chips(indexes) {
  return indexes.filter((i) => i && typeof i === "object").map((i) =>
    '<span class="tag-chip">' + esc(i.name) + (i.size_pretty ? ' <span class="muted">(' + esc(i.size_pretty) + ")</span>" : "") +
    "</span>").join("");
}

// The title, where and when, and the delete button.
function headHtml(rep, id) {
  return '<div class="report-head"><div class="report-head-text">' +
    '<div class="report-title">' + esc(str(rep.title) || "Relatório") + "</div>" +
    '<div class="report-meta">Banco: <b class="mono">' + esc(rep.dbname) + "</b> · Data: " + esc(fmtDate(rep.created_at)) +
    // An analysis may be saved a while after its figures were read.
    (rep.analyzed_at ? " · Analisado em: " + esc(fmtDate(rep.analyzed_at)) : "") +
    ' · ID: <span class="mono muted">' + esc(id) + "</span></div></div>" +
    '<button type="button" id="btn-delete-report" class="btn btn-danger btn-ghost-danger">Excluir</button></div>';
}

// The four boxes: kind of operation, objects, space, database volume.
function boxesHtml(rep, results) {
  const maint = rep.type === "maintenance";
  const count = rep.tables_count !== undefined && rep.tables_count !== null ? str(rep.tables_count) : results ? String(results.length) : "0";
  const kind = rep.outcome === "cancelled" ? '<span class="rep-kind err">Manutenção (Interrompida)</span>'
    : maint ? '<span class="rep-kind ok">Otimização Geral</span>' : '<span class="rep-kind info">Diagnóstico de Estrutura</span>';
  return '<div class="rep-boxes">' +
    '<div class="rep-box"><div class="stat-label">Tipo de Operação</div><div class="rep-box-value">' + kind + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">Objetos Processados</div><div class="rep-box-value">' + esc(count) + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">' + (maint ? "Espaço Liberado" : "Potencial de Otimização") +
    '</div><div class="rep-box-value accent">' + esc(str(rep.saved_pretty) || "0 B") + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">Volume da Base</div><div class="rep-box-value">' +
    esc(str(rep.db_size_before) || "—") + " → " + esc(str(rep.db_size_after) || "—") + "</div></div>" +
    "</div>";
}

function resultRowHtml(res) {
  const obj = res.table ? str(res.table) : res.schema ? str(res.schema) + "." + str(res.name) : "";
  const idx = Array.isArray(res.indexes) ? res.indexes.filter((i) => i && typeof i === "object") : [];
  const outcome = str(res.outcome);
  let html = "<tr><td><b>" + esc(obj) + "</b>" +
    (idx.length ? '<div class="muted small">' + idx.length + " índice(s) vinculado(s)</div>" : "") + "</td>" +
    '<td class="mono accent">' + esc(str(res.action) || "Otimização") + "</td>" +
    '<td class="' + outcomeClass(outcome, "CANCELLED") + '">' + esc(outcomeWord(outcome)) + "</td>" +
    '<td class="num mono">' + esc(fmtDuration(res.duration_s)) + "</td>" +
    '<td class="num mono">' + esc(str(res.size_before_pretty) || "—") + "</td>" +
    '<td class="num mono">' + esc(str(res.size_after_pretty) || "—") + "</td>" +
    '<td class="num mono ' + (outcome === "SUCCESS" ? "badge-ok" : "muted") + '">' + esc(str(res.size_saved_pretty) || "0 B") + "</td></tr>";
  if (idx.length) {
    html += '<tr class="idx-row"><td colspan="7"><b>Índices do objeto:</b> ' + chips(idx) + "</td></tr>";
  }
  return html + sessionsRow(res.sessions, 7);
}

// The sessions a table's monitor spared, cancelled or terminated, under
// its row.
function sessionsRow(sessions, span) {
  const list = Array.isArray(sessions) ? sessions.filter((x) => x && typeof x === "object") : [];
  if (list.length === 0) return "";
  return '<tr class="idx-row sessions-row"><td colspan="' + span + '"><b>Sessões sinalizadas ou preservadas:</b>' +
    '<ul class="rep-sessions">' + list.map((s) => '<li class="session-item">' + esc(sessionText(s)) + "</li>").join("") +
    "</ul></td></tr>";
}

// A maintenance's tables, one row each (and its indexes under it).
function resultsHtml(results) {
  if (results.length === 0) {
    return '<div class="framed-note muted">✓ Todas as tabelas estavam dentro dos limites operacionais configurados. ' +
      "Nenhuma tabela necessitou de reestruturação neste ciclo.</div>";
  }
  return "<h3 class=\"rep-h\">Objetos Processados (" + results.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table"><thead><tr><th>Objeto</th><th>Ação Efetuada</th><th>Resultado</th><th class="num">Duração</th>' +
    '<th class="num">Antes</th><th class="num">Depois</th><th class="num">Espaço Liberado</th></tr></thead><tbody>' +
    results.map(resultRowHtml).join("") + "</tbody></table></div>";
}

// A maintenance's index phase, with what an interrupted rebuild left.
function indexPhaseHtml(rep) {
  const opts = Array.isArray(rep.index_optimizations) ? rep.index_optimizations.filter((x) => x && typeof x === "object") : [];
  if (opts.length === 0) return "";
  let html = "<h3 class=\"rep-h\">Otimização de Índices (" + opts.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table"><thead><tr><th>Tabela</th><th>Ação</th><th>Resultado</th><th class="num">Duração</th>' +
    "<th>Índices Otimizados</th></tr></thead><tbody>";
  for (const o of opts) {
    const outcome = str(o.outcome);
    const idx = Array.isArray(o.indexes) ? o.indexes : [];
    html += "<tr><td><b>" + esc(o.table) + "</b></td>" +
      '<td class="mono accent">' + esc(str(o.action) || "Otimização de índices") + "</td>" +
      '<td class="' + outcomeClass(outcome, "SKIPPED") + '">' + esc(outcomeWord(outcome)) + "</td>" +
      '<td class="num mono">' + esc(fmtDuration(o.duration_s)) + "</td>" +
      "<td>" + (idx.length ? chips(idx) : '<span class="muted">—</span>') + "</td></tr>";
    html += leftoversRow(o.leftover_indexes) + sessionsRow(o.sessions, 5);
  }
  return html + "</tbody></table></div>";
}

// A saved analysis's tables.
function analysedTablesHtml(list) {
  const tables = list.filter((x) => x && typeof x === "object");
  let html = "<h3 class=\"rep-h\">Objetos Analisados (" + tables.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table"><thead><tr><th>Objeto</th><th class="num">Tamanho</th><th class="num">Fragmentos</th>' +
    '<th class="num">Nível de Fragmentação</th></tr></thead><tbody>';
  for (const t of tables) {
    const name = t.qualified_name ? str(t.qualified_name) : str(t.schema) + "." + str(t.name);
    html += "<tr><td><b>" + esc(name) + "</b></td>" +
      '<td class="num mono">' + esc(t.size_pretty) + "</td>" +
      '<td class="num mono">' + esc(t.n_dead_tup) + "</td>" +
      '<td class="num mono">' + esc(num(t.dead_ratio).toFixed(1)) + "%</td></tr>";
  }
  return html + "</tbody></table></div>";
}

export function renderReportDetail(rep, requestedId) {
  const id = str(rep.id) || requestedId;
  const maint = rep.type === "maintenance";
  const results = Array.isArray(rep.results) ? rep.results.filter((x) => x && typeof x === "object") : null;
  let html = headHtml(rep, id) + boxesHtml(rep, results);
  if (maint && results) html += resultsHtml(results) + indexPhaseHtml(rep);
  if (!maint && Array.isArray(rep.tables)) html += analysedTablesHtml(rep.tables);
  $("report-content").innerHTML = html;
  $("btn-delete-report").addEventListener("click", () => deleteReport(id));
}

// What an interrupted rebuild left behind: the invalid indexes the run
// dropped, and the statements a DBA still has to run where it could not.
function leftoversRow(left) {
  if (!left || typeof left !== "object") return "";
  const dropped = Array.isArray(left.dropped) ? left.dropped.map(str) : [];
  const failed = Array.isArray(left.not_dropped) ? left.not_dropped.filter((x) => x && typeof x === "object") : [];
  const parts = [];
  if (dropped.length) {
    parts.push("<b>Índices inválidos removidos:</b> " + dropped.map((d) => '<code class="mono">' + esc(d) + "</code>").join(", "));
  }
  if (failed.length) {
    parts.push('<b class="badge-err">Não removidos — execute:</b> ' +
      failed.map((f) => '<code class="mono">' + esc(str(f.sql)) + "</code>").join(" "));
  }
  if (left.error) {
    parts.push('<b class="badge-err">Índices inválidos não verificados</b> (' + esc(str(left.error)) + ") — execute: " +
      '<code class="mono">' + esc(str(left.sql)) + "</code>");
  }
  return parts.length ? '<tr class="idx-row leftovers"><td colspan="5">' + parts.join("<br>") + "</td></tr>" : "";
}
