/*
 * Builds the JSON records that describe a maintenance run, both for its events and for the stored
 * report. Small builders for indexes and sessions feed resultJSON, and buildMaintenanceReport
 * wraps finished results with the options and totals. The functions only read their input and
 * share no state. Optional values that are absent are written as null under their key, so readers
 * find the same keys in each record of a kind.
 */
#include "server/run_records.h"

#include "fmtutil/fmtutil.h"

namespace limpera::server {

using nlohmann::json;

json indexJSON(const db::TableIndex& index) {
  // The JSON library reads a braced list of pairs that start with a string as an object, so each
  // entry here must keep that shape.
  return json{{"name", index.Name},
              {"is_primary", index.IsPrimary},
              {"is_unique", index.IsUnique},
              {"size_bytes", index.SizeBytes},
              {"size_pretty", index.SizePretty}};
}

json indexesJSON(std::span<const db::TableIndex> indexes) {
  // Started as an array on purpose: a default value would be null, and an empty list must come out
  // as [].
  json out = json::array();
  for (const auto& i : indexes) out.push_back(indexJSON(i));
  return out;
}

// Zero and negative amounts, as when a table grew, both give "0": -8192 is shown as "0", not as a
// negative size.
std::string savedPrettyOrZero(std::int64_t bytes) { return bytes > 0 ? fmtutil::FmtBytes(bytes) : "0"; }

namespace {

// Keeps an absent text (null) apart from an empty one (""). Both branches are made json so that
// the conditional has one type.
json textOrNull(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

json sessionJSON(const vacuum::SessionRecord& s) {
  return json{{"pid", s.Session.PID},
              {"action", std::string(vacuum::SessionActionText(s.Action))},
              {"reason", s.Reason},
              {"accepted", s.Accepted},
              {"user", textOrNull(s.Session.Usename)},
              {"application", textOrNull(s.Session.ApplicationName)},
              {"client_addr", textOrNull(s.Session.ClientAddr)},
              {"state", textOrNull(s.Session.State)},
              {"query", textOrNull(s.Session.QuerySnippet)}};
}

// Used twice for a table: for the table_done event with no indexes, and for the report with the
// list read at the end of the run.
json resultJSON(std::span<const db::TableIndex> indexes, const vacuum::VacuumResult& r) {
  const bool isError = r.Outcome == vacuum::VacuumOutcome::Error;
  const std::int64_t saved = vacuum::SizeSaved(r);
  json sessions = json::array();
  for (const auto& s : r.Sessions) sessions.push_back(sessionJSON(s));
  // Stays null when no list of terminated backends was kept, and becomes [] when one was kept but
  // is empty.
  json terminated = nullptr;
  if (r.TerminatedPIDs) {
    terminated = json::array();
    for (auto pid : *r.TerminatedPIDs) terminated.push_back(pid);
  }
  // `size_saved` carries the number as computed, while its text shows "0" for anything not
  // positive. `error_msg` is null unless the outcome is Error, and an Error without a message
  // gives "", so null means that there was no error.
  return json{{"table", r.Table.QualifiedName},
              {"schema", r.Table.Schema},
              {"name", r.Table.Name},
              {"action", r.DidFull ? "Otimização completa de tabela" : "Otimização de tabela"},
              {"outcome", std::string(vacuum::OutcomeText(r.Outcome))},
              {"duration_s", fmtutil::Round1(r.DurationS)},
              {"size_before", r.SizeBefore},
              {"size_after", r.SizeAfter},
              {"size_before_pretty", r.SizeBeforePretty},
              {"size_after_pretty", r.SizeAfterPretty},
              {"size_saved", saved},
              {"size_saved_pretty", savedPrettyOrZero(saved)},
              {"dead_before", r.DeadBefore},
              {"dead_after", r.DeadAfter},
              {"dead_eliminated", vacuum::DeadEliminated(r)},
              {"bloat_before", r.BloatBefore ? json(*r.BloatBefore) : json(nullptr)},
              {"bloat_after", r.BloatAfter ? json(*r.BloatAfter) : json(nullptr)},
              {"blockers", r.BlockersSeen.size()},
              {"terminated_pids", std::move(terminated)},
              {"error_msg", isError ? json(r.ErrorMsg.value_or("")) : json(nullptr)},
              {"indexes", indexesJSON(indexes)},
              {"sessions", std::move(sessions)}};
}

// The outcome is a plain text here, SUCCESS or ERROR, chosen from `ok`, as a rebuild has no
// VacuumResult to take it from.
json reindexDoneRecord(const std::string& label, const std::string& schema, const std::string& name, bool ok,
                       double durationS, std::span<const db::TableIndex> indexes) {
  return json{{"table", label},
              {"schema", schema},
              {"name", name},
              {"action", "Otimização de índices"},
              {"outcome", ok ? "SUCCESS" : "ERROR"},
              {"duration_s", fmtutil::Round1(durationS)},
              {"indexes", indexesJSON(indexes)}};
}

// Carries a reason where the finished record has `duration_s`, so a reader must look at the
// outcome before using either key.
json reindexSkippedRecord(const std::string& label, const std::string& schema, const std::string& name,
                          std::span<const db::TableIndex> indexes) {
  return json{{"table", label},
              {"schema", schema},
              {"name", name},
              {"action", "Otimização de índices"},
              {"outcome", "SKIPPED"},
              {"reason", kReindexBusyReason},
              {"indexes", indexesJSON(indexes)}};
}

json buildMaintenanceReport(const MaintenanceReportInput& in, std::chrono::system_clock::time_point now) {
  json results = json::array();
  for (const auto& r : in.results) results.push_back(r);
  // Counts results, not distinct tables: one table vacuumed in two cycles adds 2. Both count keys
  // below carry this number.
  const auto count = static_cast<std::int64_t>(in.results.size());
  // The text for nothing saved is "0 B" here but "0" in savedPrettyOrZero, so the two are not
  // interchangeable. Index records that are not an array, such as a null left by a run without
  // them, are written as [].
  return json{
      {"type", "maintenance"},
      {"title", (in.cancelled ? "Manutenção (Cancelada) — " : "Manutenção — ") + in.dbname},
      {"dbname", in.dbname},
      {"created_at", fmtutil::ISODate(now, std::chrono::seconds(0))},
      {"mode", in.options.UseFull ? "completo" : "rápido"},
      {"reindex", in.options.Reindex},
      {"threshold", in.options.Threshold},
      {"min_dead", in.options.MinDead},
      {"max_cycles", in.options.MaxCycles},
      {"cycles_executed", in.cyclesExecuted},
      {"tables_count", count},
      {"tables_processed", count},
      {"saved_bytes", in.savedBytes},
      {"saved_pretty", in.savedBytes > 0 ? fmtutil::FmtBytes(in.savedBytes) : "0 B"},
      {"db_size_before", in.dbSizeBefore},
      {"db_size_after", in.dbSizeAfter},
      {"outcome", in.cancelled ? "cancelled" : "completed"},
      {"results", std::move(results)},
      {"index_optimizations", in.indexOptimizations.is_array() ? in.indexOptimizations : json::array()},
  };
}

}  // namespace limpera::server
