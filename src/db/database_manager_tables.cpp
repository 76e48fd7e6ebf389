// Vacuum candidates, table and database sizes, table and index lists.
#include "db/database_manager.h"

#include <chrono>

#include <fmt/format.h>

#include "db/bloat_sql.h"

namespace limpera::db {
namespace {

// The candidates with everything a row carries. Each table's size is read
// once, by oid, in the inner query (a volatile call there is not folded into
// the outer one): on a new session it opens the table, its indexes and its
// TOAST relations, the bulk of what this statement costs. A table dropped
// meanwhile has no size rather than failing the statement. The column
// statistics are read once per table, for the count of the columns they cover
// and, in the estimating form, for the estimate.
constexpr const char* kCandidateInner =
    "SELECT s.relid, s.schemaname, s.relname, "
    "COALESCE(s.n_live_tup, 0) AS n_live_tup, "
    "COALESCE(s.n_dead_tup, 0) AS n_dead_tup, "
    "ROUND( s.n_dead_tup::numeric / NULLIF(s.n_live_tup + s.n_dead_tup, 0) * 100, 2 ) AS dead_ratio_pct, "
    "pg_catalog.pg_total_relation_size(s.relid) AS size_bytes, "
    "s.last_vacuum, s.last_autovacuum, "
    "s.last_analyze, s.last_autoanalyze, COALESCE(s.n_mod_since_analyze, 0) AS n_mod_since_analyze, "
    "(SELECT count(*) FROM pg_catalog.pg_attribute a WHERE a.attrelid = s.relid AND a.attnum > 0 "
    "AND NOT a.attisdropped) AS n_columns "
    "FROM pg_stat_user_tables s ";

constexpr const char* kCandidateFilter =
    "WHERE COALESCE(s.n_dead_tup, 0) > 0 AND ( s.n_dead_tup >= $1 OR "
    "s.n_dead_tup::numeric / NULLIF(s.n_live_tup + s.n_dead_tup, 0) >= $2 ) ";

// filtered: with the threshold parameters ($1 dead tuples, $2 fraction).
// estimating: one more column, the bloat estimate, as the per-table statement
// computes it (the table's pg_class row by oid, kind 'r' only).
std::string candidateSQL(bool filtered, bool estimating) {
  return fmt::format(
      "SELECT s.schemaname, s.relname, s.n_live_tup, s.n_dead_tup, s.dead_ratio_pct, s.size_bytes, "
      "pg_catalog.pg_size_pretty(s.size_bytes) AS size_pretty, s.last_vacuum, s.last_autovacuum, "
      "s.last_analyze, s.last_autoanalyze, s.n_mod_since_analyze, s.n_columns, st.n_column_stats{} "
      "FROM ({}{}) s "
      "CROSS JOIN LATERAL (SELECT count(DISTINCT x.attname) AS n_column_stats, sum(x.avg_width) AS sum_width, "
      "count(*) AS n_cols FROM pg_catalog.pg_stats x WHERE x.schemaname = s.schemaname AND x.tablename = s.relname) st "
      "{}"
      "ORDER BY s.size_bytes DESC",
      estimating ? fmt::format(", {} AS bloat_pct", sql::kBloatExpr) : "", kCandidateInner, filtered ? kCandidateFilter : "",
      estimating ? fmt::format("LEFT JOIN LATERAL (SELECT {} FROM pg_catalog.pg_class c WHERE c.oid = s.relid "
                               "AND c.relkind = 'r') t ON true ",
                               sql::kTableColumns)
                 : "");
}

// The columns candidateRow reads; the estimating form adds one after them.
constexpr int kCandidateRowColumns = 14;

std::expected<TableInfo, pg::Error> candidateRow(const pg::Result& r, int i) {
  using OptInt = std::optional<std::int64_t>;
  using OptTime = std::optional<pg::TimePoint>;
  auto row = r.Row<std::string, std::string, OptInt, OptInt, std::optional<double>, OptInt, std::optional<std::string>,
                   OptTime, OptTime, OptTime, OptTime, std::int64_t, std::int64_t, std::int64_t>(i);
  if (!row) return std::unexpected(row.error());
  auto& [schema, name, live, dead, ratio, size, pretty, lastVacuum, lastAuto, lastAnalyze, lastAutoanalyze, nMod, nColumns,
         nColumnStats] = *row;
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
  return t;
}

}  // namespace

namespace {

std::expected<pg::Result, pg::Error> execCandidates(pg::Conn& conn, double threshold, std::int64_t minDeadTuples,
                                                    bool estimating) {
  if (threshold <= 0 && minDeadTuples <= 0) return conn.Exec(candidateSQL(false, estimating));
  return conn.Exec(candidateSQL(true, estimating), pg::Params(minDeadTuples, threshold));
}

}  // namespace

std::expected<std::vector<TableInfo>, pg::Error> DatabaseManager::GetTablesNeedingVacuum(pg::Conn& conn, double threshold,
                                                                                         std::int64_t minDeadTuples) const {
  auto r = execCandidates(conn, threshold, minDeadTuples, false);
  if (!r) return std::unexpected(r.error());
  std::vector<TableInfo> out;
  out.reserve(static_cast<std::size_t>(r->Rows()));
  for (int i = 0; i < r->Rows(); ++i) {
    auto t = candidateRow(*r, i);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

std::expected<CandidateReading, pg::Error> DatabaseManager::ReadCandidates(pg::Conn& conn, std::string_view dbname,
                                                                          std::string_view extension, double threshold,
                                                                          std::int64_t minDeadTuples) const {
  CandidateReading out;
  // The size is read once (a volatile call in the inner query).
  if (auto r = conn.Exec(
          "SELECT d.bytes, pg_catalog.pg_size_pretty(d.bytes), "
          "(SELECT n.nspname FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
          "WHERE e.extname = $2) "
          "FROM (SELECT pg_catalog.pg_database_size($1) AS bytes) d",
          pg::Params(dbname, extension));
      r && r->Rows() == 1) {
    if (auto row = r->Row<std::int64_t, std::string, std::optional<std::string>>(0)) {
      auto& [bytes, pretty, schema] = *row;
      out.databaseSize = SizeInfo{bytes, std::move(pretty)};
      out.extensionSchema = std::move(schema);
    }
  }
  auto r = execCandidates(conn, threshold, minDeadTuples, true);
  if (!r) return std::unexpected(r.error());
  out.estimates.reserve(static_cast<std::size_t>(r->Rows()));
  for (int i = 0; i < r->Rows(); ++i) {
    auto t = candidateRow(*r, i);
    if (!t) return std::unexpected(t.error());
    auto bloat = r->Get<double>(i, kCandidateRowColumns);
    if (!bloat) return std::unexpected(bloat.error());
    const auto pct = sql::ClampBloat(*bloat);
    const auto recoverable = RecoverableBytesFor(pct, t->sizeBytes);
    out.estimates.push_back(EstimatedPotential{std::move(*t), pct, recoverable});
  }
  return out;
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
  auto r = conn.Exec(
      "SELECT s.schemaname, s.relname, "
      "COALESCE(pg_total_relation_size( quote_ident(s.schemaname) || '.' || quote_ident(s.relname) ), 0) AS size_bytes, "
      "pg_size_pretty( pg_total_relation_size( quote_ident(s.schemaname) || '.' || quote_ident(s.relname) ) ) AS size_pretty "
      "FROM pg_stat_user_tables s ORDER BY size_bytes DESC");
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
