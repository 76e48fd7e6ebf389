#pragma once
// What an interrupted REINDEX TABLE CONCURRENTLY leaves behind, and its
// clean-up. A rebuild that is cancelled (by the user, by a monitor, by a
// lost connection) or fails keeps the indexes it was building
// ("<index>_ccnew", "_ccnew1", …) or retiring ("_ccold…"), on the table and
// on its TOAST table: invalid, yet maintained on every write and taking
// space. The clean-up drops exactly the ones that one rebuild created —
// matching name, invalid, on that table, and absent from the snapshot taken
// before the rebuild — so an invalid index someone else left is never touched.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pg_error.h"
#include "db/table_info.h"
#include "run/run_connections.h"
#include "run/run_context.h"
#include "run/run_timings.h"
#include "vacuum/session_record.h"

namespace limpera::run {

// True for the names PostgreSQL gives those indexes: ending in "_ccnew" or
// "_ccold", optionally followed by digits.
bool IsRebuildLeftoverName(std::string_view name);

// "DROP INDEX CONCURRENTLY <schema>.<name>", both quoted.
std::string DropIndexStatement(std::string_view schema, std::string_view name);

// The invalid indexes (by OID) of a table and its TOAST table before a
// rebuild; absent when they could not be read, and then nothing is dropped.
using InvalidIndexSnapshot = std::optional<std::set<std::int64_t>>;
InvalidIndexSnapshot SnapshotInvalidIndexes(const RunConnections& conns, const db::UserTable& table);

struct RebuildLeftovers {
  struct NotDropped {
    std::string index;  // EscapedTableLabel form
    std::string sql;    // the statement a DBA can run instead
  };
  std::vector<std::string> dropped;    // EscapedTableLabel of each index dropped, in order
  std::vector<NotDropped> notDropped;  // drops that failed
  std::string uncheckedError;          // non-empty when the leftovers could not be looked for
  std::string uncheckedSql;            // then: a query that lists the drops to run
  // Set when a connection lost with the rebuild could not be re-opened in
  // the window: the run cannot go on (that connection is then null).
  std::optional<db::pg::Error> connectionLost;
  bool Empty() const { return dropped.empty() && notDropped.empty() && uncheckedError.empty(); }
};

// How the index phase's monitors treat blockers, and who hears of each
// session they spare, cancel or terminate (called from the monitor's thread,
// never after the statement returned).
struct PhaseMonitoring {
  bool canTerminate = false;    // the login may signal other backends
  bool neverTerminate = false;  // the run's choice: cancel, never terminate
  vacuum::SessionFn onSession = {};
};

// After a rebuild of `table` that did not complete: re-opens connections
// lost with it (retrying for timings.ReconnectWindow, as the server may be
// restarting), finds the leftovers not in `before`, and drops each with
// DROP INDEX CONCURRENTLY on the work connection under a blocker monitor
// that never cancels it. The handle's PID names the work backend during
// each drop, so a further cancel stops it. Logs each drop and each failure.
// Runs on the run's thread; may replace either connection.
RebuildLeftovers DropRebuildLeftovers(const RunContext& run, RunConnections& conns, const db::UserTable& table,
                                      const InvalidIndexSnapshot& before, const PhaseMonitoring& monitoring,
                                      const RunTimings& timings);

// The record's "leftover_indexes": {"dropped": [...], "not_dropped":
// [{"index", "sql"}], and, only when they could not be looked for,
// "error" and "sql"}.
nlohmann::json LeftoversJSON(const RebuildLeftovers& l);

}  // namespace limpera::run
