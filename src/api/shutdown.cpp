#include "api/shutdown.h"

#include <thread>

namespace limpera::api {

nlohmann::json ApiShutdown(session::AppState& state, const RouteContext&) {
  // The timer owns a share of the state, so it may outlive the request
  // (and even the server) safely; the callback guards its own target.
  std::thread([self = state.shared_from_this()] {
    std::this_thread::sleep_for(kShutdownDelay);
    try {
      if (auto callback = self->OnShutdown()) callback();
    } catch (...) {
    }
  }).detach();
  return {{"ok", true}};
}

}  // namespace limpera::api
