// The confirmation before a run: who its monitor may signal, and the run's
// choice never to end a session. An in-page dialog, so that the same words
// show in the window, the browser and the tests.
import { store } from "../store.js";
import { $, show } from "../dom.js";
import * as actions from "../actions.js";

const MAY_TERMINATE = "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
  "podem ter a consulta cancelada e depois a sessão encerrada.";
const CANCEL_ONLY = "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
  "podem ter a consulta cancelada; nenhuma sessão será encerrada.";

function paint() {
  const q = store.question;
  const dlg = $("run-confirm");
  if (!q || q.kind !== "run") {
    if (dlg.open) dlg.close();
    return;
  }
  $("run-confirm-title").textContent = q.title;
  const target = $("run-confirm-target");
  target.textContent = q.target || "";
  show(target, Boolean(q.target));
  const never = q.choices.neverTerminate === true;
  $("run-confirm-never").checked = never;
  $("run-confirm-text").textContent = never ? CANCEL_ONLY : MAY_TERMINATE;
  if (!dlg.open) {
    dlg.returnValue = "";
    dlg.showModal();
  }
}

export function bindRunConfirm() {
  const dlg = $("run-confirm");
  $("run-confirm-never").addEventListener("change", (e) => actions.setChoice("neverTerminate", e.target.checked));
  // "Executar", "Cancelar" and Esc all close the dialog; its return value says which.
  dlg.addEventListener("close", () => {
    if (store.question?.kind === "run") actions.answer(dlg.returnValue === "run" ? "run" : null);
  });
  store.on("question", paint);
}
