#pragma once
// Self-update endpoints: GET /api/update/status[?force=1] and
// POST /api/update/apply (the body is ignored; the request lasts as long as
// the download).
#include <nlohmann/json.hpp>

#include "server/routes.h"

namespace limpera::server {

nlohmann::json apiUpdateStatus(AppState& state, const RouteContext& ctx);
nlohmann::json apiUpdateApply(AppState& state, const RouteContext& ctx);

}  // namespace limpera::server
