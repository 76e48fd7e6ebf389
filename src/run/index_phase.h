#pragma once
// The index optimization phase of a maintenance run: REINDEX TABLE
// CONCURRENTLY of every user table (or of the single-table target), largest
// first, each under a blocker monitor that never cancels it; a table some
// session is writing to at that moment is skipped. Runs on the run's thread.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "run/run_connections.h"
#include "run/run_context.h"
#include "run/run_timings.h"
#include "run/maintenance_options.h"

namespace limpera::run {

struct IndexPhaseResult {
  nlohmann::json records = nlohmann::json::array();  // index optimization records, in order
  bool cancelled = false;                            // the user cancelled during the phase
};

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
std::expected<IndexPhaseResult, db::pg::Error> RunIndexPhase(const RunContext& run, RunConnections& conns,
                                                             const MaintenanceOptions& opt,
                                                             const RunTimings& timings);

}  // namespace limpera::run
