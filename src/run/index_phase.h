#pragma once
// The index optimization phase of a maintenance run: REINDEX TABLE
// CONCURRENTLY of the tables the run's cycles took up (or of the
// single-table target), largest first, each under a blocker monitor that
// never cancels it; a table some session is writing to at that moment is
// skipped, and so is one the run just rewrote with VACUUM FULL (its indexes
// are new). Runs on the run's thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/run_connections.h"
#include "run/run_context.h"
#include "run/run_timings.h"
#include "run/maintenance_options.h"

namespace limpera::run {

struct IndexPhaseResult {
  nlohmann::json records = nlohmann::json::array();  // index optimization records, in order
  bool cancelled = false;                            // the user cancelled during the phase
  std::int64_t savedBytes = 0;                       // what the rebuilds gave back, summed
};

// Which tables the phase takes up, by qualified name (db::QualifiedName).
struct IndexPhaseTables {
  // Set: only these (the tables that qualified in the run's cycles) — none
  // when it is empty, never every table of the database. Absent: every
  // table that matches the run's target.
  std::optional<std::vector<std::string>> only;
  // Rewritten by this run's VACUUM FULL: skipped, "índices recriados pela
  // otimização completa".
  std::vector<std::string> rewritten;
};

inline constexpr const char* kReindexRewrittenReason = "índices recriados pela otimização completa";

// Emits reindex_started, reindex_table / reindex_table_done per table and
// reindex_done. A connection that cannot be re-validated, or a table list
// that cannot be read, is an error: the caller fails the run (no
// reindex_done is emitted then). Either connection may be replaced.
// Every session a rebuild's monitor (or a clean-up drop's) spares, cancels
// or terminates is a blocker_session event at once and sits in the table's
// record; with opt.neverTerminate no blocker is terminated.
// Before each rebuild the leftovers of earlier interrupted ones on that
// table are dropped (DropEarlierLeftovers); after a rebuild that did not
// complete, the copies it made (DropRebuildLeftovers). Both go into the
// table's record and its reindex_table_done event as "leftover_indexes"; a
// skipped table's leftovers are listed there (and in its reindex_table
// event) as not dropped. A cancel during the drops before a rebuild stops
// them, and that rebuild does not begin (its record says "ERROR").
// Each rebuilt table is measured before and after (after its clean-up):
// its record carries "size_before", "size_after" (total bytes, null when not
// read), "size_saved" with "size_saved_pretty" (0 for a rebuild that did
// not complete, null when a side was not read) and "size_parts_before" /
// "size_parts_after"; its reindex_table_done event "size_saved".
std::expected<IndexPhaseResult, db::pg::Error> RunIndexPhase(const RunContext& run, RunConnections& conns,
                                                             const MaintenanceOptions& opt,
                                                             const RunTimings& timings,
                                                             const IndexPhaseTables& which = {});

}  // namespace limpera::run
