// The notice of a newer version under the title bar, and the check button.
import { api } from "../api.js";
import { $, show, str, toast } from "../dom.js";

// The last answer about a newer version, and whether the user put the bar
// away for this session.
let updateInfo = null;
let updateDismissed = false;

function showUpdateBar(info) {
  if (updateDismissed) return;
  $("update-version").textContent = str(info.latest_version) || "—";
  show("btn-update-notes", !!info.notes_url);
  show("update-bar", true);
}

export async function autoUpdateCheck() {
  if (updateDismissed) return;
  try {
    const info = await api("/api/update/status");
    updateInfo = info;
    if (info.available === true) showUpdateBar(info);
  } catch {
    // The automatic check stays silent.
  }
}

function bindDismiss() {
  $("btn-update-dismiss").addEventListener("click", () => {
    updateDismissed = true;
    show("update-bar", false);
  });
}

function bindNotes() {
  $("btn-update-notes").addEventListener("click", async () => {
    if (!updateInfo || !updateInfo.notes_url) return;
    try {
      await api("/api/external/open", { url: str(updateInfo.notes_url) });
    } catch (err) {
      toast(err.message, "err");
    }
  });
}

// The title bar's button asks the server to look again, and says what it found.
function bindCheckNow() {
  $("btn-check-update").addEventListener("click", async () => {
    let info;
    try {
      info = await api("/api/update/status?force=1");
    } catch (err) {
      toast(err.message, "err");
      return;
    }
    updateInfo = info;
    updateDismissed = false;
    if (info.available === true) {
      showUpdateBar(info);
      toast("Nova versão " + str(info.latest_version) + " disponível — olhe a barra acima.", "ok");
    } else {
      show("update-bar", false);
      const v = $("app-version").textContent;
      toast("Verificação realizada — você está atualizado" + (v ? " (v" + v + ")" : "") + ".", "ok");
    }
  });
}

// "Atualizar" asks once more before it downloads; the question goes away
// by itself after a few seconds.
function bindApply() {
  const apply = $("btn-update-apply");
  const confirm = { asking: false, timer: 0 };
  apply.addEventListener("click", () => {
    if (!confirm.asking) {
      askConfirmation(apply, confirm);
      return;
    }
    clearTimeout(confirm.timer);
    confirm.asking = false;
    downloadAndRestart(apply);
  });
}

// First click: the button turns into the question until it times out.
function askConfirmation(apply, confirm) {
  confirm.asking = true;
  apply.textContent = "Confirmar e reiniciar?";
  confirm.timer = setTimeout(() => {
    confirm.asking = false;
    apply.textContent = "Atualizar";
  }, 4000);
}

// Second click: the server downloads and starts the updater; the page then
// asks the server to shut down so the updater can swap the executable.
async function downloadAndRestart(apply) {
  const restore = () => {
    apply.disabled = false;
    apply.textContent = "Atualizar";
  };
  apply.disabled = true;
  apply.textContent = "Baixando…";
  try {
    const r = await api("/api/update/apply", {});
    if (r.restarting !== true) {
      restore();
      return;
    }
    toast("Baixada. Aplicando e reiniciando…");
    updateDismissed = true;
    show("update-bar", false);
    setTimeout(() => {
      api("/api/shutdown", {}).catch(() => {});
    }, 1600);
  } catch (err) {
    restore();
    toast(err.message, "err");
  }
}

export function bindUpdateBar() {
  bindDismiss();
  bindNotes();
  bindCheckNow();
  bindApply();
}
