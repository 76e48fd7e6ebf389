// The workspace's table list: one line per table above the threshold, with
// its status during a run, sorted by any column and filtered by name or
// schema, and a totals line that sums what is shown. A database may have
// thousands of such tables, so the list is windowed (virtual-list.js); a
// row is made by table-row.js from the table's entry and what the page
// knows of it now.
import { store } from "../store.js";
import { $ } from "../dom.js";
import { fmtBytes, fmtCount } from "../format.js";
import { measurementOf } from "../components/measure-text.js";
import { TEXT_COLUMNS, breakable, columnOrder, paintStatus, tableEntry, tableRow } from "../components/table-row.js";
import { VirtualList } from "../components/virtual-list.js";
import * as actions from "../actions.js";

// A row is ROW_PAD_PX taller than its lines of LINE_PX each; every row
// has the height of the tallest name (must match `.data-grid.windowed` in
// styles.css, which takes the height from --row-h).
const LINE_PX = 16;
const ROW_PAD_PX = 14;
const ROW_HEIGHT = LINE_PX + ROW_PAD_PX;
// The most lines a name may take; a longer one is cut (its tooltip keeps it).
const MAX_LINES = 8;

const NO_TABLES = "Nenhuma tabela acima do limiar — tudo dentro dos limites. ✨";
const NO_MATCH = "Nenhuma tabela corresponde ao filtro.";

let list = null;
let rowHeight = ROW_HEIGHT;
// Every table of the analysis, those shown (filtered and sorted), and
// where each shown table is in the list.
let entries = [];
let shown = [];
const entryByQn = new Map();
const placeOf = new Map();

// The run's statuses belong to the tables of the run's database.
function statusOf(qn) {
  if (store.rowStatusesDb && store.rowStatusesDb !== store.wsDbname) return null;
  return store.rowStatuses.get(qn) || null;
}

function progressOf(qn) {
  return store.progress && store.progress.table === qn ? store.progress : null;
}

function rowAt(i) {
  const r = shown[i];
  return tableRow(r, {
    measurable: store.wsPgstattuple === true,
    running: store.runActive,
    measurement: measurementOf(store.wsMeasurements, r.qn),
    status: statusOf(r.qn),
    progress: progressOf(r.qn),
  });
}

// The columns on screen (narrow layouts hide some).
function columnCount() {
  return [...document.querySelectorAll(".data-grid thead th")].filter((th) => th.offsetParent !== null).length || 1;
}

function messageRow(html) {
  const tr = document.createElement("tr");
  tr.className = "message-row";
  tr.setAttribute("aria-rowindex", "2");
  tr.innerHTML = '<td colspan="' + columnCount() + '" class="empty-row">' + html + "</td>";
  placeOf.clear();
  list.showMessage(tr);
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

// ───── names shown whole ─────
// A name is never cut to an ellipsis: it breaks onto more lines, and the
// list's rows (one height for all, which the windowed list needs) are as
// tall as the longest name asks for in the width its column has now.

// The fonts of a row's schema and name, as the page draws them (read from
// a row once one is in the document).
let fonts = null;
let canvas = null;

function readFonts() {
  const tr = list.element(list.first);
  const schema = tr?.querySelector(".obj-schema");
  const name = tr?.querySelector(".obj-name");
  if (!schema || !name) return null;
  const font = (el) => {
    const c = getComputedStyle(el);
    return [c.fontStyle, c.fontWeight, c.fontSize, c.fontFamily].join(" ");
  };
  return { schema: font(schema), name: font(name), key: font(schema) + "|" + font(name) };
}

// The entries of the widest "schema.name" of the analysis (a few: where a
// name breaks decides its lines too), measured once per analysis and font.
const CANDIDATES = 5;
let widestOf = { entries: null, key: "", list: [] };
function widestNames() {
  if (!fonts) return [];
  if (widestOf.entries === entries && widestOf.key === fonts.key) return widestOf.list;
  canvas = canvas || document.createElement("canvas").getContext("2d");
  const widths = new Float64Array(entries.length);
  canvas.font = fonts.schema;
  entries.forEach((r, i) => { widths[i] = canvas.measureText(r.schema + ".").width; });
  canvas.font = fonts.name;
  entries.forEach((r, i) => { widths[i] += canvas.measureText(r.name).width; });
  // The few widest in one pass: a list of ten thousand is not sorted for five.
  const top = [];
  widths.forEach((w, i) => {
    if (top.length === CANDIDATES && w <= widths[top[top.length - 1]]) return;
    top.push(i);
    top.sort((a, b) => widths[b] - widths[a]);
    if (top.length > CANDIDATES) top.pop();
  });
  widestOf = { entries, key: fonts.key, list: top.map((i) => entries[i]) };
  return widestOf.list;
}

// A cell of the list's kind, out of sight, in which names are laid out as
// a row would lay them out at a given width, on one line with their schema
// or under it (`stacked`).
let probe = null;
function linesOf(names, width, stacked) {
  if (!probe) {
    const table = document.createElement("table");
    table.className = "data-grid name-probe";
    table.setAttribute("aria-hidden", "true");
    table.innerHTML = '<tbody><tr><td class="obj"><div class="obj-text"><span class="obj-schema mono"></span>' +
      '<span class="obj-dot">.</span><span class="obj-name"></span></div></td></tr></tbody>';
    $("tables-wrap").appendChild(table);
    probe = table;
  }
  probe.style.width = width + "px";
  probe.classList.toggle("names-stacked", stacked);
  const box = probe.querySelector(".obj-text");
  let lines = 1;
  for (const r of names) {
    probe.querySelector(".obj-schema").textContent = r.schema;
    breakable(probe.querySelector(".obj-name"), r.name);
    lines = Math.max(lines, Math.round(box.getBoundingClientRect().height / LINE_PX));
  }
  return lines;
}

// How the names fit the column's width now: each on one line with its
// schema when all of them do, else the schema on a line of its own above
// the name (which breaks after an underscore when it must); and the rows'
// height for that.
function fitting() {
  const th = document.querySelector(".data-grid.windowed thead th");
  const width = th ? th.getBoundingClientRect().width : 0;
  if (width <= 40) return { height: rowHeight, stacked: stackedNames };
  const names = widestNames();
  if (linesOf(names, width, false) === 1) return { height: LINE_PX + ROW_PAD_PX, stacked: false };
  const lines = Math.min(MAX_LINES, linesOf(names, width, true));
  return { height: lines * LINE_PX + ROW_PAD_PX, stacked: true };
}

let stackedNames = false;

function useFitting({ height, stacked }) {
  rowHeight = height;
  stackedNames = stacked;
  const table = document.querySelector(".data-grid.windowed");
  table.classList.toggle("names-stacked", stacked);
  if (table.style.getPropertyValue("--row-h") !== height + "px") table.style.setProperty("--row-h", height + "px");
}

// After a paint or a change of width: the rows as tall as the names need.
function fitRows() {
  if (placeOf.size === 0) return;
  if (!fonts) fonts = readFonts();
  const fit = fitting();
  if (fit.height === rowHeight && fit.stacked === stackedNames) return;
  useFitting(fit);
  list.setRowHeight(fit.height);
}

// The analysis in the store, under the sort and filter in effect; while
// the first analysis is on its way, a note says so.
function rebuild() {
  rebuildAsked = false;
  if (store.tablesLoading) {
    entries = [];
    shown = [];
    entryByQn.clear();
    paintTotals();
    messageRow('<span class="spinner"></span> Analisando tabelas…');
    return;
  }
  const estimates = store.wsEstimates || {};
  entries = store.wsTables.map((t) => tableEntry(t, estimates));
  entryByQn.clear();
  for (const r of entries) entryByQn.set(r.qn, r);
  document.querySelector(".data-grid.windowed")?.classList.toggle("measurable", store.wsPgstattuple === true);
  applyView();
}

// An analysis writes several fields at once: the list is made once for all.
let rebuildAsked = false;
function askRebuild() {
  if (rebuildAsked) return;
  rebuildAsked = true;
  queueMicrotask(rebuild);
}

// Filter, sort, then paint the window from the top.
function applyView() {
  const filter = store.tableFilter;
  shown = filter ? entries.filter((r) => r.search.includes(filter)) : entries.slice();
  const { key, descending } = store.tableSort;
  const cmp = key ? columnOrder(key, (qn) => statusOf(qn)?.label || "") : null;
  if (cmp) {
    const dir = descending ? -1 : 1;
    // Ties keep the server's order (by qualified name as the last resort).
    shown.sort((a, b) => dir * cmp(a, b) || a.qn.localeCompare(b.qn));
  }
  placeOf.clear();
  shown.forEach((r, i) => placeOf.set(r.qn, i));
  paintCount();
  paintTotals();
  paintSortMarks();
  if (entries.length === 0) return messageRow(NO_TABLES);
  if (shown.length === 0) return messageRow(NO_MATCH);
  if (fonts) useFitting(fitting());
  list.reset(shown.length, rowHeight);
  fitRows();
}

function paintCount() {
  const total = entries.length;
  $("tables-count-label").textContent =
    (shown.length === total ? "" : fmtCount(shown.length) + " de ") + fmtCount(total) + " tabela(s)";
}

function paintTotals() {
  const foot = $("tables-totals");
  if (!foot) return;
  if (shown.length === 0) {
    foot.classList.add("hidden");
    return;
  }
  let size = 0;
  let recoverable = 0;
  let dead = 0;
  let live = 0;
  for (const r of shown) {
    size += r.size;
    recoverable += r.recoverable ?? 0;
    dead += r.dead;
    live += r.live;
  }
  foot.querySelector(".tot-label").textContent = "Total (" + fmtCount(shown.length) + ")";
  foot.querySelector(".tot-size").textContent = fmtBytes(size);
  foot.querySelector(".tot-recoverable").textContent = fmtBytes(recoverable);
  foot.querySelector(".tot-dead").textContent = fmtCount(dead);
  foot.querySelector(".tot-live").textContent = fmtCount(live);
  foot.classList.remove("hidden");
}

function paintSortMarks() {
  const { key, descending } = store.tableSort;
  for (const th of document.querySelectorAll(".data-grid thead th[data-sort]")) {
    const on = th.dataset.sort === key;
    th.setAttribute("aria-sort", on ? (descending ? "descending" : "ascending") : "none");
  }
}

// The status cells of the tables named (all rows in the document for null).
function repaintStatuses(qns) {
  const paint = (qn) => {
    const i = placeOf.get(qn);
    const tr = i === undefined ? null : list.element(i);
    if (tr) paintStatus(tr.querySelector("td.status"), statusOf(qn), progressOf(qn));
  };
  if (qns === null) for (const r of shown.slice(list.first, list.last + 1)) paint(r.qn);
  else for (const qn of qns) paint(qn);
}

// The whole rows of the tables in the document, made again (a measurement
// arrived, the database's extension changed).
function repaintRows() {
  if (rebuildAsked || placeOf.size === 0) return;
  for (let i = list.first; i <= list.last; i++) list.repaint(i);
}

// The clicks on every row's buttons: run the table, measure it, analyze it.
function onListClick(e) {
  const button = e.target instanceof Element ? e.target.closest("button") : null;
  const qn = button?.closest("tr[data-qn]")?.dataset.qn;
  const r = qn === undefined ? null : entryByQn.get(qn);
  if (!r || button.disabled) return;
  if (button.classList.contains("btn-measure")) actions.openMeasure(r.qn, r.schema + "." + r.name, r.size);
  else if (button.classList.contains("conf-mark")) actions.analyzeTable(r.qn);
  else if (button.classList.contains("btn-run")) actions.runTable(r.qn);
}

let lastProgressTable = null;

export function bindTables() {
  const wrap = $("tables-wrap");
  list = new VirtualList({
    scroller: wrap,
    body: $("tables-list"),
    rowHeight: ROW_HEIGHT,
    render: rowAt,
    onRange: () => paintRowCount(shown.length),
    offsetTop: () => wrap.querySelector("thead")?.offsetHeight || 0,
    firstIndex: 2,
  });
  for (const th of document.querySelectorAll(".data-grid thead th[data-sort]")) {
    th.querySelector("button").addEventListener("click", () => actions.sortTables(th.dataset.sort, TEXT_COLUMNS.has(th.dataset.sort)));
  }
  $("tables-filter").addEventListener("input", (e) => actions.filterTables(e.target.value));
  // The name column narrows and widens with the window.
  new ResizeObserver(() => fitRows()).observe(document.querySelector(".data-grid.windowed thead th"));
  $("tables-list").addEventListener("click", onListClick);

  store.on(["wsTables", "wsEstimates", "wsPgstattuple", "tablesLoading"], askRebuild);
  store.on("tableSort", () => {
    if (entries.length) applyView();
  });
  store.on("tableFilter", () => {
    if (entries.length) applyView();
  });
  store.on("wsMeasurements", repaintRows);
  store.on("rowStatuses", ({ keys }) => repaintStatuses(keys));
  store.on(["rowStatusesDb", "wsDbname"], () => repaintStatuses(null));
  store.on("progress", () => {
    const now = store.progress?.table ?? null;
    const names = new Set([lastProgressTable, now].filter(Boolean));
    lastProgressTable = now;
    repaintStatuses([...names]);
  });
  store.on("runActive", () => {
    for (const b of document.querySelectorAll("#tables-list .btn-row")) b.disabled = store.runActive;
  });
}
