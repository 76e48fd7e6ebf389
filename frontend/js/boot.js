// Start-up: the server's state read once, then the view it calls for.
import { store } from "./store.js";
import { api } from "./api.js";
import { $, show, str } from "./dom.js";
import { showConnBadge } from "./status-bar.js";
import { renderDbGrid } from "./views/databases.js";
import { prefillSaved, showConnectError, updateConnectBackButton } from "./views/login.js";
import { showView, updateNavLock } from "./views/nav.js";
import { autoUpdateCheck } from "./views/update-bar.js";
import { enterWorkspace } from "./views/workspace.js";

export async function boot() {
  show("connect-error", false);
  let st;
  try {
    st = await api("/api/state");
  } catch {
    showConnectError("Não autorizado — abra a página pelo link exibido no console do limpera.");
    return;
  }
  store.databases = Array.isArray(st.databases) ? st.databases.map(str) : [];
  store.pgVersion = str(st.pg_version);
  store.connected = st.connected === true;
  if (st.version) $("app-version").textContent = str(st.version);
  updateConnectBackButton();
  updateNavLock();

  store.runActive = st.running === true;
  store.serverRunning = store.runActive;
  const info = st.run_info && typeof st.run_info === "object" ? st.run_info : null;
  store.runDbname = str(store.runActive ? st.dbname || info?.dbname : info?.dbname || st.dbname);
  show("run-badge", store.runActive);

  if (st.saved && typeof st.saved === "object") prefillSaved(st.saved);

  if (store.connected) {
    showConnBadge(store.pgVersion);
    if (st.dbname) enterWorkspace(str(st.dbname), st);
    else showView("databases");
    renderDbGrid(store.databases, store.pgVersion);
  } else {
    showView("connect");
  }
  store.booted = true;
  store.bootedAt = Date.now();
  autoUpdateCheck();
}
