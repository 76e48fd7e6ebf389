#pragma once
// The report written when the user keeps the current diagnosis of a database.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reports/report_store.h"

namespace limpera::reports {

inline constexpr const char* kNothingToSave = "Nenhuma análise recente para salvar.";
inline constexpr const char* kAnalysisSaveFailed = "Falha ao salvar relatório.";

// What the session knows about the selected database, copied out under its lock.
struct AnalysisSnapshot {
  std::string dbname;
  std::string dbSizePretty;
  std::optional<std::int64_t> dbSizeBytes;  // the same in bytes, when known
  nlohmann::json tables = nlohmann::json::array();     // table records, candidate order
  nlohmann::json estimates = nlohmann::json::array();  // estimate records, same order
  nlohmann::json potential;                            // potential record, or null
  nlohmann::json measurements = nlohmann::json::object();  // measurement records by table
  std::string analyzedAt;                              // when the diagnosis was taken (ISO date); empty = unknown
  nlohmann::json wraparound;                           // the wraparound record with its group, or null
  nlohmann::json horizon;                              // what holds back the xmin horizon, or null
  nlohmann::json statisticsReset;                      // whether the statistics counters were reset, or null
  nlohmann::json invalidIndexes;                       // the invalid index records, or null when not read
};

// The analysis report document (without "id"): type "analysis", the title
// "Análise diagnóstica — <db>", created_at ISODate(now), analyzed_at the
// moment the figures were read (null when unknown: they may be older than
// the report), the diagnosis as is, db_size_before = db_size_after, outcome
// "analyzed"; beside them "wraparound" (the database's ages, verdict and
// group of flagged tables), "invalid_indexes" (every invalid index, the
// leftovers of interrupted rebuilds told apart), "horizon" (what holds back
// the xmin horizon) and "statistics_reset" when the diagnosis had them. Pure.
nlohmann::json BuildAnalysisReport(const AnalysisSnapshot& snapshot, std::chrono::system_clock::time_point now);

// Builds and stores the report. Error kNothingToSave when no database is
// selected or it has neither table records, nor flagged tables in its
// wraparound group, nor invalid indexes (nothing is written or logged).
// On success logs "Análise diagnóstica salva: db=<db> tabelas=<n> relatório=<id>"
// and gives the id. When the file cannot be written logs
// "Falha ao salvar relatório <id>: <erro>" and gives kAnalysisSaveFailed.
std::expected<std::string, std::string> SaveAnalysisReport(
    const ReportStore& store, const AnalysisSnapshot& snapshot,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace limpera::reports
