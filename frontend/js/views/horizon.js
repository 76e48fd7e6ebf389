// What keeps dead rows from being removed in this database: the sessions,
// replication slots, prepared transactions and standbys that hold back its
// cleanup horizon, oldest first, each with the dead rows it keeps. Hidden
// when nothing holds it.
import { store } from "../store.js";
import { $, esc, show, str } from "../dom.js";
import { fmtAgePretty, fmtCount } from "../format.js";

function holdersOf(h) {
  return h && Array.isArray(h.holders) ? h.holders.filter((x) => x && typeof x === "object") : [];
}

// Who a holder is: the session's pid, the slot's or prepared transaction's name.
function whoText(x) {
  const kind = str(x.kind);
  if (kind === "session" || kind === "standby") return typeof x.pid === "number" ? "pid " + x.pid : "—";
  const name = str(x.name);
  if (kind === "slot") return (name || "—") + (x.active === true ? " (ativo)" : x.active === false ? " (inativo)" : "") +
    (x.catalog_only === true ? " · só o catálogo" : "");
  return name || "—";
}

function heldText(v) {
  return typeof v === "number" && Number.isFinite(v) ? fmtCount(v) : "desconhecido";
}

function cellText(v) {
  const t = str(v);
  return t ? esc(t) : "—";
}

function paint() {
  const h = store.wsHasAnalysis ? store.wsHorizon : null;
  const holders = holdersOf(h);
  const summary = h ? str(h.summary) : "";
  const visible = holders.length > 0 || summary !== "";
  show("horizon-group", visible);
  if (!visible) {
    $("horizon-list").innerHTML = "";
    return;
  }
  $("horizon-count").textContent = fmtCount(holders.length) + " retenção(ões)";
  $("horizon-summary").textContent = summary || "A limpeza de linhas mortas está retida.";
  $("horizon-list").innerHTML = holders.map((x) =>
    '<tr data-kind="' + esc(str(x.kind)) + '">' +
    "<td>" + cellText(x.kind_text || x.kind) + "</td>" +
    '<td class="mono">' + esc(whoText(x)) + "</td>" +
    "<td>" + cellText(x.user) + "</td>" +
    "<td>" + cellText(x.application) + "</td>" +
    '<td class="mono">' + cellText(x.client) + "</td>" +
    "<td>" + cellText(x.state) + "</td>" +
    '<td class="num mono">' + esc(fmtAgePretty(x.age_s)) + "</td>" +
    '<td class="num mono horizon-held">' + esc(heldText(x.dead_rows_held)) + "</td></tr>").join("");
  const notes = [];
  if (typeof h.dead_rows_unknown === "number" && h.dead_rows_unknown > 0) {
    notes.push(fmtCount(h.dead_rows_unknown) + " linhas mortas de tabelas nunca limpas não podem ser atribuídas a um deles.");
  }
  if (h.complete === false) notes.push("O login não vê as sessões de outros usuários: pode haver outras retenções.");
  notes.push("Enquanto retêm o horizonte, nenhuma manutenção remove as linhas mortas que eles ainda podem ver.");
  $("horizon-note").textContent = notes.join(" ");
}

export function bindHorizon() {
  store.on(["wsHorizon", "wsHasAnalysis"], paint);
}
