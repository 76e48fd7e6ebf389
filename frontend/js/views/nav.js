// The side bar's tabs, which view section is on screen, and the title
// bar's run badge.
import { store } from "../store.js";
import { $, show } from "../dom.js";
import * as actions from "../actions.js";

function paintView() {
  const name = store.activeView;
  for (const sec of document.querySelectorAll("main > .view")) sec.classList.toggle("hidden", sec.id !== "view-" + name);
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) tab.classList.toggle("active", tab.dataset.nav === name);
}

// While not connected the workspace and the database list are locked and
// the login tab is shown.
function paintLock() {
  const locked = !store.connected;
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    if (tab.dataset.nav === "workspace" || tab.dataset.nav === "databases") tab.classList.toggle("locked", locked);
  }
  show("nav-login", locked);
}

export function bindNav() {
  for (const tab of document.querySelectorAll("#nav-tabs .nav-tab")) {
    tab.addEventListener("click", () => actions.navigate(tab.dataset.nav));
  }
  $("run-badge").addEventListener("click", actions.openRunBadge);
  store.on("activeView", paintView);
  store.on("connected", paintLock);
  store.on("runActive", () => show("run-badge", store.runActive));
  paintLock();
}
