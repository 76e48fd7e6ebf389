#pragma once
// Starting a maintenance run on a thread of its own, and stopping every run
// when the process ends.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "session/app_state.h"
#include "run/maintenance_options.h"
#include "run/run_timings.h"

namespace limpera::run {

// Starts RunMaintenance(state, options, timings) on a new thread that
// shares ownership of the session, so nothing it touches is freed under it.
// The session's run handle must be installed already. Error (with the
// system's message) only when no thread could be started; the handle is
// then left to the caller.
std::expected<void, std::string> LaunchRun(std::shared_ptr<session::AppState> state, MaintenanceOptions options,
                                           RunTimings timings = RunTimings());

// For the end of the process, called by each run mode on its way out while
// the logger still exists: cancels every active run (its signal and the
// statement in flight, as a user's cancel does) and waits up to `timeout`
// for the run threads to end, which closes their connections. True when no
// run thread is left.
bool ShutdownRuns(std::chrono::milliseconds timeout);

// How long the end of the program waits for the cancelled runs.
inline constexpr std::chrono::seconds kRunShutdownWait{10};

// Number of run threads that have not ended yet.
int ActiveRunThreads();

}  // namespace limpera::run
