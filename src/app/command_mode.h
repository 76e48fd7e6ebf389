#pragma once
// `limpera diagnose` and `limpera run`: the page's diagnosis and
// maintenance from a shell or a scheduler, on the same session, selection
// and engine the page drives (blocker monitor, events, reports).
#include "app/options.h"

namespace limpera::app {

// Runs the subcommand to its end and returns the exit status: 0 done; 1
// failed (connection, password, analysis, run) or cancelled (SIGINT or
// SIGTERM, which stop the statement in flight and leave the report
// stored); 3 when some table was blocked or skipped (run_status.h).
// Standard output gets the summary, or with --json only the JSON (the
// select reply; the run's report). Standard error gets the progress and
// the messages; the log file gets the rest (not standard error).
int RunCommand(const Options& options);

}  // namespace limpera::app
