// The server's databases with their sizes, for the database list.
#include "db/database_manager.h"

namespace limpera::db {

std::expected<std::vector<DatabaseSize>, pg::Error> DatabaseManager::ListDatabaseSizes() const {
  auto conn = Connect("");
  if (!conn) return std::unexpected(conn.error());
  // pg_database_size fails for a database the login may not connect to:
  // such a one is listed without a size instead of failing the whole list.
  auto r = conn->Exec(
      "SELECT datname, CASE WHEN has_database_privilege(oid, 'CONNECT') THEN pg_database_size(oid) END "
      "FROM pg_database WHERE datallowconn = true AND datname NOT IN ('template0', 'template1') "
      "ORDER BY datname;");
  if (!r) return std::unexpected(r.error());
  std::vector<DatabaseSize> out;
  out.reserve(static_cast<std::size_t>(r->Rows()));
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::string, std::optional<std::int64_t>>(i);
    if (!row) return std::unexpected(row.error());
    auto& [name, bytes] = *row;
    out.push_back({std::move(name), bytes});
  }
  return out;
}

}  // namespace limpera::db
