// The run's log box: one line per event, with the event's own time,
// scrolled to its end once for each batch of lines.
import { store } from "../store.js";
import { $, esc } from "../dom.js";
import { fmtTs } from "../format.js";

let scrollAsked = false;

function lineElement({ text, style, t }) {
  const line = document.createElement("div");
  line.className = "log-line" + (style ? " " + style : "");
  line.innerHTML = '<span class="log-ts">' + esc(fmtTs(t)) + "</span> " + esc(text);
  return line;
}

// Lines come in bursts (a poll's batch of events): the box is scrolled
// once, after the burst, not once per line.
function scrollSoon() {
  if (scrollAsked) return;
  scrollAsked = true;
  queueMicrotask(() => {
    scrollAsked = false;
    const log = $("run-log");
    log.scrollTop = log.scrollHeight;
  });
}

function paint({ keys }) {
  const log = $("run-log");
  const lines = store.runLog;
  if (keys === null) {
    log.textContent = "";
    if (lines.length === 0) return;
  }
  const from = keys === null ? 0 : keys;
  const frag = document.createDocumentFragment();
  for (let i = from; i < lines.length; i++) frag.appendChild(lineElement(lines[i]));
  log.appendChild(frag);
  scrollSoon();
}

export function bindRunLog() {
  store.on("runLog", paint);
}
