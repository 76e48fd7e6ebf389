#pragma once
// The user's working session with one PostgreSQL server:
//   POST /api/connect    checks the login (lists the databases, reads the
//                        version), keeps the result, optionally saves it
//                        (a save that fails adds "warning" to the reply);
//   POST /api/disconnect forgets the connection, diagnosis and run document;
//   GET  /api/state      the whole session as the page rebuilds itself from.
// Database work happens before the session lock is taken; a failed connect
// leaves the session exactly as it was.
#include "db/libpq_defaults.h"
#include <optional>

#include <nlohmann/json.hpp>

#include "db/database_manager.h"
#include "http/response.h"
#include "api/routes.h"
#include "settings/saved_settings.h"

namespace limpera::api {

// Checks the login on connections of its own, then makes it the session's.
// A connect with the same parameters as the session's keeps the session's
// manager and selected database; any other clears the selection.
nlohmann::json ApiConnect(session::AppState& state, const RouteContext& ctx);
// Empties the session. A run in progress is cancelled like /api/cancel
// does, the statement in flight included.
nlohmann::json ApiDisconnect(session::AppState& state, const RouteContext& ctx);
// Raw: the run document is spliced into the reply as already-encoded text.
// "analyzed_at" (null when no diagnosis) stands beside the diagnosis. A poller
// may say what it holds: "events_from=N&run=S" (the first N events of the run
// whose "run_serial" is S) gets only the later events of that run, with
// "run_serial" and "events_from" (index of the first event sent) in the
// reply; "diagnosis=0" leaves out "tables", "estimates" and "potential".
// Without these parameters the reply is the whole state.
http::Response ApiState(session::AppState& state, const RouteContext& ctx);

// The saved connection as the connection form is filled from it: "host",
// "port", "user", "dbname", "threshold", "min_dead", "reindex",
// "max_cycles", "has_password". Never the password itself, nor the saved
// quick-mode option.
nlohmann::json SavedPrefill(const settings::SavedSettings& saved);

// What libpq would fill the connection form with when nothing is saved:
// "host", "port", "user", "dbname", "service", "sslmode" (each null when
// the environment and service file give none; "user" falls back to the
// system login name, as libpq's does), "password_env" (PGPASSWORD is set)
// and "passfile" (the password file libpq reads, when it exists).
nlohmann::json ConnectDefaults(const db::LibpqDefaults& defaults);

// Which server, database and login an open connection reaches; texts whose
// statement fails stay empty.
db::ServerIdentity DbServerIdentity(const db::DatabaseManager& mgr, db::pg::Conn& conn);

}  // namespace limpera::api
