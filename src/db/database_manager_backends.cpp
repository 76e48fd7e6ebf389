// Other sessions: who blocks whom, what they do, and signals to them.
// None of these reports an error: failures become an empty list or false.
#include <spdlog/spdlog.h>

#include "db/database_manager.h"

namespace limpera::db {

// Asks two questions: membership of pg_signal_backend, then superuser. A failed first query counts
// as no membership and still leads to the second, so a server without that role can answer true
// for a superuser.
bool DatabaseManager::CanTerminateBackends(pg::Conn& conn) const {
  spdlog::info("Verificando permissões de gerenciamento de conexões...");
  auto member = conn.QueryValue<bool>("SELECT pg_has_role(current_user, 'pg_signal_backend', 'MEMBER');");
  if (member && *member) {
    spdlog::info("Permissão de gerenciamento concedida");
    return true;
  }
  auto super = conn.QueryValue<bool>("SELECT rolsuper FROM pg_roles WHERE rolname = current_user;");
  // No answer to the second question counts as no permission.
  if (!super) {
    spdlog::info("Sem permissão de gerenciamento de conexões");
    return false;
  }
  spdlog::info("Acesso administrativo: {}", *super);
  return *super;
}

// An empty result means either that nobody blocks pid or that the query failed; the caller cannot
// tell them apart.
std::vector<std::int32_t> DatabaseManager::GetBlockingPIDs(pg::Conn& conn, std::int32_t pid) const {
  auto r = conn.Exec("SELECT UNNEST(pg_blocking_pids($1)) AS blocking_pid;", pg::Params(pid));
  if (!r) return {};
  std::vector<std::int32_t> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto v = r->Value<std::int32_t>(i, 0);
    // One unreadable value drops the whole list, so a partial set of blockers is never returned.
    if (!v) return {};
    out.push_back(*v);
  }
  return out;
}

// Rows come in the server's order, not that of pids, and a session that has ended has no row:
// match the results by pid, not by position.
std::vector<ActivityInfo> DatabaseManager::GetActivityForPIDs(pg::Conn& conn, std::span<const std::int32_t> pids) const {
  if (pids.empty()) return {};
  // The server keeps at most track_activity_query_size - 1 bytes of a
  // statement, cut at a character boundary: a text within a few bytes of
  // that size may have lost its end.
  auto r = conn.Exec(
      "SELECT pid, usename, application_name, client_addr::text AS client_addr, state, wait_event_type, wait_event, "
      "LEFT(query, 200) AS query_snippet, EXTRACT(EPOCH FROM (now() - query_start))::int AS query_age_s, "
      "LEFT(query, $2) AS query_text, "
      "(length(query) > $2 OR octet_length(query) >= "
      "(SELECT setting::int FROM pg_settings WHERE name = 'track_activity_query_size') - 4) "
      "AS query_cut, "
      "backend_xid IS NOT NULL AS holds_xid "
      "FROM pg_stat_activity WHERE pid = ANY($1);",
      pg::Params(pids, kQueryTextLimit));
  if (!r) return {};
  std::vector<ActivityInfo> out;
  for (int i = 0; i < r->Rows(); ++i) {
    using Text = std::optional<std::string>;
    // Types and the tie below follow the SELECT order; a column added to the SQL needs its place
    // in both.
    auto row = r->Row<std::int32_t, Text, Text, Text, Text, Text, Text, Text, std::optional<std::int64_t>, Text,
                      std::optional<bool>, bool>(i);
    if (!row) return {};
    ActivityInfo a;
    std::optional<bool> cut;
    std::tie(a.pid, a.usename, a.applicationName, a.clientAddr, a.state, a.waitEventType, a.waitEvent, a.querySnippet,
             a.queryAgeS, a.queryText, cut, a.holdsXid) = std::move(*row);
    // A NULL query makes the comparison NULL, read here as not cut. With a
    // track_activity_query_size of 1024 the server keeps up to 1023 bytes, and cutting at a
    // character boundary can drop 3 more, so texts from 1020 bytes count as cut, even one that
    // happens to be whole.
    a.queryCut = cut.value_or(false);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<LockHolder> DatabaseManager::GetTableLockHolders(pg::Conn& conn, std::string_view schema,
                                                             std::string_view table) const {
  // quote_ident keeps mixed case and odd characters in the names intact. A missing table makes the
  // regclass cast fail, which ends as an empty list. Sessions idle in transaction are filtered
  // out, and one with several lock modes on the table appears once for each.
  auto r = conn.Exec(
      "SELECT a.pid, a.state, LEFT(a.query, 200) AS query_snippet FROM pg_locks l "
      "JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.relation = ( quote_ident($1) || '.' || quote_ident($2) )::regclass "
      "AND a.pid != pg_backend_pid() AND a.state = 'active';",
      pg::Params(schema, table));
  if (!r) return {};
  std::vector<LockHolder> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int32_t, std::optional<std::string>, std::optional<std::string>>(i);
    if (!row) return {};
    auto& [pid, state, query] = *row;
    out.push_back(LockHolder{pid, std::move(state), std::move(query)});
  }
  return out;
}

// True means the signal was sent, not that the statement has stopped. The session itself stays
// connected. The outcome is logged only when the server answered.
bool DatabaseManager::CancelBackend(pg::Conn& conn, std::int32_t pid) const {
  auto ok = conn.QueryValue<bool>("SELECT pg_cancel_backend($1);", pg::Params(pid));
  if (!ok) return false;
  spdlog::info("Cancelamento da conexão {}: {}", pid, *ok);
  return *ok;
}

// Unlike CancelBackend this ends the whole session, and its open transaction is rolled back. True
// again reports the signal, so the session may still be there for a moment.
bool DatabaseManager::TerminateBackend(pg::Conn& conn, std::int32_t pid) const {
  auto ok = conn.QueryValue<bool>("SELECT pg_terminate_backend($1);", pg::Params(pid));
  if (!ok) return false;
  spdlog::info("Encerramento da conexão {}: {}", pid, *ok);
  return *ok;
}

}  // namespace limpera::db
