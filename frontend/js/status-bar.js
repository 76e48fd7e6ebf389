// The connection badge in the status bar.
import { store } from "./store.js";
import { $, show, str } from "./dom.js";
import { versionNumber } from "./format.js";

export function showConnBadge(version) {
  store.pgVersion = str(version) || store.pgVersion;
  store.appReachable = true;
  store.dbReachable = true;
  paintConnBadge();
}

// "conectado" only while both limpera and PostgreSQL answer: the poll knows
// about limpera, the activity tick about the database server.
export function paintConnBadge() {
  const badge = $("conn-badge");
  if (!store.connected) {
    show(badge, false);
    return;
  }
  const v = versionNumber(store.pgVersion);
  let text = "conectado · " + v;
  if (!store.appReachable) text = "limpera sem resposta";
  else if (!store.dbReachable) text = "servidor sem resposta · " + v;
  badge.textContent = text;
  badge.classList.toggle("pill-down", !store.appReachable || !store.dbReachable);
  show(badge, true);
}

export function setAppReachable(ok) {
  if (store.appReachable === ok) return;
  store.appReachable = ok;
  paintConnBadge();
}

export function setDbReachable(ok) {
  if (store.dbReachable === ok) return;
  store.dbReachable = ok;
  paintConnBadge();
}
