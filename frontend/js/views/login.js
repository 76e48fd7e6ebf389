// The login view: the connection form and its error box.
import { store } from "../store.js";
import { $, show, str } from "../dom.js";
import * as actions from "../actions.js";

function paintError() {
  const e = store.connectError;
  if (!e) {
    show("connect-error", false);
    return;
  }
  $("connect-error-msg").textContent = str(e.message);
  $("connect-error-detail").value = str(e.detail);
  const details = $("connect-error-details");
  details.open = false;
  show(details, !!e.detail);
  show("connect-error", true);
}

function paintBusy() {
  const btn = $("btn-connect");
  btn.disabled = store.connecting;
  btn.textContent = store.connecting ? "Entrando…" : "Entrar";
}

// A field still holding what the page started with has not been typed in.
const untouched = (el) => !el.value || el.value === el.defaultValue;

// The saved connection, in the fields the user has not typed in; with
// nothing saved, what libpq would connect with.
function prefill() {
  const saved = store.savedPrefill;
  if (!saved) {
    prefillDefaults();
    return;
  }
  show("connect-defaults-note", false);
  const f = $("connect-form").elements;
  if (untouched(f.host)) f.host.value = str(saved.host) || "localhost";
  if (untouched(f.port)) f.port.value = str(saved.port || 5432);
  if (untouched(f.user)) f.user.value = str(saved.user);
  f.save.checked = true;
  if (saved.has_password === true && !f.password.value) {
    f.password.placeholder = "●●●●●●●● (senha salva e criptografada)";
  }
}

// libpq's defaults (PGHOST, PGPORT, PGUSER, a service, the system login),
// and where a password left blank is looked for: said under the form, so the
// user knows where the values come from.
function prefillDefaults() {
  const d = store.connectDefaults;
  const note = $("connect-defaults-note");
  if (!d) {
    show(note, false);
    return;
  }
  const f = $("connect-form").elements;
  if (str(d.host) && untouched(f.host)) f.host.value = str(d.host);
  if (Number.isInteger(d.port) && d.port > 0 && untouched(f.port)) f.port.value = String(d.port);
  if (str(d.user) && untouched(f.user)) f.user.value = str(d.user);
  const from = str(d.service) ? "do serviço " + str(d.service) + " e do ambiente (libpq)" : "do ambiente (libpq)";
  let password = "";
  if (d.password_env === true) password = " Senha em branco: o libpq usa PGPASSWORD.";
  else if (str(d.passfile)) password = " Senha em branco: o libpq procura no arquivo de senhas " + str(d.passfile) + ".";
  if (password && !f.password.value) {
    f.password.placeholder = d.password_env === true ? "em branco: PGPASSWORD" : "em branco: arquivo de senhas";
  }
  note.textContent = "Nada salvo: servidor, porta e usuário vêm " + from + "." + password;
  show(note, true);
}

async function copyError() {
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
  if (done) actions.notify("Mensagem copiada.");
  else actions.notify("Selecione o texto e pressione Ctrl+C.", "err");
}

// What protects the key of saved credentials on this system, as the server
// says; a file the user alone may read when it does not say.
const PROTECTION = {
  keyring: "Lembrar credenciais neste computador (criptografadas; a chave fica no chaveiro do sistema, aberto pela sua sessão)",
  dpapi: "Lembrar credenciais neste computador (criptografadas com DPAPI, para o seu usuário do Windows)",
  file: "Lembrar credenciais neste computador (criptografadas com AES-256; a chave é um arquivo que só o seu usuário pode ler)",
};

function paintProtection() {
  $("save-label").textContent = PROTECTION[store.credentialProtection] || PROTECTION.file;
}

export function bindLogin() {
  const form = $("connect-form");
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const f = form.elements;
    actions.connect({
      host: f.host.value, port: f.port.value, user: f.user.value, password: f.password.value, save: f.save.checked,
    });
  });
  $("btn-copy-error").addEventListener("click", copyError);
  $("btn-back-dbs-connect").addEventListener("click", actions.showDatabases);
  store.on("connectError", paintError);
  store.on("connecting", paintBusy);
  store.on(["savedPrefill", "connectDefaults"], prefill);
  store.on("credentialProtection", paintProtection);
  store.on("databases", () => show("btn-back-dbs-connect", store.databases.length > 0));
}
