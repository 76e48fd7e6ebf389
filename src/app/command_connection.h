#pragma once
// The connection of `limpera diagnose` and `limpera run`: psql's options,
// libpq's environment and files, and the password from wherever the user
// keeps it — never from the command line.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "db/database_manager.h"
#include "settings/settings_store.h"

namespace limpera::app {

struct CommandConnection {
  std::shared_ptr<const db::DatabaseManager> db;
  // Where the first session went, as libpq resolved it: host (the socket
  // folder for a local socket), port, user and database filled in.
  db::ConnectionParams params;
  std::vector<std::string> databases;  // as the page lists them
  std::string version;                 // the server's version text
};

struct ConnectFailure {
  std::string message;  // for the user (db::FriendlyConnError's words)
  std::string detail;   // the client library's own text
};

// Connects as psql would with these options: what they leave out comes
// from libpq (PGHOST, PGPORT, PGUSER, PGDATABASE, PGSERVICE, PGSSLMODE …).
// The password: libpq's own (PGPASSWORD, the password file); when the
// server asks for one libpq has not got, the saved connection's when it is
// for the same host, port and user; then, on a terminal, a prompt without
// echo. Lists the databases and reads the version as the page's connect
// does. Blocks for the connection attempts (10 s each at most) and a prompt.
std::expected<CommandConnection, ConnectFailure> OpenCommandConnection(const CommandOptions& options,
                                                                       const settings::SettingsStore& settings);

}  // namespace limpera::app
