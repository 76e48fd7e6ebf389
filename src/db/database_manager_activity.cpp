// One measurement of a database's sessions, classified.
#include <spdlog/spdlog.h>

#include "db/database_manager.h"

namespace limpera::db {
namespace {

constexpr const char* kCountSQL =
    "WITH a AS (SELECT state, xact_start, query_start, wait_event_type, backend_xid FROM pg_stat_activity "
    "WHERE datname = $1 AND pid IS NOT NULL AND pid <> pg_backend_pid()) "
    "SELECT (SELECT count(*) FROM a)::int, "
    "(SELECT count(*) FROM a WHERE state IS NULL)::int, "
    "(SELECT count(*) FROM a WHERE state = 'active')::int, "
    "(SELECT count(*) FROM a WHERE xact_start IS NOT NULL)::int, "
    "(SELECT count(*) FROM a WHERE state IN ('idle in transaction', 'idle in transaction (aborted)'))::int, "
    "(SELECT count(*) FROM a WHERE state = 'idle in transaction (aborted)')::int, "
    "(SELECT count(*) FROM a WHERE state IN ('idle in transaction', 'idle in transaction (aborted)') "
    "AND backend_xid IS NOT NULL)::int, "
    "(SELECT count(*) FROM a WHERE wait_event_type = 'Lock')::int, "
    "COALESCE((SELECT max(EXTRACT(EPOCH FROM (now() - xact_start)))::int FROM a WHERE xact_start IS NOT NULL), 0), "
    "COALESCE((SELECT max(EXTRACT(EPOCH FROM (now() - query_start)))::int FROM a "
    "WHERE state = 'active' AND query_start IS NOT NULL), 0)";

constexpr const char* kSessionsSQL =
    "SELECT pid, coalesce(left(application_name, 40), ''), state, "
    "COALESCE(round(EXTRACT(EPOCH FROM (now() - xact_start)))::int, 0), "
    "COALESCE(round(EXTRACT(EPOCH FROM (now() - query_start)))::int, 0), "
    "backend_xid IS NOT NULL, left(coalesce(query, ''), 60) "
    "FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid() "
    "AND state IN ('active', 'idle in transaction', 'idle in transaction (aborted)') ORDER BY 4 DESC NULLS LAST;";

std::expected<ActivityLevel, pg::Error> readCounts(pg::Conn& conn, const std::string& db) {
  auto r = conn.Exec(kCountSQL, pg::Params(db));
  if (!r) return std::unexpected(r.error());
  if (auto one = r->ExpectOneRow(); !one) return std::unexpected(one.error());
  using I = std::int32_t;
  auto row = r->Row<I, I, I, I, I, I, I, I, I, I>(0);
  if (!row) return std::unexpected(row.error());
  ActivityLevel a;
  std::tie(a.totalConns, a.hiddenConns, a.activeQueries, a.openTx, a.idleInTx, a.idleInTxAborted, a.xidLockConns,
           a.blockedConns, a.longestXactSec, a.longestQuerySec) = std::move(*row);
  return a;
}

std::optional<ActivitySession> sessionRow(const pg::Result& r, int i) {
  auto row = r.Row<std::int32_t, std::string, std::optional<std::string>, std::int32_t, std::int32_t, bool, std::string>(i);
  if (!row) return std::nullopt;
  auto& [pid, app, state, xact, query, xid, last] = *row;
  return ActivitySession{pid, std::move(app), state.value_or(""), xact, query, xid, std::move(last)};
}

}  // namespace

std::optional<ActivityLevel> DatabaseManager::GetActivityLevel(pg::Conn& conn, std::string_view dbname) const {
  const std::string db = dbOrDefault(dbname);
  auto counted = readCounts(conn, db);
  if (!counted) {
    spdlog::info("Falha ao medir atividade do banco {}: {}", db, counted.error().message);
    return std::nullopt;
  }
  ActivityLevel a = std::move(*counted);
  a.maxConnections = conn.QueryValue<std::int32_t>("SELECT current_setting('max_connections')::int;").value_or(0);
  a.restricted = a.hiddenConns > 0;
  if (auto r = conn.Exec(kSessionsSQL, pg::Params(db))) {
    for (int i = 0; i < r->Rows(); ++i) {
      if (auto s = sessionRow(*r, i)) a.sessions.push_back(std::move(*s));
    }
  }
  ClassifyActivityLevel(a);
  return a;
}

}  // namespace limpera::db
