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

// Whether the session's connection to the server is encrypted: a server
// that refused TLS was reached without it, and the user must know.
function paintTls() {
  const pill = $("conn-tls");
  if (!store.connected || store.tls === null) {
    show(pill, false);
    return;
  }
  pill.textContent = store.tls ? "TLS" : "sem TLS";
  pill.title = store.tls
    ? "A conexão com o servidor PostgreSQL é criptografada (TLS)."
    : "O servidor recusou TLS: a conexão com o PostgreSQL não é criptografada (senha e dados trafegam sem proteção na rede).";
  pill.classList.toggle("pill-tls", store.tls);
  pill.classList.toggle("pill-plain", !store.tls);
  show(pill, true);
}

export function bindStatusBar() {
  store.on(["connected", "pgVersion", "appReachable", "dbReachable"], paintBadge);
  store.on(["connected", "tls"], paintTls);
  store.on("appVersion", () => {
    $("app-version").textContent = str(store.appVersion) || "—";
  });
}
