// One table of the analysis as the table list shows it: the entry (what
// the columns show and sort by, from the server's records) and the row
// element made from it. Pure: nothing here reads the page's state; the
// caller passes what the row depends on.
import { num, str } from "../dom.js";
import { fmtBytes, fmtCount, fmtPct, fmtStamp } from "../format.js";
import { MEASURE_MISSING, MEASURE_OFFER, measureSummary } from "./measure-text.js";
import { paintBar, phaseLine, shortLine } from "./progress-bar.js";

// How the server decides that an estimate is not to be trusted.
const CONFIDENCE_RULE =
  "A estimativa de espaço recuperável usa as estatísticas do último ANALYZE: ela é marcada quando a tabela nunca " +
  "foi analisada, quando 20% ou mais das linhas vivas foram alteradas desde a última análise, ou quando alguma " +
  "coluna não tem estatísticas. Um ANALYZE da tabela a torna confiável de novo.";

// The entry of table record `t`, with its estimate from `estimates` (by
// qualified name).
export function tableEntry(t, estimates) {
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
    parts: est ? recoverableParts(est) : null,
    freeSpace: str(t.candidate_reason) === "espaço livre",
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

// The estimate's parts (heap with its maps, TOAST, indexes), or null when
// the server gave none of them.
function recoverableParts(est) {
  const heap = est.recoverable_heap_bytes;
  const toast = est.recoverable_toast_bytes;
  const index = est.recoverable_index_bytes;
  if (![heap, toast, index].some((v) => typeof v === "number")) return null;
  return { heap: num(heap), toast: num(toast), index: num(index) };
}

// What "espaço livre" means beside a table's name.
const FREE_SPACE_TITLE = "Candidata pelo espaço livre: quase sem fragmentos, mas a reescrita (modo completo) deve " +
  "devolver ao menos 1 MiB e 20% do tamanho — espaço que um VACUUM simples deixa dentro da tabela.";

// Column key → how entries compare; `text` columns start A–Z, the others
// largest first. `status(qn)` gives a table's status label for that column.
export function columnOrder(key, status) {
  switch (key) {
    case "name": return (a, b) => a.schema.localeCompare(b.schema) || a.name.localeCompare(b.name);
    case "ratio": return (a, b) => a.ratio - b.ratio;
    case "size": return (a, b) => a.size - b.size;
    case "recoverable": return (a, b) => (a.recoverable ?? -1) - (b.recoverable ?? -1);
    case "dead": return (a, b) => a.dead - b.dead;
    case "live": return (a, b) => a.live - b.live;
    case "vacuum": return (a, b) => (Number.isFinite(a.vacuumAt) ? a.vacuumAt : -Infinity) -
      (Number.isFinite(b.vacuumAt) ? b.vacuumAt : -Infinity);
    case "status": return (a, b) => status(a.qn).localeCompare(status(b.qn));
    default: return null;
  }
}

export const TEXT_COLUMNS = new Set(["name", "status"]);

function vacuumTitle(r) {
  const when = (t) => (Number.isFinite(t) ? fmtStamp(t) : "nunca");
  return "Último vacuum manual: " + when(r.manualAt) + " · automático: " + when(r.autoAt);
}

// A row's formatted figures and tooltips, made the first time the row
// scrolls into view and kept: scrolling back and forth formats nothing
// again. They depend on the entry only (a new analysis makes new entries).
function textsOf(r) {
  if (r.texts) return r.texts;
  const vacuums = vacuumTitle(r);
  r.texts = {
    full: r.schema + "." + r.name,
    rowTitle: r.schema + "." + r.name + " — vivas: " + fmtCount(r.live) + " · " + vacuums,
    vacuums,
    ratio: fmtPct(r.ratio),
    barWidth: Math.max(0, Math.min(100, r.ratio)) + "%",
    size: fmtBytes(r.size),
    recoverable: r.recoverable === null ? "—" : fmtBytes(r.recoverable),
    estimate: "Estimativa: " + fmtPct(r.bloatPct) + " do espaço da tabela." + (r.parts
      ? " Partes: tabela " + fmtBytes(r.parts.heap) + " · TOAST " + fmtBytes(r.parts.toast) +
        " · índices " + fmtBytes(r.parts.index) + "."
      : ""),
    dead: fmtCount(r.dead),
    live: fmtCount(r.live),
    vacuum: Number.isFinite(r.vacuumAt) ? fmtStamp(r.vacuumAt) + (r.vacuumAuto ? " (auto)" : "") : "nunca",
  };
  return r.texts;
}

// `text` in `el`, breakable after each underscore: a long name goes onto
// the next line at a word of its own, not in the middle of one.
export function breakable(el, text) {
  const parts = text.split(/(?<=_)/);
  if (parts.length === 1) {
    el.textContent = text;
    return;
  }
  el.textContent = "";
  parts.forEach((part, i) => {
    if (i > 0) el.appendChild(document.createElement("wbr"));
    el.appendChild(document.createTextNode(part));
  });
}

function span(cls) {
  const el = document.createElement("span");
  el.className = cls;
  return el;
}

function cell(cls, text, title) {
  const td = document.createElement("td");
  td.className = cls;
  td.textContent = text;
  if (title) td.title = title;
  return td;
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
function recoverableCell(r, x, measurable, m) {
  const td = cell("num mono col-recoverable", x.recoverable, measurable ? x.estimate : x.estimate + " " + MEASURE_MISSING);
  const mark = confidenceMark(r);
  if (mark) td.prepend(mark, " ");
  if (m) {
    const badge = span("measure-badge");
    const d = Number(m.difference_pct);
    badge.textContent = fmtPct(m.bloat_pct);
    if (Number.isFinite(d) && Math.abs(d) >= 10) badge.classList.add("far");
    td.title = measureSummary(m);
    td.append(" ", badge);
  }
  return td;
}

// The row of entry `r`. `ctx`: { measurable (the database has pgstattuple),
// running (a run is in progress: the row's run button is off),
// measurement (this table's, or null), status ({status, label} or null),
// progress (the running statement's record when it is this table's) }.
// Few elements, no listeners of its own (the list handles the clicks of
// every row's buttons), nothing read back from the layout.
export function tableRow(r, ctx) {
  const x = textsOf(r);
  const tr = document.createElement("tr");
  tr.dataset.qn = r.qn;
  // The row's statistics in full, also where narrow lists leave columns out.
  tr.title = x.rowTitle;

  const obj = document.createElement("td");
  obj.className = "obj";
  obj.title = x.full;
  // The lines of the name, in a box no taller than the list's rows.
  const text = document.createElement("div");
  text.className = "obj-text";
  const schema = span("obj-schema mono");
  schema.textContent = r.schema;
  const dot = span("obj-dot");
  dot.textContent = ".";
  const name = span("obj-name");
  breakable(name, r.name);
  text.append(schema, dot, name);
  if (r.freeSpace) {
    const tag = span("free-space-tag");
    tag.textContent = "espaço livre";
    tag.title = FREE_SPACE_TITLE;
    text.append(" ", tag);
  }
  obj.appendChild(text);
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
  paintStatus(status, ctx.status, ctx.progress);

  const action = document.createElement("td");
  action.className = "col-action";
  if (ctx.measurable) {
    const measure = document.createElement("button");
    measure.type = "button";
    measure.className = "btn btn-sm btn-row btn-measure";
    measure.textContent = "%";
    measure.title = MEASURE_OFFER + " — " + r.name;
    measure.setAttribute("aria-label", "Medir exatamente " + x.full);
    measure.disabled = ctx.running;
    action.appendChild(measure);
  }
  const btn = document.createElement("button");
  btn.type = "button";
  btn.className = "btn btn-sm btn-row btn-run";
  btn.textContent = "▶";
  btn.title = "Otimizar apenas esta tabela (" + r.name + ")";
  btn.disabled = ctx.running;
  action.appendChild(btn);

  tr.append(
    obj, frag,
    cell("num mono", x.size),
    recoverableCell(r, x, ctx.measurable, ctx.measurement),
    cell("num mono", x.dead),
    cell("num mono col-live", x.live),
    cell("mono col-vacuum", x.vacuum, x.vacuums),
    status, action);
  return tr;
}

const DOT_STATUSES = new Set(["run", "ok", "fail", "skip", "blocked", "cancelled"]);

// The status cell: the running statement's progress when it is this
// table's, else the run's status of the table, else a grey dot and "—".
export function paintStatus(td, s, progress) {
  if (progress) {
    paintRowProgress(td, progress);
    return;
  }
  if (!s) {
    const dot = span("dot");
    td.replaceChildren(dot, "—");
    return;
  }
  td.replaceChildren(span(DOT_STATUSES.has(s.status) ? "dot " + s.status : "dot"), s.label);
  // Why the run left the table alone, when the page heard it.
  if (s.why) td.title = s.why;
  else td.removeAttribute("title");
}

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
  const label = span("row-progress-label");
  label.textContent = shortLine(p);
  wrap.append(bar, label);
  wrap.title = str(p.operation) + " · " + phaseLine(p);
  td.appendChild(wrap);
}
