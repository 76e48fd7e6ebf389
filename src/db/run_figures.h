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

// Where a table's total size (pg_total_relation_size) sits: its heap with
// the heap's free-space and visibility maps, its TOAST table with the TOAST
// index, and its own indexes. The three add up to the total read with them.
struct SizeParts {
  std::int64_t heap = 0;
  std::int64_t toast = 0;
  std::int64_t indexes = 0;
};

// A table's total size and where it sits, read in one statement.
struct TableSizes {
  SizeInfo total;
  SizeParts parts;
};

// A table's figures right after its maintenance statement, with the sizes
// of the table that comes next when it was asked for and could be read.
// Each is absent when it could not be read; a size comes with its parts.
struct TableAfter {
  std::optional<SizeInfo> size;
  std::optional<SizeParts> parts;
  std::optional<std::int64_t> deadTuples;
  std::optional<SizeInfo> nextSize;
  std::optional<SizeParts> nextParts;
};

// The table's total size and its parts in one statement; absent when the
// table cannot be found or the statement fails.
std::optional<TableSizes> MeasureTableSizes(pg::Conn& conn, std::string_view qualifiedName);

// Drops the session's cached statistics, then reads the table's total size
// with its parts and dead tuples, all in one round trip; both absent when the table cannot
// be found or the statement fails. With nextQualifiedName (the table the
// run takes up next) that table's size is read in the same round trip,
// absent when it cannot be read.
TableAfter MeasureTableAfter(pg::Conn& conn, std::string_view qualifiedName, std::string_view nextQualifiedName = {});

// The estimated bloat of one ordinary table's heap, percent with one
// decimal (TableEstimate::bloatPct: the figure a selection gives the
// table), from a statement planned once per session (prepared on its first
// use on `conn`). Absent for a missing table, without statistics, or on
// failure.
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
