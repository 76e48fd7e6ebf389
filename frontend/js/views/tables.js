// The workspace's table list: one row per table above the threshold,
// with its status during a run.
import { store } from "../store.js";
import { $, esc, num, str } from "../dom.js";
import { runSingleTable } from "./run.js";

const rowStatuses = new Map();

export const rowEls = new Map();

export function renderTables() {
  const body = $("tables-list");
  rowEls.clear();
  $("tables-count-label").textContent = store.wsTables.length + " tabela(s)";
  if (store.wsTables.length === 0) {
    body.innerHTML = '<tr><td colspan="7" class="empty-row">Nenhuma tabela acima do limiar — tudo dentro dos limites. ✨</td></tr>';
    return;
  }
  const frag = document.createDocumentFragment();
  for (const t of store.wsTables) {
    const qn = str(t.qualified_name);
    const ratio = num(t.dead_ratio);
    const sev = ratio >= 10 ? "bad" : ratio >= 2 ? "warn" : "";
    const width = Math.max(0, Math.min(100, ratio));
    const est = store.wsEstimates[qn] && typeof store.wsEstimates[qn] === "object" ? store.wsEstimates[qn] : null;
    const tr = document.createElement("tr");
    tr.innerHTML =
      '<td class="obj"><div class="obj-name">' + esc(t.name) + '</div><div class="obj-schema mono">' + esc(t.schema) + "</div></td>" +
      '<td class="frag"><div class="frag-cell"><div class="bar-wrap"><div class="bar-fill ' + sev + '"></div></div><span class="frag-val mono">' + esc(ratio.toFixed(1)) + "%</span></div></td>" +
      '<td class="num mono">' + esc(str(t.size_pretty) || "—") + "</td>" +
      '<td class="num mono">' + esc((est && str(est.recoverable_pretty)) || "—") + "</td>" +
      '<td class="num mono">' + esc(t.n_dead_tup) + "</td>" +
      '<td class="status"><span class="dot"></span>—</td>' +
      '<td class="col-action"><button type="button" class="btn btn-sm btn-row">▶</button></td>';
    // Set through the style object: the page's policy refuses style attributes in markup.
    tr.querySelector(".bar-fill").style.width = width + "%";
    const btn = tr.querySelector(".btn-row");
    btn.title = "Otimizar apenas esta tabela (" + str(t.name) + ")";
    btn.disabled = store.runActive;
    btn.addEventListener("click", () => runSingleTable(qn));
    rowEls.set(qn, tr);
    frag.appendChild(tr);
  }
  body.textContent = "";
  body.appendChild(frag);
  for (const [qn, s] of rowStatuses) {
    if (rowEls.has(qn)) paintStatus(qn, s);
  }
}

function paintStatus(qn, s) {
  const tr = rowEls.get(qn);
  if (!tr) return;
  const cls = s.status === "run" || s.status === "ok" || s.status === "fail" ? " " + s.status : "";
  tr.querySelector("td.status").innerHTML = '<span class="dot' + cls + '"></span>' + esc(s.label);
}

export function setTableStatus(qn, status, label) {
  const s = { status: str(status), label: str(label) };
  rowStatuses.set(str(qn), s);
  paintStatus(str(qn), s);
}

// A new run starts from clean rows: statuses of earlier runs are gone.
export function clearTableStatuses() {
  rowStatuses.clear();
  for (const tr of rowEls.values()) tr.querySelector("td.status").innerHTML = '<span class="dot"></span>—';
}
