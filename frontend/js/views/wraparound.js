// Transaction-ID wraparound: the workspace tile with the database's age and
// verdict, and the group of tables at their freeze limit that the dead-tuple
// threshold leaves out, which the user selects and runs (VACUUM FREEZE)
// through the same run control as any maintenance.
import { store } from "../store.js";
import { $, esc, show, str } from "../dom.js";
import { fmtSize } from "../format.js";
import * as actions from "../actions.js";

const LIMIT = 2147483648;

// 1234567 → "1.234.567"; null for what the server could not read.
function grouped(v) {
  return typeof v === "number" && Number.isFinite(v) ? Math.round(v).toLocaleString("pt-BR") : null;
}

// The tile's short figure: "812", "110 mil", "1,2 mi", "215 mi", "1,07 bi".
function compact(v) {
  if (typeof v !== "number" || !Number.isFinite(v)) return "—";
  if (v < 1e4) return grouped(v);
  if (v < 1e6) return Math.round(v / 1e3).toLocaleString("pt-BR") + " mil";
  if (v < 1e9) return (v / 1e6).toLocaleString("pt-BR", { maximumFractionDigits: v < 1e7 ? 1 : 0 }) + " mi";
  return (v / 1e9).toLocaleString("pt-BR", { maximumFractionDigits: 2 }) + " bi";
}

const VERDICT_CLASS = { "ok": "ok", "atenção": "warn", "crítico": "crit" };

function record() {
  const w = store.wsWraparound;
  return w && typeof w === "object" && !Array.isArray(w) ? w : null;
}

// The thresholds the verdict follows, with the server's own limits.
function tileTooltip(w) {
  const fma = grouped(w.autovacuum_freeze_max_age) || "desconhecido";
  const mfma = grouped(w.autovacuum_multixact_freeze_max_age) || "desconhecido";
  const lines = [
    "Idade da transação mais antiga não congelada do banco (age(datfrozenxid)): " +
      (grouped(w.datfrozenxid_age) || "indisponível") + "; multixacts (mxid_age(datminmxid)): " +
      (grouped(w.datminmxid_age) || "indisponível") + ".",
    "ok — abaixo de autovacuum_freeze_max_age (" + fma + ") e de autovacuum_multixact_freeze_max_age (" + mfma +
      "), e nenhuma tabela no seu limite de congelamento.",
    "atenção — idade igual ou acima de um desses limites, ou alguma tabela no limite de congelamento dela " +
      "(o autovacuum passa a congelar à força; convém congelar antes, no seu horário).",
    "crítico — idade acima de 50% do limite de 2³¹ (" + grouped(LIMIT / 2) + " de " + grouped(LIMIT) +
      "): o PostgreSQL avisa a 40 milhões do limite e depois deixa de aceitar novas transações.",
  ];
  if (str(w.verdict_reason)) lines.push("Agora: " + str(w.verdict_reason) + ".");
  return lines.join("\n");
}

// The workspace's fifth tile; "—" while the analysis carries no wraparound record.
function paintTile() {
  const tile = $("wrap-tile");
  const w = store.wsHasAnalysis ? record() : null;
  const value = tile.querySelector(".stat-value");
  if (!w) {
    tile.removeAttribute("title");
    value.textContent = "—";
    return;
  }
  const verdict = str(w.verdict);
  const cls = VERDICT_CLASS[verdict] || "unknown";
  tile.title = tileTooltip(w);
  value.innerHTML = '<span class="wrap-age">' + esc(compact(w.datfrozenxid_age)) + "</span> " +
    '<span class="wrap-verdict wrap-' + cls + '">' + esc(verdict || "desconhecido") + "</span>";
}

function groupTables() {
  const w = record();
  return w && Array.isArray(w.tables) ? w.tables.filter((t) => t && typeof t === "object") : [];
}

function selectedNames() {
  return [...document.querySelectorAll("#wrap-list input.wrap-pick:checked")].map((c) => c.value);
}

function syncButton() {
  const n = selectedNames().length;
  const btn = $("wrap-run");
  btn.disabled = store.runActive || n === 0;
  btn.textContent = n > 0 ? "Congelar selecionadas (" + n + ")" : "Congelar selecionadas";
  const all = $("wrap-all");
  const boxes = document.querySelectorAll("#wrap-list input.wrap-pick");
  all.checked = boxes.length > 0 && n === boxes.length;
  all.indeterminate = n > 0 && n < boxes.length;
  all.disabled = store.runActive;
  for (const b of boxes) b.disabled = store.runActive;
}

function ageCell(age, limit) {
  const a = grouped(age);
  if (a === null) return '<td class="num mono">—</td>';
  const share = typeof age === "number" && typeof limit === "number" && limit > 0
    ? " (" + Math.round((age / limit) * 100) + "% do limite)" : "";
  return '<td class="num mono" title="' + esc(a + share) + '">' + esc(a) + "</td>";
}

// The group as the latest analysis has it; hidden when empty.
function paintGroup() {
  const tables = groupTables();
  show("wrap-group", tables.length > 0);
  $("wrap-count").textContent = tables.length + " tabela(s)";
  $("wrap-list").innerHTML = tables.map((t) => {
    const qn = str(t.qualified_name);
    return '<tr data-qn="' + esc(qn) + '">' +
      '<td class="wrap-pick-cell"><input type="checkbox" class="wrap-pick" value="' + esc(qn) + '" aria-label="Selecionar ' +
      esc(str(t.schema) + "." + str(t.name)) + '"></td>' +
      '<td><span class="obj-schema">' + esc(t.schema) + '</span>.<span class="obj-name">' + esc(t.name) + "</span></td>" +
      ageCell(t.xid_age, t.freeze_max_age) +
      '<td class="num mono">' + esc(grouped(t.freeze_max_age) || "—") + "</td>" +
      ageCell(t.mxid_age, t.multixact_freeze_max_age) +
      '<td class="num mono">' + esc(fmtSize(t.size_bytes, t.size_pretty)) + "</td></tr>";
  }).join("");
  syncButton();
}

export function bindWraparound() {
  store.on("wsWraparound", paintGroup);
  store.on(["wsWraparound", "wsHasAnalysis"], paintTile);
  store.on("runActive", syncButton);
  $("wrap-list").addEventListener("change", syncButton);
  $("wrap-all").addEventListener("change", () => {
    const on = $("wrap-all").checked;
    for (const b of document.querySelectorAll("#wrap-list input.wrap-pick")) b.checked = on;
    syncButton();
  });
  $("wrap-run").addEventListener("click", () => actions.freezeTables(selectedNames()));
}
