// Every other question the page asks, in its own dialog: a title, the
// question, and two answers.
import { store } from "../store.js";
import { $ } from "../dom.js";
import * as actions from "../actions.js";

function paint() {
  const q = store.question;
  const dlg = $("ask");
  if (!q || q.kind !== "ask") {
    if (dlg.open) dlg.close();
    return;
  }
  $("ask-title").textContent = q.title;
  $("ask-text").textContent = q.text;
  const yes = $("ask-yes");
  yes.textContent = q.yes;
  yes.className = "btn " + (q.danger ? "btn-danger-solid" : "btn-primary");
  $("ask-no").textContent = q.no || "Cancelar";
  if (!dlg.open) {
    dlg.returnValue = "";
    dlg.showModal();
  }
}

export function bindAsk() {
  const dlg = $("ask");
  dlg.addEventListener("close", () => {
    if (store.question?.kind === "ask") actions.answer(dlg.returnValue === "yes" ? "yes" : null);
  });
  store.on("question", paint);
}
