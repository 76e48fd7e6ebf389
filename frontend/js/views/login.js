// The login view: the connection form and its error box.
import { store } from "../store.js";
import { api } from "../api.js";
import { $, show, str, toast } from "../dom.js";
import { showConnBadge } from "../status-bar.js";
import { showDatabases } from "./databases.js";
import { updateNavLock } from "./nav.js";

export function showConnectError(message, detail) {
  $("connect-error-msg").textContent = str(message);
  $("connect-error-detail").value = str(detail);
  const details = $("connect-error-details");
  details.open = false;
  show(details, !!detail);
  show("connect-error", true);
}

export function updateConnectBackButton() {
  show("btn-back-dbs-connect", store.databases.length > 0);
}

export function bindConnectForm() {
  const form = $("connect-form");
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    show("connect-error", false);
    const btn = $("btn-connect");
    btn.disabled = true;
    btn.textContent = "Entrando…";
    const portNum = parseInt(form.elements.port.value, 10);
    const body = {
      host: form.elements.host.value.trim(),
      port: Number.isNaN(portNum) ? 5432 : portNum,
      user: form.elements.user.value.trim(),
      password: form.elements.password.value,
      save: form.elements.save.checked,
    };
    try {
      const r = await api("/api/connect", body);
      if (r.warning) toast(str(r.warning), "warn");
      store.databases = Array.isArray(r.databases) ? r.databases.map(str) : [];
      store.pgVersion = str(r.version);
      store.connected = true;
      showConnBadge(r.version);
      updateConnectBackButton();
      updateNavLock();
      showDatabases();
    } catch (err) {
      showConnectError(err.message, err.detail);
    } finally {
      btn.disabled = false;
      btn.textContent = "Entrar";
    }
  });
  $("btn-copy-error").addEventListener("click", copyConnectError);
}

async function copyConnectError() {
  const text = $("connect-error-msg").textContent.trim();
  if (!text) return;
  let done = false;
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      done = true;
    } catch {
      done = false;
    }
  }
  if (!done) {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;";
    document.body.appendChild(ta);
    ta.select();
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    ta.remove();
  }
  if (done) toast("Mensagem copiada.");
  else toast("Selecione o texto e pressione Ctrl+C.", "err");
}

export function prefillSaved(saved) {
  const f = $("connect-form").elements;
  // A field still holding what the page started with has not been typed in.
  const untouched = (el) => !el.value || el.value === el.defaultValue;
  if (untouched(f.host)) f.host.value = str(saved.host) || "localhost";
  if (untouched(f.port)) f.port.value = str(saved.port || 5432);
  if (untouched(f.user)) f.user.value = str(saved.user);
  f.save.checked = true;
  if (saved.has_password === true && !f.password.value) {
    f.password.placeholder = "●●●●●●●● (senha salva e criptografada)";
  }
}
