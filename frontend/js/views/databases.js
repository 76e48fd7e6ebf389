// The databases view: one card per database, with its size.
import { store } from "../store.js";
import { $, esc, str } from "../dom.js";
import { fmtSize } from "../format.js";
import * as actions from "../actions.js";

function sizeText(name) {
  const s = store.dbSizes.get(name);
  return s ? fmtSize(s.bytes, s.pretty, "") : "";
}

function paintServer() {
  const v = str(store.pgVersion);
  const paren = v.indexOf("(");
  $("dbs-server-info").textContent = v ? "Servidor: " + (paren >= 0 ? v.slice(0, paren) : v).trim() : "";
}

function paintGrid() {
  const grid = $("db-grid");
  grid.textContent = "";
  const frag = document.createDocumentFragment();
  for (const name of store.databases) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "db-card";
    card.innerHTML =
      '<span class="db-icon">▣</span><span class="db-text"><span class="db-name">' + esc(name) +
      '</span><span class="db-size mono"></span></span><span class="db-hint muted">clicar para analisar</span>';
    card.title = str(name);
    card.dataset.name = str(name);
    card.querySelector(".db-size").textContent = sizeText(str(name));
    card.addEventListener("click", () => actions.enterWorkspace(str(name)));
    frag.appendChild(card);
  }
  grid.appendChild(frag);
}

function paintSizes() {
  for (const card of document.querySelectorAll("#db-grid .db-card")) {
    card.querySelector(".db-size").textContent = sizeText(card.dataset.name);
  }
}

export function bindDatabases() {
  $("btn-disconnect").addEventListener("click", actions.disconnect);
  $("btn-refresh-dbs").addEventListener("click", actions.refreshDatabases);
  store.on("databases", paintGrid);
  store.on("pgVersion", paintServer);
  store.on("dbSizes", paintSizes);
  store.on("refreshingDbs", () => { $("btn-refresh-dbs").disabled = store.refreshingDbs; });
}
