// The workspace's card of invalid indexes, from the diagnosis: hidden when
// the database has none (or they could not be read).
import { store } from "../store.js";
import { $, show } from "../dom.js";
import { fmtCount } from "../format.js";
import { invalidIndexesHtml } from "../components/invalid-indexes.js";

function paint() {
  const list = store.wsHasAnalysis && Array.isArray(store.wsInvalidIndexes) ? store.wsInvalidIndexes : [];
  const html = invalidIndexesHtml(list);
  show("invalid-group", html !== "");
  $("invalid-count").textContent = html ? fmtCount(list.length) + " índice(s)" : "";
  $("invalid-body").innerHTML = html;
}

export function bindInvalidIndexes() {
  store.on(["wsInvalidIndexes", "wsHasAnalysis"], paint);
}
