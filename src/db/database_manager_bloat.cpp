// The estimates of a list of tables, each as the selection gives it.
#include "db/database_manager.h"
#include "db/estimate_read.h"

namespace limpera::db {

std::vector<EstimatedPotential> DatabaseManager::EstimatePotential(pg::Conn& conn,
                                                                   std::span<const TableInfo> tables) const {
  std::vector<std::optional<TableShapeRow>> shapes;
  shapes.reserve(tables.size());
  std::vector<std::int64_t> relids;
  for (const auto& t : tables) {
    shapes.push_back(FetchTableShape(conn, t.schema, t.name));
    if (shapes.back()) relids.push_back(shapes.back()->relid);
  }
  const auto indexes = FetchIndexShapes(conn, relids);
  std::vector<EstimatedPotential> out;
  out.reserve(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto list = indexes ? std::optional<std::span<const IndexShapeRow>>(*indexes) : std::nullopt;
    const TableEstimate e = shapes[i] ? EstimateTable(*shapes[i], list, conn.ServerVersionNum()) : TableEstimate{};
    out.push_back(PotentialOf(tables[i], e));
  }
  return out;
}

}  // namespace limpera::db
