#pragma once
// Ending the maintenance run in progress when the program ends.
#include <chrono>

#include "session/app_state.h"

namespace limpera::app {

// When a run is in progress: cancels it (the flag and the statement in
// flight on the server) and waits up to `wait` for the run to end, which
// closes its connections. Returns at once when no run is in progress.
void StopRunInProgress(session::AppState& state, std::chrono::milliseconds wait);

}  // namespace limpera::app
