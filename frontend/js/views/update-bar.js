// The notice of a newer version under the title bar, and the check button.
import { store } from "../store.js";
import { $, show, str } from "../dom.js";
import * as actions from "../actions.js";

function paintBar() {
  const info = store.updateInfo;
  if (store.updateBar && info) {
    $("update-version").textContent = str(info.latest_version) || "—";
    show("btn-update-notes", !!info.notes_url);
  }
  show("update-bar", store.updateBar);
}

function paintApply() {
  const apply = $("btn-update-apply");
  apply.disabled = store.updateBusy;
  apply.textContent = store.updateBusy ? "Baixando…" : store.updateConfirming ? "Confirmar e reiniciar?" : "Atualizar";
}

export function bindUpdateBar() {
  $("btn-update-dismiss").addEventListener("click", actions.dismissUpdate);
  $("btn-update-notes").addEventListener("click", actions.openUpdateNotes);
  $("btn-check-update").addEventListener("click", actions.checkUpdateNow);
  $("btn-update-apply").addEventListener("click", actions.applyUpdate);
  store.on(["updateBar", "updateInfo"], paintBar);
  store.on(["updateBusy", "updateConfirming"], paintApply);
}
