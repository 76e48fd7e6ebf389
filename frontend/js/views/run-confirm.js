// The confirmation before a run starts: who its monitor may signal, and the
// run's choice never to end a session. An in-page dialog, so that the same
// words show in the window, the browser and the tests.
import { $, show } from "../dom.js";

const MAY_TERMINATE = "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
  "podem ter a consulta cancelada e depois a sessão encerrada.";
const CANCEL_ONLY = "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
  "podem ter a consulta cancelada; nenhuma sessão será encerrada.";

function sayWho() {
  $("run-confirm-text").textContent = $("run-confirm-never").checked ? CANCEL_ONLY : MAY_TERMINATE;
}

// Asks before a run (of one table when `table` is given, under `title` when
// it is not the usual optimization). Resolves with
// { neverTerminate } when the user chose "Executar", with null on
// "Cancelar", Esc, or when the dialog is already open.
export function confirmRun(table, title) {
  const dlg = $("run-confirm");
  if (dlg.open) return Promise.resolve(null);
  $("run-confirm-title").textContent = title || (table ? "Otimizar tabela" : "Executar manutenção");
  const target = $("run-confirm-target");
  target.textContent = table || "";
  show(target, Boolean(table));
  sayWho();
  dlg.returnValue = "";
  return new Promise((resolve) => {
    dlg.addEventListener("close", () => {
      resolve(dlg.returnValue === "run" ? { neverTerminate: $("run-confirm-never").checked } : null);
    }, { once: true });
    dlg.showModal();
  });
}

export function bindRunConfirm() {
  $("run-confirm-never").addEventListener("change", sayWho);
}
