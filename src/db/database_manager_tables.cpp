// Vacuum candidates, table and database sizes, table and index lists.
#include "db/database_manager.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "db/bloat_sql.h"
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

// The candidates with everything a row carries. Each table's size is read
// once, by oid, in the inner query (a volatile call there is not folded into
// the outer one): on a new session it opens the table, its indexes and its
// TOAST relations, the bulk of what this statement costs. A table dropped
// meanwhile has no size rather than failing the statement. The column
// statistics are read once per table, for the count of the columns they cover
// and, in the estimating form, for the estimate.
std::string candidateInner(int serverVersionNum, std::string_view extraColumns) {
  return std::string(
    "SELECT s.relid, s.schemaname, s.relname, "
    "COALESCE(s.n_live_tup, 0) AS n_live_tup, "
    "COALESCE(s.n_dead_tup, 0) AS n_dead_tup, "
    "ROUND( s.n_dead_tup::numeric / NULLIF(s.n_live_tup + s.n_dead_tup, 0) * 100, 2 ) AS dead_ratio_pct, "
    "pg_catalog.pg_total_relation_size(s.relid) AS size_bytes, "
    "s.last_vacuum, s.last_autovacuum, "
    "s.last_analyze, s.last_autoanalyze, COALESCE(s.n_mod_since_analyze, 0) AS n_mod_since_analyze, "
    "(SELECT count(*) FROM pg_catalog.pg_attribute a WHERE a.attrelid = s.relid AND a.attnum > 0 "
    "AND NOT a.attisdropped) AS n_columns, "
    "w.xid_age, w.mxid_age, w.freeze_max_age, w.mxid_freeze_max_age") + std::string(extraColumns) + " " +
         ageFrom(serverVersionNum);
}

// Above the threshold: $1 dead tuples or $2 the dead fraction.
constexpr const char* kCandidate =
    "(COALESCE(s.n_dead_tup, 0) > 0 AND ( s.n_dead_tup >= $1 OR "
    "s.n_dead_tup::numeric / NULLIF(s.n_live_tup + s.n_dead_tup, 0) >= $2 ))";
const std::string kCandidateFilter = fmt::format("WHERE {} ", kCandidate);

// filter: "" (every table), kCandidateFilter (with the threshold parameters)
// or kFlaggedFilter. estimating: one more column, the bloat estimate, as the
// per-table statement computes it (the table's pg_class row by oid, kind 'r'
// only). candidate: when given, a boolean condition of the inner query's row
// s and its ages w that makes one more column, is_candidate, after the
// estimate; the estimate is then computed for those rows only.
std::string candidateSQL(int serverVersionNum, std::string_view filter, bool estimating, std::string_view order = "s.size_bytes DESC",
                         std::string_view candidate = "") {
  const bool marking = !candidate.empty();
  return fmt::format(
      "SELECT s.schemaname, s.relname, s.n_live_tup, s.n_dead_tup, s.dead_ratio_pct, s.size_bytes, "
      "pg_catalog.pg_size_pretty(s.size_bytes) AS size_pretty, s.last_vacuum, s.last_autovacuum, "
      "s.last_analyze, s.last_autoanalyze, s.n_mod_since_analyze, s.n_columns, st.n_column_stats, "
      "s.xid_age, s.mxid_age, s.freeze_max_age, s.mxid_freeze_max_age{}{} "
      "FROM ({}{}) s "
      "CROSS JOIN LATERAL (SELECT count(DISTINCT x.attname) AS n_column_stats, sum(x.avg_width) AS sum_width, "
      "count(*) AS n_cols FROM pg_catalog.pg_stats x WHERE x.schemaname = s.schemaname AND x.tablename = s.relname) st "
      "{}"
      "ORDER BY {}",
      estimating ? fmt::format(", {} AS bloat_pct", sql::kBloatExpr) : "", marking ? ", s.is_candidate" : "",
      candidateInner(serverVersionNum, marking ? fmt::format(", COALESCE({}, false) AS is_candidate", candidate) : std::string()), filter,
      estimating ? fmt::format("LEFT JOIN LATERAL (SELECT {} FROM pg_catalog.pg_class c WHERE c.oid = s.relid "
                               "AND c.relkind = 'r'{}) t ON true ",
                               sql::kTableColumns, marking ? " AND s.is_candidate" : "")
                 : "",
      order);
}

// The columns candidateRow reads; the estimating form adds one after them.
constexpr int kCandidateRowColumns = 18;

std::expected<TableInfo, pg::Error> candidateRow(const pg::Result& r, int i) {
  using OptInt = std::optional<std::int64_t>;
  using OptTime = std::optional<pg::TimePoint>;
  auto row = r.Row<std::string, std::string, OptInt, OptInt, std::optional<double>, OptInt, std::optional<std::string>,
                   OptTime, OptTime, OptTime, OptTime, std::int64_t, std::int64_t, std::int64_t, OptInt, OptInt, OptInt,
                   OptInt>(i);
  if (!row) return std::unexpected(row.error());
  auto& [schema, name, live, dead, ratio, size, pretty, lastVacuum, lastAuto, lastAnalyze, lastAutoanalyze, nMod, nColumns,
         nColumnStats, xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge] = *row;
  TableInfo t;
  t.schema = std::move(schema);
  t.name = std::move(name);
  t.nLiveTup = live.value_or(0);
  t.nDeadTup = dead.value_or(0);
  t.deadRatio = ratio.value_or(0.0);
  t.isLarge = t.nLiveTup > 100000;
  t.sizeBytes = size.value_or(0);
  t.sizePretty = pretty.value_or("");
  t.lastVacuum = lastVacuum;
  t.lastAutovacuum = lastAuto;
  t.qualifiedName = QualifiedName(t.schema, t.name);
  t.stats = {.lastAnalyze = lastAnalyze,
             .lastAutoanalyze = lastAutoanalyze,
             .nModSinceAnalyze = nMod,
             .nLiveTup = t.nLiveTup,
             .nColumns = nColumns,
             .nColumnStats = nColumnStats};
  t.confidence = ConfidenceOf(t.stats, std::chrono::system_clock::now());
  t.age = {.xidAge = xidAge, .mxidAge = mxidAge, .freezeMaxAge = freezeMaxAge, .multixactFreezeMaxAge = mxidFreezeMaxAge};
  t.age.flagged = AgeFlagged(t.age);
  return t;
}

std::expected<std::vector<TableInfo>, pg::Error> candidateRows(const pg::Result& r) {
  std::vector<TableInfo> out;
  out.reserve(static_cast<std::size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    auto t = candidateRow(r, i);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

std::expected<pg::Result, pg::Error> execCandidates(pg::Conn& conn, double threshold, std::int64_t minDeadTuples,
                                                    bool estimating) {
  const int version = conn.ServerVersionNum();
  if (threshold <= 0 && minDeadTuples <= 0) return conn.Exec(candidateSQL(version, "", estimating));
  return conn.Exec(candidateSQL(version, kCandidateFilter, estimating), pg::Params(minDeadTuples, threshold));
}

}  // namespace

std::expected<std::vector<TableInfo>, pg::Error> DatabaseManager::GetTablesNeedingVacuum(pg::Conn& conn, double threshold,
                                                                                         std::int64_t minDeadTuples) const {
  auto r = execCandidates(conn, threshold, minDeadTuples, false);
  if (!r) return std::unexpected(r.error());
  return candidateRows(*r);
}

std::expected<CandidateReading, pg::Error> DatabaseManager::ReadCandidates(pg::Conn& conn, std::string_view dbname,
                                                                          std::string_view extension, double threshold,
                                                                          std::int64_t minDeadTuples) const {
  CandidateReading out;
  // The size is read once (a volatile call in a subquery of its own).
  if (auto r = conn.Exec(std::string("SELECT z.bytes, pg_catalog.pg_size_pretty(z.bytes), "
                                     "(SELECT n.nspname FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n "
                                     "ON n.oid = e.extnamespace WHERE e.extname = $2), ") +
                             kDatabaseAgeColumns +
                             " FROM (SELECT pg_catalog.pg_database_size($1) AS bytes) z "
                             "LEFT JOIN pg_catalog.pg_database d ON d.datname = pg_catalog.current_database()",
                         pg::Params(dbname, extension));
      r && r->Rows() == 1) {
    using OptInt = std::optional<std::int64_t>;
    if (auto row = r->Row<std::int64_t, std::string, std::optional<std::string>, OptInt, OptInt, OptInt, OptInt>(0)) {
      auto& [bytes, pretty, schema, xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge] = *row;
      out.databaseSize = SizeInfo{bytes, std::move(pretty)};
      out.extensionSchema = std::move(schema);
      out.databaseAge = {.xidAge = xidAge, .mxidAge = mxidAge, .freezeMaxAge = freezeMaxAge,
                         .multixactFreezeMaxAge = mxidFreezeMaxAge, .flaggedTables = std::nullopt};
    }
  }
  // One scan of the statistics view for the candidates and the flagged
  // tables, each row saying whether it is a candidate.
  const bool everyTable = threshold <= 0 && minDeadTuples <= 0;
  const int version = conn.ServerVersionNum();
  auto r = everyTable ? conn.Exec(candidateSQL(version, "", true, "s.size_bytes DESC", "true"))
                      : conn.Exec(candidateSQL(version, fmt::format("WHERE {} OR {} ", kCandidate, kFlagged), true,
                                               "s.size_bytes DESC", kCandidate),
                                  pg::Params(minDeadTuples, threshold));
  if (!r) return std::unexpected(r.error());
  std::int64_t flagged = 0;
  for (int i = 0; i < r->Rows(); ++i) {
    auto t = candidateRow(*r, i);
    if (!t) return std::unexpected(t.error());
    auto bloat = r->Get<double>(i, kCandidateRowColumns);
    if (!bloat) return std::unexpected(bloat.error());
    auto candidate = r->Get<bool>(i, kCandidateRowColumns + 1);
    if (!candidate) return std::unexpected(candidate.error());
    if (t->age.flagged) ++flagged;
    if (candidate->value_or(false)) {
      const auto pct = sql::ClampBloat(*bloat);
      const auto recoverable = RecoverableBytesFor(pct, t->sizeBytes);
      out.estimates.push_back(EstimatedPotential{std::move(*t), pct, recoverable});
    } else if (t->age.flagged) {
      out.wraparound.push_back(std::move(*t));
    }
  }
  // The rows came largest first (a missing size first of all): ordered by
  // age, stably, the group is oldest first and by size within one age.
  std::stable_sort(out.wraparound.begin(), out.wraparound.end(), [](const TableInfo& a, const TableInfo& b) {
    return a.age.xidAge.has_value() && (!b.age.xidAge.has_value() || *a.age.xidAge > *b.age.xidAge);
  });
  out.databaseAge.flaggedTables = flagged;
  return out;
}

std::expected<std::vector<TableInfo>, pg::Error> DatabaseManager::GetWraparoundTables(pg::Conn& conn) const {
  auto r = conn.Exec(
      candidateSQL(conn.ServerVersionNum(), kFlaggedFilter, false, "s.xid_age DESC NULLS LAST, s.size_bytes DESC"));
  if (!r) return std::unexpected(r.error());
  return candidateRows(*r);
}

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
