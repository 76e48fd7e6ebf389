// The workspace of one database: its title, the summary tiles, and the
// buttons that analyse again and save the analysis.
import { store } from "../store.js";
import { $, str } from "../dom.js";
import { fmtHourMinute, fmtPct, fmtSize } from "../format.js";
import * as actions from "../actions.js";

function tile(id, value) {
  $(id).querySelector(".stat-value").textContent = value;
}

function paintTiles() {
  if (!store.wsHasAnalysis) {
    for (const id of ["tile-size", "tile-count", "tile-recoverable", "tile-avg"]) tile(id, "—");
    return;
  }
  const p = store.wsPotential;
  tile("tile-size", fmtSize(store.wsDbSize?.bytes, store.wsDbSize?.pretty));
  tile("tile-count", p && p.n_actionable !== undefined && p.n_actionable !== null ? str(p.n_actionable) : String(store.wsTables.length));
  tile("tile-recoverable", p ? fmtSize(p.total_recoverable_bytes, p.total_recoverable_pretty, "0 B") : "0 B");
  tile("tile-avg", fmtPct(p?.avg_bloat_pct));
}

function paintTitle() {
  $("ws-dbname").textContent = store.wsDbname || "—";
}

function paintAnalyzedAt() {
  const hm = fmtHourMinute(store.wsAnalyzedAt);
  $("ws-analyzed").textContent = hm ? "analisado às " + hm : "";
}

function paintReanalyze() {
  const btn = $("btn-reanalyze");
  btn.disabled = store.reanalyzing;
  btn.textContent = store.reanalyzing ? "Reanalisando…" : "↻ Reanalisar com estes parâmetros";
}

export function bindWorkspace() {
  $("btn-back-dbs").addEventListener("click", actions.showDatabases);
  $("btn-reanalyze").addEventListener("click", actions.reanalyze);
  $("btn-save-analysis-diag").addEventListener("click", actions.saveAnalysis);
  store.on("wsDbname", paintTitle);
  store.on("wsVersion", () => { $("ws-version").textContent = store.wsVersion; });
  store.on("wsAnalyzedAt", paintAnalyzedAt);
  store.on(["wsHasAnalysis", "wsPotential", "wsDbSize", "wsTables"], paintTiles);
  store.on("reanalyzing", paintReanalyze);
  store.on("savingAnalysis", () => { $("btn-save-analysis-diag").disabled = store.savingAnalysis; });
}
