#pragma once
// POST /api/shutdown: end the program.
#include <chrono>

#include "api/routes.h"

namespace limpera::api {

// Replies {"ok": true}; 200 ms later, on a task of its own, runs the
// state's shutdown callback (failures inside it are ignored).
nlohmann::json ApiShutdown(session::AppState& state, const RouteContext& ctx);

inline constexpr std::chrono::milliseconds kShutdownDelay{200};

}  // namespace limpera::api
