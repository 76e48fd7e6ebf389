#include "db/run_figures.h"

#include <string>

#include "db/database_manager.h"
#include "db/estimate_read.h"
#include "db/table_estimate.h"

namespace limpera::db {
namespace {

// A string literal the server reads the same whatever standard_conforming_strings
// says: the escape form, with backslashes and quotes doubled.
std::string escapeLiteral(std::string_view text) {
  std::string out = "E'";
  out.reserve(text.size() + 3);
  for (char ch : text) {
    if (ch == '\\' || ch == '\'') out.push_back(ch);
    out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

// The columns <p>_bytes, <p>_toast and <p>_idx for the relation t.<p>
// (NULL for a NULL one): the total size, the TOAST table's with its index,
// and the indexes'.
std::string sizeColumns(const char* p) {
  const std::string rel = std::string("t.") + p;
  return "pg_catalog.pg_total_relation_size(" + rel + ") AS " + p + "_bytes, " +
         "COALESCE(pg_catalog.pg_total_relation_size((SELECT NULLIF(c.reltoastrelid, 0) FROM pg_catalog.pg_class c "
         "WHERE c.oid = " + rel + ")), 0) AS " + p + "_toast, " +
         "pg_catalog.pg_indexes_size(" + rel + ") AS " + p + "_idx";
}

using OptInt = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

// The heap is what the total holds beyond the other two, so the parts
// always add up to the total they were read with.
std::optional<SizeParts> partsOf(const OptInt& total, const OptInt& toast, const OptInt& indexes) {
  if (!total || !toast || !indexes) return std::nullopt;
  return SizeParts{*total - *toast - *indexes, *toast, *indexes};
}

}  // namespace

std::optional<TableSizes> MeasureTableSizes(pg::Conn& conn, std::string_view qualifiedName) {
  auto r = conn.Exec("SELECT z.a_bytes, pg_catalog.pg_size_pretty(z.a_bytes), z.a_toast, z.a_idx FROM (SELECT " +
                         sizeColumns("a") + " FROM (SELECT pg_catalog.to_regclass($1) AS a) t) z",
                     pg::Params(qualifiedName));
  if (!r || r->Rows() != 1) return std::nullopt;
  auto row = r->Row<OptInt, OptText, OptInt, OptInt>(0);
  if (!row) return std::nullopt;
  auto& [bytes, pretty, toast, indexes] = *row;
  auto parts = partsOf(bytes, toast, indexes);
  if (!parts || !pretty) return std::nullopt;
  return TableSizes{SizeInfo{*bytes, std::move(*pretty)}, *parts};
}

TableAfter MeasureTableAfter(pg::Conn& conn, std::string_view qualifiedName, std::string_view nextQualifiedName) {
  // Both statements go in one message and run as one transaction: the
  // cached statistics are dropped, then each table is looked up and sized
  // once (a volatile call in a subquery of its own is not repeated for the
  // size's text). A table that cannot be found reads as NULL, so one
  // missing table does not spoil the other's figures.
  const std::string next = nextQualifiedName.empty() ? "NULL" : escapeLiteral(nextQualifiedName);
  const std::string sql =
      "SELECT pg_stat_clear_snapshot(); "
      "SELECT z.a_bytes, pg_size_pretty(z.a_bytes), z.dead, z.a_toast, z.a_idx, "
      "z.b_bytes, pg_size_pretty(z.b_bytes), z.b_toast, z.b_idx "
      "FROM (SELECT " + sizeColumns("a") + ", " +
      "CASE WHEN t.a IS NOT NULL THEN COALESCE(pg_stat_get_dead_tuples(t.a), 0) END AS dead, " + sizeColumns("b") +
      " FROM (SELECT to_regclass(" + escapeLiteral(qualifiedName) + ") AS a, to_regclass(" + next + ") AS b) t) z";
  auto r = conn.Exec(sql);
  if (!r || r->Rows() != 1) return {};
  auto row = r->Row<OptInt, OptText, OptInt, OptInt, OptInt, OptInt, OptText, OptInt, OptInt>(0);
  if (!row) return {};
  auto& [bytes, pretty, dead, toast, indexes, nextBytes, nextPretty, nextToast, nextIndexes] = *row;
  TableAfter out;
  if (bytes && pretty) {
    out.size = SizeInfo{*bytes, std::move(*pretty)};
    out.parts = partsOf(bytes, toast, indexes);
    out.deadTuples = dead;
  }
  if (nextBytes && nextPretty) {
    out.nextSize = SizeInfo{*nextBytes, std::move(*nextPretty)};
    out.nextParts = partsOf(nextBytes, nextToast, nextIndexes);
  }
  return out;
}

std::optional<double> TableBloatEstimate(pg::Conn& conn, std::string_view schema, std::string_view table) {
  // The heap's figure does not depend on the indexes.
  auto shape = FetchTableShape(conn, schema, table, /*prepared=*/true);
  if (!shape) return std::nullopt;
  return EstimateTable(*shape, std::nullopt, conn.ServerVersionNum()).bloatPct;
}

AnalyzedEstimate AnalyzeThenEstimate(pg::Conn& conn, std::string_view schema, std::string_view table) {
  AnalyzedEstimate out;
  out.analyzed = conn.Exec("ANALYZE " + QuoteIdent(schema) + "." + QuoteIdent(table)).has_value();
  out.bloat = TableBloatEstimate(conn, schema, table);
  return out;
}

std::vector<std::vector<TableIndex>> ListIndexesOfTables(pg::Conn& conn, std::span<const TableInfo> tables) {
  std::vector<std::vector<TableIndex>> out(tables.size());
  if (tables.empty()) return out;
  const auto [schemas, names] = NameArraysOf(tables);
  auto r = conn.Exec(
      "SELECT i.ord, c2.relname AS index_name, x.indisprimary, x.indisunique, "
      "COALESCE(pg_relation_size(c2.oid), 0) AS size_bytes, "
      "pg_size_pretty(COALESCE(pg_relation_size(c2.oid), 0)) AS size_pretty "
      "FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS i(schemaname, tablename, ord) "
      "JOIN pg_namespace n ON n.nspname = i.schemaname "
      "JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = i.tablename "
      "JOIN pg_index x ON x.indrelid = c.oid JOIN pg_class c2 ON c2.oid = x.indexrelid "
      "ORDER BY i.ord, size_bytes DESC",
      pg::Params(schemas, names));
  if (!r) return out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, std::string, bool, bool, std::int64_t, std::string>(i);
    if (!row) return std::vector<std::vector<TableIndex>>(tables.size());
    auto& [ord, name, primary, unique, size, pretty] = *row;
    if (ord < 1 || static_cast<std::size_t>(ord) > out.size()) continue;
    out[static_cast<std::size_t>(ord - 1)].push_back(TableIndex{std::move(name), primary, unique, size, std::move(pretty)});
  }
  return out;
}

}  // namespace limpera::db
