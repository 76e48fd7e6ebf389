// The window around the views: the close button and the context menu.
import { api } from "./api.js";
import { $ } from "./dom.js";
import { stopPolls } from "./poll.js";

async function shutdown() {
  if (!window.confirm("Deseja realmente fechar o limpera?")) return;
  try {
    await api("/api/shutdown", {});
  } catch {
    // The server may already be gone; the page closes all the same.
  }
  stopPolls();
  document.body.innerHTML =
    '<div class="shutdown-screen"><h1>limpera encerrado</h1>' +
    '<p class="muted">A aplicação foi finalizada com sucesso.</p></div>';
}

export function bindChrome() {
  $("btn-shutdown").addEventListener("click", shutdown);
  // A desktop window has no web context menu; fields keep theirs for copy and paste.
  document.addEventListener("contextmenu", (e) => {
    const t = e.target;
    if (t instanceof Element && t.closest("input, textarea, [contenteditable]:not([contenteditable='false'])")) return;
    if (t instanceof HTMLElement && t.isContentEditable) return;
    e.preventDefault();
  });
}
