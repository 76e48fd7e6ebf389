#pragma once
// How to reach one server: fixed when the user connects.
#include <string>
#include <string_view>

namespace limpera::db {

// Which of limpera's sessions a connection is. The server shows it as the
// session's application_name, so a DBA can tell limpera's sessions, and its
// blocker monitor, apart from everyone else's in pg_stat_activity.
enum class SessionRole { Work, Monitor };

inline constexpr std::string_view kAppName = "limpera";
inline constexpr std::string_view kMonitorAppName = "limpera monitor";

constexpr std::string_view AppNameOf(SessionRole role) {
  return role == SessionRole::Monitor ? kMonitorAppName : kAppName;
}

struct ConnectionParams {
  std::string host;
  int port = 5432;        // carried to the session as an unsigned 16-bit number
  std::string user;
  std::string password;   // held in memory only; never logged
  std::string dbname;     // used whenever an operation is given an empty database name
  // As psql: what is empty here (port 0) is libpq's to fill in from the
  // environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE), the service
  // file (PGSERVICE) and the password file (PGPASSFILE, ~/.pgpass); an
  // sslmode chosen there (PGSSLMODE, the service) replaces limpera's TLS
  // first with its plain retry. Off: only the fields above count.
  bool libpqDefaults = false;

  bool operator==(const ConnectionParams&) const = default;
};

}  // namespace limpera::db
