#include "db/run_figures.h"

#include <string>

#include "db/bloat_sql.h"
#include "db/database_manager.h"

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

}  // namespace

TableAfter MeasureTableAfter(pg::Conn& conn, std::string_view qualifiedName, std::string_view nextQualifiedName) {
  // Both statements go in one message and run as one transaction: the
  // cached statistics are dropped, then each table is looked up and sized
  // once (a volatile call in a subquery of its own is not repeated for the
  // size's text). A table that cannot be found reads as NULL, so one
  // missing table does not spoil the other's figures.
  const std::string next = nextQualifiedName.empty() ? "NULL" : escapeLiteral(nextQualifiedName);
  const std::string sql =
      "SELECT pg_stat_clear_snapshot(); "
      "SELECT z.a_bytes, pg_size_pretty(z.a_bytes), z.dead, z.b_bytes, pg_size_pretty(z.b_bytes) "
      "FROM (SELECT pg_total_relation_size(t.a) AS a_bytes, "
      "CASE WHEN t.a IS NOT NULL THEN COALESCE(pg_stat_get_dead_tuples(t.a), 0) END AS dead, "
      "pg_total_relation_size(t.b) AS b_bytes "
      "FROM (SELECT to_regclass(" + escapeLiteral(qualifiedName) + ") AS a, to_regclass(" + next + ") AS b) t) z";
  auto r = conn.Exec(sql);
  if (!r || r->Rows() != 1) return {};
  using OptInt = std::optional<std::int64_t>;
  using OptText = std::optional<std::string>;
  auto row = r->Row<OptInt, OptText, OptInt, OptInt, OptText>(0);
  if (!row) return {};
  auto& [bytes, pretty, dead, nextBytes, nextPretty] = *row;
  TableAfter out;
  if (bytes && pretty) {
    out.size = SizeInfo{*bytes, std::move(*pretty)};
    out.deadTuples = dead;
  }
  if (nextBytes && nextPretty) out.nextSize = SizeInfo{*nextBytes, std::move(*nextPretty)};
  return out;
}

namespace {
// The name the one-table estimate is prepared under on a session.
constexpr std::string_view kBloatStatement = "limpera_bloat_one";
}  // namespace

std::optional<double> TableBloatEstimate(pg::Conn& conn, std::string_view schema, std::string_view table) {
  auto r = conn.ExecPrepared(kBloatStatement, sql::OneTableBloatSQL(), pg::Params(schema, table));
  if (!r) return std::nullopt;
  return sql::OneTableBloatOf(*r);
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
