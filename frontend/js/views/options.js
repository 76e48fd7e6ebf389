// The run options of the workspace: mode, index phase, cycles and thresholds.
import { store } from "../store.js";
import { $ } from "../dom.js";
import * as actions from "../actions.js";

const FIELDS = { "opt-threshold": "threshold", "opt-dead": "minDead", "opt-cycles": "maxCycles" };

function paint() {
  const o = store.runOptions;
  for (const b of document.querySelectorAll("#mode-seg [data-mode]")) b.classList.toggle("active", b.dataset.mode === o.mode);
  $("opt-online").checked = o.onlineRewrite;
  $("opt-online").disabled = o.mode !== "full";
  $("opt-reindex").checked = o.reindex;
  $("opt-reindex-all").checked = o.reindexAll;
  $("opt-reindex-all").disabled = !o.reindex;
  for (const [id, key] of Object.entries(FIELDS)) {
    const el = $(id);
    if (el.value !== o[key]) el.value = o[key];
  }
}

export function bindOptions() {
  for (const b of document.querySelectorAll("#mode-seg [data-mode]")) {
    b.addEventListener("click", () => actions.setMode(b.dataset.mode));
  }
  $("opt-online").addEventListener("change", (e) => actions.setOnlineRewrite(e.target.checked));
  $("opt-reindex").addEventListener("change", (e) => actions.setReindex(e.target.checked));
  $("opt-reindex-all").addEventListener("change", (e) => actions.setReindexAll(e.target.checked));
  for (const [id, key] of Object.entries(FIELDS)) {
    $(id).addEventListener("input", (e) => actions.editOption(key, e.target.value));
    $(id).addEventListener("change", () => actions.settleField(key));
  }
  store.on("runOptions", paint);
}
