#pragma once
// GET /api/activity: a fresh measurement of the current database's sessions
// on a connection of its own, classified, with the server, database and
// login that were measured, and the reminder of a recent dangerous moment
// (AppState::RecentDanger). Any failure answers {"ok": true, "available":
// false}; the endpoint never reports an error text.
#include <vector>

#include <nlohmann/json.hpp>

#include "db/activity_level.h"
#include "api/routes.h"

namespace limpera::api {

nlohmann::json ApiActivity(session::AppState& state, const RouteContext& ctx);

// One object per session: "pid", "app", "state", "xact_age_s",
// "query_age_s", "holds_xid", "last_query".
nlohmann::json SessionsJSON(const std::vector<db::ActivitySession>& sessions);

}  // namespace limpera::api
