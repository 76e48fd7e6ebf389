#include "db/table_estimate.h"

#include <algorithm>
#include <cmath>

#include "db/estimate_confidence.h"

namespace limpera::db {
namespace {

constexpr int kDeduplicationVersion = 130000;

// The live rows the estimate packs, and what says so. The last count
// (reltuples) as long as few rows changed since the ANALYZE: the counters
// run behind it when the rows were changed in the same session just
// before the ANALYZE (their deltas reach the counters after it, counted
// twice or against it). With many changes since, the counters, which
// every insert and delete keeps current. After a reset of the counters
// (a crash) they know nothing of the table: its column statistics show it
// was analysed, yet no VACUUM or ANALYZE is counted, and the last count is
// all there is.
std::optional<double> liveRowsOf(const TableShapeRow& t, RowsBasis& basis) {
  const bool changed = t.countersSeenMaintenance && ModifiedShare(t.nModSinceAnalyze, t.nLiveTup) >= kStaleModShare;
  if (changed || t.reltuples < 0) {
    if (!t.countersSeenMaintenance) return std::nullopt;
    basis = RowsBasis::Counters;
    return static_cast<double>(std::max<std::int64_t>(0, t.nLiveTup));
  }
  basis = RowsBasis::LastCount;
  return t.reltuples;
}

IndexShape indexShapeOf(const IndexShapeRow& x, const TableShapeRow& t, double liveRows, int serverVersion) {
  IndexShape s;
  s.blockSize = t.blockSize;
  s.btree = x.amName == "btree";
  s.unique = x.unique;
  for (int attnum : x.attnums) {
    if (attnum >= 1 && static_cast<std::size_t>(attnum) <= t.columns.size()) {
      s.attributes.emplace_back(t.columns[static_cast<std::size_t>(attnum - 1)]);
    } else {
      s.attributes.emplace_back(std::nullopt);
    }
  }
  s.keyAttributes = x.nKeyAttributes;
  s.fillfactor = x.fillfactor;
  s.deduplicates = serverVersion >= kDeduplicationVersion && s.btree && !x.unique &&
                   x.nAttributes == x.nKeyAttributes && x.deduplicateItems && x.equalImage;
  // A partial index holds the rows its predicate takes: at most its last
  // count, which a delete since has not lowered, and never more than the table.
  s.entries = x.partial && x.reltuples >= 0 ? std::min(x.reltuples, liveRows) : liveRows;
  s.pages = x.relpages;
  return s;
}

// The live rows an estimate of the table packs; absent when it has none.
std::optional<double> estimatedLiveRows(const TableShapeRow& t) {
  if (t.blockSize <= 0) return std::nullopt;
  if (t.nColumns > 0 && t.nColumnStats == 0) return std::nullopt;
  RowsBasis basis = RowsBasis::None;
  return liveRowsOf(t, basis);
}

}  // namespace

TableEstimate EstimateTable(const TableShapeRow& t, std::optional<std::span<const IndexShapeRow>> indexes,
                            int serverVersion) {
  TableEstimate out;
  if (t.blockSize <= 0) return out;
  if (t.nColumns > 0 && t.nColumnStats == 0) return out;
  RowsBasis basis = RowsBasis::None;
  const auto live = liveRowsOf(t, basis);
  if (!live) return out;
  out.rows = basis;

  const std::int64_t pages = t.heapBytes / t.blockSize;
  const HeapShape heap{.blockSize = t.blockSize, .fillfactor = t.fillfactor, .columns = t.columns,
                       .liveTuples = *live, .pages = pages};
  out.heapBytes = RecoverablePages(pages, HeapPagesAfterRewrite(heap)) * t.blockSize;
  out.bloatPct = t.heapBytes > 0
                     ? std::round(1000.0 * static_cast<double>(out.heapBytes) / static_cast<double>(t.heapBytes)) / 10.0
                     : 0.0;

  // Beside its main fork, the heap's free-space and visibility maps, which
  // a rewrite drops; a table of one page keeps everything, as its heap does.
  if (pages > 1) out.heapBytes += std::max<std::int64_t>(0, t.heapMapBytes);

  if (t.toastBytes && t.toastIndexBytes) {
    ToastShape toast{.blockSize = t.blockSize, .pages = *t.toastBytes / t.blockSize,
                     .indexPages = *t.toastIndexBytes / t.blockSize};
    // The TOAST table's counters are its own (no ANALYZE reports on it);
    // after a reset, its last VACUUM's count when there was one.
    if (t.countersSeenMaintenance && t.toastLiveTup) {
      toast.liveChunks = static_cast<double>(std::max<std::int64_t>(0, *t.toastLiveTup));
      toast.deadChunks = static_cast<double>(std::max<std::int64_t>(0, t.toastDeadTup));
    } else if (t.toastReltuples && *t.toastReltuples >= 0) {
      toast.liveChunks = *t.toastReltuples;
    }
    out.toastBytes = ToastRecoverableBytes(toast);
  }

  if (!indexes) return out;
  for (const auto& x : *indexes) {
    if (x.relid != t.relid || !x.valid) continue;
    out.indexBytes += IndexRecoverableBytes(indexShapeOf(x, t, *live, serverVersion));
  }
  return out;
}

std::optional<std::int64_t> EstimateIndex(const TableShapeRow& t, const IndexShapeRow& x, int serverVersion) {
  const auto live = estimatedLiveRows(t);
  if (!live) return std::nullopt;
  if (x.relid != t.relid || !x.valid) return 0;
  return IndexRecoverableBytes(indexShapeOf(x, t, *live, serverVersion));
}

}  // namespace limpera::db
