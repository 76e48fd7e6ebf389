#include "app/run_start.h"

#include "run/run_launch.h"

namespace limpera::app {

std::expected<void, std::string> StartMaintenance(std::shared_ptr<session::AppState> state,
                                                  run::MaintenanceOptions options) {
  return run::LaunchRun(std::move(state), std::move(options));
}

}  // namespace limpera::app
