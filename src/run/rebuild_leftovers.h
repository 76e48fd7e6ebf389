#pragma once
// What an interrupted REINDEX TABLE CONCURRENTLY leaves behind, and its
// clean-up. A rebuild that is cancelled (by the user, by a monitor, by a
// lost connection, by a crash of the server) or fails keeps the indexes it
// was building ("<index>_ccnew", "_ccnew1", …) or retiring ("_ccold…"), on
// the table and on its TOAST table: invalid, yet maintained on every write
// and taking space; a VACUUM FULL even makes the copy of an ordinary index
// valid, a duplicate for good.
//
// Two clean-ups drop them. Before a table is rewritten or rebuilt, the
// leftovers found on it, whoever left them (db::InvalidIndex::Leftover: a
// copy beside its base that no build in progress is working on). After a
// rebuild of this run that did not complete, exactly the copies it made —
// matching name, invalid, on that table, absent from the snapshot taken
// before it — so an invalid index of the user's own is never touched.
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
#include "run/maintenance_options.h"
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

// Why a leftover was not dropped (the record's "reason").
inline constexpr const char* kDropFailedReason = "a remoção falhou";
inline constexpr const char* kDropCancelledReason = "cancelada pelo usuário";
inline constexpr const char* kDropCancelledAgainReason = "interrompida pelo segundo cancelamento";

struct RebuildLeftovers {
  struct NotDropped {
    std::string index;   // EscapedTableLabel form
    std::string sql;     // the statement a DBA can run instead
    std::string reason;  // why it was not dropped
  };
  std::vector<std::string> foundBefore;  // leftovers found before the rebuild (EscapedTableLabel), in order
  std::vector<std::string> dropped;      // EscapedTableLabel of each index dropped, in order
  std::vector<NotDropped> notDropped;    // drops that failed, were stopped or not begun
  std::string uncheckedError;            // non-empty when the leftovers could not be looked for
  std::string uncheckedSql;              // then: a query that lists the drops to run
  // Set when a connection lost with the rebuild could not be re-opened in
  // the window: the run cannot go on (that connection is then null).
  std::optional<db::pg::Error> connectionLost;
  bool Empty() const {
    return foundBefore.empty() && dropped.empty() && notDropped.empty() && uncheckedError.empty();
  }
  // Appends what `later` found and did (its error, when set, replaces this one's).
  void Add(const RebuildLeftovers& later);
};

// How the index phase's monitors treat blockers, and who hears of each
// session they spare, cancel or terminate (called from the monitor's thread,
// never after the statement returned).
struct PhaseMonitoring {
  bool canTerminate = false;    // the login may signal other backends
  bool neverTerminate = false;  // the run's choice: cancel, never terminate
  vacuum::SessionFn onSession = {};
};

// Before `table` is rebuilt: drops each leftover found on it (foundBefore)
// with DROP INDEX CONCURRENTLY on the work connection under a blocker
// monitor that never cancels it. The handle's PID names the work backend
// during each drop, so the user's cancel stops it; after a cancel no other
// begins. Logs each drop; each one not made is logged with the statement to
// run by hand. A catalogue that cannot be read leaves it empty. Runs on the
// run's thread.
RebuildLeftovers DropEarlierLeftovers(const RunContext& run, RunConnections& conns, const db::UserTable& table,
                                      const PhaseMonitoring& monitoring, const RunTimings& timings);

// The leftovers found on a table the phase skips (it is busy: a drop would
// wait for its writer), each as not dropped with `reason` and logged with
// its statement.
RebuildLeftovers LeftoversLeftAlone(const RunConnections& conns, const db::UserTable& table, std::string_view reason);

// After a rebuild of `table` that did not complete: re-opens connections
// lost with it (retrying for timings.ReconnectWindow, as the server may be
// restarting), finds the leftovers not in `before` (never an index another
// session is building), and drops each with DROP INDEX CONCURRENTLY on the
// work connection under a blocker monitor that never cancels it. A cancel
// by the user during the clean-up — the second one when the first stopped
// the rebuild — stops the drop in flight (the handle's PID names the work
// backend) and every one not begun; each not made is logged with the
// statement to run by hand. Logs each drop and each failure. Runs on the
// run's thread; may replace either connection.
RebuildLeftovers DropRebuildLeftovers(const RunContext& run, RunConnections& conns, const db::UserTable& table,
                                      const InvalidIndexSnapshot& before, const PhaseMonitoring& monitoring,
                                      const RunTimings& timings);

// Before the cycles of a run that rewrites tables with VACUUM FULL (which
// would make the copies of ordinary indexes valid): drops every leftover of
// the database, or of the target table when the run names one, as
// DropEarlierLeftovers does, with a blocker_session event for each session
// a monitor acts on. Null when there was nothing (or the catalogue could
// not be read); otherwise the run's record (LeftoversJSON with "sessions"),
// also emitted as the event leftover_indexes. Runs on the run's thread.
std::optional<nlohmann::json> DropLeftoversBeforeCycles(const RunContext& run, RunConnections& conns,
                                                        const MaintenanceOptions& opt, const RunTimings& timings);

// The record's "leftover_indexes": {"dropped": [...], "not_dropped":
// [{"index", "sql", "reason"}], "found_before": [...] only when some were
// found before the rebuild, and, only when they could not be looked for,
// "error" and "sql"}.
nlohmann::json LeftoversJSON(const RebuildLeftovers& l);

}  // namespace limpera::run
