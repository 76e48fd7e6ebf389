#pragma once
// What a rewrite (VACUUM FULL) of a table would leave on disk, worked out
// from the catalogue and the column statistics the way the server lays out
// its pages: aligned tuple headers with their null bitmap, each column
// padded to its type's alignment, line pointers, page headers and the fill
// factor; B-tree indexes rebuilt at their fill factor with deduplication
// where the server does it; TOAST chunks four to a page. The difference
// from what the relations occupy now is what the rewrite gives back.
//
// Pure functions: no database, no clock. Where a figure cannot be known
// the model errs towards the smaller gain.
#include <cstdint>
#include <optional>
#include <vector>

namespace limpera::db {

// One attribute of a table, in attnum order, dropped ones included (they
// still take a bit in every row's null bitmap).
struct ColumnShape {
  char align = 'i';                // typalign: 'c', 's', 'i' or 'd'
  int length = -1;                 // attlen: > 0 fixed, -1 varlena, -2 C string
  bool plainStorage = false;       // attstorage 'p': a varlena always keeps its 4-byte header
  bool dropped = false;            // attisdropped: NULL in every rewritten row
  std::optional<int> avgWidth{};     // pg_stats.avg_width (non-null values only); absent without statistics
  double nullFrac = 0;             // pg_stats.null_frac; 0 without statistics
  std::optional<double> nDistinct{}; // pg_stats.n_distinct (< 0: a fraction of the rows)
};

// A stored row or index entry's length, MAXALIGN'd: the mean over the
// patterns of NULLs the statistics allow. `uniform` when every row has the
// same length (no column is NULL in only some rows).
struct StoredWidth {
  double bytes = 0;
  bool uniform = true;
};

// Heap tuple: header of 23 bytes plus the null bitmap when a row has a
// NULL, MAXALIGN'd, then the columns each at its alignment (a varlena of
// up to 127 bytes has a 1-byte header and no alignment), MAXALIGN'd.
StoredWidth HeapTupleWidth(const std::vector<ColumnShape>& columns);

struct HeapShape {
  int blockSize = 8192;
  int fillfactor = 100;             // percent
  std::vector<ColumnShape> columns{}; // every attribute, attnum order
  double liveTuples = 0;
  std::int64_t pages = 0;           // main fork now
};

// The pages a rewrite fills with liveTuples rows: per page the space after
// its 24-byte header less the fill factor's reserve, 4 bytes of line
// pointer per row, at most MaxHeapTuplesPerPage rows.
std::int64_t HeapPagesAfterRewrite(const HeapShape& heap);

// A relation of one page (or none) keeps it: only an emptied table would
// lose its last page, which the counters cannot tell from a table whose
// inserts are not counted yet.
std::int64_t RecoverablePages(std::int64_t pagesNow, std::int64_t pagesAfter);

// A TOAST table: its pages now, its chunks (live and dead) as the counters
// or its last VACUUM give them, and its index's pages now.
struct ToastShape {
  int blockSize = 8192;
  std::int64_t pages = 0;
  std::optional<double> liveChunks{};  // absent: not known
  double deadChunks = 0;
  std::int64_t indexPages = 0;
};

// Bytes a rewrite gives back from the TOAST table and its index. The
// chunks' own sizes are not known: a full chunk's 2,032 bytes are assumed
// (four to a page), and never more pages than the live share of the pages
// now, so the figure stays at or below what is recoverable.
std::int64_t ToastRecoverableBytes(const ToastShape& toast);

struct IndexShape {
  int blockSize = 8192;
  bool btree = false;
  bool unique = false;
  // The index's attributes (key and INCLUDE), each the table column's
  // shape; absent when an attribute is an expression.
  std::vector<std::optional<ColumnShape>> attributes{};
  int keyAttributes = 0;
  int fillfactor = 90;                 // leaf pages, percent
  bool deduplicates = false;           // the server merges equal keys (13+, equal-image opclasses, no INCLUDE)
  double entries = 0;                  // rows the rebuilt index holds
  std::int64_t pages = 0;              // now, metapage included
};

// The pages a rebuild gives the index: metapage, leaf pages at the fill
// factor (equal keys in posting lists of at most 812 bytes when the index
// deduplicates and the key is one column with a known number of distinct
// values), inner levels at 70 %. Absent for an index the model does not
// know (not a B-tree, an expression, a width without statistics).
std::optional<std::int64_t> BtreePagesAfterRebuild(const IndexShape& index);

// Pages now less pages after a rebuild, in bytes; 0 for an index the model
// does not know or one of two pages (metapage and root).
std::int64_t IndexRecoverableBytes(const IndexShape& index);

}  // namespace limpera::db
