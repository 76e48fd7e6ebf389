// The workspace's table list: one line per table above the threshold, with
// its status during a run. It can be sorted by any column and filtered by
// name or schema, and a totals line sums what is shown.
//
// A database may have thousands of such tables, so the list is windowed:
// every row has the same height, and only the rows in view (and a few on
// each side) are in the document; two spacer rows stand for the rest, so
// the scroll bar and keyboard scrolling behave as over the whole list.
// The table tells assistive technology how many rows there are
// (aria-rowcount) and each row its place among them (aria-rowindex: the
// header is 1, the first table 2, the totals line last). Scrolling keeps the
// rows still in view and only adds and removes those at the edges.
import { store } from "../store.js";
import { $, num, str } from "../dom.js";
import { fmtBytes, fmtCount, fmtStamp } from "../format.js";
import { paintBar, phaseLine, shortLine } from "./progress-bar.js";
import { runAnalyzeTable, runSingleTable } from "./run.js";
import { MEASURE_MISSING, MEASURE_OFFER, bindMeasure, measureSummary, measurementOf, openMeasure } from "./measure.js";

// Must match `.data-grid.windowed tbody tr` in styles.css.
const ROW_HEIGHT = 30;
// Rows kept in the document beyond each edge of the view.
const OVERSCAN = 8;
// After a jump to a place where no row of the window is (a drag of the
// scroll bar, a fast scroll, End), the frame makes only the rows in view
// and this many beyond each edge; the next frame, once the view has come
// to rest, adds the rest of OVERSCAN at the edges. A frame of a fast
// scroll then makes half the rows.
const JUMP_OVERSCAN = 2;

const NO_TABLES = "Nenhuma tabela acima do limiar — tudo dentro dos limites. ✨";
const NO_MATCH = "Nenhuma tabela corresponde ao filtro.";
// How the server decides that an estimate is not to be trusted.
const CONFIDENCE_RULE =
  "A estimativa de espaço recuperável usa as estatísticas do último ANALYZE: ela é marcada quando a tabela nunca " +
  "foi analisada, quando 20% ou mais das linhas vivas foram alteradas desde a última análise, ou quando alguma " +
  "coluna não tem estatísticas. Um ANALYZE da tabela a torna confiável de novo.";

// One entry per table of the analysis: what the columns show and sort by.
function rowOf(t, estimates) {
  const qn = str(t.qualified_name);
  const est = estimates[qn] && typeof estimates[qn] === "object" ? estimates[qn] : null;
  const manual = Date.parse(str(t.last_vacuum));
  const auto = Date.parse(str(t.last_autovacuum));
  // The later of the two vacuums, and which one it was.
  let vacuumAt = NaN;
  let vacuumAuto = false;
  if (Number.isFinite(manual) || Number.isFinite(auto)) {
    vacuumAuto = !Number.isFinite(manual) || (Number.isFinite(auto) && auto > manual);
    vacuumAt = vacuumAuto ? auto : manual;
  }
  return {
    qn,
    schema: str(t.schema),
    name: str(t.name),
    search: (str(t.schema) + "." + str(t.name) + " " + qn).toLowerCase(),
    ratio: num(t.dead_ratio),
    size: num(t.size_bytes),
    recoverable: est ? num(est.recoverable_bytes) : null,
    confidence: str(t.estimate_confidence),
    confidenceReason: str(t.estimate_reason),
    bloatPct: est && est.bloat_pct !== null && Number.isFinite(Number(est.bloat_pct)) ? Number(est.bloat_pct) : null,
    dead: num(t.n_dead_tup),
    live: num(t.n_live_tup),
    vacuumAt,
    vacuumAuto,
    manualAt: manual,
    autoAt: auto,
  };
}

// Column key → how rows compare; numbers start largest first, text A–Z.
const COLUMNS = {
  name: { cmp: (a, b) => a.schema.localeCompare(b.schema) || a.name.localeCompare(b.name), text: true },
  ratio: { cmp: (a, b) => a.ratio - b.ratio },
  size: { cmp: (a, b) => a.size - b.size },
  recoverable: { cmp: (a, b) => (a.recoverable ?? -1) - (b.recoverable ?? -1) },
  dead: { cmp: (a, b) => a.dead - b.dead },
  live: { cmp: (a, b) => a.live - b.live },
  vacuum: { cmp: (a, b) => (Number.isFinite(a.vacuumAt) ? a.vacuumAt : -Infinity) - (Number.isFinite(b.vacuumAt) ? b.vacuumAt : -Infinity) },
  status: { cmp: (a, b) => statusText(a.qn).localeCompare(statusText(b.qn)), text: true },
};

// Statuses of the current run by qualified name ({status, label}); they
// outlive re-renders and re-analyses until the next run starts.
const rowStatuses = new Map();
// The rows now in the document, by qualified name.
const rendered = new Map();
// Every entry of allRows by qualified name.
const rowsByQn = new Map();

let allRows = [];
let shownRows = [];
let sortKey = "";
let sortDescending = false;
let filterText = "";
let frameAsked = false;
// The first and last index of shownRows now in the document.
let windowFirst = 0;
let windowLast = -1;
// The two spacer rows of the window (null while a message row is shown).
let spacerTop = null;
let spacerBottom = null;

function statusText(qn) {
  return rowStatuses.get(qn)?.label || "";
}

// The columns on screen (narrow layouts hide some).
function columnCount() {
  return [...document.querySelectorAll(".data-grid thead th")].filter((th) => th.offsetParent !== null).length || 1;
}

function messageRow(html) {
  const body = $("tables-list");
  rendered.clear();
  windowFirst = 0;
  windowLast = -1;
  spacerTop = null;
  spacerBottom = null;
  body.innerHTML = '<tr class="message-row" aria-rowindex="2"><td colspan="' + columnCount() + '" class="empty-row">' +
    html + "</td></tr>";
  paintRowCount(1);
}

// The rows assistive technology is told about: the header, `bodyRows`, and
// the totals line when it is shown.
function paintRowCount(bodyRows) {
  const totals = $("tables-totals");
  const withTotals = totals && !totals.classList.contains("hidden");
  setIfChanged($("tables-wrap").querySelector("table"), "aria-rowcount", String(1 + bodyRows + (withTotals ? 1 : 0)));
  setIfChanged(totals?.querySelector("tr"), "aria-rowindex", String(2 + bodyRows));
}

// Scrolling calls this every frame: an attribute written again with the
// same value still makes the browser check the styles that might use it.
function setIfChanged(el, name, value) {
  if (el && el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function showTablesLoading() {
  allRows = [];
  shownRows = [];
  paintTotals();
  messageRow('<span class="spinner"></span> Analisando tabelas…');
}

// The analysis in store.wsTables / store.wsEstimates, under the sort and
// filter in effect.
export function renderTables() {
  const estimates = store.wsEstimates || {};
  allRows = store.wsTables.map((t) => rowOf(t, estimates));
  rowsByQn.clear();
  for (const r of allRows) rowsByQn.set(r.qn, r);
  document.querySelector(".data-grid.windowed")?.classList.toggle("measurable", store.wsPgstattuple === true);
  applyView();
}

// Filter, sort, then paint the window from the top.
function applyView() {
  shownRows = filterText ? allRows.filter((r) => r.search.includes(filterText)) : allRows.slice();
  if (sortKey) {
    const { cmp } = COLUMNS[sortKey];
    const dir = sortDescending ? -1 : 1;
    // Ties keep the server's order (by qualified name as the last resort).
    shownRows.sort((a, b) => dir * cmp(a, b) || a.qn.localeCompare(b.qn));
  }
  paintCount();
  paintTotals();
  paintSortMarks();
  const wrap = $("tables-wrap");
  if (wrap) wrap.scrollTop = 0;
  if (allRows.length === 0) return messageRow(NO_TABLES);
  if (shownRows.length === 0) return messageRow(NO_MATCH);
  paintWindow(true);
}

function paintCount() {
  const total = allRows.length;
  $("tables-count-label").textContent =
    (shownRows.length === total ? "" : fmtCount(shownRows.length) + " de ") + fmtCount(total) + " tabela(s)";
}

function paintTotals() {
  const foot = $("tables-totals");
  if (!foot) return;
  if (shownRows.length === 0) {
    foot.classList.add("hidden");
    return;
  }
  let size = 0;
  let recoverable = 0;
  let dead = 0;
  let live = 0;
  for (const r of shownRows) {
    size += r.size;
    recoverable += r.recoverable ?? 0;
    dead += r.dead;
    live += r.live;
  }
  foot.querySelector(".tot-label").textContent = "Total (" + fmtCount(shownRows.length) + ")";
  foot.querySelector(".tot-size").textContent = fmtBytes(size);
  foot.querySelector(".tot-recoverable").textContent = fmtBytes(recoverable);
  foot.querySelector(".tot-dead").textContent = fmtCount(dead);
  foot.querySelector(".tot-live").textContent = fmtCount(live);
  foot.classList.remove("hidden");
}

function paintSortMarks() {
  for (const th of document.querySelectorAll(".data-grid thead th[data-sort]")) {
    const on = th.dataset.sort === sortKey;
    th.setAttribute("aria-sort", on ? (sortDescending ? "descending" : "ascending") : "none");
  }
}

function askFrame() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(() => {
    frameAsked = false;
    paintWindow(false);
  });
}

// Puts in the document the rows that the scroll position shows; `rebuild`
// replaces every row (new order or content), otherwise rows still in view
// stay where they are and only those that come into view are made.
function paintWindow(rebuild) {
  if (shownRows.length === 0) return;
  const wrap = $("tables-wrap");
  const body = $("tables-list");
  const headHeight = wrap.querySelector("thead")?.offsetHeight || 0;
  const top = Math.max(0, wrap.scrollTop - headHeight);
  const viewRows = Math.ceil((wrap.clientHeight || 600) / ROW_HEIGHT);
  const around = (extra) => {
    const from = Math.max(0, Math.min(Math.floor(top / ROW_HEIGHT) - extra, shownRows.length - 1 - viewRows - 2 * extra));
    return [from, Math.min(shownRows.length - 1, from + viewRows + 2 * extra)];
  };
  let [first, last] = around(OVERSCAN);
  if (!rebuild && spacerTop && first === windowFirst && last === windowLast) return;
  const jump = rebuild || !spacerTop || first > windowLast || last < windowFirst;
  if (jump && !rebuild) {
    [first, last] = around(JUMP_OVERSCAN);
    askFrame();
  }

  // A focused button whose row leaves the document would take the focus
  // with it: the list itself keeps it, so Tab goes on from the list.
  const focusedRow = wrap.contains(document.activeElement) ? document.activeElement.closest("tr[data-qn]") : null;
  const overlap = !rebuild && spacerTop && first <= windowLast && last >= windowFirst;
  if (!overlap) {
    if (focusedRow) wrap.focus({ preventScroll: true });
    spacerTop = spacer("spacer-top");
    spacerBottom = spacer("spacer-bottom");
    const frag = document.createDocumentFragment();
    frag.appendChild(spacerTop);
    rendered.clear();
    for (let i = first; i <= last; i++) frag.appendChild(placeRow(i));
    frag.appendChild(spacerBottom);
    body.textContent = "";
    body.appendChild(frag);
  } else {
    for (let i = windowFirst; i <= windowLast; i++) {
      if (i >= first && i <= last) continue;
      const qn = shownRows[i].qn;
      const tr = rendered.get(qn);
      if (tr === focusedRow) wrap.focus({ preventScroll: true });
      tr?.remove();
      rendered.delete(qn);
    }
    const above = document.createDocumentFragment();
    for (let i = first; i < windowFirst; i++) above.appendChild(placeRow(i));
    spacerTop.after(above);
    const below = document.createDocumentFragment();
    for (let i = windowLast + 1; i <= last; i++) below.appendChild(placeRow(i));
    spacerBottom.before(below);
  }
  // Through the style object: the page's policy refuses style attributes in markup.
  const topHeight = first * ROW_HEIGHT + "px";
  const bottomHeight = (shownRows.length - 1 - last) * ROW_HEIGHT + "px";
  if (spacerTop.style.height !== topHeight) spacerTop.style.height = topHeight;
  if (spacerBottom.style.height !== bottomHeight) spacerBottom.style.height = bottomHeight;
  windowFirst = first;
  windowLast = last;
  paintRowCount(shownRows.length);
}

// The row of shownRows[i], made and recorded as rendered.
function placeRow(i) {
  const r = shownRows[i];
  const tr = rowElement(r);
  tr.setAttribute("aria-rowindex", String(i + 2));
  rendered.set(r.qn, tr);
  return tr;
}

function spacer(cls) {
  const tr = document.createElement("tr");
  tr.className = "spacer " + cls;
  tr.setAttribute("aria-hidden", "true");
  // One cell: a spanning one would make columns of its own where the
  // narrow layout hides some.
  tr.appendChild(document.createElement("td"));
  return tr;
}

function cell(cls, text, title) {
  const td = document.createElement("td");
  td.className = cls;
  td.textContent = text;
  if (title) td.title = title;
  return td;
}

function vacuumTitle(r) {
  const when = (t) => (Number.isFinite(t) ? fmtStamp(t) : "nunca");
  return "Último vacuum manual: " + when(r.manualAt) + " · automático: " + when(r.autoAt);
}

// A row's formatted figures and tooltips, made the first time the row
// scrolls into view and kept: scrolling back and forth formats nothing
// again. They depend on the table's entry only (a new analysis makes new
// entries).
function textsOf(r) {
  if (r.texts) return r.texts;
  const vacuums = vacuumTitle(r);
  r.texts = {
    full: r.schema + "." + r.name,
    rowTitle: r.schema + "." + r.name + " — vivas: " + fmtCount(r.live) + " · " + vacuums,
    vacuums,
    ratio: r.ratio.toFixed(1) + "%",
    barWidth: Math.max(0, Math.min(100, r.ratio)) + "%",
    size: fmtBytes(r.size),
    recoverable: r.recoverable === null ? "—" : fmtBytes(r.recoverable),
    estimate: "Estimativa: " + (r.bloatPct === null ? "—" : r.bloatPct.toFixed(1) + "%") + " do espaço da tabela.",
    dead: fmtCount(r.dead),
    live: fmtCount(r.live),
    vacuum: Number.isFinite(r.vacuumAt) ? fmtStamp(r.vacuumAt) + (r.vacuumAuto ? " (auto)" : "") : "nunca",
  };
  return r.texts;
}

// A row: few elements, no listeners of its own (the list handles the
// clicks of every row's buttons), nothing read back from the layout.
function rowElement(r) {
  const x = textsOf(r);
  const tr = document.createElement("tr");
  tr.dataset.qn = r.qn;
  // The row's statistics in full, also where narrow lists leave columns out.
  tr.title = x.rowTitle;

  const obj = document.createElement("td");
  obj.className = "obj";
  obj.title = x.full;
  const schema = document.createElement("span");
  schema.className = "obj-schema mono";
  schema.textContent = r.schema;
  const dot = document.createElement("span");
  dot.className = "obj-dot";
  dot.textContent = ".";
  const name = document.createElement("span");
  name.className = "obj-name";
  name.textContent = r.name;
  obj.append(schema, dot, name);
  // Made element by element: parsing markup for every row that scrolls
  // into view costs more. The bar and the figure sit in the cell's line,
  // with no box of their own around them.
  const frag = document.createElement("td");
  frag.className = "frag";
  const barWrap = span("bar-wrap");
  const sev = r.ratio >= 10 ? "bad" : r.ratio >= 2 ? "warn" : "";
  const bar = span(sev ? "bar-fill " + sev : "bar-fill");
  bar.style.width = x.barWidth;
  barWrap.appendChild(bar);
  const fragVal = span("frag-val mono");
  fragVal.textContent = x.ratio;
  frag.append(barWrap, fragVal);

  const status = document.createElement("td");
  status.className = "status";

  const action = document.createElement("td");
  action.className = "col-action";
  if (store.wsPgstattuple) {
    const measure = document.createElement("button");
    measure.type = "button";
    measure.className = "btn btn-sm btn-row btn-measure";
    measure.textContent = "%";
    measure.title = MEASURE_OFFER + " — " + r.name;
    measure.setAttribute("aria-label", "Medir exatamente " + x.full);
    action.appendChild(measure);
  }
  const btn = document.createElement("button");
  btn.type = "button";
  btn.className = "btn btn-sm btn-row btn-run";
  btn.textContent = "▶";
  btn.title = "Otimizar apenas esta tabela (" + r.name + ")";
  btn.disabled = store.runActive;
  action.appendChild(btn);

  tr.append(
    obj, frag,
    cell("num mono", x.size),
    recoverableCell(r, x),
    cell("num mono", x.dead),
    cell("num mono col-live", x.live),
    cell("mono col-vacuum", x.vacuum, x.vacuums),
    status, action);
  paintStatus(r.qn, status);
  return tr;
}

function span(cls) {
  const el = document.createElement("span");
  el.className = cls;
  return el;
}

// The clicks on every row's buttons: run the table, measure it, analyze it.
function onListClick(e) {
  const button = e.target instanceof Element ? e.target.closest("button") : null;
  const qn = button?.closest("tr[data-qn]")?.dataset.qn;
  const r = qn === undefined ? null : rowsByQn.get(qn);
  if (!r || button.disabled) return;
  if (button.classList.contains("btn-measure")) openMeasure(r.qn, r.schema + "." + r.name, r.size);
  else if (button.classList.contains("conf-mark")) runAnalyzeTable(r.qn);
  else if (button.classList.contains("btn-run")) runSingleTable(r.qn);
}

// Beside an estimate that rests on stale or partial statistics: a button
// that offers the ANALYZE which makes it trusted again. Short on screen;
// the words are in its label and tooltip.
function confidenceMark(r) {
  if (r.confidence !== "stale" && r.confidence !== "partial") return null;
  const mark = document.createElement("button");
  mark.type = "button";
  mark.className = "conf-mark " + r.confidence;
  mark.textContent = r.confidence === "stale" ? "!" : "~";
  mark.setAttribute("aria-label", r.confidence === "stale" ? "estimativa incerta" : "estimativa parcial");
  mark.title = r.confidenceReason + ". " + CONFIDENCE_RULE + " Clique para analisar esta tabela.";
  return mark;
}

// The estimate, and beside it the measured figure's difference when the
// table was measured; the tooltip holds both figures.
function recoverableCell(r, x) {
  const td = cell("num mono col-recoverable", x.recoverable,
    store.wsPgstattuple ? x.estimate : x.estimate + " " + MEASURE_MISSING);
  const mark = confidenceMark(r);
  if (mark) td.prepend(mark, " ");
  const m = measurementOf(r.qn);
  if (m) {
    const badge = document.createElement("span");
    badge.className = "measure-badge";
    const d = Number(m.difference_pct);
    badge.textContent = m.bloat_pct === null ? "—" : Number(m.bloat_pct).toFixed(1) + "%";
    if (Number.isFinite(d) && Math.abs(d) >= 10) badge.classList.add("far");
    td.title = measureSummary(m);
    td.append(" ", badge);
  }
  return td;
}

// Paints one table's row again, when it is in the document.
export function repaintRow(qn) {
  const old = rendered.get(qn);
  const r = rowsByQn.get(qn);
  if (!old || !r) return;
  const tr = rowElement(r);
  tr.setAttribute("aria-rowindex", old.getAttribute("aria-rowindex"));
  old.replaceWith(tr);
  rendered.set(qn, tr);
}

function paintStatusCell(td, s) {
  const cls = s.status === "run" || s.status === "ok" || s.status === "fail" ? " " + s.status : "";
  td.innerHTML = '<span class="dot' + cls + '"></span>';
  td.appendChild(document.createTextNode(s.label));
}

// The running statement's progress on its table's row (null: none), over
// the row's status until the statement ends.
let rowProgress = null;

function paintRowProgress(td, p) {
  td.textContent = "";
  const wrap = document.createElement("div");
  wrap.className = "row-progress";
  const bar = document.createElement("div");
  bar.className = "stmt-bar stmt-bar-row";
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  bar.innerHTML = '<div class="stmt-bar-fill"></div>';
  paintBar(bar, p);
  const label = document.createElement("span");
  label.className = "row-progress-label";
  label.textContent = shortLine(p);
  wrap.append(bar, label);
  wrap.title = str(p.operation) + " · " + phaseLine(p);
  td.appendChild(wrap);
}

function paintStatus(qn, td) {
  if (rowProgress && rowProgress.table === qn) {
    paintRowProgress(td, rowProgress);
    return;
  }
  const s = rowStatuses.get(qn);
  if (s) paintStatusCell(td, s);
  else paintIdleStatus(td);
}

// A grey dot and "—".
function paintIdleStatus(td) {
  const dot = document.createElement("span");
  dot.className = "dot";
  td.replaceChildren(dot, "—");
}

export function setRowProgress(p) {
  const was = rowProgress?.table;
  rowProgress = p;
  for (const qn of new Set([was, p?.table])) {
    const tr = qn ? rendered.get(qn) : null;
    if (tr) paintStatus(qn, tr.querySelector("td.status"));
  }
}

export function setTableStatus(qn, status, label) {
  const s = { status: str(status), label: str(label) };
  rowStatuses.set(str(qn), s);
  const tr = rendered.get(str(qn));
  if (tr) paintStatus(str(qn), tr.querySelector("td.status"));
}

// A new run starts from clean rows: statuses of earlier runs are gone.
export function clearTableStatuses() {
  rowStatuses.clear();
  for (const tr of rendered.values()) paintIdleStatus(tr.querySelector("td.status"));
}

function sortBy(key) {
  if (sortKey === key) sortDescending = !sortDescending;
  else {
    sortKey = key;
    sortDescending = !COLUMNS[key].text;
  }
  applyView();
}

export function bindTables() {
  bindMeasure(repaintRow);
  for (const th of document.querySelectorAll(".data-grid thead th[data-sort]")) {
    const button = th.querySelector("button");
    button.addEventListener("click", () => sortBy(th.dataset.sort));
  }
  $("tables-filter").addEventListener("input", (e) => {
    filterText = e.target.value.trim().toLowerCase();
    if (allRows.length) applyView();
  });
  $("tables-list").addEventListener("click", onListClick);
  $("tables-wrap").addEventListener("scroll", askFrame, { passive: true });
  // A taller or shorter window shows more or fewer rows.
  new ResizeObserver(askFrame).observe($("tables-wrap"));
}
