// Which view is on screen, and the tabs that switch between them.
import { store } from "../store.js";
import { $, show, toast } from "../dom.js";
import { showDatabases } from "./databases.js";
import { enterWorkspace } from "./workspace.js";

// Dispatched on the store each time a view is shown (detail: its name),
// even when it was already on screen: showing a view again refreshes it.
export const VIEW_SHOWN = "viewshown";

export function showView(name) {
  store.activeView = name;
  for (const sec of document.querySelectorAll("main > .view")) {
    sec.classList.toggle("hidden", sec.id !== "view-" + name);
  }
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    tab.classList.toggle("active", tab.dataset.nav === name);
  }
  store.dispatchEvent(new CustomEvent(VIEW_SHOWN, { detail: name }));
}

export function updateNavLock() {
  const locked = !store.connected;
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    if (tab.dataset.nav === "workspace" || tab.dataset.nav === "databases") {
      tab.classList.toggle("locked", locked);
    }
  }
  show("nav-login", locked);
}

function onNavClick(target) {
  if (!store.connected && (target === "workspace" || target === "databases")) {
    toast("Faça login (conexão com o banco) para acessar esta área.", "warn");
    showView("connect");
    return;
  }
  if (target === "workspace") {
    const shown = $("ws-dbname").textContent;
    if (store.runActive && store.runDbname) enterWorkspace(store.runDbname);
    else if (shown && shown !== "—") showView("workspace");
    else if (store.databases.length) showDatabases();
    else showView("connect");
  } else if (target === "databases") {
    if (store.databases.length) showDatabases();
    else showView("connect");
  } else if (target === "reports") {
    showView("reports");
  } else {
    showView("connect");
  }
}

export function bindNav() {
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    tab.addEventListener("click", () => onNavClick(tab.dataset.nav));
  }
  $("run-badge").addEventListener("click", () => {
    if (!store.runActive) return;
    if (store.runDbname) enterWorkspace(store.runDbname);
    else showView("workspace");
  });
}
