#pragma once
// The blocker monitor: while a maintenance statement runs on the work
// connection, a thread of its own polls the monitor connection for what
// holds it up, reports a status text, and asks NextAction what to do about
// each blocker — spare it, cancel it, terminate it once the blocking has
// lasted EscalateAfter, or (for the vacuum step) give up the table once it
// has lasted CancelTimeout — then does it and records it.
//
// Watching a table (the vacuum step, whose statement retries its lock with a
// short lock_timeout) the blockers are the sessions holding a conflicting
// lock on the table whether or not the statement waits at that moment, and
// the prepared transactions holding one; otherwise they are the sessions
// the statement's backend waits for.
//
// Ownership: the monitor thread holds shared ownership of everything it
// touches (manager, monitor connection, state, status callback), so a thread
// that outlives Stop's wait never reaches freed memory. The monitor
// connection belongs to the thread until Stop returns; if Stop gave up
// waiting, a query may still be in flight on it, and a concurrent use by the
// caller fails with pg::ErrorKind::Busy rather than interleaving.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "db/database_manager.h"
#include "db/pg_conn.h"
#include "vacuum/monitor_state.h"
#include "vacuum/monitor_timings.h"
#include "vacuum/next_action.h"
#include "vacuum/progress_fn.h"
#include "vacuum/session_record.h"
#include "vacuum/blocker_ledger.h"
#include "vacuum/status_fn.h"

namespace limpera::vacuum {

// What a monitor does once the blocking of its statement has lasted
// CancelTimeout with some blocker it does not terminate.
enum class TimeLimit {
  GiveUp,  // gives up the table: acts no more, names who blocked it (the vacuum step)
  None,    // keeps waiting (the rebuilds and drops of the index phase)
};

// The table a vacuum statement locks, and how.
struct TableWatch {
  std::string qualifiedName;  // QuoteIdent form
  db::TableLockMode mode = db::TableLockMode::AccessExclusive;
};

// The status text of a monitor that gave up its table.
inline constexpr const char* kGaveUpStatus = "[bold red]Tempo limite excedido — a tabela continua bloqueada.[/bold red]";

struct MonitorOptions {
  std::shared_ptr<const db::DatabaseManager> db = {};
  std::shared_ptr<db::pg::Conn> monitorConn = {};  // polled from the monitor's thread only
  std::int32_t vacuumPID = 0;                      // backend of the watched statement
  bool canTerminate = false;                       // the login may signal other backends
  bool neverTerminate = false;                     // cancel only: a blocker due for termination is spared
  bool terminateIdleWriters = false;               // an idle transaction may be ended with its pending writes
  TimeLimit timeLimit = TimeLimit::None;           // what a blocking that lasts leads to
  std::optional<TableWatch> table = {};            // absent: the backend's own waits only
  std::shared_ptr<BlockerLedger> ledger = {};      // what earlier monitors of the table did; null: the monitor's own
  std::shared_ptr<MonitorState> state = {};        // fresh; the caller reads it after Stop
  StatusFn onStatus = {};                          // must be set
  MonitorTimings timings = {};                     // production: the defaults
  SessionFn onSession = {};                        // may be empty
  ProgressFn onProgress = {};                      // may be empty: then no progress is read
};

class BlockerMonitor {
 public:
  struct Shared;  // what the thread and the owner share

  BlockerMonitor(const BlockerMonitor&) = delete;
  BlockerMonitor& operator=(const BlockerMonitor&) = delete;
  // Stops the monitor (as Stop does).
  ~BlockerMonitor();

  // Asks the monitor to end. A monitor waiting for its next poll has ended
  // there and then (its thread, woken, leaves without touching anything:
  // nobody waits for it to be scheduled); one inside a poll is waited for
  // until the poll is over, or until StopWait (2 s) has passed. After Stop
  // returns the status callback is never called again (a call in progress
  // is waited for) and no further signal is sent. Safe to call more than
  // once and after the monitor ended by itself. Owner's thread only.
  void Stop();
  // Asks for a poll now rather than at the next tick (the ticks then start
  // again from it); a poll under way is not repeated. The vacuum step asks
  // when an attempt found its table locked: whoever holds it is dealt with
  // at once, not up to a poll interval later. Owner's thread only; nothing
  // after Stop.
  void PollNow();
  // True once the monitor's thread has left its loop, or was stopped while
  // waiting for a poll.
  bool Ended() const;

 private:
  friend std::unique_ptr<BlockerMonitor> NewBlockerMonitor(MonitorOptions);
  BlockerMonitor() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts a monitor for the backend vacuumPID, already running when this
// returns (the first poll comes one PollInterval later). onSession hears of
// each session the monitor spares (once per table — the ledger's scope is
// the watched table, or the monitor itself — and reason), cancels or
// terminates as it happens, and of each prepared transaction it names;
// onProgress, when set, hears after each poll the statement's progress row
// (read with a second query on the monitor connection), when it has one;
// like onStatus, neither is called after Stop. Returns null when db, monitorConn or
// state is missing, or when no thread could be started (the statement then
// runs unwatched).
std::unique_ptr<BlockerMonitor> NewBlockerMonitor(MonitorOptions options);

}  // namespace limpera::vacuum
