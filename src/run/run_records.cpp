#include "run/run_records.h"

#include <algorithm>

#include "fmtutil/fmtutil.h"
#include "session/diagnosis_json.h"

namespace limpera::run {

using nlohmann::json;

json IndexJSON(const db::TableIndex& index) {
  return json{{"name", index.name},
              {"is_primary", index.isPrimary},
              {"is_unique", index.isUnique},
              {"size_bytes", index.sizeBytes},
              {"size_pretty", index.sizePretty}};
}

json IndexesJSON(std::span<const db::TableIndex> indexes) {
  json out = json::array();
  for (const auto& i : indexes) out.push_back(IndexJSON(i));
  return out;
}

std::string SavedPrettyOrZero(std::int64_t bytes) { return bytes > 0 ? fmtutil::FmtBytes(bytes) : "0"; }

namespace {

json textOrNull(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json countOrNull(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json SessionJSON(const vacuum::SessionRecord& s) {
  return json{{"pid", s.session.pid},
              {"action", std::string(vacuum::SessionActionText(s.action))},
              {"reason", s.reason},
              {"accepted", s.accepted},
              {"user", textOrNull(s.session.usename)},
              {"application", textOrNull(s.session.applicationName)},
              {"client_addr", textOrNull(s.session.clientAddr)},
              {"state", textOrNull(s.session.state)},
              {"query", textOrNull(s.session.querySnippet)}};
}

json ResultJSON(std::span<const db::TableIndex> indexes, const vacuum::VacuumResult& r) {
  const bool isError = r.outcome == vacuum::VacuumOutcome::Error;
  const std::int64_t saved = vacuum::SizeSaved(r);
  json sessions = json::array();
  for (const auto& s : r.sessions) sessions.push_back(SessionJSON(s));
  json terminated = nullptr;
  if (r.terminatedPIDs) {
    terminated = json::array();
    for (auto pid : *r.terminatedPIDs) terminated.push_back(pid);
  }
  return json{{"table", r.table.qualifiedName},
              {"schema", r.table.schema},
              {"name", r.table.name},
              {"action", r.didFull ? "Otimização completa de tabela" : "Otimização de tabela"},
              {"outcome", std::string(vacuum::OutcomeText(r.outcome))},
              {"duration_s", fmtutil::Round1(r.durationS)},
              {"size_before", r.sizeBefore},
              {"size_after", r.sizeAfter},
              {"size_before_pretty", r.sizeBeforePretty},
              {"size_after_pretty", r.sizeAfterPretty},
              {"size_saved", saved},
              {"size_saved_pretty", SavedPrettyOrZero(saved)},
              {"dead_before", r.deadBefore},
              {"dead_after", r.deadAfter},
              {"dead_eliminated", vacuum::DeadEliminated(r)},
              {"bloat_before", r.bloatBefore ? json(*r.bloatBefore) : json(nullptr)},
              {"bloat_after", r.bloatAfter ? json(*r.bloatAfter) : json(nullptr)},
              {"blockers", r.blockersSeen.size()},
              {"terminated_pids", std::move(terminated)},
              {"error_msg", isError ? json(r.errorMsg.value_or("")) : json(nullptr)},
              {"indexes", IndexesJSON(indexes)},
              {"sessions", std::move(sessions)},
              {"xid_age_before", countOrNull(r.table.age.xidAge)},
              {"mxid_age_before", countOrNull(r.table.age.mxidAge)},
              {"wraparound_risk", r.table.age.flagged}};
}

json WithAgeAfter(json record, const db::TableAge& after) {
  record["xid_age_after"] = countOrNull(after.xidAge);
  record["mxid_age_after"] = countOrNull(after.mxidAge);
  record["wraparound_risk_after"] = after.flagged;
  return record;
}

json ReindexDoneRecord(const std::string& label, const std::string& schema, const std::string& name, bool ok,
                       double durationS, std::span<const db::TableIndex> indexes,
                       std::span<const vacuum::SessionRecord> sessions) {
  json sessionsJSON = json::array();
  for (const auto& s : sessions) sessionsJSON.push_back(SessionJSON(s));
  return json{{"table", label},
              {"schema", schema},
              {"name", name},
              {"action", "Otimização de índices"},
              {"outcome", ok ? "SUCCESS" : "ERROR"},
              {"duration_s", fmtutil::Round1(durationS)},
              {"indexes", IndexesJSON(indexes)},
              {"sessions", std::move(sessionsJSON)}};
}

json ReindexSkippedRecord(const std::string& label, const std::string& schema, const std::string& name,
                          std::span<const db::TableIndex> indexes) {
  return json{{"table", label},
              {"schema", schema},
              {"name", name},
              {"action", "Otimização de índices"},
              {"outcome", "SKIPPED"},
              {"reason", kReindexBusyReason},
              {"indexes", IndexesJSON(indexes)}};
}

json BuildMaintenanceReport(const MaintenanceReportInput& in, std::chrono::system_clock::time_point now) {
  const std::string finishedAt = fmtutil::ISODate(now, std::chrono::seconds(0));
  json startedAt = nullptr;
  json durationS = nullptr;
  if (in.startedAt) {
    startedAt = fmtutil::ISODate(*in.startedAt, std::chrono::seconds(0));
    durationS = fmtutil::Round1(std::max(0.0, std::chrono::duration<double>(now - *in.startedAt).count()));
  }
  const auto orNull = [&](const std::string& s) { return in.cancelled ? json(s) : json(nullptr); };
  json results = json::array();
  for (const auto& r : in.results) results.push_back(r);
  const auto count = static_cast<std::int64_t>(in.results.size());
  return json{
      {"type", "maintenance"},
      {"title", (in.cancelled ? "Manutenção (Cancelada) — " : "Manutenção — ") + in.dbname},
      {"dbname", in.dbname},
      {"created_at", finishedAt},
      {"started_at", std::move(startedAt)},
      {"finished_at", finishedAt},
      {"duration_s", std::move(durationS)},
      {"target_table", in.options.targetTable},
      {"cancel_reason", orNull(in.cancelReason)},
      {"cancel_message", orNull(in.cancelMessage)},
      {"mode", in.options.analyzeOnly ? "análise" : in.options.useFull ? "completo" : "rápido"},
      {"reindex", in.options.reindex},
      {"never_terminate", in.options.neverTerminate},
      {"threshold", in.options.threshold},
      {"min_dead", in.options.minDead},
      {"max_cycles", in.options.maxCycles},
      {"cycles_executed", in.cyclesExecuted},
      {"tables_count", count},
      {"tables_processed", count},
      {"saved_bytes", in.savedBytes},
      {"saved_pretty", in.savedBytes > 0 ? fmtutil::FmtBytes(in.savedBytes) : "0 B"},
      {"db_size_before", in.dbSizeBefore},
      {"db_size_after", in.dbSizeAfter},
      {"db_size_before_bytes", in.dbSizeBeforeBytes ? json(*in.dbSizeBeforeBytes) : json(nullptr)},
      {"db_size_after_bytes", in.dbSizeAfterBytes ? json(*in.dbSizeAfterBytes) : json(nullptr)},
      {"outcome", in.cancelled ? "cancelled" : "completed"},
      {"results", std::move(results)},
      {"index_optimizations", in.indexOptimizations.is_array() ? in.indexOptimizations : json::array()},
      {"wraparound_tables", in.options.wraparoundTables},
      {"wraparound_before", session::DatabaseAgeJSON(in.ageBefore)},
      {"wraparound_after", session::DatabaseAgeJSON(in.ageAfter)},
  };
}

}  // namespace limpera::run
