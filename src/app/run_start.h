#pragma once
// How the subcommand starts the engine's run: the one place that names the
// engine's launcher, so it can follow the engine when that changes.
#include <expected>
#include <memory>
#include <string>

#include "run/maintenance_options.h"
#include "run/run_owner.h"
#include "session/app_state.h"
#include "session/run_handle.h"

namespace limpera::app {

// Starts the maintenance run of `state`'s selected database on `runs`, as
// POST /api/run does; `handle` must be claimed already. The error is the
// reason when nothing could start.
std::expected<void, std::string> StartMaintenance(run::RunOwner& runs, std::shared_ptr<session::AppState> state,
                                                  std::shared_ptr<session::RunHandle> handle,
                                                  run::MaintenanceOptions options);

}  // namespace limpera::app
