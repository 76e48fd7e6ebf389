/*
 * Finds the indexes of one table, and of its TOAST table, that PostgreSQL marks as not valid, such
 * as those an interrupted concurrent build leaves behind.
 */
#include "db/database_manager.h"

namespace limpera::db {

// Each entry carries the index's own schema, which for a TOAST index differs from the schema
// passed in. A table name that matches nothing gives an empty list, not an error.
std::expected<std::vector<InvalidIndex>, pg::Error> DatabaseManager::ListInvalidIndexes(pg::Conn& conn,
                                                                                       std::string_view schema,
                                                                                       std::string_view table) const {
  // A rebuild of a table also rebuilds the index of its TOAST table, whose
  // leftovers live in pg_toast: both are looked at.
  auto r = conn.Exec(
      "SELECT i.indexrelid::bigint, xn.nspname, xc.relname "
      "FROM pg_catalog.pg_class t "
      "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace "
      "JOIN pg_catalog.pg_index i ON i.indrelid = t.oid OR (t.reltoastrelid <> 0 AND i.indrelid = t.reltoastrelid) "
      "JOIN pg_catalog.pg_class xc ON xc.oid = i.indexrelid "
      "JOIN pg_catalog.pg_namespace xn ON xn.oid = xc.relnamespace "
      "WHERE tn.nspname = $1 AND t.relname = $2 AND NOT i.indisvalid "
      "ORDER BY xn.nspname, xc.relname",
      pg::Params(schema, table));
  if (!r) return std::unexpected(r.error());
  std::vector<InvalidIndex> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, std::string, std::string>(i);
    // A row that can't be read discards those already collected, so the caller gets the full list
    // or an error.
    if (!row) return std::unexpected(row.error());
    auto& [oid, nsp, name] = *row;
    out.push_back(InvalidIndex{oid, std::move(nsp), std::move(name)});
  }
  return out;
}

}  // namespace limpera::db
