// Other sessions: who blocks whom, what they do, and signals to them.
// None of these reports an error: failures become an empty list or false.
#include <spdlog/spdlog.h>

#include "db/database_manager.h"

namespace limpera::db {
namespace {

// Who keeps a statement from its table lock, in one round trip: the
// sessions holding a conflicting lock on the table, its TOAST table or an
// index of either (in this database: relation OIDs repeat across
// databases), the sessions the statement's backend ($1) waits for right
// now, and the prepared transactions holding such a lock (they have no PID
// in pg_locks; their transaction ID lock, under the same virtual
// transaction, names them in pg_prepared_xacts). $3 lists the lock modes
// that conflict on the table and its TOAST table, $4 those on the indexes.
// A session counts only when its transaction is $5 milliseconds old or more
// and began before the waiter's latest statement did (with 10 ms to spare
// for the moment between a transaction's start and its first lock
// request): one that began later asked for its lock after that statement
// did and queued behind it, so it is passing traffic that got the lock once
// the statement gave up, not what keeps the table. A parallel worker is
// left out: its leader holds the same lock and is judged instead.
constexpr const char* kTableLockBlockersSQL = R"SQL(
WITH target AS (
  SELECT c.oid AS relid, c.reltoastrelid AS toastid FROM pg_catalog.pg_class c WHERE c.oid = $2::regclass
), heaps AS (
  SELECT relid AS oid FROM target
  UNION ALL SELECT toastid FROM target WHERE toastid <> 0
), rels AS (
  SELECT oid, $3::text[] AS modes FROM heaps
  UNION ALL
  SELECT i.indexrelid, $4::text[] FROM pg_catalog.pg_index i WHERE i.indrelid IN (SELECT oid FROM heaps)
), held AS (
  SELECT l.pid, l.virtualtransaction
    FROM pg_catalog.pg_locks l JOIN rels r ON r.oid = l.relation
   WHERE l.locktype = 'relation' AND l.granted AND l.mode = ANY (r.modes)
     AND l.database = (SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database())
), sessions AS (
  SELECT h.pid FROM held h WHERE h.pid IS NOT NULL
  UNION
  SELECT pg_catalog.unnest(pg_catalog.pg_blocking_pids($1))
)
SELECT a.pid, NULL::text AS gid, NULL::text AS owner, NULL::bigint AS age_s, NULL::text AS xid
  FROM sessions s JOIN pg_catalog.pg_stat_activity a ON a.pid = s.pid
 WHERE a.pid <> $1 AND a.pid <> pg_catalog.pg_backend_pid()
   AND a.backend_type IS DISTINCT FROM 'parallel worker'
   AND (a.xact_start IS NULL
        OR (pg_catalog.statement_timestamp() - a.xact_start >= $5 * interval '1 millisecond'
            AND a.xact_start < coalesce((SELECT w.query_start FROM pg_catalog.pg_stat_activity w WHERE w.pid = $1),
                                        'infinity') - interval '10 milliseconds'))
UNION ALL
SELECT NULL, p.gid, p.owner::text, EXTRACT(EPOCH FROM (pg_catalog.now() - p.prepared))::bigint, p.transaction::text
  FROM pg_catalog.pg_prepared_xacts p
 WHERE p.database = pg_catalog.current_database()
   AND EXISTS (SELECT 1 FROM held h JOIN pg_catalog.pg_locks x ON x.virtualtransaction = h.virtualtransaction
                WHERE h.pid IS NULL AND x.locktype = 'transactionid' AND x.transactionid = p.transaction);
)SQL";

// Every lock mode; the ones a statement's lock conflicts with, per mode.
const std::vector<std::string>& allModes() {
  static const std::vector<std::string> modes = {"AccessShareLock", "RowShareLock", "RowExclusiveLock",
                                                 "ShareUpdateExclusiveLock", "ShareLock", "ShareRowExclusiveLock",
                                                 "ExclusiveLock", "AccessExclusiveLock"};
  return modes;
}
// What ShareUpdateExclusiveLock (VACUUM, ANALYZE on the table) conflicts with.
const std::vector<std::string>& shareUpdateExclusiveConflicts() {
  static const std::vector<std::string> modes = {"ShareUpdateExclusiveLock", "ShareLock", "ShareRowExclusiveLock",
                                                 "ExclusiveLock", "AccessExclusiveLock"};
  return modes;
}
// What RowExclusiveLock (a plain VACUUM on the table's indexes) conflicts with.
const std::vector<std::string>& rowExclusiveConflicts() {
  static const std::vector<std::string> modes = {"ShareLock", "ShareRowExclusiveLock", "ExclusiveLock",
                                                 "AccessExclusiveLock"};
  return modes;
}

}  // namespace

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
      "backend_xid IS NOT NULL AS holds_xid, backend_type "
      "FROM pg_stat_activity WHERE pid = ANY($1);",
      pg::Params(pids, kQueryTextLimit));
  if (!r) return {};
  std::vector<ActivityInfo> out;
  for (int i = 0; i < r->Rows(); ++i) {
    using Text = std::optional<std::string>;
    auto row = r->Row<std::int32_t, Text, Text, Text, Text, Text, Text, Text, std::optional<std::int64_t>, Text,
                      std::optional<bool>, bool, Text>(i);
    if (!row) return {};
    ActivityInfo a;
    std::optional<bool> cut;
    std::tie(a.pid, a.usename, a.applicationName, a.clientAddr, a.state, a.waitEventType, a.waitEvent, a.querySnippet,
             a.queryAgeS, a.queryText, cut, a.holdsXid, a.backendType) = std::move(*row);
    a.queryCut = cut.value_or(false);
    out.push_back(std::move(a));
  }
  return out;
}

TableLockBlockers DatabaseManager::GetTableLockBlockers(pg::Conn& conn, std::int32_t waiterPID,
                                                        std::string_view qualifiedName, TableLockMode mode,
                                                        std::chrono::milliseconds minHolderAge) const {
  const bool exclusive = mode == TableLockMode::AccessExclusive;
  const auto& heapModes = exclusive ? allModes() : shareUpdateExclusiveConflicts();
  const auto& indexModes = exclusive ? allModes() : rowExclusiveConflicts();
  auto r = conn.Exec(kTableLockBlockersSQL, pg::Params(waiterPID, qualifiedName, heapModes, indexModes,
                                                       static_cast<std::int32_t>(minHolderAge.count())));
  if (!r) return {};
  TableLockBlockers out;
  for (int i = 0; i < r->Rows(); ++i) {
    using Text = std::optional<std::string>;
    auto row = r->Row<std::optional<std::int32_t>, Text, Text, std::optional<std::int64_t>, Text>(i);
    if (!row) return {};
    auto& [pid, gid, owner, ageS, xid] = *row;
    if (pid) {
      out.pids.push_back(*pid);
    } else if (gid) {
      out.prepared.push_back(PreparedXact{std::move(*gid), std::move(owner), ageS, xid.value_or("")});
    }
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
