// The progress bar of a running statement and its phase line, shared by
// the execution card and the table rows.
import { str } from "../dom.js";

const PERCENT = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

export function percentOf(p) {
  return typeof p?.percent === "number" && Number.isFinite(p.percent) ? Math.max(0, Math.min(100, p.percent)) : null;
}

// "reconstruindo os índices · 66,7%"
export function phaseLine(p) {
  const pct = percentOf(p);
  return str(p.phase) + (pct === null ? "" : " · " + PERCENT.format(pct) + "%");
}

// The same, percent first, for the narrow status cell of a table row:
// "66,7% · reconstruindo os índices".
export function shortLine(p) {
  const pct = percentOf(p);
  return (pct === null ? "" : PERCENT.format(pct) + "% · ") + str(p.phase);
}

// Fills a bar: the percent when known, a moving stripe when not.
export function paintBar(bar, p) {
  const pct = percentOf(p);
  const fill = bar.querySelector(".stmt-bar-fill");
  bar.classList.toggle("indeterminate", pct === null);
  fill.style.width = pct === null ? "" : pct + "%";
  if (pct === null) bar.removeAttribute("aria-valuenow");
  else bar.setAttribute("aria-valuenow", String(pct));
  bar.setAttribute("aria-valuetext", phaseLine(p));
}

