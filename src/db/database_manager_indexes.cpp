#include "db/database_manager.h"

#include "db/table_info.h"

namespace limpera::db {
namespace {

// The invalid indexes of the user tables and of their TOAST tables (a
// rebuild of a table also rebuilds its TOAST table's index, whose copies
// live in pg_toast), of one table when $1 and $2 name it ($1 empty: of
// every table), each with its owner table and size, whether it is named as
// a rebuild's copy of an index that is there (base_exists), and whether a
// concurrent index build of another session works on the table now
// (building).
//
// A rebuild names its copy "<base>_ccnew" (or "_ccold" once swapped),
// digits after it when the name is taken, and cuts <base> to whole
// characters so that the whole fits the 63 bytes of a name: a copy of at
// least 60 bytes may stand for any index whose name begins with what is
// left of <base>.
//
// A build in progress shows as a row of pg_stat_progress_create_index
// naming the table, or, where this login may not see other sessions'
// progress (relid is then hidden), as a lock on the table held by a session
// that has such a row; a session whose statement is a CREATE INDEX or a
// REINDEX counts too. Works on PostgreSQL 12 and later.
constexpr const char* kInvalidIndexesSql = R"SQL(
WITH bad AS (
  SELECT i.indexrelid, i.indrelid, x.relname AS index_name, xn.nspname AS index_schema,
         substring(x.relname FROM '^(.*)_cc(?:new|old)[0-9]*$') AS base
  FROM pg_catalog.pg_index i
  JOIN pg_catalog.pg_class x ON x.oid = i.indexrelid
  JOIN pg_catalog.pg_namespace xn ON xn.oid = x.relnamespace
  WHERE NOT i.indisvalid
),
here AS (SELECT oid FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database()),
builders AS MATERIALIZED (
  SELECT l.relation
  FROM pg_catalog.pg_locks l
  LEFT JOIN pg_catalog.pg_stat_progress_create_index p ON p.pid = l.pid
  LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
  WHERE l.locktype = 'relation' AND l.database = (SELECT oid FROM here)
    AND l.pid <> pg_catalog.pg_backend_pid()
    AND (p.pid IS NOT NULL OR a.query ~* '^\s*(create\s+(unique\s+)?index|reindex)\M')
  UNION
  SELECT p.relid FROM pg_catalog.pg_stat_progress_create_index p
  WHERE p.relid IS NOT NULL AND p.datid = (SELECT oid FROM here) AND p.pid <> pg_catalog.pg_backend_pid()
)
SELECT b.indexrelid::bigint AS oid, b.index_schema, b.index_name, tn.nspname AS table_schema, t.relname AS table_name,
       COALESCE(pg_catalog.pg_relation_size(b.indexrelid), 0)::bigint AS size_bytes,
       pg_catalog.pg_size_pretty(COALESCE(pg_catalog.pg_relation_size(b.indexrelid), 0)) AS size_pretty,
       b.base IS NOT NULL AND EXISTS (
         SELECT 1 FROM pg_catalog.pg_index bi JOIN pg_catalog.pg_class bx ON bx.oid = bi.indexrelid
         WHERE bi.indrelid = b.indrelid AND bi.indexrelid <> b.indexrelid
           AND (bx.relname::text = b.base
                OR (pg_catalog.octet_length(b.index_name::text) >= 60
                    AND pg_catalog.left(bx.relname::text, pg_catalog.char_length(b.base)) = b.base))) AS base_exists,
       EXISTS (SELECT 1 FROM builders WHERE builders.relation IN (t.oid, t.reltoastrelid)) AS building
FROM bad b
JOIN pg_catalog.pg_class r ON r.oid = b.indrelid
LEFT JOIN pg_catalog.pg_class toast_owner ON r.relkind = 't' AND toast_owner.reltoastrelid = r.oid
JOIN pg_catalog.pg_class t ON t.oid = COALESCE(toast_owner.oid, r.oid)
JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace
WHERE ($1 = '' OR (tn.nspname = $1 AND t.relname = $2))
  AND tn.nspname NOT IN ('pg_catalog', 'information_schema') AND tn.nspname !~ '^pg_(toast_)?temp_'
ORDER BY tn.nspname, t.relname, b.index_schema, b.index_name
)SQL";

std::expected<std::vector<InvalidIndex>, pg::Error> listInvalid(pg::Conn& conn, std::string_view schema,
                                                               std::string_view table) {
  auto r = conn.Exec(kInvalidIndexesSql, pg::Params(schema, table));
  if (!r) return std::unexpected(r.error());
  std::vector<InvalidIndex> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, std::string, std::string, std::string, std::string, std::int64_t, std::string,
                      bool, bool>(i);
    if (!row) return std::unexpected(row.error());
    auto& [oid, nsp, name, tableSchema, tableName, size, pretty, baseExists, building] = *row;
    out.push_back(InvalidIndex{.oid = oid,
                               .schema = std::move(nsp),
                               .name = std::move(name),
                               .tableSchema = std::move(tableSchema),
                               .tableName = std::move(tableName),
                               .sizeBytes = size,
                               .sizePretty = std::move(pretty),
                               .baseExists = baseExists,
                               .building = building});
  }
  return out;
}

}  // namespace

std::string DropIndexStatement(std::string_view schema, std::string_view name) {
  return "DROP INDEX CONCURRENTLY " + QualifiedName(schema, name);
}

std::expected<std::vector<InvalidIndex>, pg::Error> DatabaseManager::ListInvalidIndexes(pg::Conn& conn,
                                                                                       std::string_view schema,
                                                                                       std::string_view table) const {
  // No table has an empty name: the text's "every table" never meets a real one.
  if (schema.empty() || table.empty()) return std::vector<InvalidIndex>{};
  return listInvalid(conn, schema, table);
}

std::expected<std::vector<InvalidIndex>, pg::Error> DatabaseManager::ListInvalidIndexes(pg::Conn& conn) const {
  return listInvalid(conn, "", "");
}

}  // namespace limpera::db
