// Small helpers over the document: lookup by id, escaping for markup,
// tolerant reading of server fields, showing and hiding.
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

// A record the server sent as a JSON object (not an array), or null.
export function record(v) {
  return v && typeof v === "object" && !Array.isArray(v) ? v : null;
}

// The objects of a list the server sent (an absent or odd list is empty).
export function records(v) {
  return Array.isArray(v) ? v.filter((x) => x && typeof x === "object") : [];
}

export function show(el, on) {
  if (typeof el === "string") el = $(el);
  if (el) el.classList.toggle("hidden", !on);
}

// An element with a class and text (both optional).
export function make(tag, cls, text) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}
