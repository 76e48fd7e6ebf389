#pragma once
// How far a table's bloat estimate can be trusted: it rests on the column
// statistics of the last ANALYZE and on the statistics counters.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace limpera::db {

enum class Confidence {
  Good,
  Stale,    // never analysed, counters reset since, or rows changed since the last analyse ≥ kStaleModShare of the live rows
  Partial,  // some columns of the table have no statistics the login can see
  Unknown,  // no estimate can be made: the login may read none of the table's column statistics
};

// Changed rows since the last ANALYZE, against live rows, from which the
// statistics count as stale.
inline constexpr double kStaleModShare = 0.20;

struct EstimateConfidence {
  Confidence level = Confidence::Good;
  std::string reason;  // in Portuguese; empty when Good
};

// What the statistics views say about one table's statistics.
struct StatsFreshness {
  std::optional<std::chrono::system_clock::time_point> lastAnalyze{};
  std::optional<std::chrono::system_clock::time_point> lastAutoanalyze{};
  std::int64_t nModSinceAnalyze = 0;
  std::int64_t nLiveTup = 0;
  std::int64_t nColumns = 0;      // live columns of the table
  std::int64_t nColumnStats = 0;  // of them, with a pg_stats row
  // The counters know a VACUUM or autovacuum of the table.
  bool vacuumCounted = false;
  // The login may read some column of the table (and so its statistics);
  // only false matters, and only when it sees no statistics at all.
  bool statsReadable = true;
};

// Changed rows since the last ANALYZE as a share of the live rows; a table
// with no live row and any change counts as wholly changed.
double ModifiedShare(std::int64_t nModSinceAnalyze, std::int64_t nLiveTup);

// Unknown wins over Stale, Stale over Partial (a new ANALYZE mends both).
// A table with column statistics but no ANALYZE the counters know of was
// analysed before its counters were reset (a crash, pg_stat_reset): stale,
// and when no VACUUM is counted since either, its estimate rests on the
// last count of its rows. Pure; `now` dates the last analyse ("há 12 dias").
EstimateConfidence ConfidenceOf(const StatsFreshness& s, std::chrono::system_clock::time_point now);

// "good", "stale", "partial", "unknown".
const char* ConfidenceText(Confidence c);

}  // namespace limpera::db
