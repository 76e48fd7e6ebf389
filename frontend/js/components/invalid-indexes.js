// The invalid indexes of a diagnosis (its invalid_indexes), told apart:
// what an interrupted concurrent rebuild left (dropped by the next run that
// rebuilds indexes or rewrites tables), the user's own invalid indexes
// (listed, never dropped) and the copies another session is building now.
// Pure: HTML text from the list.
import { esc, str } from "../dom.js";
import { fmtSize } from "../format.js";

export function invalidIndexGroups(list) {
  const all = Array.isArray(list) ? list.filter((i) => i && typeof i === "object") : [];
  return {
    leftovers: all.filter((i) => i.leftover === true),
    building: all.filter((i) => i.leftover !== true && i.building === true),
    own: all.filter((i) => i.leftover !== true && i.building !== true),
  };
}

function indexName(i) {
  return (str(i.index_schema) && str(i.index_schema) !== str(i.schema) ? str(i.index_schema) + "." : "") + str(i.index);
}

function itemHtml(i, withSql) {
  return '<li class="inv-item"><b class="mono">' + esc(indexName(i)) + "</b> em <span class=\"mono\">" +
    esc(str(i.qualified_name) || str(i.schema) + "." + str(i.table)) + "</span> · " +
    esc(fmtSize(i.size_bytes, i.size_pretty)) +
    (withSql && str(i.drop_sql) ? '<div class="mono inv-sql">' + esc(i.drop_sql) + "</div>" : "") + "</li>";
}

const LEFTOVER_NOTE = "Cópias deixadas por uma reconstrução concorrente interrompida (REINDEX CONCURRENTLY cancelado " +
  "ou derrubado): só ocupam espaço e atrasam as escritas. A próxima execução com otimização de índices, ou no modo " +
  "completo, as remove (DROP INDEX CONCURRENTLY) antes de começar.";
const OWN_NOTE = "Índices inválidos que não são sobras de uma reconstrução (um CREATE INDEX CONCURRENTLY que falhou, " +
  "por exemplo): o limpera nunca os remove. Reconstrua (REINDEX INDEX CONCURRENTLY) ou remova (DROP INDEX) cada um " +
  "você mesmo.";
const BUILDING_NOTE = "Outra sessão constrói ou reconstrói índices desta tabela agora: estas cópias são o trabalho dela " +
  "e não são tocadas.";

// "" for a list without any.
export function invalidIndexesHtml(list) {
  const g = invalidIndexGroups(list);
  const part = (id, title, note, items, withSql, cls) => items.length === 0 ? "" :
    '<div class="inv-part ' + cls + '" id="' + id + '"><h3 class="inv-h">' + esc(title) + " (" + items.length + ")</h3>" +
    '<p class="muted inv-note">' + esc(note) + '</p><ul class="inv-list">' +
    items.map((i) => itemHtml(i, withSql)).join("") + "</ul></div>";
  return part("inv-leftovers", "Sobras de reconstruções interrompidas", LEFTOVER_NOTE, g.leftovers, true, "inv-leftover") +
    part("inv-own", "Índices inválidos do banco", OWN_NOTE, g.own, false, "inv-own") +
    part("inv-building", "Em construção por outra sessão", BUILDING_NOTE, g.building, false, "inv-building");
}
