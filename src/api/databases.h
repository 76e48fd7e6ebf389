#pragma once
// GET /api/databases: the connected server's databases as they are now, each
// with its size, so the database list shows what changed since the login
// (a database created or dropped meanwhile) without logging out.
#include <nlohmann/json.hpp>

#include "api/routes.h"

namespace limpera::api {

// Reply: {"ok": true, "databases": [{"name", "size_bytes" (null when the
// login may not measure it), "size_pretty" ("" then)}]} in name order; the
// session's database list (what /api/select accepts) becomes these names.
// Not connected: "Conecte-se primeiro."; a failed connection: the user's
// words ("error") and the client library's own ("detail").
nlohmann::json ApiDatabases(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
