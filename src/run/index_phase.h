#pragma once
// The index optimization phase of a maintenance run, largest table first,
// each rebuild under a blocker monitor that never cancels it. By default
// (MaintenanceOptions::reindexAll false) it takes the user tables (or the
// single-table target) with at least one bloated index (IndexIsBloated) and
// rebuilds those indexes alone, one REINDEX INDEX CONCURRENTLY each, whatever
// the table's dead rows; with reindexAll, every user table (or the target)
// with one REINDEX TABLE CONCURRENTLY. A table some session is writing to at
// that moment is skipped, and so is one the run just rewrote with VACUUM
// FULL (its indexes are new). Runs on the run's thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database_manager.h"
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

// Which tables the phase may take up, by qualified name (db::QualifiedName).
struct IndexPhaseTables {
  // Rewritten by this run's VACUUM FULL: skipped, "índices recriados pela
  // otimização completa".
  std::vector<std::string> rewritten;
};

// Whether a rebuild of the index is worth it: its estimated recoverable
// bytes (db::EstimateIndexBloat, from its pages at their last count) are at
// least thresholdPct percent of those pages — the share the run's cycles
// ask of a table's dead rows — and more than none. An index of one or two
// pages (metapage and root) never is: it has no estimate. Nor is one that
// backs an exclusion constraint: the server rebuilds it concurrently only
// with its table, and then passes over it.
bool IndexIsBloated(const db::IndexBloat& index, double thresholdPct);

inline constexpr const char* kReindexRewrittenReason = "índices recriados pela otimização completa";

// Emits reindex_started, reindex_table / reindex_table_done per table and
// reindex_done. A table's reindex_table event names its "bloated_indexes"
// when they are rebuilt one by one; its record carries "indexes_rebuilt"
// (how many rebuilds completed) and "rebuilt_indexes" (their names; a
// table rebuilt whole names all its indexes). The estimates are read on the
// monitor connection once, at the phase's start. A connection that cannot
// be re-validated, or a table list or estimate that cannot be read, is an error: the caller fails the run (no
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
