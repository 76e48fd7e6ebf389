// The notice that the server's statistics counters were reset (a crash, a
// restart without a clean shutdown, pg_stat_reset): the dead-row figures
// start again from zero and are not to be trusted until the tables are
// counted again. It offers the two ways to count: an ANALYZE of a table, or
// its exact measurement where pgstattuple is installed.
import { store } from "../store.js";
import { $, make, show, str } from "../dom.js";
import * as actions from "../actions.js";

const DEFAULT_TEXT = "As contagens de estatísticas do servidor foram zeradas (após uma queda ou reinício): " +
  "os números de linhas mortas não são confiáveis até as tabelas serem contadas de novo.";

// The table the offers act on: the largest one listed, where a wrong
// figure costs the most.
function largestTable() {
  const list = Array.isArray(store.wsTables) ? store.wsTables.filter((t) => t && str(t.qualified_name)) : [];
  if (list.length === 0) return null;
  return list.reduce((a, b) => (Number(b.size_bytes) > Number(a.size_bytes) ? b : a));
}

function button(id, text, title, onClick) {
  const b = make("button", "btn btn-sm", text);
  b.type = "button";
  b.id = id;
  b.title = title;
  b.disabled = store.runActive || store.reanalyzing;
  b.addEventListener("click", onClick);
  return b;
}

function paint() {
  const r = store.wsHasAnalysis ? store.wsStatsReset : null;
  const detected = Boolean(r && r.detected === true);
  show("stats-reset", detected);
  if (!detected) {
    $("stats-reset-actions").replaceChildren();
    return;
  }
  $("stats-reset-text").textContent = str(r.message) || DEFAULT_TEXT;
  const remedies = Array.isArray(r.remedies) ? r.remedies.map(String) : [];
  const t = largestTable();
  const buttons = [];
  if (t) {
    const qn = str(t.qualified_name);
    const label = str(t.schema) + "." + str(t.name);
    if (remedies.includes("analyze_only")) {
      buttons.push(button("stats-reset-analyze", "Atualizar estatísticas (ANALYZE) de " + label,
        "Executa ANALYZE de " + label + ", a maior tabela listada, sob o mesmo monitor de bloqueios de uma manutenção.",
        () => actions.analyzeTable(qn)));
    }
    if (remedies.includes("measure")) {
      buttons.push(button("stats-reset-measure", "Medir exatamente " + label,
        "Abre a medição exata (pgstattuple) de " + label + ", que não depende das contagens do servidor.",
        () => actions.openMeasure(qn, label, t.size_bytes)));
    }
  }
  if (!t && remedies.length > 0) {
    // The reset left no dead tuples to list a table for: the offers need one.
    buttons.push(button("stats-reset-list", "Listar todas as tabelas para analisá-las",
      "Analisa de novo com limiar e mínimo de fragmentos em 0, para que cada tabela apareça na lista com suas ofertas.",
      () => actions.listEveryTable()));
  }
  $("stats-reset-actions").replaceChildren(...buttons);
}

export function bindStatsReset() {
  store.on(["wsStatsReset", "wsHasAnalysis", "wsTables", "runActive", "reanalyzing"], paint);
}
