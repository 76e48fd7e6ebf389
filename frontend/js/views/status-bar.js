// The status bar: the connection badge and the program's version.
import { store } from "../store.js";
import { $, show, str } from "../dom.js";
import { versionNumber } from "../format.js";

// "conectado" only while both limpera and PostgreSQL answer: the poll knows
// about limpera, the activity tick about the database server.
function paintBadge() {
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

export function bindStatusBar() {
  store.on(["connected", "pgVersion", "appReachable", "dbReachable"], paintBadge);
  store.on("appVersion", () => {
    $("app-version").textContent = str(store.appVersion) || "—";
  });
}
