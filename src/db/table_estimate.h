#pragma once
// The one bloat estimate of a table: what a VACUUM FULL would give back
// from its heap, its TOAST table and its indexes, from the rows of the
// shape statements (table_shape.h) and the page model (bloat_model.h).
// Every caller (the selection, a run's before and after, a measurement's
// comparison) takes its figure from here, so they agree to the bit.
#include <cstdint>
#include <optional>
#include <span>

#include "db/table_shape.h"

namespace limpera::db {

// Where the number of live rows came from.
enum class RowsBasis {
  None,       // no estimate
  LastCount,  // reltuples, as the last VACUUM or ANALYZE counted them
  Counters,   // n_live_tup, kept current by every insert and delete: the
              // rows changed since the last ANALYZE are too many to trust
              // its count
};

struct TableEstimate {
  // The heap's share that a rewrite frees, percent with one decimal (what
  // the exact measurement of the heap is compared with); absent without an
  // estimate.
  std::optional<double> bloatPct{};
  // Recoverable, each 0 without an estimate. The heap's part includes its
  // free-space and visibility maps when it has more than one page: a
  // rewrite drops them (the next VACUUM makes them again).
  std::int64_t heapBytes = 0;
  std::int64_t toastBytes = 0;
  std::int64_t indexBytes = 0;
  RowsBasis rows = RowsBasis::None;

  std::int64_t TotalBytes() const { return heapBytes + toastBytes + indexBytes; }
};

// Absent when the table has columns but no statistics of any of them the
// login can see (never analysed, or not readable), or when its live rows
// cannot be counted. `indexes`: every index of the table (other tables'
// rows are passed over); absent when they could not be read, which leaves
// the indexes and the maps out of the figures (bloatPct needs neither).
// serverVersion as server_version_num (deduplication of B-tree entries is
// 13's).
TableEstimate EstimateTable(const TableShapeRow& table, std::optional<std::span<const IndexShapeRow>> indexes,
                            int serverVersion);

// What a rebuild of one index of the table gives back, as EstimateTable
// sums it: 0 for an invalid index, one of another table, one the model does
// not know; absent when the table has no estimate (as EstimateTable).
std::optional<std::int64_t> EstimateIndex(const TableShapeRow& table, const IndexShapeRow& index, int serverVersion);

}  // namespace limpera::db
