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

#include "db/run_figures.h"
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
// dead tuples before/after/eliminated, "bloat_before"/"bloat_after", "blockers"
// (count of sessions seen), "terminated_pids" (null when none), "error_msg"
// (null unless ERROR), "skip_reason" (null unless SKIPPED), "indexes", and
// "sessions": the SessionJSON of every session the monitor spared,
// cancelled or terminated, in order. A figure that was not measured is
// null: "size_before", "size_after", "dead_after", "bloat_before",
// "bloat_after", and what is derived from them ("size_saved" with
// "size_saved_pretty", "dead_eliminated"); the pretty size texts are then
// empty. An outcome other than SUCCESS gave nothing back: "size_saved" 0.

// Beside them: "size_parts_before" and "size_parts_after" (SizePartsJSON of
// where the total sat, null when not measured), "space_freed" (per part,
// before − after: negative for a part that grew; all 0 for an outcome other
// than SUCCESS; null when a side was not measured), "estimated_recoverable"
// (bytes: "bloat_before" applied to "size_before"; null without both),
// "estimate_error" ("estimated_recoverable" − "size_saved": positive when
// the estimate promised more than was freed; null without both) and
// "dead_not_removable" (the dead rows the server's VERBOSE report said it
// could not remove yet; null when not read).

// {"heap", "toast", "indexes"} in bytes.
nlohmann::json SizePartsJSON(const db::SizeParts& parts);

// One session the monitor acted on: "pid", "action" ("spared", "cancelled"
// or "terminated"), "reason", "accepted" (the server took the signal),
// "user", "application", "client_addr", "state", "query" (the start of its
// statement; each of the last five null when the server did not say). A
// prepared transaction has the same keys — "pid", "application",
// "client_addr" and "query" null, "user" its owner, "state" "prepared" —
// and beside them "gid", "age_s" (seconds since it was prepared, null when
// unknown) and "xid".
nlohmann::json SessionJSON(const vacuum::SessionRecord& s);
// Beside those: "xid_age_before", "mxid_age_before" (null when unknown) and
// "wraparound_risk": the table's ages as the cycle listed it, and whether it
// was at its freeze limit then (its statement froze it).
nlohmann::json ResultJSON(std::span<const db::TableIndex> indexes, const vacuum::VacuumResult& r);
// The record with "xid_age_after", "mxid_age_after" (null when unknown) and
// "wraparound_risk_after" (null when both are) from the table's ages read
// after the run.
nlohmann::json WithAgeAfter(nlohmann::json record, const db::TableAge& after);

// The tables a run gave up, from its result records: [{"table", "blocked_by"}]
// for each record whose outcome is "BLOCKED", in order; empty when none.
nlohmann::json BlockedTablesJSON(std::span<const nlohmann::json> results);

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
// A table the phase left alone, and why ("reason").
nlohmann::json ReindexSkippedRecord(const std::string& label, const std::string& schema, const std::string& name,
                                    std::span<const db::TableIndex> indexes, const std::string& reason);

inline constexpr const char* kReindexBusyReason = "operação em andamento na tabela";

// A table the run left alone: one the login may not maintain (never
// attempted) or one the server skipped; reason in Portuguese.
struct SkippedTable {
  std::string table;  // its qualified name
  std::string reason;
};
// [{"table", "reason"}, …] in order.
nlohmann::json SkippedTablesJSON(std::span<const SkippedTable> skipped);

// Everything the maintenance report is made of.
struct MaintenanceReportInput {
  std::string dbname;
  MaintenanceOptions options;
  bool cancelled = false;
  int cyclesExecuted = 0;
  std::string dbSizeBefore;
  std::optional<std::string> dbSizeAfter;  // absent when it could not be read at the end
  // The same sizes in bytes; none when they could not be read.
  std::optional<std::int64_t> dbSizeBeforeBytes;
  std::optional<std::int64_t> dbSizeAfterBytes;
  std::vector<nlohmann::json> results;   // ResultJSON records with their index lists, in order
  std::int64_t savedBytes = 0;           // sum of SizeSaved over the results, and indexSavedBytes
  std::int64_t indexSavedBytes = 0;      // what the index phase's rebuilds gave back
  nlohmann::json indexOptimizations = nlohmann::json::array();
  std::optional<std::chrono::system_clock::time_point> startedAt;  // when the run began; unknown when absent
  // Why a cancelled run stopped ("user": only the user cancels a run), with
  // the run_cancelled message the page showed.
  std::string cancelReason;
  std::string cancelMessage;
  // The database's wraparound ages at the start and at the end.
  db::DatabaseAge ageBefore;
  db::DatabaseAge ageAfter;
  // The tables the run left alone, in the order it did so.
  std::vector<SkippedTable> skippedTables;
  // What the leftovers of interrupted rebuilds dropped before the cycles
  // were (DropLeftoversBeforeCycles); null when there were none.
  nlohmann::json leftoverIndexes;
  // The run_error message, when the run failed.
  std::optional<std::string> failure;
};

// "failed" when the run failed (whatever else happened), else "cancelled"
// when it was cancelled, else "completed".
const char* ReportOutcome(const MaintenanceReportInput& in);

// The maintenance report (without "id"): "type" "maintenance", "title"
// ("Manutenção — <db>", "Manutenção (Cancelada) — <db>" or "Manutenção
// (Falhou) — <db>"), "created_at" (ISODate of `now` in UTC), the options
// (with "never_terminate" and "terminate_idle_writers"), counts, sizes
// ("db_size_after" null when it could not be read), "outcome"
// (ReportOutcome: a run with tables given up is completed), "error" (the
// run_error message; null unless failed), "blocked_tables"
// (BlockedTablesJSON of the results), "results", "index_optimizations",
// "skipped_tables" (SkippedTablesJSON; empty when none), "saved_bytes" (the
// tables' savings and the index phase's) with "reindex_saved_bytes" and
// "reindex_saved_pretty" (the index phase's share); beside them
// "started_at" and "finished_at" (ISODate
// in UTC; the end is `now`), "duration_s" (one decimal; null with
// "started_at" when the start is unknown), "target_table" (empty for every
// candidate), "cancel_reason" and "cancel_message" (null unless cancelled),
// "wraparound_tables" (the names a run of the wraparound group was asked
// for; empty otherwise), "wraparound_before" and "wraparound_after" (the
// database's DatabaseAgeJSON at the start and the end), and
// "leftover_indexes" only when the run dropped (or tried to drop) leftovers
// of interrupted rebuilds before its cycles.
nlohmann::json BuildMaintenanceReport(const MaintenanceReportInput& in, std::chrono::system_clock::time_point now);

}  // namespace limpera::run
