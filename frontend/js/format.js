// How the page writes times, dates, durations, sizes, percents and
// outcomes (pt-BR). One form for every figure on screen: a size the server
// sends is shown from its byte figure, never in the server's own wording.
import { num, str } from "./dom.js";

// HH:MM:SS of `seconds` since 1970 (an event's "t"), or of now.
export function fmtTs(seconds) {
  const when = Number.isFinite(seconds) && seconds > 0 ? new Date(seconds * 1000) : new Date();
  return when.toLocaleTimeString("pt-BR", {
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });
}

// HH:MM of an ISO date-time text; empty when it does not parse.
export function fmtHourMinute(iso) {
  const d = new Date(str(iso));
  if (!iso || Number.isNaN(d.getTime())) return "";
  return d.toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit", hour12: false });
}

// Outcomes are stored in English; the page speaks Portuguese.
const OUTCOME_WORDS = { SUCCESS: "concluída", CANCELLED: "cancelada", ERROR: "erro", SKIPPED: "pulada", BLOCKED: "bloqueada" };

export function outcomeWord(outcome) {
  const o = str(outcome);
  return OUTCOME_WORDS[o.toUpperCase()] || o.toLowerCase();
}

// A table's status in the list once the run is done with it, by the
// result's outcome: the dot's class and the words. An outcome not listed
// is a failure named by its own word.
const OUTCOME_STATUS = {
  SUCCESS: "ok",
  CANCELLED: "cancelled",
  ERROR: "fail",
  SKIPPED: "skip",
  BLOCKED: "blocked",
};

export function outcomeStatus(outcome) {
  const o = str(outcome).toUpperCase();
  return { status: OUTCOME_STATUS[o] || "fail", label: outcomeWord(o) };
}

// Row statuses as the run document stores them. A table the run left alone
// (skip), gave up on while another session held it (blocked) or stopped
// (cancelled) was not maintained, and did not fail either.
export const STATUS_WORDS = {
  run: "executando…", ok: "concluída", fail: "falhou", skip: "pulada", blocked: "bloqueada", cancelled: "cancelada",
};

// Who held a table the run gave up on (a result's blocked_by): each
// session by its PID (a prepared transaction by its name) and why the
// monitor left it alone; "" for none recorded.
export function blockedByText(list) {
  const sessions = Array.isArray(list) ? list.filter((s) => s && typeof s === "object") : [];
  return sessions.map((s) => {
    const who = s.pid === null || s.pid === undefined ? "transação preparada " + str(s.gid) : "pid " + str(s.pid);
    return who + (s.user ? " (" + str(s.user) + ")" : "") + (s.reason ? " — " + str(s.reason) : "");
  }).join("; ");
}

export function fmtDate(iso) {
  if (iso === undefined || iso === null || iso === "") return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return d.toLocaleString("pt-BR", {
    day: "2-digit", month: "2-digit", year: "numeric",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });
}

// "PostgreSQL 15.4 (Debian …)" → "15.4"
export function versionNumber(v) {
  return str(v).trim().split(/\s+/)[1] || "";
}

export function firstLine(v) {
  return str(v).split(/\r?\n/)[0];
}

export function fmtAgePretty(sec) {
  const s = Math.floor(num(sec));
  if (!s || s <= 0) return "—";
  if (s < 60) return s + "s";
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r ? m + "m" + r + "s" : m + "m";
}

export function fmtDuration(d) {
  return d === undefined || d === null || d === "" ? "—" : fmtDecimal(d) + "s";
}

const COUNT = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });
const ONE_DECIMAL = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const UP_TO_ONE_DECIMAL = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 1 });

// A whole number with thousands separators: 12345 → "12.345".
export function fmtCount(n) {
  return COUNT.format(Math.round(num(n)));
}

// A figure with at most one decimal, in the page's form: 2.5 → "2,5", 3 → "3".
export function fmtDecimal(n) {
  return UP_TO_ONE_DECIMAL.format(num(n));
}

// A percent with one decimal: 53.84 → "53,8%"; "—" for what is not a number.
export function fmtPct(v) {
  if (v === undefined || v === null || v === "" || !Number.isFinite(Number(v))) return "—";
  return ONE_DECIMAL.format(Number(v)) + "%";
}

// A size in bytes in the units PostgreSQL uses (powers of 1024: B, kB, MB,
// GB, TB), one decimal below 100 of a unit: 1536 → "1,5 kB".
export function fmtBytes(bytes) {
  let v = num(bytes);
  const sign = v < 0 ? "-" : "";
  v = Math.abs(v);
  if (v < 1024) return sign + COUNT.format(v) + " B";
  const units = ["kB", "MB", "GB", "TB", "PB"];
  let u = -1;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return sign + (v < 100 ? ONE_DECIMAL.format(v) : COUNT.format(v)) + " " + units[u];
}

const UNIT_POWERS = { b: 0, byte: 0, bytes: 0, kb: 1, mb: 2, gb: 3, tb: 4, pb: 5 };

// The bytes a size text of the server stands for: pg_size_pretty's
// ("1684 MB", "900 bytes") or the program's own ("582.4 MB", "0 B", "0");
// null for a text that is no size. For reports written before the server
// sent byte figures beside its texts.
export function bytesOfText(text) {
  const m = /^\s*(-?\d+(?:[.,]\d+)?)\s*([a-zA-Z]*)\s*$/.exec(str(text));
  if (!m) return null;
  const value = Number(m[1].replace(",", "."));
  const power = m[2] === "" ? 0 : UNIT_POWERS[m[2].toLowerCase()];
  if (!Number.isFinite(value) || power === undefined) return null;
  return Math.round(value * 1024 ** power);
}

// A size the server sent as a byte figure and a text: the figure in the
// page's form; the text's own figure when the byte figure is absent; the
// text itself when it is no size either, and `none` when both are missing.
export function fmtSize(bytes, text, none = "—") {
  if (typeof bytes === "number" && Number.isFinite(bytes)) return fmtBytes(bytes);
  const parsed = bytesOfText(text);
  if (parsed !== null) return fmtBytes(parsed);
  return str(text) || none;
}

// One formatter made once: toLocaleString with options builds a new one on
// every call, which costs a windowed list of thousands of tables a frame.
const STAMP = new Intl.DateTimeFormat("pt-BR", {
  day: "2-digit", month: "2-digit", year: "2-digit", hour: "2-digit", minute: "2-digit", hour12: false,
});

// Day, month, two-digit year and time of a moment in milliseconds:
// "15/12/26 14:02".
export function fmtStamp(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "";
  return STAMP.format(d).replace(",", "");
}

// What a run's monitor did to a session, as the page says it.
const SESSION_ACTIONS = { spared: "Sessão preservada", cancelled: "Consulta cancelada", terminated: "Sessão encerrada" };

// One session a run's monitor spared, cancelled or terminated, in one line
// of plain text: what was done, who it was (pid, user, application, client
// address, state, the start of its query) and why. Escape it for markup.
export function sessionText(s) {
  const field = (v) => (v === undefined || v === null || v === "" ? "—" : String(v));
  const query = str(s.query).replace(/\s+/g, " ").trim();
  const action = SESSION_ACTIONS[str(s.action)] || field(s.action);
  return action + (s.accepted === false ? " (o servidor recusou o sinal)" : "") +
    " — pid " + field(s.pid) + " · usuário " + field(s.user) + " · aplicação " + field(s.application) +
    " · cliente " + field(s.client_addr) + " · estado " + field(s.state) +
    " · consulta: " + (query.length > 120 ? query.slice(0, 120) + "…" : query || "—") +
    (s.reason ? " · motivo: " + str(s.reason) : "");
}
