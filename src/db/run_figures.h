#pragma once
// What a maintenance run reads of each table around its statement, each in
// as few round trips as the figures allow.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/pg_conn.h"
#include "db/table_info.h"

namespace limpera::db {

// A table's figures right after its maintenance statement, with the size
// of the table that comes next when it was asked for and could be read.
// Each is absent when it could not be read.
struct TableAfter {
  std::optional<SizeInfo> size;
  std::optional<std::int64_t> deadTuples;
  std::optional<SizeInfo> nextSize;
};

// Drops the session's cached statistics, then reads the table's total size
// and dead tuples, all in one round trip; both absent when the table cannot
// be found or the statement fails. With nextQualifiedName (the table the
// run takes up next) that table's size is read in the same round trip,
// absent when it cannot be read.
TableAfter MeasureTableAfter(pg::Conn& conn, std::string_view qualifiedName, std::string_view nextQualifiedName = {});

// The same figure as DatabaseManager::GetTableBloatEstimate, from a
// statement planned once per session (prepared on its first use on `conn`).
std::optional<double> TableBloatEstimate(pg::Conn& conn, std::string_view schema, std::string_view table);

// ANALYZE of the table, then its new estimate as TableBloatEstimate reads
// it; the estimate does not depend on the ANALYZE succeeding.
struct AnalyzedEstimate {
  bool analyzed = false;
  std::optional<double> bloat;
};
AnalyzedEstimate AnalyzeThenEstimate(pg::Conn& conn, std::string_view schema, std::string_view table);

// The indexes of many tables in one statement, in input order, each list as
// DatabaseManager::ListTableIndexes gives it; an empty list for a table that
// is gone, every list empty on failure.
std::vector<std::vector<TableIndex>> ListIndexesOfTables(pg::Conn& conn, std::span<const TableInfo> tables);

}  // namespace limpera::db
