#pragma once
// GET /api/meta: the program's version.
#include "server/routes.h"

namespace limpera::server {
nlohmann::json apiMeta(AppState& state, const RouteContext& ctx);
}  // namespace limpera::server
