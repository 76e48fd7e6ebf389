#pragma once
// POST /api/select: makes one database of the connected server the
// session's current one and diagnoses it — its size, the tables above the
// dead-tuple threshold, a bloat estimate per table and the recoverable
// space in total. Opens one connection for the request and closes it
// before replying; the session lock is held only to read the connection
// facts and to store the result. A failed selection changes nothing.
#include <nlohmann/json.hpp>

#include "api/routes.h"

namespace limpera::api {

// Body: "dbname" (trimmed, must be one of the databases listed at connect,
// case-sensitive), "threshold" (percent, default 1), "min_dead" (default
// 100). Reply: "ok", "dbname", "pg_version", "db_size_pretty", "tables"
// (largest first), "estimates" (keyed by qualified name), "potential".
nlohmann::json ApiSelect(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
