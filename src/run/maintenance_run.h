#pragma once
// The maintenance run: cycles of VACUUM over the tables that need it, the
// optional index phase, a final measurement, the stored report and the
// summary event. Every step is a run event in the session's run document.
#include <memory>

#include "session/app_state.h"
#include "run/maintenance_options.h"
#include "run/run_timings.h"

namespace limpera::run {

// Runs to the end on the calling thread. Expects the session's run handle
// to be installed already (the start endpoint does it) and always clears it
// before returning — also when the session was disconnected before the run
// could read its database (then nothing touches the database), when a
// connection or list fails (run_error, no report), and when something
// unexpected is thrown. Both connections are closed on every way out, the
// monitor connection first. Shares ownership of the session for its length.
// Never throws.
void RunMaintenance(std::shared_ptr<session::AppState> state, MaintenanceOptions options, RunTimings timings = RunTimings());

}  // namespace limpera::run
