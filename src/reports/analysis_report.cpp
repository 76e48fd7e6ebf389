#include "reports/analysis_report.h"

#include <spdlog/spdlog.h>

#include "fmtutil/fmtutil.h"
#include "fmtutil/json_read.h"
#include "reports/report_summary.h"

namespace limpera::reports {
namespace {

using json = nlohmann::json;

// Other kinds count as 0; size() alone would give an object's number of keys, or 1 for a plain
// text.
std::size_t countOf(const json& records) { return records.is_array() ? records.size() : 0; }

std::size_t groupCount(const json& wraparound) {
  if (!wraparound.is_object()) return 0;
  auto it = wraparound.find("tables");
  return it == wraparound.end() ? 0 : countOf(*it);
}

}  // namespace

json BuildAnalysisReport(const AnalysisSnapshot& s, std::chrono::system_clock::time_point now) {
  const json& potential = s.potential;
  std::string saved = "0 B";
  if (potential.is_object()) {
    auto it = potential.find("total_recoverable_pretty");
    if (it != potential.end()) saved = fmtutil::StrOr(*it, "0 B");
  }
  json doc{
      {"type", "analysis"},
      {"title", "Análise diagnóstica — " + s.dbname},
      {"dbname", s.dbname},
      {"created_at", fmtutil::ISODate(now)},
      {"analyzed_at", s.analyzedAt.empty() ? json(nullptr) : json(s.analyzedAt)},
      {"tables_count", countOf(s.tables)},
      {"db_size_before", s.dbSizePretty},
      {"db_size_after", s.dbSizePretty},
      {"db_size_before_bytes", s.dbSizeBytes ? json(*s.dbSizeBytes) : json(nullptr)},
      {"db_size_after_bytes", s.dbSizeBytes ? json(*s.dbSizeBytes) : json(nullptr)},
      {"saved_pretty", saved},
      {"potential", potential.is_discarded() ? json() : potential},
      {"tables", s.tables},
      {"estimates", s.estimates},
      {"outcome", "analyzed"},
  };
  // Only when the user measured some table: a report of an analysis without
  // measurements keeps exactly the keys it always had.
  if (s.measurements.is_object() && !s.measurements.empty()) doc["measurements"] = s.measurements;
  if (s.wraparound.is_object()) doc["wraparound"] = s.wraparound;
  if (s.horizon.is_object()) doc["horizon"] = s.horizon;
  if (s.statisticsReset.is_object()) doc["statistics_reset"] = s.statisticsReset;
  if (s.invalidIndexes.is_array()) doc["invalid_indexes"] = s.invalidIndexes;
  return doc;
}

std::expected<std::string, std::string> SaveAnalysisReport(const ReportStore& store, const AnalysisSnapshot& s,
                                                           std::chrono::system_clock::time_point now) {
  // A database whose only finding is its wraparound group, or its invalid
  // indexes, is worth keeping too.
  const bool findings = countOf(s.tables) > 0 || groupCount(s.wraparound) > 0 || countOf(s.invalidIndexes) > 0;
  if (s.dbname.empty() || !findings) return std::unexpected(std::string(kNothingToSave));
  auto saved = store.SaveReport(BuildAnalysisReport(s, now), now);
  if (!saved) {
    spdlog::info("Falha ao salvar relatório {}: {}", saved.error().id, saved.error().message);
    return std::unexpected(std::string(kAnalysisSaveFailed));
  }
  spdlog::info("Análise diagnóstica salva: db={} tabelas={} relatório={}", s.dbname, countOf(s.tables), *saved);
  return *saved;
}

}  // namespace limpera::reports
