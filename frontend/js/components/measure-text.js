// The words and figures of an exact measurement (pgstattuple), shared by
// the table list and the measurement panel.
import { fmtPct } from "../format.js";

const POINTS = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

export const MEASURE_OFFER = "Medir exatamente (pgstattuple)";
export const MEASURE_MISSING =
  "Estimativa a partir das estatísticas do PostgreSQL. Com a extensão pgstattuple instalada neste banco " +
  "(CREATE EXTENSION pgstattuple), seria possível medir o espaço morto e livre real de cada tabela.";

export const pct = fmtPct;

function signed(v) {
  if (v === null || v === undefined || !Number.isFinite(Number(v))) return "—";
  const n = Number(v);
  return (n > 0 ? "+" : "") + POINTS.format(n) + " p.p.";
}

// The measurement of `qn` among `measurements` (by qualified name), or null.
export function measurementOf(measurements, qn) {
  const m = measurements && measurements[qn];
  return m && typeof m === "object" ? m : null;
}

// One line saying both figures and the difference.
export function measureSummary(m) {
  return (m.exact ? "Medido (exato): " : "Medido (aproximado): ") + pct(m.bloat_pct) +
    " · estimado: " + pct(m.estimate_bloat_pct) + " · diferença: " + signed(m.difference_pct);
}
