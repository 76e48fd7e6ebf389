#include "db/estimate_confidence.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace limpera::db {

double ModifiedShare(std::int64_t nModSinceAnalyze, std::int64_t nLiveTup) {
  // A table emptied since its analyse has every change against no live row.
  if (nLiveTup > 0) return static_cast<double>(nModSinceAnalyze) / static_cast<double>(nLiveTup);
  return nModSinceAnalyze > 0 ? 1.0 : 0.0;
}

EstimateConfidence ConfidenceOf(const StatsFreshness& s, std::chrono::system_clock::time_point now) {
  if (s.nColumns > 0 && s.nColumnStats == 0 && !s.statsReadable) {
    return {Confidence::Unknown, "sem estimativa — o login não pode ler as estatísticas das colunas desta tabela (pg_stats)"};
  }
  std::optional<std::chrono::system_clock::time_point> last = s.lastAnalyze;
  if (s.lastAutoanalyze && (!last || *s.lastAutoanalyze > *last)) last = s.lastAutoanalyze;
  if (!last && s.nColumnStats > 0) {
    return {Confidence::Stale,
            s.vacuumCounted ? "contagens do servidor zeradas — a última análise não consta mais"
                            : "contagens do servidor zeradas — a estimativa usa as linhas contadas na última análise "
                              "(reltuples), não as de agora"};
  }
  if (!last) return {Confidence::Stale, "estatísticas ausentes — a tabela nunca foi analisada"};

  const double share = ModifiedShare(s.nModSinceAnalyze, s.nLiveTup);
  if (share >= kStaleModShare) {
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
    case Confidence::Unknown: return "unknown";
    case Confidence::Good: break;
  }
  return "good";
}

}  // namespace limpera::db
