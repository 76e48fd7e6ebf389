// One measurement of a database's sessions, classified.
#include <charconv>
#include <string_view>

#include <spdlog/spdlog.h>

#include "db/database_manager.h"

namespace limpera::db {
namespace {

constexpr const char* kCountSQL =
    "WITH a AS (SELECT state, xact_start, query_start, wait_event_type, backend_xid FROM pg_stat_activity "
    "WHERE datname = $1 AND pid IS NOT NULL AND pid <> pg_backend_pid() AND pid <> ALL($2::int[])) "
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

// One statement for the session list. pg_blocking_pids takes the lock
// manager's locks, so it runs only for a session that waits for a lock. The
// server keeps at most track_activity_query_size - 1 bytes of a statement: a
// text within a few bytes of that size may have lost its end.
constexpr const char* kSessionsSQL =
    "SELECT pid, coalesce(left(application_name, 40), ''), state, "
    "COALESCE(round(EXTRACT(EPOCH FROM (now() - xact_start)))::int, 0), "
    "COALESCE(round(EXTRACT(EPOCH FROM (now() - query_start)))::int, 0), "
    "backend_xid IS NOT NULL, left(coalesce(query, ''), 60), "
    "coalesce(usename::text, ''), coalesce(host(client_addr), ''), coalesce(wait_event_type, ''), "
    "coalesce(wait_event, ''), "
    "CASE WHEN wait_event_type = 'Lock' THEN array_to_string(pg_blocking_pids(pid), ',') ELSE '' END, "
    "left(coalesce(query, ''), $2), "
    "(length(query) > $2 OR octet_length(query) >= "
    "(SELECT setting::int FROM pg_settings WHERE name = 'track_activity_query_size') - 4) IS TRUE "
    "FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid() AND pid <> ALL($3::int[]) "
    "AND state IN ('active', 'idle in transaction', 'idle in transaction (aborted)') ORDER BY 4 DESC NULLS LAST;";

// "123,456" → {123, 456}; a piece that is not a number is left out.
std::vector<std::int32_t> pidList(std::string_view text) {
  // An empty text, which the SQL gives for a session not waiting for a lock, skips the loop and
  // yields an empty list.
  std::vector<std::int32_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The end check rejects a number with something after it: in "12,7a,9" the piece "7a" parses
    // as 7 but stops early, so the result is {12, 9}.
    if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
    // Without a comma, substr above has already taken the whole rest, so this was the last piece.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<ActivityLevel, pg::Error> readCounts(pg::Conn& conn, const std::string& db,
                                                   std::span<const std::int32_t> own) {
  auto r = conn.Exec(kCountSQL, pg::Params(db).Add(own));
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
  using S = std::string;
  // Follows the column order of kSessionsSQL. The state is the one optional, as the SQL replaces
  // NULL in the other texts and in the ages.
  auto row = r.Row<std::int32_t, S, std::optional<S>, std::int32_t, std::int32_t, bool, S, S, S, S, S, S, S, bool>(i);
  if (!row) return std::nullopt;
  auto& [pid, app, state, xact, query, xid, last, user, addr, waitType, wait, blockers, text, cut] = *row;
  // The strings are moved out of the row, which is local here; blockers is parsed into numbers
  // before the row goes away.
  return ActivitySession{.pid = pid,
                         .app = std::move(app),
                         .state = state.value_or(""),
                         .xactAgeS = xact,
                         .queryAgeS = query,
                         .holdsXid = xid,
                         .lastQuery = std::move(last),
                         .user = std::move(user),
                         .clientAddr = std::move(addr),
                         .waitEventType = std::move(waitType),
                         .waitEvent = std::move(wait),
                         .blockedBy = pidList(blockers),
                         .query = std::move(text),
                         .queryCut = cut};
}

}  // namespace

std::optional<ActivityLevel> DatabaseManager::GetActivityLevel(pg::Conn& conn, std::string_view dbname,
                                                              std::span<const std::int32_t> own) const {
  const std::string db = dbOrDefault(dbname);
  auto counted = readCounts(conn, db, own);
  if (!counted) {
    spdlog::info("Falha ao medir atividade do banco {}: {}", db, counted.error().message);
    return std::nullopt;
  }
  ActivityLevel a = std::move(*counted);
  a.maxConnections = conn.QueryValue<std::int32_t>("SELECT current_setting('max_connections')::int;").value_or(0);
  a.restricted = a.hiddenConns > 0;
  if (auto r = conn.Exec(kSessionsSQL, pg::Params(db, kActivityQueryLimit).Add(own))) {
    for (int i = 0; i < r->Rows(); ++i) {
      if (auto s = sessionRow(*r, i)) a.sessions.push_back(std::move(*s));
    }
  }
  ClassifyActivityLevel(a);
  return a;
}

}  // namespace limpera::db
