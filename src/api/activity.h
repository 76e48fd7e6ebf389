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
// "query_age_s", "holds_xid", "last_query"; beside them "user",
// "client_addr", "wait_event_type", "wait_event" (empty where the server
// gives nothing), "blocked_by" (the pids it waits for), "query" (the
// statement, bounded) and "query_cut".
nlohmann::json SessionsJSON(const std::vector<db::ActivitySession>& sessions);

}  // namespace limpera::api
