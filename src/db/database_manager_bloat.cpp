// Bloat estimate from catalogue rows and column statistics alone.
//
// A login sees in pg_stats only the columns it may read. When it sees none
// of a table's columns the row width would be guessed as the bare tuple
// header, and the table would look almost entirely bloated; such a table
// gets no estimate instead.
#include "db/bloat_sql.h"
#include "db/database_manager.h"

#include <fmt/format.h>

namespace limpera::db {
namespace {

using sql::kBloatExpr;
using sql::kTableColumns;

// The statistics side is an aggregate without GROUP BY, so it yields one row even when no column
// is visible. The number of result rows therefore depends on the table side alone: none for an
// unknown name or for a relation that is not an ordinary table.
std::string singleSQL() {
  return fmt::format(
      "WITH st AS (SELECT sum(avg_width) AS sum_width, count(*) AS n_cols FROM pg_stats "
      "WHERE schemaname = $1 AND tablename = $2), "
      "t AS (SELECT {} FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'r') "
      "SELECT {} AS bloat_pct FROM t, st",
      kTableColumns, kBloatExpr);
}

// The list form reads both arrays in step and carries each pair's position as ord. A pair that
// matches no ordinary table drops out in the join, so callers must place rows by ord and not by
// row number. The two format arguments come in the opposite order to singleSQL.
std::string manySQL() {
  return fmt::format(
      "SELECT i.ord, {} AS bloat_pct "
      "FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS i(schemaname, tablename, ord) "
      "JOIN LATERAL (SELECT {} FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = i.schemaname AND c.relname = i.tablename AND c.relkind = 'r') t ON true "
      "CROSS JOIN LATERAL (SELECT sum(s.avg_width) AS sum_width, count(*) AS n_cols FROM pg_stats s "
      "WHERE s.schemaname = i.schemaname AND s.tablename = i.tablename) st "
      "ORDER BY i.ord",
      kBloatExpr, kTableColumns);
}


}  // namespace

namespace sql {

// The text is built on the first call and then kept, so the returned reference stays valid for the
// rest of the run.
const std::string& OneTableBloatSQL() {
  static const std::string sql = singleSQL();
  return sql;
}

// No row and an unreadable value both end as no estimate.
std::optional<double> OneTableBloatOf(const pg::Result& r) {
  if (r.Rows() < 1) return std::nullopt;
  auto v = r.Get<double>(0, 0);
  if (!v) return std::nullopt;
  return ClampBloat(*v);
}

}  // namespace sql

// A failed statement also gives an empty result, so the caller can't tell an error from a table
// without an estimate.
std::optional<double> DatabaseManager::GetTableBloatEstimate(pg::Conn& conn, std::string_view schema,
                                                             std::string_view table) const {
  auto r = conn.Exec(sql::OneTableBloatSQL(), pg::Params(schema, table));
  if (!r) return std::nullopt;
  return sql::OneTableBloatOf(*r);
}

// The result has one entry per input table, in input order, whatever the query returns.
std::vector<std::optional<double>> DatabaseManager::EstimateBloatMany(pg::Conn& conn,
                                                                      std::span<const TableInfo> tables) const {
  std::vector<std::optional<double>> out(tables.size());
  if (tables.empty()) return out;
  static const std::string sql = manySQL();
  const auto [schemas, names] = NameArraysOf(tables);
  auto r = conn.Exec(sql, pg::Params(schemas, names));
  if (!r) return out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, std::optional<double>>(i);
    if (!row) continue;
    auto [ord, v] = *row;
    // WITH ORDINALITY counts from 1, hence the shift by one. With three tables of which the second
    // is gone, rows 1 and 3 fill out[0] and out[2], and out[1] stays empty.
    if (ord < 1 || static_cast<std::size_t>(ord) > out.size()) continue;
    out[static_cast<std::size_t>(ord - 1)] = sql::ClampBloat(v);
  }
  return out;
}

std::vector<EstimatedPotential> DatabaseManager::EstimatePotential(pg::Conn& conn,
                                                                   std::span<const TableInfo> tables) const {
  auto bloat = EstimateBloatMany(conn, tables);
  std::vector<EstimatedPotential> out;
  out.reserve(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Pairing by index relies on EstimateBloatMany returning as many entries as it was given.
    out.push_back(EstimatedPotential{tables[i], bloat[i], RecoverableBytesFor(bloat[i], tables[i].sizeBytes)});
  }
  return out;
}

}  // namespace limpera::db
