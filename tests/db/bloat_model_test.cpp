// The page model of a rewrite, by hand-worked layouts: what the server
// stores for a row and an index entry, how many fit on a page, and what a
// rewrite or rebuild would leave.
#include <gtest/gtest.h>

#include <cmath>

#include "db/bloat_model.h"
#include "db/candidate_rule.h"

namespace limpera::db {
namespace {

ColumnShape fixed(char align, int length, double nullFrac = 0) {
  return ColumnShape{.align = align, .length = length, .nullFrac = nullFrac};
}
ColumnShape varlena(int avgWidth, double nullFrac = 0, char align = 'i') {
  return ColumnShape{.align = align, .length = -1, .avgWidth = avgWidth, .nullFrac = nullFrac};
}
ColumnShape dropped(char align = 'i', int length = 4) {
  return ColumnShape{.align = align, .length = length, .dropped = true};
}

TEST(BloatModel, StoredRowWidthFollowsHeaderNullBitmapAndAlignment) {
  struct Case {
    const char* what;
    std::vector<ColumnShape> columns;
    double bytes;
    bool uniform;
  } cases[] = {
      {"two int4: 24-byte header, 8 bytes of data", {fixed('i', 4), fixed('i', 4)}, 32, true},
      {"no column at all: the header alone", {}, 24, true},
      // 24 + (1 + 7 pad + 8) × 4 = 88; without the padding it would be 24 + 36 → 64.
      {"bool, int8 ×4: each int8 padded to 8",
       {fixed('c', 1), fixed('d', 8), fixed('c', 1), fixed('d', 8), fixed('c', 1), fixed('d', 8), fixed('c', 1),
        fixed('d', 8)},
       88, true},
      {"int8 ×4 then bool ×4: nothing padded", {fixed('d', 8), fixed('d', 8), fixed('d', 8), fixed('d', 8),
                                                 fixed('c', 1), fixed('c', 1), fixed('c', 1), fixed('c', 1)},
       64, true},
      // A short varlena has a 1-byte header and no alignment: 24 + 4 + 33 = 61 → 64.
      {"int4 and a 33-byte text", {fixed('i', 4), varlena(33)}, 64, true},
      // A long one keeps its type's alignment: 24 + 1, aligned to 4, + 200 = 228 → 232.
      {"bool and a 200-byte text", {fixed('c', 1), varlena(200)}, 232, true},
      {"plain storage keeps the alignment of a short one too",
       {fixed('c', 1), ColumnShape{.align = 'i', .length = -1, .plainStorage = true, .avgWidth = 20}}, 48, true},
      // Half the rows store the int8 (32 bytes), half have only a header with a bitmap (24).
      {"an int8 that is NULL in half the rows", {fixed('d', 8, 0.5)}, 28, false},
      // Nine attributes: a row with a NULL has a 2-byte bitmap, header 23 + 2 → 32.
      {"nine int4, the last NULL everywhere",
       {fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4),
        fixed('i', 4), fixed('i', 4, 1.0)},
       64, true},
      // A dropped attribute is NULL in every rewritten row: the bitmap is always there.
      {"eight int4 and a dropped ninth",
       {fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4), fixed('i', 4),
        fixed('i', 4), dropped()},
       64, true},
      {"a varlena without statistics adds nothing", {fixed('i', 4), ColumnShape{.align = 'i', .length = -1}}, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StoredWidth w = HeapTupleWidth(c.columns);
    EXPECT_DOUBLE_EQ(w.bytes, c.bytes);
    EXPECT_EQ(w.uniform, c.uniform);
  }
}

TEST(BloatModel, PagesAfterARewrite) {
  const std::vector<ColumnShape> twoInts{fixed('i', 4), fixed('i', 4)};
  struct Case {
    const char* what;
    HeapShape heap;
    std::int64_t pages;
  } cases[] = {
      // 32 + 4 per row in 8192 − 24: 226 rows a page.
      {"226 rows fill a page", {.columns = twoInts, .liveTuples = 226}, 1},
      {"the 227th takes another", {.columns = twoInts, .liveTuples = 227}, 2},
      {"a million rows", {.columns = twoInts, .liveTuples = 1e6}, 4425},
      // Fill factor 70 keeps 2457 bytes free: (8168 − 2457) / 36 = 158 rows.
      {"fill factor 70", {.fillfactor = 70, .columns = twoInts, .liveTuples = 1580}, 10},
      {"fill factor 70, one row more", {.fillfactor = 70, .columns = twoInts, .liveTuples = 1581}, 11},
      // No column: 24 + 4 would allow 291.7 rows; the server stops at 291 line pointers.
      {"at most MaxHeapTuplesPerPage rows", {.columns = {}, .liveTuples = 292}, 2},
      {"no live row, no page", {.columns = twoInts, .liveTuples = 0}, 0},
      // A row larger than what fill factor 10 leaves still gets a page of its own.
      {"a row per page beyond the fill factor's room",
       {.fillfactor = 10, .columns = {varlena(900, 0, 'i')}, .liveTuples = 3}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HeapPagesAfterRewrite(c.heap), c.pages);
  }
}

TEST(BloatModel, OnePageKeepsItsPage) {
  EXPECT_EQ(RecoverablePages(1, 0), 0) << "a table of one page cannot shrink";
  EXPECT_EQ(RecoverablePages(0, 0), 0);
  EXPECT_EQ(RecoverablePages(10, 4), 6);
  EXPECT_EQ(RecoverablePages(10, 12), 0) << "rows needing more room than now give nothing, never less";
  EXPECT_EQ(RecoverablePages(10, 0), 10) << "an emptied table loses every page";
}

TEST(BloatModel, BtreePagesAfterARebuild) {
  const ColumnShape int4 = fixed('i', 4);
  struct Case {
    const char* what;
    IndexShape index;
    std::optional<std::int64_t> pages;
  } cases[] = {
      // Entry 8 + 4 → 16, + 4 line pointer; leaf room 8152 − 819 → 366 a page:
      // 274 leaves, one root (284 a page at 70 %), one metapage.
      {"int4 primary key of 100,000 rows",
       {.btree = true, .unique = true, .attributes = {int4}, .keyAttributes = 1, .entries = 100000}, 276},
      {"an empty index is its metapage", {.btree = true, .attributes = {int4}, .keyAttributes = 1, .entries = 0}, 1},
      // Fill factor 100: 8152 / 20 = 407 a leaf.
      {"fill factor 100",
       {.btree = true, .unique = true, .attributes = {int4}, .keyAttributes = 1, .fillfactor = 100, .entries = 100000},
       1 + 246 + 1},
      // 100 values of 2,000 rows each: 15 posting tuples of 132 pointers (812
      // bytes with their line pointers) and one of 20 (140) per value: 12,320
      // bytes a value, 1,232,000 in all, 7,333 a leaf → 169 leaves.
      {"equal keys merged into posting lists",
       {.btree = true,
        .attributes = {ColumnShape{.align = 'i', .length = 4, .nDistinct = 100.0}},
        .keyAttributes = 1,
        .deduplicates = true,
        .entries = 200000},
       1 + 169 + 1},
      {"the same without deduplication (12, or a unique index) keeps every entry",
       {.btree = true,
        .attributes = {ColumnShape{.align = 'i', .length = 4, .nDistinct = 100.0}},
        .keyAttributes = 1,
        .deduplicates = false,
        .entries = 200000},
       1 + 547 + 2 + 1},
      {"an expression column is not known",
       {.btree = true, .attributes = {int4, std::nullopt}, .keyAttributes = 2, .entries = 1000}, std::nullopt},
      {"nor is a text without statistics",
       {.btree = true, .attributes = {ColumnShape{.align = 'i', .length = -1}}, .keyAttributes = 1, .entries = 1000},
       std::nullopt},
      {"nor another access method", {.btree = false, .attributes = {int4}, .keyAttributes = 1, .entries = 1000},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BtreePagesAfterRebuild(c.index), c.pages);
  }
  IndexShape bloated{.btree = true, .unique = true, .attributes = {int4}, .keyAttributes = 1, .entries = 100000,
                     .pages = 600};
  EXPECT_EQ(IndexRecoverableBytes(bloated), (600 - 276) * 8192);
  bloated.pages = 2;
  EXPECT_EQ(IndexRecoverableBytes(bloated), 0) << "metapage and root stay";
  bloated.btree = false;
  bloated.pages = 600;
  EXPECT_EQ(IndexRecoverableBytes(bloated), 0) << "what the model does not know gives nothing";
}

TEST(BloatModel, ToastGivesBackNoMoreThanItsChunksAllow) {
  struct Case {
    const char* what;
    ToastShape toast;
    std::int64_t bytes;
  } cases[] = {
      {"chunks not known", {.pages = 200}, 0},
      // Half the chunks dead: the live half of the pages stays.
      {"half the chunks dead", {.pages = 200, .liveChunks = 400, .deadChunks = 400}, 100 * 8192},
      // After a VACUUM nothing is dead; four full chunks a page is all that is known.
      {"vacuumed, full chunks", {.pages = 200, .liveChunks = 400, .deadChunks = 0}, 100 * 8192},
      {"nothing to give back", {.pages = 100, .liveChunks = 400, .deadChunks = 0}, 0},
      {"one page stays", {.pages = 1, .liveChunks = 0, .deadChunks = 3}, 0},
      // The chunk index: entries of (oid, int4) are 16 bytes as an int4's,
      // so 100,000 of them take 276 pages when rebuilt.
      {"a bloated chunk index", {.pages = 25000, .liveChunks = 100000, .deadChunks = 0, .indexPages = 700},
       (700 - 276) * 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToastRecoverableBytes(c.toast), c.bytes);
  }
}

TEST(CandidateRule, FreeSpaceNeedsAMebibyteAndAFifthOrTheThreshold) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::int64_t recoverable, size;
    double threshold;
    Confidence confidence;
    bool passes;
  } cases[] = {
      {"a fifth of 10 MiB", 2 * MiB, 10 * MiB, 0.01, Confidence::Good, true},
      {"just under a fifth", 2 * MiB - 1, 10 * MiB, 0.01, Confidence::Good, false},
      {"a fifth, but under a mebibyte", MiB - 1, 4 * MiB, 0.01, Confidence::Good, false},
      {"a higher threshold is the user's", 3 * MiB, 10 * MiB, 0.5, Confidence::Good, false},
      {"half at threshold 50 %", 5 * MiB, 10 * MiB, 0.5, Confidence::Good, true},
      {"stale statistics may still qualify", 5 * MiB, 10 * MiB, 0.01, Confidence::Stale, true},
      {"an unknown estimate never does", 5 * MiB, 10 * MiB, 0.01, Confidence::Unknown, false},
      {"no size", 5 * MiB, 0, 0.01, Confidence::Good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PassesFreeSpaceRule(c.recoverable, c.size, c.threshold, c.confidence), c.passes);
  }
  EXPECT_STREQ(CandidateReasonText(CandidateReason::DeadTuples), "fragmentos");
  EXPECT_STREQ(CandidateReasonText(CandidateReason::FreeSpace), "espaço livre");
  EXPECT_STREQ(CandidateReasonText(CandidateReason::None), "");
}

}  // namespace
}  // namespace limpera::db
