#pragma once
// Vacuums one table at a time for the maintenance run: VACUUM FULL ANALYZE
// in full mode (falling back to VACUUM ANALYZE when it fails), plain VACUUM
// ANALYZE in quick mode, each statement on the work connection under a
// blocker monitor on the monitor connection, with the table measured before
// and after on the monitor connection.
//
// A statement never leaves the applications queued behind its lock request:
// it is sent with a short lock_timeout (MonitorTimings::lockTimeout, restored
// afterwards) and, while its table is locked, sent again after a growing
// pause in which the monitor deals with whoever holds the table. After
// CancelTimeout of attempts the table is given up: "BLOCKED", with who held
// it.
//
// Ownership: the run owns both connections; the runner and every monitor
// it starts share them, so a monitor thread that outlives its Stop still
// holds what it uses. Used from the run's thread only; onStatus is also
// called from monitor threads.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/database_manager.h"
#include "db/pg_conn.h"
#include "db/run_figures.h"
#include "db/table_info.h"
#include "vacuum/monitor_state.h"
#include "vacuum/monitor_timings.h"
#include "vacuum/progress_fn.h"
#include "vacuum/session_record.h"
#include "vacuum/blocker_ledger.h"
#include "vacuum/status_fn.h"
#include "vacuum/vacuum_result.h"

namespace limpera::vacuum {

class BlockerMonitor;

// Tables of at least this total size get bloat estimates in full mode.
inline constexpr std::int64_t kBloatMeasureMinBytes = 1048576;

// How a table is vacuumed.
enum class VacuumMode {
  Full,   // VACUUM FULL ANALYZE; RunVacuum falls back to Plain when it fails
  // REPACK (CONCURRENTLY, ANALYZE), from PostgreSQL 19: what RunVacuum
  // sends in Full mode for a table the server can rewrite online; it falls
  // back to VACUUM FULL when the server refuses.
  Online,
  Plain,  // VACUUM ANALYZE
  Analyze,  // ANALYZE alone: fresh statistics for the estimate, no space given back
};

// "VACUUM (FULL, VERBOSE, ANALYZE) ", "VACUUM (VERBOSE, ANALYZE) " or
// "ANALYZE " + table.qualifiedName; for a table flagged at its freeze limit
// "VACUUM (FULL, FREEZE, VERBOSE, ANALYZE) " and "VACUUM (FREEZE, VERBOSE,
// ANALYZE) " instead (ANALYZE stays as it is).
std::string BuildVacuumSQL(VacuumMode mode, const db::TableInfo& table);

// The statement's name in results and log lines: "REPACK (CONCURRENTLY)",
// "VACUUM FULL", "VACUUM" or "ANALYZE".
std::string StatementName(VacuumMode mode);

// db, conn and monitorConn should all be set; a missing one makes every
// table an "ERROR" result rather than a crash.
struct RunnerOptions {
  std::shared_ptr<const db::DatabaseManager> db = {};
  std::shared_ptr<db::pg::Conn> conn = {};         // work connection: the VACUUM runs here
  std::shared_ptr<db::pg::Conn> monitorConn = {};  // measurements, post-vacuum ANALYZE and the monitor
  VacuumMode mode = VacuumMode::Full;              // what a table gets
  bool canTerminate = false;                       // the login may signal blockers
  bool neverTerminate = false;                     // cancel only: never terminate a blocker
  bool terminateIdleWriters = false;               // an idle transaction may be ended with its pending writes
  // Full mode may rewrite online (REPACK (CONCURRENTLY), from 19) where the
  // server can and no session holds a snapshot it would see the table
  // empty with. Off: every rewrite is VACUUM FULL.
  bool onlineRewrite = false;
  StatusFn onStatus = {};                          // the statements' and their monitors' status texts
  std::function<bool()> isCancelled = {};          // empty: never cancelled
  MonitorTimings timings = {};                     // handed to every monitor
  SessionFn onSession = {};                        // handed to every monitor; may be empty
  ProgressFn onProgress = {};                      // each statement's progress and end; may be empty
  // What was done about each table's blockers: shared by every statement
  // of the runner (fallbacks and later retries of a table), and by the
  // run's runners. Null: the runner keeps its own.
  std::shared_ptr<BlockerLedger> ledger = {};
};

class VacuumRunner {
 public:
  // Vacuums one table; never fails, never throws: errors become an "ERROR",
  // "CANCELLED" or "BLOCKED" result (the last two are not followed by the
  // quick form), and a statement the server answered without doing anything
  // (the login may not maintain the table, or it was gone) a "SKIPPED" one,
  // for which no quick statement follows a full one either. `next`, when given, is the table the caller
  // vacuums right after this one: its size before is then read in the same
  // round trip as this table's figures after, and used by the next call for
  // that table.
  VacuumResult RunVacuum(const db::TableInfo& table, const db::TableInfo* next = nullptr) const;
  // One statement in the given mode with its monitor and its measurements;
  // its notices go to the log under the table's name, and one that warned
  // or failed is checked against the login's rights (SKIPPED).
  // A run cancelled while the table was being measured gets a "CANCELLED"
  // result without the statement being sent: a cancel request that reached
  // the idle work connection then stopped nothing.
  VacuumResult ExecuteVacuum(VacuumMode mode, const db::TableInfo& table, const db::TableInfo* next = nullptr) const;

 private:
  friend VacuumRunner NewRunner(RunnerOptions);
  using Clock = std::chrono::steady_clock;
  bool cancelled() const;
  void status(const std::string& text) const;
  void runAttempts(VacuumMode mode, const db::TableInfo& table, Clock::time_point start, BlockerMonitor* monitor,
                   const MonitorState* state, VacuumResult& r) const;
  bool waitBeforeRetry(std::chrono::milliseconds pause, const MonitorState* state) const;
  VacuumResult rewrite(const db::TableInfo& table, const db::TableInfo* next) const;

  RunnerOptions opt_;
  // The size of the table named first, read with the previous table's
  // figures after; good for the very next ExecuteVacuum only.
  mutable std::optional<std::pair<std::string, db::TableSizes>> nextBefore_;
};

// Built once per cycle.
VacuumRunner NewRunner(RunnerOptions options);

}  // namespace limpera::vacuum
