// The live progress of the statement a run is executing, as the state
// reply sends it: a bar with the phase and the percent in the execution
// card, gone when the statement ends. (The table's row shows its own.)
import { store } from "../store.js";
import { $, show, str } from "../dom.js";
import { fmtAgePretty, fmtCount } from "../format.js";
import { paintBar, phaseLine } from "../components/progress-bar.js";

// "VACUUM FULL · 2 de 3 índices · faltam ~1m20s", what is known of it.
function detailLine(p) {
  const parts = [str(p.operation)];
  if (Number.isFinite(p.done) && Number.isFinite(p.total) && p.total > 0) {
    parts.push(fmtCount(p.done) + " de " + fmtCount(p.total) + (p.unit ? " " + str(p.unit) : ""));
  } else if (Number.isFinite(p.done) && p.unit) {
    parts.push(fmtCount(p.done) + " " + str(p.unit));
  }
  if (Number.isFinite(p.eta_s) && p.eta_s > 0) parts.push("faltam ~" + fmtAgePretty(p.eta_s));
  return parts.filter(Boolean).join(" · ");
}

function paint() {
  const p = store.progress;
  if (p) {
    $("run-stmt-table").textContent = p.table;
    $("run-stmt-phase").textContent = phaseLine(p);
    $("run-stmt-detail").textContent = detailLine(p);
    paintBar($("run-stmt-bar"), p);
  }
  show("run-stmt", p !== null);
}

export function bindProgress() {
  store.on("progress", paint);
}
