// Rows of cells as CSV text, safe to open in a spreadsheet.

// One field: numbers as they are; text quoted when it holds a separator,
// a quote or a line break, and a text a spreadsheet would take for a
// formula (= + - @, tab, carriage return first) starts with an apostrophe.
export function csvField(v) {
  if (v === undefined || v === null) return "";
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : "";
  let s = String(v);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /[",\r\n]/.test(s) || s !== String(v) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

export function toCsv(rows) {
  return rows.map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n";
}
