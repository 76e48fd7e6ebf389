// The run options' fields as they take effect: an empty or unreadable field
// falls back to its default, a value that is not whole where it must be is
// cut to what counts, and a value out of range is refused with a message.
// Pure: the caller keeps the texts.
export const OPTION_RULES = {
  threshold: { field: "opt-threshold", def: "1.0", parse: parseFloat, min: 0, max: Infinity,
    refuse: "O limiar de fragmentação não pode ser negativo." },
  minDead: { field: "opt-dead", def: "100", parse: (t) => Math.trunc(Number(t)), min: 0, max: Infinity,
    refuse: "O mínimo de fragmentos não pode ser negativo." },
  maxCycles: { field: "opt-cycles", def: "10", parse: (t) => Math.trunc(Number(t)), min: 1, max: 50,
    refuse: "O máximo de ciclos vai de 1 a 50." },
};

// One field's text → { text: what the field should show, value: the
// number, or null when it is out of range }.
export function settleOption(key, text) {
  const o = OPTION_RULES[key];
  const t = String(text ?? "").trim();
  let v = t === "" ? NaN : o.parse(t);
  let shown = String(text ?? "");
  if (!Number.isFinite(v)) {
    shown = o.def;
    v = o.parse(o.def);
  } else if (Number(t) !== v) {
    shown = String(v);  // a minimum of "150.7" counts as 150: the field says so
  }
  return { text: shown, value: v >= o.min && v <= o.max ? v : null };
}
