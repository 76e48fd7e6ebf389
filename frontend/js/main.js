// limpera page: native modules, no libraries. Every text that comes from
// the server or a report reaches markup only through esc() (dom.js);
// handlers are bound with addEventListener, never written into markup.
import { boot } from "./boot.js";
import { bindChrome } from "./chrome.js";
import { startPolls } from "./poll.js";
import { bindDatabases } from "./views/databases.js";
import { bindConnectForm } from "./views/login.js";
import { bindNav } from "./views/nav.js";
import { bindOptions } from "./views/options.js";
import { exportFinished } from "./views/report-detail.js";
import { bindReports, openReport } from "./views/reports.js";
import { bindRun } from "./views/run.js";
import { bindTables } from "./views/tables.js";
import { bindUpdateBar } from "./views/update-bar.js";
import { bindWorkspace } from "./views/workspace.js";
import { bindWraparound } from "./views/wraparound.js";

// Reachable by name, for the embedding shell.
window.openReport = openReport;
window.exportFinished = exportFinished;

bindChrome();
bindNav();
bindConnectForm();
bindDatabases();
bindWorkspace();
bindOptions();
bindRun();
bindTables();
bindWraparound();
bindReports();
bindUpdateBar();
startPolls();
boot();
