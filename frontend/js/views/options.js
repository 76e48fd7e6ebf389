// The run options of the workspace: mode, thresholds, cycles.
import { $, toast } from "../dom.js";

// The option fields as they take effect. An empty or unreadable field
// falls back to its default and shows it, so what is on screen is what is
// sent; a value out of range is refused with a message (null).
const OPTIONS = {
  "opt-threshold": { def: "1.0", parse: parseFloat, min: 0, max: Infinity,
    refuse: "O limiar de fragmentação não pode ser negativo." },
  "opt-dead": { def: "100", parse: (t) => Math.trunc(Number(t)), min: 0, max: Infinity,
    refuse: "O mínimo de fragmentos não pode ser negativo." },
  "opt-cycles": { def: "10", parse: (t) => Math.trunc(Number(t)), min: 1, max: 50,
    refuse: "O máximo de ciclos vai de 1 a 50." },
};

function readOption(id) {
  const o = OPTIONS[id];
  const el = $(id);
  const text = el.value.trim();
  let v = text === "" ? NaN : o.parse(text);
  if (!Number.isFinite(v)) {
    el.value = o.def;
    v = o.parse(o.def);
  } else if (Number(text) !== v) {
    el.value = String(v);  // a minimum of "150.7" counts as 150: the field says so
  }
  return v >= o.min && v <= o.max ? v : null;
}

// The three options, or null after telling the user what is wrong. With
// `resetBad` a value out of range is replaced by its default instead (for
// an analysis the user did not ask for with these fields).
export function readOptions(resetBad = false) {
  const out = {};
  for (const [id, key] of [["opt-threshold", "threshold"], ["opt-dead", "min_dead"], ["opt-cycles", "max_cycles"]]) {
    let v = readOption(id);
    if (v === null && resetBad) {
      $(id).value = OPTIONS[id].def;
      v = readOption(id);
    }
    if (v === null) {
      toast(OPTIONS[id].refuse, "err");
      $(id).focus();
      return null;
    }
    out[key] = v;
  }
  return out;
}

export function quickMode() {
  return document.querySelector("#mode-seg [data-mode].active")?.dataset.mode === "quick";
}

export function bindOptions() {
  for (const b of document.querySelectorAll("#mode-seg [data-mode]")) {
    b.addEventListener("click", () => {
      for (const o of document.querySelectorAll("#mode-seg [data-mode]")) o.classList.toggle("active", o === b);
    });
  }
  for (const id of Object.keys(OPTIONS)) {
    $(id).addEventListener("change", () => readOption(id));
  }
}
