#include "app/run_start.h"

namespace limpera::app {

std::expected<void, std::string> StartMaintenance(run::RunOwner& runs, std::shared_ptr<session::AppState> state,
                                                  std::shared_ptr<session::RunHandle> handle,
                                                  run::MaintenanceOptions options) {
  return runs.Start(std::move(state), std::move(handle), std::move(options));
}

}  // namespace limpera::app
