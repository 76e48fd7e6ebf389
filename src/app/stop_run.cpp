#include "app/stop_run.h"

#include <thread>

#include "run/run_cancel.h"

namespace limpera::app {

void StopRunInProgress(session::AppState& state, std::chrono::milliseconds wait) {
  auto run = state.Run();
  if (!run) return;
  run::CancelRun(*run);
  // The run clears its handle from the session as its last step.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (state.Run() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace limpera::app
