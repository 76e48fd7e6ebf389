#pragma once
// The JSON documents a maintenance run leaves: the table result record (sent
// in table_done and kept in the report), the index record, the index
// optimization record and the maintenance report itself. Pure functions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/table_info.h"
#include "db/wraparound.h"
#include "run/maintenance_options.h"
#include "vacuum/vacuum_result.h"

namespace limpera::run {

// "name", "is_primary", "is_unique", "size_bytes", "size_pretty".
nlohmann::json IndexJSON(const db::TableIndex& index);
nlohmann::json IndexesJSON(std::span<const db::TableIndex> indexes);

// The table result record: "table", "schema", "name", "action", "outcome",
// "duration_s" (one decimal), sizes before/after/saved with their texts,
// dead tuples before/after/eliminated, "bloat_before"/"bloat_after" (null
// when absent), "blockers" (count of sessions seen), "terminated_pids"
// (null when none), "error_msg" (null unless ERROR), "indexes", and
// "sessions": the SessionJSON of every session the monitor spared,
// cancelled or terminated, in order.

// One session the monitor acted on: "pid", "action" ("spared", "cancelled"
// or "terminated"), "reason", "accepted" (the server took the signal),
// "user", "application", "client_addr", "state", "query" (the start of its
// statement; each of the last five null when the server did not say).
nlohmann::json SessionJSON(const vacuum::SessionRecord& s);
// Beside those: "xid_age_before", "mxid_age_before" (null when unknown) and
// "wraparound_risk": the table's ages as the cycle listed it, and whether it
// was at its freeze limit then (its statement froze it).
nlohmann::json ResultJSON(std::span<const db::TableIndex> indexes, const vacuum::VacuumResult& r);
// The record with "xid_age_after", "mxid_age_after" (null when unknown) and
// "wraparound_risk_after" from the table's ages read after the run.
nlohmann::json WithAgeAfter(nlohmann::json record, const db::TableAge& after);

// Text for a number of bytes given back: FmtBytes when > 0, else "0" (the
// form of result records, cycle_done and run_summary).
std::string SavedPrettyOrZero(std::int64_t bytes);

// Index optimization records of the index phase. `label` is
// EscapedTableLabel(schema, name). A rebuilt table's record carries
// "sessions": the SessionJSON of every session its rebuild's monitor (and
// the monitors of any clean-up drops after it) spared, cancelled or
// terminated, in order.
nlohmann::json ReindexDoneRecord(const std::string& label, const std::string& schema, const std::string& name,
                                 bool ok, double durationS, std::span<const db::TableIndex> indexes,
                                 std::span<const vacuum::SessionRecord> sessions = {});
nlohmann::json ReindexSkippedRecord(const std::string& label, const std::string& schema, const std::string& name,
                                    std::span<const db::TableIndex> indexes);

inline constexpr const char* kReindexBusyReason = "operação em andamento na tabela";

// Everything the maintenance report is made of.
struct MaintenanceReportInput {
  std::string dbname;
  MaintenanceOptions options;
  bool cancelled = false;
  int cyclesExecuted = 0;
  std::string dbSizeBefore;
  std::string dbSizeAfter;
  // The same sizes in bytes; none when they could not be read.
  std::optional<std::int64_t> dbSizeBeforeBytes;
  std::optional<std::int64_t> dbSizeAfterBytes;
  std::vector<nlohmann::json> results;   // ResultJSON records with their index lists, in order
  std::int64_t savedBytes = 0;           // sum of SizeSaved over the results
  nlohmann::json indexOptimizations = nlohmann::json::array();
  std::optional<std::chrono::system_clock::time_point> startedAt;  // when the run began; unknown when absent
  // Why a cancelled run stopped: "user" or "blocked" (a table's own monitor
  // gave up), with the run_cancelled message the page showed.
  std::string cancelReason;
  std::string cancelMessage;
  // The database's wraparound ages at the start and at the end.
  db::DatabaseAge ageBefore;
  db::DatabaseAge ageAfter;
};

// The maintenance report (without "id"): "type" "maintenance", "title"
// ("Manutenção — <db>" or "Manutenção (Cancelada) — <db>"), "created_at"
// (ISODate of `now` in UTC), the options (with "never_terminate"), counts,
// sizes, "outcome" ("cancelled" or "completed"), "results",
// "index_optimizations"; beside them "started_at" and "finished_at" (ISODate
// in UTC; the end is `now`), "duration_s" (one decimal; null with
// "started_at" when the start is unknown), "target_table" (empty for every
// candidate), "cancel_reason" and "cancel_message" (null unless cancelled),
// "wraparound_tables" (the names a run of the wraparound group was asked
// for; empty otherwise), "wraparound_before" and "wraparound_after" (the
// database's DatabaseAgeJSON at the start and the end).
nlohmann::json BuildMaintenanceReport(const MaintenanceReportInput& in, std::chrono::system_clock::time_point now);

}  // namespace limpera::run
