#pragma once
// The shape statements run on a connection, each with its rows read.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/pg_conn.h"
#include "db/table_shape.h"

namespace limpera::db {

// The shape of one ordinary table; absent for no such table or on any
// failure. `prepared`: planned once per session (pg::Conn::ExecPrepared),
// for a caller that asks again and again on one connection.
std::optional<TableShapeRow> FetchTableShape(pg::Conn& conn, std::string_view schema, std::string_view table,
                                             bool prepared = false);

// The indexes of these tables (by oid), in one statement, ordered by table;
// absent on failure.
std::optional<std::vector<IndexShapeRow>> FetchIndexShapes(pg::Conn& conn, std::span<const std::int64_t> relids);

}  // namespace limpera::db
