// Exact and approximate measurement of a table's heap through the
// pgstattuple extension, when the selected database has it.
//
// A temporary table is another session's (limpera's sessions make none),
// which the server lets no one else read: it is not offered as a table.
//
// The table comes from the user: it is resolved by the server (to_regclass
// over a bound parameter) and afterwards named only by its oid, so no text
// of the request ever becomes part of a statement.
#include <cmath>

#include "db/database_manager.h"

namespace limpera::db {

std::optional<double> TupleMeasure::WastedPct() const {
  if (tableLen <= 0) return std::nullopt;
  return std::round(static_cast<double>(WastedBytes()) * 1000.0 / static_cast<double>(tableLen)) / 10.0;
}

std::expected<std::optional<std::string>, pg::Error> DatabaseManager::ExtensionSchema(pg::Conn& conn,
                                                                                     std::string_view extension) const {
  auto r = conn.Exec(
      "SELECT n.nspname FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace "
      "WHERE e.extname = $1",
      pg::Params(extension));
  if (!r) return std::unexpected(r.error());
  if (r->Rows() < 1) return std::optional<std::string>{};
  auto v = r->Value<std::string>(0, 0);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>{std::move(*v)};
}

std::expected<std::optional<ResolvedTable>, pg::Error> DatabaseManager::ResolveTable(pg::Conn& conn,
                                                                                    std::string_view reference) const {
  auto r = conn.Exec(
      "SELECT c.oid::bigint, n.nspname, c.relname FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.oid = pg_catalog.to_regclass($1) AND c.relkind IN ('r', 'm') AND c.relpersistence <> 't'",
      pg::Params(reference));
  if (!r) return std::unexpected(r.error());
  if (r->Rows() < 1) return std::optional<ResolvedTable>{};
  auto row = r->Row<std::int64_t, std::string, std::string>(0);
  if (!row) return std::unexpected(row.error());
  auto& [oid, schema, name] = *row;
  return std::optional<ResolvedTable>{ResolvedTable{oid, std::move(schema), std::move(name)}};
}

std::expected<TupleMeasure, pg::Error> DatabaseManager::MeasureTable(pg::Conn& conn, std::string_view extensionSchema,
                                                                    std::int64_t oid, bool exact) const {
  // The function is called in the extension's own schema: a function of the
  // same name earlier in the search path is not the one meant.
  const std::string schema = QuoteIdent(extensionSchema);
  const std::string sql =
      exact ? "SELECT table_len, tuple_count, tuple_len, dead_tuple_count, dead_tuple_len, free_space, "
              "100::float8 FROM " + schema + ".pgstattuple($1::oid::regclass)"
            : "SELECT table_len, approx_tuple_count, approx_tuple_len, dead_tuple_count, dead_tuple_len, "
              "approx_free_space, scanned_percent FROM " + schema + ".pgstattuple_approx($1::oid::regclass)";
  auto r = conn.Exec(sql, pg::Params(oid));
  if (!r) return std::unexpected(r.error());
  if (auto one = r->ExpectOneRow(); !one) return std::unexpected(one.error());
  auto row = r->Row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, double>(0);
  if (!row) return std::unexpected(row.error());
  TupleMeasure m;
  m.exact = exact;
  std::tie(m.tableLen, m.liveTupleCount, m.liveTupleLen, m.deadTupleCount, m.deadTupleLen, m.freeSpace,
           m.scannedPercent) = *row;
  return m;
}

}  // namespace limpera::db
