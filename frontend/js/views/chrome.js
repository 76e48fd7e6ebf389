// The window around the views: the close button, the context menu, the
// toasts, the closing note, and the focus the page asks for.
import { store } from "../store.js";
import { $, make } from "../dom.js";
import * as actions from "../actions.js";

function toast({ text, kind }) {
  const el = make("div", "toast" + (kind ? " " + kind : ""), text);
  $("toasts").appendChild(el);
  setTimeout(() => el.remove(), 5200);
}

function closingNote() {
  document.body.innerHTML =
    '<div class="shutdown-screen"><h1>limpera encerrado</h1>' +
    '<p class="muted">A aplicação foi finalizada com sucesso.</p></div>';
}

export function bindChrome() {
  $("btn-shutdown").addEventListener("click", actions.shutdown);
  // A desktop window has no web context menu; fields keep theirs for copy and paste.
  document.addEventListener("contextmenu", (e) => {
    const t = e.target;
    if (t instanceof Element && t.closest("input, textarea, [contenteditable]:not([contenteditable='false'])")) return;
    if (t instanceof HTMLElement && t.isContentEditable) return;
    e.preventDefault();
  });
  store.on("notice", ({ value }) => {
    if (value) toast(value);
  });
  store.on("shutDown", ({ value }) => {
    if (value) closingNote();
  });
  store.on("focus", ({ value }) => {
    if (value) $(value.id)?.focus();
  });
}
