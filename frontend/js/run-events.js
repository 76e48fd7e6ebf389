// What each event of a run changes on the page (the log lines come from
// run-log.js).
import { store } from "./store.js";
import { $, num, show, str, toast } from "./dom.js";
import { outcomeWord } from "./format.js";
import { setRunningUI, showRunSummary } from "./views/run.js";
import { appendLog, eventLines } from "./views/run-log.js";
import { clearTableStatuses, setTableStatus } from "./views/tables.js";
import { wsName } from "./views/workspace.js";

export function handleEvent(type, ev) {
  store.lastRunEventType = type;
  switch (type) {
    case "run_started":
      if (ev.dbname) store.runDbname = str(ev.dbname);
      store.lastCancelReason = "";
      store.runFailed = false;
      clearTableStatuses();
      if (store.activeView === "workspace" && (!store.runDbname || wsName() === store.runDbname)) setRunningUI(true);
      else {
        store.runActive = true;
        show("run-badge", true);
      }
      $("run-log").textContent = "";
      break;
    case "cycle_started":
      $("run-cycle").textContent = "Ciclo " + str(ev.cycle) + "/" + str(ev.max_cycles);
      break;
    case "table_started":
      $("run-current").textContent = str(ev.table) + " — aguardando…";
      setTableStatus(ev.table, "run", "executando…");
      break;
    case "table_status":
      $("run-current").textContent = str(ev.message);
      return;
    case "table_done": {
      const r = ev.result && typeof ev.result === "object" ? ev.result : null;
      if (!r) return;
      if (str(r.outcome) === "SUCCESS") setTableStatus(r.table, "ok", outcomeWord("SUCCESS"));
      else setTableStatus(r.table, "fail", outcomeWord(r.outcome));
      break;
    }
    case "run_cancelled":
      // The run may go on with its index phase: the layout stays until its
      // summary, or until the state says the run is over.
      store.lastCancelReason = str(ev.reason);
      break;
    case "run_error":
      // The failed run's report and summary follow, but the run does no
      // more work: without this the page would keep a cancel button for it.
      store.runFailed = true;
      setRunningUI(false);
      // Said where it is seen, unless it is history replayed after a reload.
      if (num(ev.t) * 1000 >= store.bootedAt - 1000) toast(str(ev.message) || "Falha na execução.", "err");
      break;
    case "reindex_started":
      // The vacuum's last status would otherwise stand for the whole index phase.
      $("run-current").textContent = str(ev.message);
      break;
    case "run_summary":
      showRunSummary(ev);
      setRunningUI(false);
      break;
    default:
      break;
  }
  for (const [text, style] of eventLines(type, ev, true)) appendLog(text, style, num(ev.t));
}
