#pragma once
// The maintenance run: cycles of VACUUM over the tables that need it, the
// optional index phase, a final measurement, the stored report and the
// summary event. Every step is a run event in the session's run document.
#include <memory>
#include <stop_token>

#include "session/app_state.h"
#include "run/maintenance_options.h"
#include "run/run_timings.h"
#include "sync/once_signal.h"

namespace limpera::run {

// How the run's owner reaches into a run it is ending.
struct RunControl {
  // Requested: the run opens and re-opens no connection any more (it is
  // cancelled through its handle at the same time, and ends as a
  // cancelled run does).
  std::stop_token stop;
  // Closed: every wait of every session of the run ends at once (the
  // owner stops waiting for the run's statements to be stopped on the
  // server). May be null.
  std::shared_ptr<const sync::OnceSignal> cut;
};

// Runs to the end on the calling thread. Expects the session's run handle
// to be installed already (the start endpoint does it) and always clears it
// before returning — also when the session was disconnected before the run
// could read its database (then nothing touches the database and nothing
// is reported), when a connection or list fails, and when something
// unexpected is thrown. Every run that read its database stores a report
// and emits run_summary naming it, a failed one too: run_error first
// (where the failure happened), then the report of what was done ("outcome"
// "failed", with the error), then run_summary. Both connections are closed
// on every way out, the monitor connection first. Shares ownership of the
// session for its length. Never throws.
void RunMaintenance(std::shared_ptr<session::AppState> state, MaintenanceOptions options,
                    RunTimings timings = RunTimings(), RunControl control = {});

}  // namespace limpera::run
