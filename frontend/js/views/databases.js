// The databases view: one card per database, with its size.
import { store } from "../store.js";
import { api } from "../api.js";
import { $, esc, show, str, toast } from "../dom.js";
import { paintConnBadge } from "../status-bar.js";
import { updateConnectBackButton } from "./login.js";
import { showView, updateNavLock } from "./nav.js";
import { setRunningUI } from "./run.js";
import { enterWorkspace } from "./workspace.js";

export function showDatabases() {
  renderDbGrid(store.databases, store.pgVersion);
  showView("databases");
  loadDbSizes(false);
}

export function renderDbGrid(names, version) {
  const grid = $("db-grid");
  grid.textContent = "";
  const v = str(version);
  const paren = v.indexOf("(");
  $("dbs-server-info").textContent = v ? "Servidor: " + (paren >= 0 ? v.slice(0, paren) : v).trim() : "";
  const frag = document.createDocumentFragment();
  for (const name of names || []) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "db-card";
    card.innerHTML =
      '<span class="db-icon">▣</span><span class="db-text"><span class="db-name">' + esc(name) +
      '</span><span class="db-size mono"></span></span><span class="db-hint muted">clicar para analisar</span>';
    card.title = str(name);
    card.dataset.name = str(name);
    card.querySelector(".db-size").textContent = store.dbSizes.get(str(name)) || "";
    card.addEventListener("click", () => enterWorkspace(str(name)));
    frag.appendChild(card);
  }
  grid.appendChild(frag);
}

// Reads the server's databases with their sizes. Shown cards get their
// size in place; with `relist` the list itself becomes the server's (a
// database created or dropped since the login). Failures of the quiet read
// that accompanies showing the list stay quiet.
async function loadDbSizes(relist) {
  let r;
  try {
    r = await api("/api/databases");
  } catch (err) {
    if (relist) toast(err.message, "err");
    return false;
  }
  const list = Array.isArray(r.databases) ? r.databases.filter((d) => d && typeof d === "object") : [];
  store.dbSizes = new Map(list.map((d) => [str(d.name), str(d.size_pretty)]));
  if (relist) {
    store.databases = list.map((d) => str(d.name));
    updateConnectBackButton();
    renderDbGrid(store.databases, store.pgVersion);
    return true;
  }
  for (const card of document.querySelectorAll("#db-grid .db-card")) {
    card.querySelector(".db-size").textContent = store.dbSizes.get(card.dataset.name) || "";
  }
  return true;
}

async function refreshDatabases() {
  const btn = $("btn-refresh-dbs");
  btn.disabled = true;
  try {
    if (await loadDbSizes(true)) toast("Lista de bancos atualizada — " + store.databases.length + " banco(s).", "ok");
  } finally {
    btn.disabled = false;
  }
}

async function disconnect() {
  try {
    await api("/api/disconnect", {});
  } catch (err) {
    toast(err.message, "err");
  }
  store.databases = [];
  store.pgVersion = "";
  store.connected = false;
  store.dbSizes = new Map();
  store.runActive = false;
  store.runDbname = "";
  store.serverRunning = false;
  show("run-badge", false);
  paintConnBadge();
  setRunningUI(false);
  showView("connect");
  updateConnectBackButton();
  updateNavLock();
}

export function bindDatabases() {
  $("btn-back-dbs").addEventListener("click", showDatabases);
  $("btn-back-dbs-connect").addEventListener("click", showDatabases);
  $("btn-disconnect").addEventListener("click", disconnect);
  $("btn-refresh-dbs").addEventListener("click", refreshDatabases);
}
