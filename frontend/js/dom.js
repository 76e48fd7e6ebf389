// Small helpers over the document: lookup by id, escaping for markup,
// tolerant reading of server fields, showing and hiding, toasts.
export const $ = (id) => document.getElementById(id);

export function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Text of a field as the server sent it; absent values print as nothing.
export function str(v) {
  return v === undefined || v === null ? "" : String(v);
}

export function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function show(el, on) {
  if (typeof el === "string") el = $(el);
  if (el) el.classList.toggle("hidden", !on);
}

export function toast(message, kind) {
  const el = document.createElement("div");
  el.className = "toast" + (kind ? " " + kind : "");
  el.textContent = str(message);
  $("toasts").appendChild(el);
  setTimeout(() => el.remove(), 5200);
}
