// Wraparound ages, table and database sizes, table and index lists.
#include "db/database_manager.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "db/server_version.h"

namespace limpera::db {
namespace {

// The wraparound ages: the heap's and its TOAST table's, the older
// counting. A relation without storage of its own (a partitioned table) has
// no frozen ID, and age() of that would read as 2^31 - 1. A table's own
// freeze limit can only lower the server's: autovacuum takes the smaller of
// the two. Columns of a lateral row "w" over pg_class c and its TOAST tc.
constexpr const char* kAgeColumns =
    "CASE WHEN c.relkind IN ('r', 'm') THEN greatest(age(c.relfrozenxid), age(tc.relfrozenxid))::bigint END AS xid_age, "
    "CASE WHEN c.relkind IN ('r', 'm') THEN greatest(mxid_age(c.relminmxid), mxid_age(tc.relminmxid))::bigint END "
    "AS mxid_age, "
    "least((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o "
    "WHERE o.option_name = 'autovacuum_freeze_max_age')::bigint, "
    "current_setting('autovacuum_freeze_max_age')::bigint) AS freeze_max_age, "
    "least((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o "
    "WHERE o.option_name = 'autovacuum_multixact_freeze_max_age')::bigint, "
    "current_setting('autovacuum_multixact_freeze_max_age')::bigint) AS mxid_freeze_max_age";

// The user tables a diagnosis and a run look at, one row each with the
// statistics they read. Temporary tables are left out: a temporary table is
// another session's (no session of limpera's makes one), and the server
// passes over it in a VACUUM, refuses to REINDEX it and lets no other
// session read it. From 14 pg_stat_user_tables lists partitioned tables;
// before, their rows are made here as the view makes its own.
constexpr const char* kUserTableStats14 =
    "SELECT u.relid, u.schemaname, u.relname, u.n_live_tup, u.n_dead_tup, u.n_mod_since_analyze, "
    "u.last_vacuum, u.last_autovacuum, u.last_analyze, u.last_autoanalyze "
    "FROM pg_stat_user_tables u WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class r "
    "WHERE r.oid = u.relid AND r.relpersistence = 't')";

constexpr const char* kUserTableStats12 =
    "SELECT u.relid, u.schemaname, u.relname, u.n_live_tup, u.n_dead_tup, u.n_mod_since_analyze, "
    "u.last_vacuum, u.last_autovacuum, u.last_analyze, u.last_autoanalyze "
    "FROM pg_stat_user_tables u WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class r "
    "WHERE r.oid = u.relid AND r.relpersistence = 't') "
    "UNION ALL "
    "SELECT p.oid, pn.nspname, p.relname, pg_catalog.pg_stat_get_live_tuples(p.oid), "
    "pg_catalog.pg_stat_get_dead_tuples(p.oid), pg_catalog.pg_stat_get_mod_since_analyze(p.oid), "
    "pg_catalog.pg_stat_get_last_vacuum_time(p.oid), pg_catalog.pg_stat_get_last_autovacuum_time(p.oid), "
    "pg_catalog.pg_stat_get_last_analyze_time(p.oid), pg_catalog.pg_stat_get_last_autoanalyze_time(p.oid) "
    "FROM pg_catalog.pg_class p JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace "
    "WHERE p.relkind = 'p' AND p.relpersistence <> 't' "
    "AND pn.nspname NOT IN ('pg_catalog', 'information_schema') AND pn.nspname !~ '^pg_toast'";

const char* userTableStatsFor(int serverVersionNum) {
  return serverVersionNum >= kVersion14 ? kUserTableStats14 : kUserTableStats12;
}

// The user tables s with their pg_class row c, TOAST tc and ages w. A
// statistics row whose relation is not found keeps its place, without ages.
std::string ageFrom(int serverVersionNum) {
  return fmt::format(
      "FROM ({}) s "
      "LEFT JOIN pg_catalog.pg_class c ON c.oid = s.relid "
      "LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid "
      "CROSS JOIN LATERAL (SELECT {}) w ",
      userTableStatsFor(serverVersionNum), kAgeColumns);
}

// The same rule as AgeFlagged, for the server to pick the flagged rows.
constexpr const char* kFlagged = "(w.xid_age >= w.freeze_max_age OR w.mxid_age >= w.mxid_freeze_max_age)";
const std::string kFlaggedFilter = fmt::format("WHERE {} ", kFlagged);

// The database's own ages and the server's limits, columns of its
// pg_database row d.
constexpr const char* kDatabaseAgeColumns =
    "age(d.datfrozenxid)::bigint, mxid_age(d.datminmxid)::bigint, "
    "current_setting('autovacuum_freeze_max_age')::bigint, "
    "current_setting('autovacuum_multixact_freeze_max_age')::bigint";

// The number of flagged tables, as counting the flagged rows of the
// statistics view would give it, read from pg_class alone: only ordinary
// tables and materialized views have frozen IDs (a partitioned table is
// never flagged), the view's other rows are TOAST tables, and the limits
// are read once instead of at every row. About half the server time of
// the count over the view at 10,000 tables.
constexpr const char* kFlaggedCount =
    "(SELECT count(*) FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid "
    "CROSS JOIN (SELECT current_setting('autovacuum_freeze_max_age')::bigint AS xid_limit, "
    "current_setting('autovacuum_multixact_freeze_max_age')::bigint AS mxid_limit) l "
    "WHERE c.relkind IN ('r', 'm') AND c.relpersistence <> 't' "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_toast' "
    "AND (greatest(age(c.relfrozenxid), age(tc.relfrozenxid)) >= CASE WHEN c.reloptions IS NULL THEN l.xid_limit "
    "ELSE least((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o "
    "WHERE o.option_name = 'autovacuum_freeze_max_age')::bigint, l.xid_limit) END "
    "OR greatest(mxid_age(c.relminmxid), mxid_age(tc.relminmxid)) >= CASE WHEN c.reloptions IS NULL THEN l.mxid_limit "
    "ELSE least((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o "
    "WHERE o.option_name = 'autovacuum_multixact_freeze_max_age')::bigint, l.mxid_limit) END))";

}  // namespace

DatabaseAge DatabaseManager::GetDatabaseAge(pg::Conn& conn) const {
  auto r = conn.Exec(std::string("SELECT ") + kDatabaseAgeColumns + ", (SELECT count(*) " +
                     ageFrom(conn.ServerVersionNum()) + kFlaggedFilter + ") FROM pg_catalog.pg_database d WHERE d.datname = current_database()");
  if (!r || r->Rows() != 1) return {};
  using OptInt = std::optional<std::int64_t>;
  auto row = r->Row<OptInt, OptInt, OptInt, OptInt, OptInt>(0);
  if (!row) return {};
  auto& [xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge, flagged] = *row;
  return {xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge, flagged};
}

std::vector<TableAge> DatabaseManager::GetTableAges(pg::Conn& conn, std::span<const TableInfo> tables) const {
  std::vector<TableAge> out(tables.size());
  if (tables.empty()) return out;
  const auto [schemas, names] = NameArraysOf(tables);
  auto r = conn.Exec(std::string("SELECT i.ord, w.xid_age, w.mxid_age, w.freeze_max_age, w.mxid_freeze_max_age "
                                 "FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS i(schemaname, tablename, ord) "
                                 "JOIN pg_catalog.pg_namespace n ON n.nspname = i.schemaname "
                                 "JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = i.tablename "
                                 "LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid "
                                 "CROSS JOIN LATERAL (SELECT ") +
                         kAgeColumns + ") w",
                     pg::Params(schemas, names));
  if (!r) return out;
  using OptInt = std::optional<std::int64_t>;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, OptInt, OptInt, OptInt, OptInt>(i);
    if (!row) return std::vector<TableAge>(tables.size());
    auto& [ord, xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge] = *row;
    if (ord < 1 || ord > static_cast<std::int64_t>(tables.size())) continue;
    TableAge& age = out[static_cast<std::size_t>(ord - 1)];
    age = {.xidAge = xidAge, .mxidAge = mxidAge, .freezeMaxAge = freezeMaxAge,
           .multixactFreezeMaxAge = mxidFreezeMaxAge};
    age.flagged = AgeFlagged(age);
  }
  return out;
}

TableAge DatabaseManager::GetTableAge(pg::Conn& conn, std::string_view schema, std::string_view table) const {
  TableInfo one;
  one.schema = schema;
  one.name = table;
  return GetTableAges(conn, std::span<const TableInfo>(&one, 1)).front();
}

void DatabaseManager::ClearStatSnapshot(pg::Conn& conn) const { (void)conn.Exec("SELECT pg_stat_clear_snapshot();"); }

std::int64_t DatabaseManager::GetDeadTuples(pg::Conn& conn, std::string_view schema, std::string_view table) const {
  auto r = conn.Exec("SELECT COALESCE(n_dead_tup, 0) FROM pg_stat_user_tables WHERE schemaname = $1 AND relname = $2;",
                     pg::Params(schema, table));
  if (!r || r->Rows() < 1) return 0;
  return r->Value<std::int64_t>(0, 0).value_or(0);
}

namespace {
SizeInfo sizeQuery(pg::Conn& conn, const char* sql, std::string_view arg) {
  auto r = conn.Exec(sql, pg::Params(arg));
  if (!r || r->Rows() != 1) return {};
  auto row = r->Row<std::int64_t, std::string>(0);
  if (!row) return {};
  auto& [bytes, pretty] = *row;
  return SizeInfo{bytes, std::move(pretty)};
}
}  // namespace

SizeInfo DatabaseManager::GetTableSize(pg::Conn& conn, std::string_view qualifiedName) const {
  return sizeQuery(conn, "SELECT pg_total_relation_size($1), pg_size_pretty(pg_total_relation_size($1));", qualifiedName);
}

DatabaseState DatabaseManager::GetDatabaseState(pg::Conn& conn, std::string_view dbname, bool countFlagged) const {
  const char* flagged = countFlagged ? kFlaggedCount : "NULL::bigint";
  // The size walks every file of the database: read once per statement.
  auto r = conn.Exec(std::string("SELECT z.bytes, pg_catalog.pg_size_pretty(z.bytes), ") + kDatabaseAgeColumns + ", " + flagged +
                         " FROM (SELECT pg_catalog.pg_database_size($1) AS bytes) z "
                         "JOIN pg_catalog.pg_database d ON d.datname = pg_catalog.current_database()",
                     pg::Params(dbname));
  if (r && r->Rows() == 1) {
    using OptInt = std::optional<std::int64_t>;
    auto row = r->Row<std::int64_t, std::string, OptInt, OptInt, OptInt, OptInt, OptInt>(0);
    if (row) {
      auto& [bytes, pretty, xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge, count] = *row;
      return {SizeInfo{bytes, std::move(pretty)}, DatabaseAge{xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge, count}};
    }
  }
  DatabaseState apart{GetDatabaseSize(conn, dbname), GetDatabaseAge(conn)};
  if (!countFlagged) apart.age.flaggedTables.reset();
  return apart;
}

SizeInfo DatabaseManager::GetDatabaseSize(pg::Conn& conn, std::string_view dbname) const {
  // Read once: each call walks every file of the database.
  return sizeQuery(conn, "SELECT d.bytes, pg_catalog.pg_size_pretty(d.bytes) FROM (SELECT pg_catalog.pg_database_size($1) AS bytes) d;",
                   dbname);
}

std::expected<std::vector<UserTable>, pg::Error> DatabaseManager::ListUserTables(pg::Conn& conn) const {
  // By oid, not by name: a name is looked up in its schema, which fails the
  // whole list for a login without USAGE on one schema; a table dropped
  // meanwhile has no size rather than failing it. The view of every
  // version: before 14 it has no partitioned tables, and neither has a
  // REINDEX there (it warns, skips the table and succeeds). Temporary
  // tables are another session's, which REINDEX refuses.
  auto r = conn.Exec(
      "SELECT s.schemaname, s.relname, COALESCE(z.bytes, 0) AS size_bytes, pg_size_pretty(z.bytes) AS size_pretty "
      "FROM pg_stat_user_tables s CROSS JOIN LATERAL (SELECT pg_total_relation_size(s.relid) AS bytes) z "
      "WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class r WHERE r.oid = s.relid AND r.relpersistence = 't') "
      "ORDER BY size_bytes DESC");
  if (!r) return std::unexpected(r.error());
  std::vector<UserTable> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::string, std::string, std::int64_t, std::optional<std::string>>(i);
    if (!row) return std::unexpected(row.error());
    auto& [schema, name, size, pretty] = *row;
    out.push_back(UserTable{std::move(schema), std::move(name), size, pretty.value_or("")});
  }
  return out;
}

std::vector<TableIndex> DatabaseManager::ListTableIndexes(pg::Conn& conn, std::string_view schema,
                                                          std::string_view table) const {
  auto r = conn.Exec(
      "SELECT c2.relname AS index_name, i.indisprimary AS is_primary, i.indisunique AS is_unique, "
      "COALESCE(pg_relation_size(c2.oid), 0) AS size_bytes, "
      "pg_size_pretty(COALESCE(pg_relation_size(c2.oid), 0)) AS size_pretty "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_index i ON i.indrelid = c.oid "
      "JOIN pg_class c2 ON c2.oid = i.indexrelid WHERE n.nspname = $1 AND c.relname = $2 ORDER BY size_bytes DESC",
      pg::Params(schema, table));
  if (!r) return {};
  std::vector<TableIndex> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::string, bool, bool, std::int64_t, std::string>(i);
    if (!row) return {};
    auto& [name, primary, unique, size, pretty] = *row;
    out.push_back(TableIndex{std::move(name), primary, unique, size, std::move(pretty)});
  }
  return out;
}

}  // namespace limpera::db
