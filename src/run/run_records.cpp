#include "run/run_records.h"

#include <algorithm>

#include "fmtutil/fmtutil.h"
#include "session/diagnosis_json.h"

namespace limpera::run {

using nlohmann::json;

json IndexJSON(const db::TableIndex& index) {
  // Each element of the outer braces is a pair that starts with a string, which is what makes
  // nlohmann::json build an object. One element of another shape would turn the whole value into
  // an array; the same holds for the other records here.
  return json{{"name", index.name},
              {"is_primary", index.isPrimary},
              {"is_unique", index.isUnique},
              {"size_bytes", index.sizeBytes},
              {"size_pretty", index.sizePretty}};
}

json IndexesJSON(std::span<const db::TableIndex> indexes) {
  // Starts as an array because a default json is null: an empty span must give [].
  json out = json::array();
  for (const auto& i : indexes) out.push_back(IndexJSON(i));
  return out;
}

// Zero and negative counts give a bare "0" without a unit. The report's own total uses "0 B" for
// that case, so the two are not interchangeable.
std::string SavedPrettyOrZero(std::int64_t bytes) { return bytes > 0 ? fmtutil::FmtBytes(bytes) : "0"; }

namespace {

// Both arms are json so that the conditional has one type. A present but empty string stays "",
// and only an absent one becomes null.
json textOrNull(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json countOrNull(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

json realOrNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json partsOrNull(const std::optional<db::SizeParts>& p) { return p ? SizePartsJSON(*p) : json(nullptr); }

// Per part, what the statement gave back (negative for a part that grew);
// nothing given back by an outcome other than SUCCESS; null when a part was
// not measured on either side.
json freedParts(const vacuum::VacuumResult& r) {
  if (r.outcome != vacuum::VacuumOutcome::Success) return SizePartsJSON({});
  if (!r.partsBefore || !r.partsAfter) return nullptr;
  return SizePartsJSON({r.partsBefore->heap - r.partsAfter->heap, r.partsBefore->toast - r.partsAfter->toast,
                        r.partsBefore->indexes - r.partsAfter->indexes});
}

// What the estimate before promised a rewrite would give back: its bloat
// share of the table's total size, the diagnosis's own reckoning.
std::optional<std::int64_t> estimatedRecoverable(const vacuum::VacuumResult& r) {
  if (!r.bloatBefore || !r.sizeBefore) return std::nullopt;
  return static_cast<std::int64_t>(*r.bloatBefore / 100.0 * static_cast<double>(*r.sizeBefore) + 0.5);
}

}  // namespace

json SizePartsJSON(const db::SizeParts& p) {
  return json{{"heap", p.heap}, {"toast", p.toast}, {"indexes", p.indexes}};
}

json SessionJSON(const vacuum::SessionRecord& s) {
  if (s.prepared) {
    // No session holds it: it has no PID, application, address or statement.
    return json{{"pid", nullptr},
                {"action", std::string(vacuum::SessionActionText(s.action))},
                {"reason", s.reason},
                {"accepted", s.accepted},
                {"user", textOrNull(s.prepared->owner)},
                {"application", nullptr},
                {"client_addr", nullptr},
                {"state", "prepared"},
                {"query", nullptr},
                {"gid", s.prepared->gid},
                {"age_s", countOrNull(s.prepared->ageS)},
                {"xid", s.prepared->xid}};
  }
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
  const bool isSkipped = r.outcome == vacuum::VacuumOutcome::Skipped;
  const auto saved = vacuum::MeasuredSaving(r);
  json sessions = json::array();
  for (const auto& s : r.sessions) sessions.push_back(SessionJSON(s));
  json blockedBy = json::array();
  for (const auto& s : r.blockedBy) blockedBy.push_back(SessionJSON(s));
  json terminated = nullptr;
  if (r.terminatedPIDs) {
    terminated = json::array();
    for (auto pid : *r.terminatedPIDs) terminated.push_back(pid);
  }
  const auto estimated = estimatedRecoverable(r);
  // Positive: the estimate promised more than the statement gave back.
  const json estimateError = estimated && saved ? json(*estimated - *saved) : json(nullptr);
  return json{{"table", r.table.qualifiedName},
              {"schema", r.table.schema},
              {"name", r.table.name},
              {"action", r.didFull ? "Otimização completa de tabela" : "Otimização de tabela"},
              {"outcome", std::string(vacuum::OutcomeText(r.outcome))},
              {"duration_s", fmtutil::Round1(r.durationS)},
              {"size_before", countOrNull(r.sizeBefore)},
              {"size_after", countOrNull(r.sizeAfter)},
              {"size_before_pretty", r.sizeBeforePretty},
              {"size_after_pretty", r.sizeAfterPretty},
              {"size_saved", countOrNull(saved)},
              {"size_saved_pretty", saved ? json(SavedPrettyOrZero(*saved)) : json(nullptr)},
              {"dead_before", r.deadBefore},
              {"dead_after", countOrNull(r.deadAfter)},
              {"dead_eliminated", countOrNull(vacuum::MeasuredDeadEliminated(r))},
              {"bloat_before", realOrNull(r.bloatBefore)},
              {"bloat_after", realOrNull(r.bloatAfter)},
              {"size_parts_before", partsOrNull(r.partsBefore)},
              {"size_parts_after", partsOrNull(r.partsAfter)},
              {"space_freed", freedParts(r)},
              {"estimated_recoverable", countOrNull(estimated)},
              {"estimate_error", estimateError},
              {"dead_not_removable", countOrNull(r.deadNotRemovable)},
              {"blockers", r.blockersSeen.size()},
              {"terminated_pids", std::move(terminated)},
              {"error_msg", isError ? json(r.errorMsg.value_or("")) : json(nullptr)},
              {"skip_reason", isSkipped ? json(r.skipReason.value_or("")) : json(nullptr)},
              {"statement", r.statement.empty() ? json(nullptr) : json(r.statement)},
              {"online_rewrite_reason", textOrNull(r.onlineRewriteReason)},
              {"indexes", IndexesJSON(indexes)},
              {"sessions", std::move(sessions)},
              {"blocked_by", std::move(blockedBy)},
              {"xid_age_before", countOrNull(r.table.age.xidAge)},
              {"mxid_age_before", countOrNull(r.table.age.mxidAge)},
              {"wraparound_risk", r.table.age.flagged}};
}

json WithAgeAfter(json record, const db::TableAge& after) {
  record["xid_age_after"] = countOrNull(after.xidAge);
  record["mxid_age_after"] = countOrNull(after.mxidAge);
  // Without either age there is nothing the risk was judged on.
  record["wraparound_risk_after"] = after.xidAge || after.mxidAge ? json(after.flagged) : json(nullptr);
  return record;
}

json SkippedTablesJSON(std::span<const SkippedTable> skipped) {
  json out = json::array();
  for (const auto& s : skipped) out.push_back(json{{"table", s.table}, {"reason", s.reason}});
  return out;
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
                          std::span<const db::TableIndex> indexes, const std::string& reason) {
  return json{{"table", label},
              {"schema", schema},
              {"name", name},
              {"action", "Otimização de índices"},
              {"outcome", "SKIPPED"},
              {"reason", reason},
              {"indexes", IndexesJSON(indexes)}};
}

const char* ReportOutcome(const MaintenanceReportInput& in) {
  if (in.failure) return "failed";
  return in.cancelled ? "cancelled" : "completed";
}

json BlockedTablesJSON(std::span<const json> results) {
  json out = json::array();
  for (const auto& r : results) {
    if (!r.is_object() || r.value("outcome", "") != "BLOCKED") continue;
    out.push_back({{"table", r.value("table", "")}, {"blocked_by", r.value("blocked_by", json::array())}});
  }
  return out;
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
  json doc{
      {"type", "maintenance"},
      {"title", (in.failure     ? "Manutenção (Falhou) — "
                 : in.cancelled ? "Manutenção (Cancelada) — "
                                : "Manutenção — ") +
                    in.dbname},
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
      {"reindex_scope", ReindexScopeName(in.options)},
      {"never_terminate", in.options.neverTerminate},
      {"terminate_idle_writers", in.options.terminateIdleWriters},
      {"online_rewrite", in.options.onlineRewrite},
      {"threshold", in.options.threshold},
      {"min_dead", in.options.minDead},
      {"max_cycles", in.options.maxCycles},
      {"cycles_executed", in.cyclesExecuted},
      {"tables_count", count},
      {"tables_processed", count},
      {"saved_bytes", in.savedBytes},
      {"saved_pretty", in.savedBytes > 0 ? fmtutil::FmtBytes(in.savedBytes) : "0 B"},
      {"reindex_saved_bytes", in.indexSavedBytes},
      {"reindex_saved_pretty", in.indexSavedBytes > 0 ? fmtutil::FmtBytes(in.indexSavedBytes) : "0 B"},
      {"db_size_before", in.dbSizeBefore},
      {"db_size_after", in.dbSizeAfter ? json(*in.dbSizeAfter) : json(nullptr)},
      {"db_size_before_bytes", in.dbSizeBeforeBytes ? json(*in.dbSizeBeforeBytes) : json(nullptr)},
      {"db_size_after_bytes", in.dbSizeAfterBytes ? json(*in.dbSizeAfterBytes) : json(nullptr)},
      {"outcome", ReportOutcome(in)},
      {"error", in.failure ? json(*in.failure) : json(nullptr)},
      {"blocked_tables", BlockedTablesJSON(in.results)},
      {"results", std::move(results)},
      {"index_optimizations", in.indexOptimizations.is_array() ? in.indexOptimizations : json::array()},
      {"skipped_tables", SkippedTablesJSON(in.skippedTables)},
      {"wraparound_tables", in.options.wraparoundTables},
      {"wraparound_before", session::DatabaseAgeJSON(in.ageBefore)},
      {"wraparound_after", session::DatabaseAgeJSON(in.ageAfter)},
  };
  // Only when the run found some: a report without them keeps exactly the
  // keys it always had.
  if (in.leftoverIndexes.is_object()) doc["leftover_indexes"] = in.leftoverIndexes;
  return doc;
}

}  // namespace limpera::run
