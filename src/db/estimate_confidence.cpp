/*
 * Weighs one table's statistics in a fixed order: the newer of the two analyse times, then the
 * share of rows changed since, then the number of columns with statistics. The first test that
 * fails decides the level and its reason, so a Stale verdict hides missing columns.
 */
#include "db/estimate_confidence.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace limpera::db {

EstimateConfidence ConfidenceOf(const StatsFreshness& s, std::chrono::system_clock::time_point now) {
  std::optional<std::chrono::system_clock::time_point> last = s.lastAnalyze;
  if (s.lastAutoanalyze && (!last || *s.lastAutoanalyze > *last)) last = s.lastAutoanalyze;
  if (!last) return {Confidence::Stale, "estatísticas ausentes — a tabela nunca foi analisada"};

  // A table emptied since its analyse has every change against no live row.
  const double share = s.nLiveTup > 0 ? static_cast<double>(s.nModSinceAnalyze) / static_cast<double>(s.nLiveTup)
                                      : (s.nModSinceAnalyze > 0 ? 1.0 : 0.0);
  // The limit itself counts as stale: 30 changes over 120 live rows give 0.25, and the text says
  // 25%.
  if (share >= kStaleModShare) {
    // A last analyse later than now would give a negative age; it is held at zero and reads as
    // less than a day.
    const auto days = std::chrono::floor<std::chrono::days>(std::max(now - *last, std::chrono::system_clock::duration{}))
                          .count();
    const std::string age = days == 0 ? "há menos de um dia" : days == 1 ? "há 1 dia" : fmt::format("há {} dias", days);
    return {Confidence::Stale, fmt::format("estatísticas desatualizadas — última análise {}, {}% das linhas alteradas depois",
                                           age, static_cast<long long>(std::lround(share * 100)))};
  }
  if (s.nColumnStats < s.nColumns) {
    return {Confidence::Partial, fmt::format("estatísticas parciais — {} de {} colunas sem estatísticas",
                                             s.nColumns - s.nColumnStats, s.nColumns)};
  }
  return {};
}

const char* ConfidenceText(Confidence c) {
  switch (c) {
    case Confidence::Stale: return "stale";
    case Confidence::Partial: return "partial";
    case Confidence::Good: break;
  }
  return "good";
}

}  // namespace limpera::db
