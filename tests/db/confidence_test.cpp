// The confidence of a bloat estimate from what the statistics views say
// about the table's last ANALYZE and its column statistics.
#include <gtest/gtest.h>

#include <chrono>

#include "db/estimate_confidence.h"

namespace limpera::db {
namespace {

using namespace std::chrono_literals;

// ConfidenceOf is a pure calculation on the statistics and a given time, so each case is one row
// with the level and the exact text for the user. The share is changed rows over live rows: 200 of
// 1000 is 20 % and stale, 199 is still good. With no live rows the division is avoided, and any
// change counts as 100 %.
TEST(EstimateConfidence, StaleWhenNeverAnalysedOrChangedByAFifthPartialWhenColumnsLackStatistics) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  // The extra hour keeps the age clear of a day boundary: 12 days and 1 hour count as 12 whole
  // days, and 0 days and 1 hour as less than a day.
  const auto daysAgo = [&](int d) { return std::optional(now - std::chrono::days(d) - 1h); };
  // Fields a case leaves out keep their defaults; the first case has no analyse time of either
  // kind, which is what makes it never analysed.
  struct Case {
    const char* what;
    StatsFreshness stats;
    Confidence level;
    std::string reason;
  } cases[] = {
      {"never analysed", {.nLiveTup = 1000, .nColumns = 3, .nColumnStats = 0}, Confidence::Stale,
       "estatísticas ausentes — a tabela nunca foi analisada"},
      {"48 % changed, manual analyse 12 days ago",
       {.lastAnalyze = daysAgo(12), .nModSinceAnalyze = 480, .nLiveTup = 1000, .nColumns = 2, .nColumnStats = 2},
       Confidence::Stale, "estatísticas desatualizadas — última análise há 12 dias, 48% das linhas alteradas depois"},
      {"the later of manual and automatic analyse dates it",
       {.lastAnalyze = daysAgo(30), .lastAutoanalyze = daysAgo(1), .nModSinceAnalyze = 200, .nLiveTup = 1000,
        .nColumns = 2, .nColumnStats = 2},
       Confidence::Stale, "estatísticas desatualizadas — última análise há 1 dia, 20% das linhas alteradas depois"},
      {"just under a fifth is still good",
       {.lastAutoanalyze = daysAgo(0), .nModSinceAnalyze = 199, .nLiveTup = 1000, .nColumns = 2, .nColumnStats = 2},
       Confidence::Good, ""},
      {"emptied since the analyse",
       {.lastAnalyze = daysAgo(0), .nModSinceAnalyze = 5, .nLiveTup = 0, .nColumns = 1, .nColumnStats = 1},
       Confidence::Stale,
       "estatísticas desatualizadas — última análise há menos de um dia, 100% das linhas alteradas depois"},
      {"empty and untouched", {.lastAnalyze = daysAgo(3), .nColumns = 1, .nColumnStats = 1}, Confidence::Good, ""},
      {"a column without statistics",
       {.lastAnalyze = daysAgo(2), .nModSinceAnalyze = 10, .nLiveTup = 1000, .nColumns = 5, .nColumnStats = 3},
       Confidence::Partial, "estatísticas parciais — 2 de 5 colunas sem estatísticas"},
      {"stale wins over partial",
       {.lastAnalyze = daysAgo(2), .nModSinceAnalyze = 900, .nLiveTup = 1000, .nColumns = 5, .nColumnStats = 3},
       Confidence::Stale, "estatísticas desatualizadas — última análise há 2 dias, 90% das linhas alteradas depois"},
      {"an analyse dated after now (clock skew) counts as today",
       {.lastAnalyze = now + 5min, .nModSinceAnalyze = 300, .nLiveTup = 1000, .nColumns = 1, .nColumnStats = 1},
       Confidence::Stale,
       "estatísticas desatualizadas — última análise há menos de um dia, 30% das linhas alteradas depois"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ConfidenceOf(c.stats, now);
    // Level and text are checked apart, since a good estimate must come with an empty reason.
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.reason, c.reason);
  }
  // These short words are fixed values, separate from the translated reasons above.
  EXPECT_STREQ(ConfidenceText(Confidence::Good), "good");
  EXPECT_STREQ(ConfidenceText(Confidence::Stale), "stale");
  EXPECT_STREQ(ConfidenceText(Confidence::Partial), "partial");
}

}  // namespace
}  // namespace limpera::db
