// One report in full: the detail pane of the reports view.
import { store } from "../store.js";
import { $, esc, num, show, str } from "../dom.js";
import { blockedByText, fmtCount, fmtDate, fmtDuration, fmtPct, fmtSize, outcomeWord, sessionText } from "../format.js";
import { toCsv } from "../components/csv.js";
import { invalidIndexesHtml } from "../components/invalid-indexes.js";
import * as actions from "../actions.js";

// Amber for an outcome that is no failure: what the run did not do.
function outcomeClass(outcome, amberWords) {
  if (outcome === "SUCCESS") return "badge-ok";
  if (amberWords.includes(outcome)) return "badge-skip";
  return "badge-err";
}

const NOT_DONE = ["CANCELLED", "SKIPPED", "BLOCKED"];

// The index phase's reason for a table the run's VACUUM FULL rewrote: its
// indexes were rebuilt then, which is no failure and no loss.
export const REBUILT_BY_FULL = "índices recriados pela otimização completa";

function chips(indexes) {
  return indexes.filter((i) => i && typeof i === "object").map((i) =>
    '<span class="tag-chip">' + esc(i.name) + (i.size_pretty || typeof i.size_bytes === "number"
      ? ' <span class="muted">(' + esc(fmtSize(i.size_bytes, i.size_pretty)) + ")</span>" : "") +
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

// The space a run gave back, or an analysis could give back, in the page's form.
function savedText(rep) {
  const bytes = rep.type === "maintenance" ? rep.saved_bytes : rep.potential?.total_recoverable_bytes;
  return fmtSize(bytes, rep.saved_pretty, "0 B");
}

// The index phase's share of what a run gave back, or "".
function reindexShareHtml(rep) {
  if (rep.type !== "maintenance" || typeof rep.reindex_saved_bytes !== "number") return "";
  return '<div class="muted small rep-reindex-share">dos quais índices: ' +
    esc(fmtSize(rep.reindex_saved_bytes, rep.reindex_saved_pretty, "0 B")) + "</div>";
}

// The four boxes: kind of operation, objects, space, database volume.
function boxesHtml(rep, results) {
  const maint = rep.type === "maintenance";
  const count = rep.tables_count !== undefined && rep.tables_count !== null ? str(rep.tables_count) : results ? String(results.length) : "0";
  const kind = rep.outcome === "failed" ? '<span class="rep-kind err">Manutenção (Falhou)</span>'
    : rep.outcome === "cancelled" ? '<span class="rep-kind err">Manutenção (Interrompida)</span>'
    : maint ? '<span class="rep-kind ok">Otimização Geral</span>' : '<span class="rep-kind info">Diagnóstico de Estrutura</span>';
  return '<div class="rep-boxes">' +
    '<div class="rep-box"><div class="stat-label">Tipo de Operação</div><div class="rep-box-value">' + kind + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">Objetos Processados</div><div class="rep-box-value">' + esc(count) + "</div></div>" +
    '<div class="rep-box"><div class="stat-label">' + (maint ? "Espaço Liberado" : "Potencial de Otimização") +
    '</div><div class="rep-box-value accent">' + esc(savedText(rep)) + "</div>" + reindexShareHtml(rep) + "</div>" +
    '<div class="rep-box"><div class="stat-label">Volume da Base</div><div class="rep-box-value">' +
    esc(fmtSize(rep.db_size_before_bytes, rep.db_size_before)) + " → " + esc(fmtSize(rep.db_size_after_bytes, rep.db_size_after)) +
    "</div></div>" +
    "</div>";
}

function resultRowHtml(res) {
  const obj = res.table ? str(res.table) : res.schema ? str(res.schema) + "." + str(res.name) : "";
  const idx = Array.isArray(res.indexes) ? res.indexes.filter((i) => i && typeof i === "object") : [];
  const outcome = str(res.outcome);
  let html = itemOpen(obj) + "<tr><td" + sortVal(obj) + "><b>" + esc(obj) + "</b>" +
    (idx.length ? '<div class="muted small">' + idx.length + " índice(s) vinculado(s)</div>" : "") +
    tableAgesHtml(res) + "</td>" +
    '<td class="mono accent">' + esc(str(res.action) || "Otimização") + "</td>" +
    '<td class="' + outcomeClass(outcome, NOT_DONE) + '">' + esc(outcomeWord(outcome)) + "</td>" +
    '<td class="num mono"' + sortVal(res.duration_s) + ">" + esc(fmtDuration(res.duration_s)) + "</td>" +
    '<td class="num mono"' + sortVal(res.size_before) + ">" + esc(fmtSize(res.size_before, res.size_before_pretty)) + "</td>" +
    '<td class="num mono"' + sortVal(res.size_after) + ">" + esc(fmtSize(res.size_after, res.size_after_pretty)) + "</td>" +
    '<td class="num mono ' + (outcome === "SUCCESS" ? "badge-ok" : "muted") + '"' + sortVal(res.size_saved) + ">" +
    // null: the size after was not measured, so neither is the saving
    esc(res.size_saved === null ? "—" : fmtSize(res.size_saved, res.size_saved_pretty, "0 B")) + "</td></tr>";
  if (idx.length) {
    html += '<tr class="idx-row"><td colspan="7"><b>Índices do objeto:</b> ' + chips(idx) + "</td></tr>";
  }
  html += gainRow(res, outcome);
  if (outcome === "SKIPPED" && res.skip_reason) {
    html += '<tr class="idx-row why-row"><td colspan="7"><b>Pulada:</b> ' + esc(res.skip_reason) + "</td></tr>";
  }
  if (typeof res.dead_not_removable === "number" && res.dead_not_removable > 0) {
    html += '<tr class="idx-row why-row dead-held-row"><td colspan="7">' + esc(fmtCount(res.dead_not_removable)) +
      " linhas mortas ainda não removíveis — uma transação, slot de replicação, transação preparada ou réplica " +
      "segura o horizonte de limpeza.</td></tr>";
  }
  if (outcome === "BLOCKED") {
    html += '<tr class="idx-row why-row"><td colspan="7"><b>Bloqueada por:</b> ' +
      esc(blockedByText(res.blocked_by) || "outra sessão (não identificada)") + "</td></tr>";
  }
  return html + sessionsRow(res.sessions, 7) + "</tbody>";
}

// "tabela 1,2 MB · TOAST 0 B · índices 96,0 kB", or "" without parts.
function partsText(parts) {
  if (!parts || typeof parts !== "object") return "";
  return "tabela " + fmtSize(parts.heap) + " · TOAST " + fmtSize(parts.toast) + " · índices " + fmtSize(parts.indexes);
}

// What the table's statement was, what the estimate promised, what each
// part gave back and how far off the estimate was.
function gainRow(res, outcome) {
  const bits = [];
  if (str(res.statement)) {
    bits.push("<b>Comando:</b> <span class=\"mono\">" + esc(res.statement) + "</span>" +
      (str(res.online_rewrite_reason) ? ' <span class="muted">(offline: ' + esc(res.online_rewrite_reason) + ")</span>" : ""));
  }
  if (typeof res.estimated_recoverable === "number") {
    bits.push("<b>Estimativa antes:</b> " + esc(fmtSize(res.estimated_recoverable)));
  }
  if (outcome === "SUCCESS" && res.space_freed && typeof res.space_freed === "object") {
    bits.push("<b>Liberado por parte:</b> " + esc(partsText(res.space_freed)));
  }
  if (res.size_parts_before && res.size_parts_after) {
    bits.push('<span class="muted">' + esc("antes " + partsText(res.size_parts_before) + " → depois " +
      partsText(res.size_parts_after)) + "</span>");
  }
  if (typeof res.estimate_error === "number") {
    const e = res.estimate_error;
    bits.push('<b>Erro da estimativa:</b> <span class="mono est-error">' + esc((e > 0 ? "+" : "") + fmtSize(e)) + "</span> " +
      '<span class="muted">(' + (e > 0 ? "prometeu mais do que liberou" : e < 0 ? "liberou mais do que prometeu" : "exata") +
      ")</span>");
  }
  if (bits.length === 0) return "";
  return '<tr class="idx-row gain-row"><td colspan="7">' + bits.join(" · ") + "</td></tr>";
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
function resultsHtml(results, failed) {
  // A run that failed before its first table says nothing about the tables.
  if (results.length === 0 && failed) return '<div class="framed-note muted">Nenhuma tabela foi processada antes da falha.</div>';
  if (results.length === 0) {
    return '<div class="framed-note muted">✓ Todas as tabelas estavam dentro dos limites operacionais configurados. ' +
      "Nenhuma tabela necessitou de reestruturação neste ciclo.</div>";
  }
  return "<h3 class=\"rep-h\">Objetos Processados (" + results.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table"><thead><tr>' +
    heads([["Objeto"], ["Ação Efetuada"], ["Resultado"], ["Duração", "num"], ["Antes", "num"], ["Depois", "num"],
      ["Espaço Liberado", "num"]]) + "</tr></thead>" +
    results.map(resultRowHtml).join("") + "</table></div>";
}

// The tables the run did not maintain, which are no failures: those the
// login may not maintain or that were gone (skipped_tables, never in the
// results), and those given up on while another session held them.
function notMaintainedHtml(rep) {
  const skipped = Array.isArray(rep.skipped_tables) ? rep.skipped_tables.filter((x) => x && typeof x === "object") : [];
  const blocked = Array.isArray(rep.blocked_tables) ? rep.blocked_tables.filter((x) => x && typeof x === "object") : [];
  let html = "";
  if (skipped.length) {
    html += '<h3 class="rep-h">Tabelas Puladas (' + skipped.length + ')</h3><ul class="rep-list" id="report-skipped">' +
      skipped.map((t) => '<li><b class="mono">' + esc(t.table) + "</b> — " + esc(str(t.reason) || "motivo não registrado") +
        "</li>").join("") + "</ul>";
  }
  if (blocked.length) {
    html += '<h3 class="rep-h">Tabelas Bloqueadas por Outra Sessão (' + blocked.length + ')</h3>' +
      '<ul class="rep-list" id="report-blocked">' +
      blocked.map((t) => '<li><b class="mono">' + esc(t.table) + "</b> — " +
        esc(blockedByText(t.blocked_by) || "sessão não identificada") + "</li>").join("") + "</ul>";
  }
  return html;
}

// A maintenance's index phase, with what an interrupted rebuild left.
function indexPhaseHtml(rep) {
  const opts = Array.isArray(rep.index_optimizations) ? rep.index_optimizations.filter((x) => x && typeof x === "object") : [];
  if (opts.length === 0) return "";
  let html = "<h3 class=\"rep-h\">Otimização de Índices (" + opts.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table"><thead><tr>' +
    heads([["Tabela"], ["Ação"], ["Resultado"], ["Duração", "num"], ["Liberado", "num"], ["Índices Otimizados"]]) +
    "</tr></thead>";
  for (const o of opts) {
    const outcome = str(o.outcome);
    const idx = Array.isArray(o.indexes) ? o.indexes : [];
    const rebuilt = outcome === "SKIPPED" && str(o.reason) === REBUILT_BY_FULL;
    const word = rebuilt ? "já recriados" : outcomeWord(outcome);
    html += itemOpen(o.table) + "<tr><td" + sortVal(o.table) + "><b>" + esc(o.table) + "</b></td>" +
      '<td class="mono accent">' + esc(str(o.action) || "Otimização de índices") + "</td>" +
      '<td class="' + (rebuilt ? "badge-ok" : outcomeClass(outcome, ["SKIPPED"])) + '">' + esc(word) + "</td>" +
      '<td class="num mono"' + sortVal(o.duration_s) + ">" + esc(fmtDuration(o.duration_s)) + "</td>" +
      '<td class="num mono"' + sortVal(o.size_saved) + ">" +
      esc(typeof o.size_saved === "number" ? fmtSize(o.size_saved, o.size_saved_pretty, "0 B") : "—") + "</td>" +
      "<td>" + (idx.length ? chips(idx) : '<span class="muted">—</span>') + "</td></tr>";
    if (outcome === "SKIPPED" && str(o.reason)) {
      html += '<tr class="idx-row why-row"><td colspan="6">' + (rebuilt ? "" : "<b>Pulada:</b> ") + esc(o.reason) + "</td></tr>";
    }
    html += leftoversRow(o.leftover_indexes) + sessionsRow(o.sessions, 6) + "</tbody>";
  }
  return html + "</table></div>";
}

// A saved analysis's tables.
function analysedTablesHtml(list) {
  const tables = list.filter((x) => x && typeof x === "object");
  let html = "<h3 class=\"rep-h\">Objetos Analisados (" + tables.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table"><thead><tr>' +
    heads([["Objeto"], ["Tamanho", "num"], ["Fragmentos", "num"], ["Nível de Fragmentação", "num"]]) + "</tr></thead>";
  for (const t of tables) {
    const name = analysedName(t);
    html += itemOpen(name) + "<tr><td" + sortVal(name) + "><b>" + esc(name) + "</b></td>" +
      '<td class="num mono"' + sortVal(t.size_bytes) + ">" + esc(fmtSize(t.size_bytes, t.size_pretty)) + "</td>" +
      '<td class="num mono"' + sortVal(t.n_dead_tup) + ">" + esc(t.n_dead_tup) + "</td>" +
      '<td class="num mono"' + sortVal(t.dead_ratio) + ">" + esc(fmtPct(num(t.dead_ratio))) + "</td></tr></tbody>";
  }
  return html + "</table></div>";
}

function renderReportDetail(rep, requestedId) {
  const id = str(rep.id) || requestedId;
  const maint = rep.type === "maintenance";
  const results = Array.isArray(rep.results) ? rep.results.filter((x) => x && typeof x === "object") : null;
  let html = headHtml(rep, id) + boxesHtml(rep, results);
  html += maint ? runFactsHtml(rep) : analysedAgeHtml(rep.wraparound);
  const rows = exportRows(rep);
  if (rows.length > 1) html += toolsHtml();
  if (maint && results) html += resultsHtml(results, rep.outcome === "failed") + notMaintainedHtml(rep) + indexPhaseHtml(rep);
  if (!maint && Array.isArray(rep.tables)) html += analysedTablesHtml(rep.tables);
  if (!maint) html += analysedGroupHtml(rep.wraparound);
  if (!maint && invalidIndexesHtml(rep.invalid_indexes)) {
    html += '<h3 class="rep-h">Índices Inválidos</h3><div class="rep-invalid">' + invalidIndexesHtml(rep.invalid_indexes) + "</div>";
  }
  const box = $("report-content");
  box.innerHTML = html;
  $("btn-delete-report").addEventListener("click", () => actions.deleteReport(id));
  if (rows.length > 1) {
    $("report-filter").addEventListener("input", () => filterItems(box, $("report-filter").value));
    $("btn-report-csv").addEventListener("click", () => downloadCsv(rows, id));
  }
  for (const th of box.querySelectorAll(".rep-table th.sortable")) {
    th.addEventListener("click", () => sortBy(th));
  }
}

// ───── what the run was asked to do, when it ran, why it stopped ─────

const CANCEL_REASONS = {
  user: "Cancelada pelo usuário.",
  blocked: "Uma tabela ficou bloqueada por outra sessão além do tempo limite.",
};

function runFactsHtml(rep) {
  const params = [];
  const has = (k) => rep[k] !== undefined && rep[k] !== null && rep[k] !== "";
  if (has("mode")) params.push("modo <b>" + esc(rep.mode) + "</b>");
  if (has("reindex")) params.push("otimizar índices <b>" + (rep.reindex === true ? "sim" : "não") + "</b>");
  if (has("threshold")) params.push("limiar <b>" + esc(num(rep.threshold).toLocaleString("pt-BR")) + "%</b>");
  if (has("min_dead")) params.push("mínimo de fragmentos <b>" + esc(num(rep.min_dead).toLocaleString("pt-BR")) + "</b>");
  if (has("max_cycles")) params.push("ciclos <b>" + esc(str(rep.cycles_executed ?? "?")) + " de " + esc(rep.max_cycles) + "</b>");
  if (has("target_table")) params.push("tabela alvo <b class=\"mono\">" + esc(rep.target_table) + "</b>");
  if (rep.never_terminate === true) params.push("<b>nunca encerrar sessões</b>");
  if (rep.terminate_idle_writers === true) params.push("<b>encerrar também transações ociosas com escritas pendentes</b>");
  if (Array.isArray(rep.wraparound_tables) && rep.wraparound_tables.length) {
    params.push("congelar <b>" + rep.wraparound_tables.length + "</b> tabela(s) em risco de wraparound");
  }
  const lines = [];
  if (params.length) lines.push('<div class="rep-fact" id="report-params"><span class="rep-fact-k">Parâmetros:</span> ' + params.join(" · ") + "</div>");
  if (has("started_at")) {
    lines.push('<div class="rep-fact" id="report-times"><span class="rep-fact-k">Execução:</span> início <b>' +
      esc(fmtDate(rep.started_at)) + "</b> · fim <b>" + esc(fmtDate(rep.finished_at || rep.created_at)) +
      "</b> · duração <b>" + esc(fmtSpan(rep.duration_s)) + "</b></div>");
  }
  const ages = databaseAgesHtml(rep.wraparound_before, rep.wraparound_after);
  if (ages) lines.push(ages);
  if (rep.outcome === "failed") {
    lines.push('<div class="rep-fact badge-err" id="report-error"><span class="rep-fact-k">Falha:</span> ' +
      esc(str(rep.error) || "Motivo não registrado neste relatório.") + "</div>");
  }
  if (rep.outcome === "cancelled") {
    const why = str(rep.cancel_message) || CANCEL_REASONS[str(rep.cancel_reason)] || "Motivo não registrado neste relatório.";
    lines.push('<div class="rep-fact badge-err" id="report-cancel"><span class="rep-fact-k">Motivo do cancelamento:</span> ' +
      esc(why) + "</div>");
  }
  return lines.length ? '<div class="rep-facts">' + lines.join("") + "</div>" : "";
}

// ───── transaction-ID ages ─────

const isRecord = (v) => v && typeof v === "object" && !Array.isArray(v);
const isCount = (v) => typeof v === "number" && Number.isFinite(v);
const ageText = (v) => (isCount(v) ? fmtCount(v) : "—");

// The database's age, flagged tables and verdict at the start and the end
// of a run; "" for a report written before the run recorded them.
function databaseAgesHtml(before, after) {
  if (!isRecord(before) && !isRecord(after)) return "";
  const b = isRecord(before) ? before : {};
  const a = isRecord(after) ? after : {};
  const pair = (k, f) => "<b>" + esc(f(b[k])) + " → " + esc(f(a[k])) + "</b>";
  return '<div class="rep-fact" id="report-wrap"><span class="rep-fact-k">Idade das transações:</span> ' +
    pair("datfrozenxid_age", ageText) + " · tabelas no limite de congelamento " + pair("flagged_tables", ageText) +
    " · situação " + pair("verdict", (v) => str(v) || "desconhecida") + "</div>";
}

// Under a table's name: its transaction-ID age before and after the run,
// for a table the run found at its freeze limit (the others keep the row
// as it was).
function tableAgesHtml(res) {
  if (res.wraparound_risk !== true && res.wraparound_risk_after !== true) return "";
  const state = res.wraparound_risk_after === false ? "congelada"
    : res.wraparound_risk_after === true ? "ainda no limite" : "idade depois não lida";
  return '<div class="small wrap-ages ' + (res.wraparound_risk_after === false ? "badge-ok" : "badge-skip") +
    '">Idade XID ' + esc(ageText(res.xid_age_before)) + " → " + esc(ageText(res.xid_age_after)) + " · " + state + "</div>";
}

// A saved analysis's database age and verdict.
function analysedAgeHtml(w) {
  if (!isRecord(w)) return "";
  return '<div class="rep-facts"><div class="rep-fact" id="report-wrap"><span class="rep-fact-k">Idade das transações:</span> <b>' +
    esc(ageText(w.datfrozenxid_age)) + "</b> · situação <b>" + esc(str(w.verdict) || "desconhecida") + "</b>" +
    (str(w.verdict_reason) ? " (" + esc(str(w.verdict_reason)) + ")" : "") + "</div></div>";
}

// A saved analysis's "risco de wraparound" group: the flagged tables the
// dead-tuple threshold left out.
function analysedGroupHtml(w) {
  const tables = isRecord(w) && Array.isArray(w.tables) ? w.tables.filter(isRecord) : [];
  if (tables.length === 0) return "";
  let html = "<h3 class=\"rep-h\">Risco de Wraparound (" + tables.length + ")</h3>" +
    '<div class="rep-scroll"><table class="rep-table" id="report-wrap-tables"><thead><tr>' +
    heads([["Objeto"], ["Idade XID", "num"], ["Limite", "num"], ["Idade multixact", "num"], ["Tamanho", "num"]]) +
    "</tr></thead>";
  for (const t of tables) {
    const name = analysedName(t);
    html += itemOpen(name) + "<tr><td" + sortVal(name) + "><b>" + esc(name) + "</b></td>" +
      '<td class="num mono"' + sortVal(t.xid_age) + ">" + esc(ageText(t.xid_age)) + "</td>" +
      '<td class="num mono"' + sortVal(t.freeze_max_age) + ">" + esc(ageText(t.freeze_max_age)) + "</td>" +
      '<td class="num mono"' + sortVal(t.mxid_age) + ">" + esc(ageText(t.mxid_age)) + "</td>" +
      '<td class="num mono"' + sortVal(t.size_bytes) + ">" + esc(fmtSize(t.size_bytes, t.size_pretty)) + "</td></tr></tbody>";
  }
  return html + "</table></div>";
}

// 83.3 → "1min 23s"; 4.2 → "4,2s".
function fmtSpan(seconds) {
  const s = num(seconds);
  if (seconds === undefined || seconds === null || s < 0) return "—";
  if (s < 60) return s.toLocaleString("pt-BR", { maximumFractionDigits: 1 }) + "s";
  const whole = Math.round(s);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const r = whole % 60;
  return (h ? h + "h " : "") + m + "min " + r + "s";
}

// ───── sort and filter inside the report ─────

function toolsHtml() {
  return '<div class="rep-tools">' +
    '<input type="text" id="report-filter" placeholder="Filtrar por tabela ou esquema…" spellcheck="false" autocomplete="off">' +
    '<button type="button" id="btn-report-csv" class="btn btn-sm">Exportar CSV</button></div>';
}

// Each object of a table is one <tbody> (its row and the rows under it), so
// that sorting and filtering move it whole.
function itemOpen(name) {
  return '<tbody class="rep-item" data-name="' + esc(str(name).toLowerCase()) + '">';
}

function sortVal(v) {
  return v === undefined || v === null ? "" : ' data-v="' + esc(str(v)) + '"';
}

function heads(cols) {
  return cols.map(([label, cls], i) => '<th class="sortable' + (cls ? " " + cls : "") + '" data-col="' + i +
    '" title="Ordenar">' + esc(label) + '<span class="sort-mark"></span></th>').join("");
}

function sortBy(th) {
  const table = th.closest("table");
  const col = Number(th.dataset.col);
  const numeric = th.classList.contains("num");
  const dir = th.dataset.dir === "asc" ? "desc" : "asc";
  for (const other of table.querySelectorAll("th.sortable")) {
    delete other.dataset.dir;
    other.removeAttribute("aria-sort");
  }
  th.dataset.dir = dir;
  th.setAttribute("aria-sort", dir === "asc" ? "ascending" : "descending");
  const key = (tb) => {
    const cell = tb.rows[0]?.cells[col];
    if (!cell) return numeric ? -Infinity : "";
    const raw = cell.dataset.v ?? cell.textContent;
    if (!numeric) return raw.toLowerCase();
    const n = Number(raw);
    return Number.isFinite(n) ? n : -Infinity;
  };
  const items = [...table.tBodies].map((tb) => ({ tb, k: key(tb) }));
  const sign = dir === "asc" ? 1 : -1;
  items.sort((a, b) => sign * (numeric ? a.k - b.k : a.k.localeCompare(b.k, "pt-BR")));
  for (const { tb } of items) table.appendChild(tb);
}

function filterItems(box, text) {
  const f = text.trim().toLowerCase();
  for (const tb of box.querySelectorAll(".rep-table tbody.rep-item")) {
    tb.hidden = f !== "" && !tb.dataset.name.includes(f);
  }
}

// ───── CSV ─────

function analysedName(t) {
  return t.qualified_name ? str(t.qualified_name) : str(t.schema) + "." + str(t.name);
}

// The report's tables as rows of cells, header first: a maintenance's
// table results, or an analysis's tables.
function exportRows(rep) {
  if (rep.type === "maintenance") {
    const results = Array.isArray(rep.results) ? rep.results.filter((x) => x && typeof x === "object") : [];
    return [["esquema", "tabela", "ação", "resultado", "duração_s", "antes_bytes", "depois_bytes", "liberado_bytes",
      "fragmentos_antes", "fragmentos_depois"]].concat(results.map((r) => [
      r.schema, r.name ?? r.table, r.action, r.outcome, r.duration_s, r.size_before, r.size_after, r.size_saved,
      r.dead_before, r.dead_after]));
  }
  const tables = Array.isArray(rep.tables) ? rep.tables.filter((x) => x && typeof x === "object") : [];
  return [["esquema", "tabela", "tamanho_bytes", "tamanho", "fragmentos", "fragmentação_%"]].concat(tables.map((t) => [
    t.schema, t.name ?? analysedName(t), t.size_bytes, t.size_pretty, t.n_dead_tup, t.dead_ratio]));
}

function downloadCsv(rows, id) {
  const a = document.createElement("a");
  // A byte order mark lets spreadsheet programs read the accents as UTF-8.
  a.href = "data:text/csv;charset=utf-8," + encodeURIComponent("\uFEFF" + toCsv(rows));
  a.download = (id || "relatorio") + ".csv";
  document.body.appendChild(a);
  a.click();
  a.remove();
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
  return parts.length ? '<tr class="idx-row leftovers"><td colspan="6">' + parts.join("<br>") + "</td></tr>" : "";
}

function paint() {
  const box = $("report-content");
  const state = store.reportState;
  show("reports-empty-detail", state === "none");
  show(box, state !== "none");
  if (state === "none") {
    box.textContent = "";
  } else if (state === "loading") {
    box.innerHTML = '<div class="empty-note"><span class="spinner"></span> Carregando detalhes do relatório…</div>';
  } else if (state === "error") {
    box.innerHTML = '<div class="error-text">Erro: ' + esc(store.reportError) + "</div>";
  } else if (store.activeReport) {
    renderReportDetail(store.activeReport, str(store.activeReportId));
  }
}

export function bindReportDetail() {
  store.on(["reportState", "activeReport"], paint);
}
