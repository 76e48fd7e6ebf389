#pragma once
// Exact measurement of one table: POST /api/measure.
#include "api/routes.h"
#include "session/app_state.h"

namespace limpera::api {

// The extension whose presence the diagnosis records and this endpoint uses.
inline constexpr const char* kMeasureExtension = "pgstattuple";

// Body {"table": "<schema>.<name> as SQL names it", "exact": bool (default
// false)}. Measures the table of the selected database with
// pgstattuple_approx, or with pgstattuple when exact (every page is read),
// keeps the record in the session's diagnosis (replacing an earlier one of
// that table) and answers {"ok": true, "measurement": record}.
// Refusals, {"ok": false, "error": text} with a status: 400 no or an
// unreadable table name; 409 not connected or no database selected, the
// extension not installed, the table locked by another session for more
// than 5 s; 404 no such table or materialized view; 403 the login may not
// measure it; 502 the database cannot be reached; 500 any other failure.
http::Response ApiMeasure(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
