#pragma once
// GET /api/meta: the program's version.
#include "api/routes.h"

namespace limpera::api {
nlohmann::json ApiMeta(session::AppState& state, const RouteContext& ctx);
}  // namespace limpera::api
