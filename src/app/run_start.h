#pragma once
// How the subcommand starts the engine's run: the one place that names the
// engine's launcher, so it can follow the engine when that changes.
#include <expected>
#include <memory>
#include <string>

#include "run/maintenance_options.h"
#include "session/app_state.h"

namespace limpera::app {

// Starts the maintenance run of `state`'s selected database in the
// background, as POST /api/run does; the run handle must be claimed
// already. The error is the system's reason when nothing could start.
std::expected<void, std::string> StartMaintenance(std::shared_ptr<session::AppState> state,
                                                  run::MaintenanceOptions options);

}  // namespace limpera::app
