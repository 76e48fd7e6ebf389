// Exact measurement of one table through the server's pgstattuple
// extension, when the database has it: a panel under the table list that
// names the table, says what each reading costs before it runs, and shows
// the reading beside the estimate.
import { store } from "../store.js";
import { api } from "../api.js";
import { $, num, str, toast } from "../dom.js";
import { fmtBytes } from "../format.js";

export const MEASURE_OFFER = "Medir exatamente (pgstattuple)";
export const MEASURE_MISSING =
  "Estimativa a partir das estatísticas do PostgreSQL. Com a extensão pgstattuple instalada neste banco " +
  "(CREATE EXTENSION pgstattuple), seria possível medir o espaço morto e livre real de cada tabela.";
const EXACT_WARNING =
  "A medição exata lê todas as páginas da tabela: em tabelas grandes pode levar minutos e pesar no disco do servidor. " +
  "A aproximada usa o mapa de visibilidade e lê só o que não está marcado como visível.";

function pct(v) {
  return v === null || v === undefined || !Number.isFinite(Number(v)) ? "—" : Number(v).toFixed(1) + "%";
}

function signed(v) {
  if (v === null || v === undefined || !Number.isFinite(Number(v))) return "—";
  const n = Number(v);
  return (n > 0 ? "+" : "") + n.toFixed(1) + " p.p.";
}

export function measurementOf(qn) {
  const m = store.wsMeasurements && store.wsMeasurements[qn];
  return m && typeof m === "object" ? m : null;
}

// One line saying both figures and the difference.
export function measureSummary(m) {
  return (m.exact ? "Medido (exato): " : "Medido (aproximado): ") + pct(m.bloat_pct) +
    " · estimado: " + pct(m.estimate_bloat_pct) + " · diferença: " + signed(m.difference_pct);
}

let panelTable = "";
let onMeasured = () => {};

export function bindMeasure(measured) {
  onMeasured = measured;
  $("measure-close").addEventListener("click", closeMeasure);
  $("measure-approx").addEventListener("click", () => measure(false));
  $("measure-exact").addEventListener("click", () => measure(true));
}

export function closeMeasure() {
  panelTable = "";
  $("measure-panel").classList.add("hidden");
}

export function openMeasure(qn, label, sizeBytes) {
  panelTable = qn;
  $("measure-title").textContent = "Medição exata — " + label;
  $("measure-warning").textContent = EXACT_WARNING + " Tamanho total desta tabela: " + fmtBytes(num(sizeBytes)) + ".";
  paintResult(measurementOf(qn));
  $("measure-panel").classList.remove("hidden");
}

function paintResult(m) {
  const out = $("measure-result");
  out.textContent = "";
  if (!m) {
    out.textContent = "Nenhuma medição ainda.";
    return;
  }
  const line = document.createElement("p");
  line.className = "measure-line";
  line.textContent = measureSummary(m);
  const detail = document.createElement("p");
  detail.className = "muted measure-detail";
  detail.textContent =
    "Tabela (heap): " + fmtBytes(num(m.table_len)) + " · linhas mortas: " + fmtBytes(num(m.dead_tuple_len)) +
    " · espaço livre: " + fmtBytes(num(m.free_space)) + " · desperdício: " + str(m.wasted_pretty) +
    (m.exact ? "" : " · páginas lidas: " + pct(m.scanned_pct));
  out.append(line, detail);
}

async function measure(exact) {
  const qn = panelTable;
  if (!qn) return;
  const buttons = [$("measure-approx"), $("measure-exact")];
  for (const b of buttons) b.disabled = true;
  $("measure-result").textContent = exact ? "Medindo (leitura completa)…" : "Medindo…";
  try {
    const data = await api("/api/measure", { table: qn, exact });
    const m = data.measurement && typeof data.measurement === "object" ? data.measurement : null;
    if (!m) throw new Error("Resposta sem medição.");
    store.wsMeasurements = { ...(store.wsMeasurements || {}), [str(m.table)]: m };
    if (panelTable === qn) paintResult(m);
    onMeasured(str(m.table));
  } catch (err) {
    if (panelTable === qn) paintResult(measurementOf(qn));
    toast(err.message, "err");
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}
