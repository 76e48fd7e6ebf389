#include "db/estimate_read.h"

#include <string>

#include "db/estimate_sql.h"

namespace limpera::db {
namespace {
// The name the one-table statement is prepared under on a session.
constexpr std::string_view kTableShapeStatement = "limpera_table_shape";
}  // namespace

std::optional<TableShapeRow> FetchTableShape(pg::Conn& conn, std::string_view schema, std::string_view table,
                                             bool prepared) {
  const pg::Params params(schema, table);
  auto r = prepared ? conn.ExecPrepared(kTableShapeStatement, sql::kTableShape, params)
                    : conn.Exec(sql::kTableShape, params);
  if (!r || r->Rows() != 1) return std::nullopt;
  pg::Fields fields(*r);
  auto row = ReadTableShape(fields.Row(0));
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<std::vector<IndexShapeRow>> FetchIndexShapes(pg::Conn& conn, std::span<const std::int64_t> relids) {
  if (relids.empty()) return std::vector<IndexShapeRow>{};
  std::vector<std::string> oids;
  oids.reserve(relids.size());
  for (auto id : relids) oids.push_back(std::to_string(id));
  auto r = conn.Exec(sql::kIndexShapes, pg::Params(oids));
  if (!r) return std::nullopt;
  auto rows = ReadIndexShapes(*r);
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

}  // namespace limpera::db
