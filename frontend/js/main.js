// limpera page: native modules, no libraries. Every text that comes from
// the server or a report reaches markup only through esc() (dom.js);
// handlers are bound with addEventListener, never written into markup.
//
// The shape: store.js holds the page's state; the views (views/) paint
// what they subscribe to and raise the user's intentions through
// actions.js, the only module that talks to the server and changes the
// state; components/ holds the pieces views build with.
import * as actions from "./actions.js";
import { bindActivity } from "./views/activity.js";
import { bindAsk } from "./views/ask.js";
import { bindChrome } from "./views/chrome.js";
import { bindDatabases } from "./views/databases.js";
import { bindHorizon } from "./views/horizon.js";
import { bindInvalidIndexes } from "./views/invalid-indexes.js";
import { bindLogin } from "./views/login.js";
import { bindMeasure } from "./views/measure.js";
import { bindNav } from "./views/nav.js";
import { bindOptions } from "./views/options.js";
import { bindProgress } from "./views/progress.js";
import { bindReportDetail } from "./views/report-detail.js";
import { bindTrends } from "./views/report-trends.js";
import { bindReports } from "./views/reports.js";
import { bindRun } from "./views/run.js";
import { bindRunConfirm } from "./views/run-confirm.js";
import { bindRunLog } from "./views/run-log.js";
import { bindStatsReset } from "./views/stats-reset.js";
import { bindStatusBar } from "./views/status-bar.js";
import { bindTables } from "./views/tables.js";
import { bindUpdateBar } from "./views/update-bar.js";
import { bindWorkspace } from "./views/workspace.js";
import { bindWraparound } from "./views/wraparound.js";

// Reachable by name, for the embedding shell.
window.openReport = actions.openReport;
window.exportFinished = actions.exportFinished;
window.limperaCloseRequested = actions.closeRequested;

for (const bind of [bindChrome, bindAsk, bindNav, bindStatusBar, bindLogin, bindDatabases, bindWorkspace, bindOptions, bindRun,
  bindRunConfirm, bindRunLog, bindProgress, bindTables, bindMeasure, bindWraparound, bindInvalidIndexes,
  bindHorizon, bindStatsReset, bindActivity, bindReports,
  bindReportDetail, bindTrends, bindUpdateBar]) bind();
actions.startPolls();
actions.boot();
