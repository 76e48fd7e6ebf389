// The trend of one database over its stored reports: space recovered per
// run, estimated bloat and dead tuples before and after, drawn as an inline
// SVG from the figures the report list already carries (no report is read
// whole for it). A hidden table holds the same figures for screen readers.
import { store } from "../store.js";
import { $, esc, str } from "../dom.js";
import { fmtBytes, fmtCount, fmtDate, fmtStamp } from "../format.js";
import * as actions from "../actions.js";

const SVG_NS = "http://www.w3.org/2000/svg";

// The two panels share the time axis; each has its own unit.
const PANELS = [
  {
    id: "space", label: "Espaço (bytes)", fmt: fmtBytes, base: 1024,
    series: [
      { key: "saved_bytes", name: "Espaço liberado", cls: "saved" },
      { key: "bloat_bytes_before", name: "Inchaço estimado antes", cls: "before" },
      { key: "bloat_bytes_after", name: "Inchaço estimado depois", cls: "after" },
      // How far the estimate was from what was freed, table by table in magnitude.
      { key: "estimate_error_abs_bytes", name: "Erro da estimativa", cls: "error" },
    ],
  },
  {
    id: "dead", label: "Fragmentos (tuplas mortas)", fmt: fmtCount, base: 1,
    series: [
      { key: "dead_before", name: "Fragmentos antes", cls: "before" },
      { key: "dead_after", name: "Fragmentos depois", cls: "after" },
    ],
  },
];
const SERIES = PANELS.flatMap((p) => p.series.map((s) => ({ ...s, fmt: p.fmt })));

const PLOT_H = 120;
// Around each panel's plot: room for the value ticks on the left, its title
// above, and its time axis below.
const PAD = { left: 70, right: 14, top: 24, bottom: 44 };
// Wide enough for the panels side by side.
const SIDE_BY_SIDE = 640;

let observer = null;

const figure = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);
const kindWord = (r) => (r.type === "analysis" ? "Análise" : "Manutenção");

// The reports of one database that have a readable time, oldest first.
function pointsOf(db) {
  return store.reports
    .filter((r) => str(r.dbname) === db)
    .map((r) => ({ r, t: new Date(str(r.created_at)).getTime() }))
    .filter((p) => Number.isFinite(p.t))
    .sort((a, b) => a.t - b.t);
}

function el(name, attrs, text) {
  const e = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// The smallest top an axis takes: an axis of nothing but zeros still reads
// as a scale ("1,0 kB / 512 B / 0 B", "10 / 5 / 0"), never "1 B / 1 B / 0 B".
const MIN_TOP = { 1024: 1024, 1: 10 };

// A round top for the axis: 1, 2 or 5 times a power of ten of the panel's
// unit (for sizes, of the power of 1024 the labels are written in), and
// never below the panel's smallest top.
function niceMax(v, base) {
  const floor = MIN_TOP[base] || 1;
  if (!(v > floor)) return floor;
  let unit = 1;
  while (base > 1 && v / unit >= base) unit *= base;
  const r = v / unit;
  const p = Math.pow(10, Math.floor(Math.log10(r)));
  for (const m of [1, 2, 5, 10]) if (m * p >= r) return m * p * unit;
  return 10 * p * unit;
}

// One panel in the box at (ox, oy) of width w: its value axis, its time
// axis, one line and one mark per report for each of its series.
function drawPanel(svg, panel, points, ox, oy, w) {
  const g = el("g", { class: "trend-panel", "data-panel": panel.id });
  svg.appendChild(g);
  const plotLeft = ox + PAD.left;
  const plotRight = ox + w - PAD.right;
  const top = oy + PAD.top;
  const bottom = top + PLOT_H;
  const values = points.flatMap((p) => panel.series.map((s) => figure(p.r[s.key]))).filter((v) => v !== null);
  const max = niceMax(Math.max(0, ...values), panel.base);
  const y = (v) => bottom - (v / max) * PLOT_H;
  const left = plotLeft + 10;
  const right = plotRight - 10;
  const t0 = points.length ? points[0].t : 0;
  const t1 = points.length ? points[points.length - 1].t : 0;
  const x = (t) => (t1 > t0 ? left + ((t - t0) / (t1 - t0)) * (right - left) : (left + right) / 2);

  g.appendChild(el("text", { x: plotLeft, y: top - 9, class: "trend-axis-title" }, panel.label));
  for (const f of [0, 0.5, 1]) {
    const v = max * f;
    g.appendChild(el("line", { x1: plotLeft, x2: plotRight, y1: y(v), y2: y(v), class: "trend-grid" }));
    g.appendChild(el("text", { x: plotLeft - 6, y: y(v) + 4, class: "trend-tick", "text-anchor": "end" }, panel.fmt(v)));
  }
  // The time axis: the first and the last report (one label when they
  // are one moment); with seconds when they are less than a day apart.
  const ticks = t1 > t0 ? [t0, t1] : points.length ? [t0] : [];
  const stamp = t1 - t0 < 86400000 ? (t) => fmtDate(new Date(t).toISOString()) : fmtStamp;
  ticks.forEach((t, i) => {
    const anchor = ticks.length === 1 ? "middle" : i === 0 ? "start" : "end";
    g.appendChild(el("text", { x: x(t) + (anchor === "start" ? -6 : anchor === "end" ? 6 : 0), y: bottom + 16,
      class: "trend-tick", "text-anchor": anchor }, stamp(t)));
  });
  g.appendChild(el("text", { x: (plotLeft + plotRight) / 2, y: bottom + 32, class: "trend-axis-sub",
    "text-anchor": "middle" }, "Data do relatório"));

  if (values.length === 0) {
    g.appendChild(el("text", { x: (plotLeft + plotRight) / 2, y: top + PLOT_H / 2, class: "trend-empty",
      "text-anchor": "middle" }, "Sem esses números nos relatórios deste banco."));
    return;
  }
  for (const s of panel.series) {
    const pts = points.map((p) => ({ p, v: figure(p.r[s.key]) })).filter((q) => q.v !== null);
    if (pts.length > 1) {
      g.appendChild(el("polyline", { class: "trend-line " + s.cls,
        points: pts.map((q) => x(q.p.t).toFixed(1) + "," + y(q.v).toFixed(1)).join(" ") }));
    }
    for (const q of pts) {
      const cx = x(q.p.t);
      const cy = y(q.v);
      const attrs = { class: "trend-pt " + s.cls, "data-series": s.key, "data-value": q.v, "data-id": str(q.p.r.id) };
      // "After" points are squares, so the series differ by more than colour.
      const mark = s.cls === "after"
        ? el("rect", { ...attrs, x: (cx - 4).toFixed(1), y: (cy - 4).toFixed(1), width: 8, height: 8 })
        : el("circle", { ...attrs, cx: cx.toFixed(1), cy: cy.toFixed(1), r: 4.5 });
      mark.appendChild(el("title", {}, s.name + ": " + panel.fmt(q.v) + " — " + fmtDate(q.p.r.created_at) +
        " (" + kindWord(q.p.r) + ")"));
      g.appendChild(mark);
    }
  }
}

function drawChart(box, db) {
  const points = pointsOf(db);
  const width = Math.max(320, Math.floor(box.clientWidth));
  const cols = width >= SIDE_BY_SIDE ? PANELS.length : 1;
  const rows = Math.ceil(PANELS.length / cols);
  const cellH = PAD.top + PLOT_H + PAD.bottom;
  const cellW = width / cols;
  const svg = el("svg", { id: "trend-svg", width, height: rows * cellH, viewBox: `0 0 ${width} ${rows * cellH}`,
    "aria-hidden": "true", focusable: "false" });
  PANELS.forEach((panel, i) => {
    drawPanel(svg, panel, points, (i % cols) * cellW, Math.floor(i / cols) * cellH, cellW);
  });
  return { svg, points };
}

function tableHtml(db, points) {
  const cell = (v, fmt) => "<td>" + (figure(v) === null ? "—" : esc(fmt(v))) + "</td>";
  // A table keeps the width of its content whatever its own width says, so
  // the box that hides it is a block around it.
  return '<div class="visually-hidden"><table id="trend-table"><caption>Tendência do banco ' + esc(db) + "</caption>" +
    '<thead><tr><th scope="col">Data</th><th scope="col">Tipo</th>' +
    SERIES.map((s) => '<th scope="col">' + esc(s.name) + "</th>").join("") + "</tr></thead><tbody>" +
    points.map((p) => '<tr><th scope="row">' + esc(fmtDate(p.r.created_at)) + "</th><td>" + kindWord(p.r) + "</td>" +
      SERIES.map((s) => cell(p.r[s.key], s.fmt)).join("") + "</tr>").join("") +
    "</tbody></table></div>";
}

const LEGEND = [["saved", "Espaço liberado"], ["before", "Antes (inchaço estimado, fragmentos)"], ["after", "Depois"],
  ["error", "Erro da estimativa (|estimado − liberado|, soma das tabelas)"]];

function legendHtml() {
  return '<div class="trend-legend">' +
    LEGEND.map(([cls, name]) => '<span class="trend-key ' + cls + '"><i></i>' + esc(name) + "</span>").join("") + "</div>";
}

// The database whose trend is drawn: the one chosen, while it has reports;
// else the newest report's.
let chosen = null;

function render() {
  const card = $("reports-trends");
  const dbs = [...new Set(store.reports.map((r) => str(r.dbname)).filter((d) => d !== ""))];
  card.hidden = dbs.length === 0;
  if (dbs.length === 0) return;
  chosen = dbs.includes(store.trendDb) ? store.trendDb : dbs.includes(chosen) ? chosen : dbs[0];
  const select = $("trend-db");
  select.innerHTML = dbs.map((d) => '<option value="' + esc(d) + '">' + esc(d) + "</option>").join("");
  select.value = chosen;
  const box = $("trend-chart");
  box.textContent = "";
  const { svg, points } = drawChart(box, chosen);
  box.appendChild(svg);
  const notes = [];
  if (points.length === 0) {
    notes.push("Nenhum relatório deste banco tem uma data legível.");
  } else if (points.length === 1) {
    notes.push("Apenas um relatório deste banco: a tendência aparece a partir do segundo.");
  }
  const bare = points.filter((p) => SERIES.every((s) => figure(p.r[s.key]) === null)).length;
  if (bare > 0) notes.push(bare + " relatório(s) sem esses números (gerados por uma versão anterior).");
  $("trend-note").innerHTML = notes.map((n) => "<div>" + esc(n) + "</div>").join("");
  $("trend-note").hidden = notes.length === 0;
  $("trend-extra").innerHTML = legendHtml() + tableHtml(chosen, points);
}

export function bindTrends() {
  $("trend-db").addEventListener("change", (e) => actions.chooseTrend(e.target.value));
  store.on("reports", render);
  store.on("trendDb", () => {
    if (store.trendDb && store.trendDb !== chosen) render();
  });
  // Drawn at the box's own width, so the text keeps its size; redrawn when
  // the width changes.
  let lastWidth = 0;
  observer = new ResizeObserver(() => {
    const w = Math.floor($("trend-chart").clientWidth);
    if (w === lastWidth || $("reports-trends").hidden) return;
    lastWidth = w;
    if (store.reports.length) render();
  });
  observer.observe($("trend-chart"));
}
