#pragma once
// Self-update endpoints: GET /api/update/status[?force=1] and
// POST /api/update/apply (the body is ignored; the request lasts as long as
// the download).
#include <nlohmann/json.hpp>

#include "api/routes.h"

namespace limpera::api {

nlohmann::json ApiUpdateStatus(session::AppState& state, const RouteContext& ctx);
nlohmann::json ApiUpdateApply(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
