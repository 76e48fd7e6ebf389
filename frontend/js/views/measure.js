// Exact measurement of one table through the server's pgstattuple
// extension, when the database has it: a panel under the table list that
// names the table, says what each reading costs before it runs, and shows
// the reading beside the estimate.
import { store } from "../store.js";
import { $, num, show } from "../dom.js";
import { fmtBytes, fmtSize } from "../format.js";
import { measureSummary, measurementOf, pct } from "../components/measure-text.js";
import * as actions from "../actions.js";

const EXACT_WARNING =
  "A medição exata lê todas as páginas da tabela: em tabelas grandes pode levar minutos e pesar no disco do servidor. " +
  "A aproximada usa o mapa de visibilidade e lê só o que não está marcado como visível.";

function paintResult() {
  const t = store.measureTable;
  const out = $("measure-result");
  out.textContent = "";
  if (!t) return;
  if (store.measureBusy) {
    out.textContent = store.measureBusy === "exact" ? "Medindo (leitura completa)…" : "Medindo…";
    return;
  }
  const m = measurementOf(store.wsMeasurements, t.qn);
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
    " · espaço livre: " + fmtBytes(num(m.free_space)) + " · desperdício: " + fmtSize(m.wasted_bytes, m.wasted_pretty) +
    (m.exact ? "" : " · páginas lidas: " + pct(m.scanned_pct));
  out.append(line, detail);
}

function paintPanel() {
  const t = store.measureTable;
  const panel = $("measure-panel");
  const opening = t !== null && panel.classList.contains("hidden");
  if (t) {
    $("measure-target").textContent = t.label;
    $("measure-warning").textContent = EXACT_WARNING + " Tamanho total desta tabela: " + fmtBytes(num(t.sizeBytes)) + ".";
  }
  show(panel, t !== null);
  paintResult();
  // The panel opens under the list: brought into sight, or the click on a
  // row's "%" would seem to do nothing.
  if (opening) panel.scrollIntoView({ block: "nearest" });
}

function paintBusy() {
  for (const id of ["measure-approx", "measure-exact"]) $(id).disabled = store.measureBusy !== "";
  paintResult();
}

export function bindMeasure() {
  $("measure-close").addEventListener("click", actions.closeMeasure);
  $("measure-approx").addEventListener("click", () => actions.measure(false));
  $("measure-exact").addEventListener("click", () => actions.measure(true));
  store.on("measureTable", paintPanel);
  store.on("measureBusy", paintBusy);
  store.on("wsMeasurements", paintResult);
}
