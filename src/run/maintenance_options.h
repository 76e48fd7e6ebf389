#pragma once
// What the user asked a maintenance run to do.
#include <cstdint>
#include <string>
#include <vector>

namespace limpera::run {

// A run's parameters, fixed for the whole run.
struct MaintenanceOptions {
  double threshold = 1.0;      // dead-tuple share in percent (1.0 = 1 %)
  std::int64_t minDead = 100;  // dead tuples that make a table a candidate
  bool useFull = true;         // VACUUM FULL ANALYZE with fallback; false: VACUUM ANALYZE only
  bool reindex = true;         // run the index optimization phase after the cycles
  // The index phase's tables: false, those with an index whose estimated
  // recoverable share reaches `threshold` (only those indexes rebuilt);
  // true, every table (or the target) whole.
  bool reindexAll = false;
  int maxCycles = 10;          // no lower bound: 0 or less runs no cycle
  std::string targetTable;     // empty: every candidate; else a single-table run
  bool neverTerminate = false; // blockers may be cancelled but are never terminated
  // A transaction idle past the limit may be terminated although it holds
  // writes not yet committed (they are rolled back). Off: such a session is
  // never ended, however long it stays idle. neverTerminate wins over it.
  bool terminateIdleWriters = false;
  // Full mode may rewrite online where the server can (REPACK
  // (CONCURRENTLY), PostgreSQL 19 and later). Off by default: that rewrite
  // makes a transaction with an older snapshot (REPEATABLE READ,
  // SERIALIZABLE, pg_dump) read the table as empty once it commits.
  bool onlineRewrite = false;
  // ANALYZE of targetTable alone (required): one cycle, no index phase,
  // for an estimate whose statistics are stale.
  bool analyzeOnly = false;
  // Non-empty: a run of these tables (names as targetTable takes them) from
  // the group at or past their freeze limit, whatever their dead tuples:
  // VACUUM (FREEZE, ANALYZE) of each one still flagged, one cycle, no index
  // phase.
  std::vector<std::string> wraparoundTables;
};

// The index phase's scope as the API, the report and run_started name it.
inline const char* ReindexScopeName(const MaintenanceOptions& opt) { return opt.reindexAll ? "all" : "bloated"; }

}  // namespace limpera::run
