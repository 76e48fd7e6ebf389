#pragma once
// What the estimate of one table rests on, as the shape statements read it
// (estimate_sql.h): the table's catalogue row, its counters, its columns
// with their statistics, its TOAST table and its indexes. Read by column
// name; the statements that carry these columns share the names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/bloat_model.h"
#include "db/pg_error.h"
#include "db/pg_fields.h"
#include "db/pg_result.h"

namespace limpera::db {

struct TableShapeRow {
  std::int64_t relid = 0;
  int blockSize = 8192;
  int fillfactor = 100;
  double reltuples = -1;            // pg_class.reltuples: < 0 never counted (14+)
  std::int64_t heapBytes = 0;       // now: the heap's main fork
  std::int64_t heapMapBytes = 0;    // now: its free-space and visibility maps
  std::int64_t nLiveTup = 0;        // the statistics counters
  std::int64_t nDeadTup = 0;
  std::int64_t nModSinceAnalyze = 0;
  // Whether the counters know of any VACUUM or ANALYZE of the table.
  bool countersSeenMaintenance = false;
  // The TOAST table's main fork and its index now: absent without a TOAST
  // table or when nothing shows it holds anything (not sized then).
  std::optional<std::int64_t> toastBytes;
  std::optional<std::int64_t> toastIndexBytes;
  std::optional<std::int64_t> toastLiveTup;  // its counters; absent without a TOAST table
  std::int64_t toastDeadTup = 0;
  std::optional<double> toastReltuples;
  std::vector<ColumnShape> columns;  // every attribute in attnum order
  std::int64_t nColumns = 0;         // live columns
  std::int64_t nColumnStats = 0;     // of them with a pg_stats row the login sees
  // Whether the login may read any column of the table: read only when it
  // sees no statistics at all (absent otherwise).
  std::optional<bool> columnsReadable;
};

struct IndexShapeRow {
  std::int64_t relid = 0;         // the table
  std::int64_t indexrelid = 0;
  std::string amName;             // "btree", "hash", "gin", …
  bool unique = false;
  bool valid = true;              // an invalid index is rebuilt too, but not estimated
  int nAttributes = 0;            // key and INCLUDE
  int nKeyAttributes = 0;
  std::vector<int> attnums;       // table column of each attribute; 0 for an expression
  bool partial = false;
  double reltuples = -1;          // entries at the index's last count
  std::int64_t relpages = 0;      // pages at that count
  int fillfactor = 90;
  bool deduplicateItems = true;   // the reloption
  bool equalImage = false;        // every key opclass allows merging equal keys
};

// The row of one table from a result with the shape columns.
std::expected<TableShapeRow, pg::Error> ReadTableShape(pg::RowFields row);
// Every index row of a result of the index statement, in its order.
std::expected<std::vector<IndexShapeRow>, pg::Error> ReadIndexShapes(const pg::Result& result);

}  // namespace limpera::db
