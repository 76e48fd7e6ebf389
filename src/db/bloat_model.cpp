#include "db/bloat_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace limpera::db {
namespace {

constexpr int kMaxAlign = 8;
constexpr int kPageHeader = 24;          // SizeOfPageHeaderData
constexpr int kLinePointer = 4;          // ItemIdData
constexpr int kHeapTupleHeader = 23;     // offsetof(HeapTupleHeaderData, t_bits)
constexpr int kIndexTupleHeader = 8;     // IndexTupleData
constexpr int kIndexNullBitmap = 4;      // IndexAttributeBitMapData: fixed, whatever the column count
constexpr int kBtreeSpecial = 16;        // BTPageOpaqueData
constexpr int kBtreeInnerFillfactor = 70;
constexpr int kPostingTid = 6;           // ItemPointerData
constexpr int kShortVarlenaMax = 127;    // a varlena this long or shorter takes the 1-byte header
constexpr int kToastChunksPerPage = 4;   // TOAST_TUPLES_PER_PAGE
// Beyond this many distinct row lengths the patterns of NULLs are folded
// into their mean: a table with dozens of nullable columns would otherwise
// be followed through thousands of patterns for a fraction of a byte.
constexpr std::size_t kMaxPatterns = 256;

int alignUp(int offset, int alignment) { return (offset + alignment - 1) / alignment * alignment; }
double alignUp(double bytes, int alignment) { return std::ceil(bytes / alignment) * alignment; }

int alignmentOf(char typalign) {
  switch (typalign) {
    case 'c': return 1;
    case 's': return 2;
    case 'd': return 8;
    default: return 4;
  }
}

// The server's own rounding of a fill factor's reserve: BLCKSZ * (100 - ff) / 100 in integers.
int reserveOf(int blockSize, int fillfactor) {
  const int ff = std::clamp(fillfactor, 10, 100);
  return blockSize * (100 - ff) / 100;
}

// Where one column's value goes, when the row has it.
struct Placement {
  double present = 1;  // share of rows that store a value
  bool forcesNull = false;
  int alignment = 1;
  int width = 0;
};

// Absent: the column adds nothing (a varlena without statistics, which
// the caller has counted as unknown).
std::optional<Placement> placementOf(const ColumnShape& c) {
  if (c.dropped) return Placement{.present = 0, .forcesNull = true};
  if (c.length > 0) {
    return Placement{.present = 1 - std::clamp(c.nullFrac, 0.0, 1.0),
                     .alignment = alignmentOf(c.align),
                     .width = c.length};
  }
  if (!c.avgWidth) return std::nullopt;
  const int width = std::max(0, *c.avgWidth);
  // A short value is stored unaligned behind its 1-byte header; a longer
  // one (or any under plain storage) keeps the type's alignment.
  const bool shortHeader = c.length == -2 || (!c.plainStorage && width <= kShortVarlenaMax);
  return Placement{.present = 1 - std::clamp(c.nullFrac, 0.0, 1.0),
                   .alignment = shortHeader ? 1 : alignmentOf(c.align),
                   .width = width};
}

// The stored length of a row of these columns after a header of
// `headerNoNulls` bytes, or `headerWithNulls` when the row has a NULL,
// followed through every pattern of NULLs with its likelihood.
StoredWidth storedWidth(const std::vector<ColumnShape>& columns, int headerNoNulls, int headerWithNulls) {
  // (data offset, has a NULL) → share of rows
  std::map<std::pair<int, bool>, double> patterns{{{0, false}, 1.0}};
  for (const auto& column : columns) {
    const auto place = placementOf(column);
    if (!place) continue;
    std::map<std::pair<int, bool>, double> next;
    for (const auto& [at, share] : patterns) {
      const auto [offset, hasNull] = at;
      if (place->present > 0) {
        next[{alignUp(offset, place->alignment) + place->width, hasNull}] += share * place->present;
      }
      if (place->present < 1) next[{offset, true}] += share * (1 - place->present);
    }
    patterns = std::move(next);
    if (patterns.size() > kMaxPatterns) {
      // Folded per header kind, each into its mean offset.
      double sum[2] = {0, 0}, weight[2] = {0, 0};
      for (const auto& [at, share] : patterns) {
        sum[at.second] += at.first * share;
        weight[at.second] += share;
      }
      patterns.clear();
      for (int h = 0; h < 2; ++h) {
        if (weight[h] > 0) patterns[{static_cast<int>(std::lround(sum[h] / weight[h])), h == 1}] = weight[h];
      }
    }
  }
  StoredWidth out;
  out.uniform = patterns.size() == 1;
  for (const auto& [at, share] : patterns) {
    const int header = at.second ? headerWithNulls : headerNoNulls;
    out.bytes += share * alignUp(header + at.first, kMaxAlign);
  }
  return out;
}

// Rows of `slot` bytes (line pointer included) that fit in `room` bytes:
// whole rows when every row is alike; otherwise the space less half a row,
// what a page keeps on average when the next row is too long for it.
double rowsPerPage(double room, const StoredWidth& width, double lineSlot) {
  const double slot = width.bytes + lineSlot;
  const double rows = width.uniform ? std::floor(room / slot) : (room - slot / 2) / slot;
  return std::max(1.0, rows);
}

std::int64_t pagesFor(double rows, double perPage) {
  if (rows <= 0) return 0;
  return static_cast<std::int64_t>(std::ceil(rows / perPage - 1e-9));
}

bool widthKnown(const ColumnShape& c) { return c.dropped || c.length > 0 || c.avgWidth.has_value(); }

// A posting list of `tids` heap pointers behind a key of `key` bytes: whole
// posting tuples of `perTuple` pointers, then the rest (a single pointer is
// a plain entry). Bytes with line pointers.
double postingBytes(double tids, double key, int perTuple) {
  const double full = std::floor(tids / perTuple);
  const double rest = tids - full * perTuple;
  double bytes = full * (alignUp(key + kPostingTid * perTuple, kMaxAlign) + kLinePointer);
  if (rest >= 1.5) {
    bytes += alignUp(key + kPostingTid * rest, kMaxAlign) + kLinePointer;
  } else if (rest > 0) {
    bytes += rest * (key + kLinePointer);
  }
  return bytes;
}

}  // namespace

StoredWidth HeapTupleWidth(const std::vector<ColumnShape>& columns) {
  const int bitmap = (static_cast<int>(columns.size()) + 7) / 8;
  return storedWidth(columns, alignUp(kHeapTupleHeader, kMaxAlign), alignUp(kHeapTupleHeader + bitmap, kMaxAlign));
}

std::int64_t HeapPagesAfterRewrite(const HeapShape& heap) {
  if (heap.liveTuples <= 0) return 0;
  const int room = heap.blockSize - kPageHeader - reserveOf(heap.blockSize, heap.fillfactor);
  // MaxHeapTuplesPerPage: a page has no more line pointers than the
  // smallest row allows.
  const double maxRows = std::floor(static_cast<double>(heap.blockSize - kPageHeader) /
                                    (alignUp(kHeapTupleHeader, kMaxAlign) + kLinePointer));
  const double perPage = std::min(maxRows, rowsPerPage(room, HeapTupleWidth(heap.columns), kLinePointer));
  return pagesFor(heap.liveTuples, perPage);
}

std::int64_t RecoverablePages(std::int64_t pagesNow, std::int64_t pagesAfter) {
  if (pagesNow <= 1) return 0;
  return std::max<std::int64_t>(0, pagesNow - std::max<std::int64_t>(0, pagesAfter));
}

std::int64_t ToastRecoverableBytes(const ToastShape& toast) {
  if (!toast.liveChunks) return 0;
  const double live = std::max(0.0, *toast.liveChunks);
  const double dead = std::max(0.0, toast.deadChunks);
  std::int64_t after = pagesFor(live, kToastChunksPerPage);
  if (live + dead > 0) {
    after = std::min(after, static_cast<std::int64_t>(std::ceil(static_cast<double>(toast.pages) * live / (live + dead))));
  }
  const std::int64_t heapBytes = RecoverablePages(toast.pages, after) * toast.blockSize;
  // The chunk index: (chunk_id oid, chunk_seq int4), unique.
  const ColumnShape oid{.align = 'i', .length = 4};
  const ColumnShape seq{.align = 'i', .length = 4};
  const IndexShape index{.blockSize = toast.blockSize,
                         .btree = true,
                         .unique = true,
                         .attributes = {oid, seq},
                         .keyAttributes = 2,
                         .entries = live,
                         .pages = toast.indexPages};
  return heapBytes + IndexRecoverableBytes(index);
}

std::optional<std::int64_t> BtreePagesAfterRebuild(const IndexShape& index) {
  if (!index.btree || index.attributes.empty()) return std::nullopt;
  std::vector<ColumnShape> columns;
  for (const auto& a : index.attributes) {
    if (!a || !widthKnown(*a)) return std::nullopt;
    columns.push_back(*a);
  }
  if (index.entries <= 0) return 1;  // the metapage
  const StoredWidth entry = storedWidth(columns, alignUp(kIndexTupleHeader, kMaxAlign),
                                        alignUp(kIndexTupleHeader + kIndexNullBitmap, kMaxAlign));
  const int pageRoom = index.blockSize - kPageHeader - kBtreeSpecial;
  const double leafRoom = pageRoom - reserveOf(index.blockSize, index.fillfactor);

  std::int64_t leaves = 0;
  const ColumnShape& key = columns.front();
  // A rebuild merges equal keys into posting lists no longer than 10 % of
  // a page (less a line pointer): a tenth of what fill factor 90 leaves free.
  const int maxPosting = (index.blockSize * 10 / 100) / kMaxAlign * kMaxAlign - kLinePointer;
  const int perPosting = static_cast<int>((maxPosting - entry.bytes) / kPostingTid);
  if (index.deduplicates && index.keyAttributes == 1 && columns.size() == 1 && key.nDistinct && perPosting >= 2) {
    const double nulls = index.entries * std::clamp(key.nullFrac, 0.0, 1.0);
    const double values = index.entries - nulls;
    const double distinct =
        std::clamp(*key.nDistinct > 0 ? *key.nDistinct : -*key.nDistinct * index.entries, 1.0, std::max(1.0, values));
    const double perKey = values / distinct;
    if (perKey >= 2) {
      double bytes = distinct * postingBytes(perKey, entry.bytes, perPosting);
      if (nulls > 0) bytes += postingBytes(nulls, entry.bytes, perPosting);
      leaves = pagesFor(bytes, leafRoom);
    }
  }
  if (leaves == 0) leaves = pagesFor(index.entries, rowsPerPage(leafRoom, entry, kLinePointer));

  // Inner levels: one downlink per page below, pages filled to 70 %.
  const double innerRoom = pageRoom - reserveOf(index.blockSize, kBtreeInnerFillfactor);
  const double fanout = std::max(2.0, std::floor(innerRoom / (entry.bytes + kLinePointer)));
  std::int64_t total = 1 + leaves;
  for (std::int64_t level = leaves; level > 1;) {
    level = pagesFor(static_cast<double>(level), fanout);
    total += level;
  }
  return total;
}

std::int64_t IndexRecoverableBytes(const IndexShape& index) {
  if (index.pages <= 2) return 0;
  const auto after = BtreePagesAfterRebuild(index);
  if (!after) return 0;
  return std::max<std::int64_t>(0, index.pages - *after) * index.blockSize;
}

}  // namespace limpera::db
