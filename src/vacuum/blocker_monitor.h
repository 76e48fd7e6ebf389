#pragma once
// The blocker monitor: while a maintenance statement runs on the work
// connection, a thread of its own polls the monitor connection for the
// sessions that block it, reports a status text, and — when the login may
// signal backends and IsSafeToTerminate allows — cancels each safe blocker
// at once and terminates it once the blocking has lasted EscalateAfter. A
// self-cancelling monitor cancels its own statement when the blocking has
// lasted CancelTimeout and some blocker is still alive.
//
// Ownership: the monitor thread holds shared ownership of everything it
// touches (manager, monitor connection, state, status callback), so a thread
// that outlives Stop's wait never reaches freed memory. The monitor
// connection belongs to the thread until Stop returns; if Stop gave up
// waiting, a query may still be in flight on it, and a concurrent use by the
// caller fails with pg::ErrorKind::Busy rather than interleaving.
#include <cstdint>
#include <memory>
#include <thread>

#include "db/database_manager.h"
#include "db/pg_conn.h"
#include "vacuum/monitor_state.h"
#include "vacuum/monitor_timings.h"
#include "vacuum/session_record.h"
#include "vacuum/status_fn.h"

namespace limpera::vacuum {

class BlockerMonitor {
 public:
  struct Shared;  // what the thread and the owner share

  BlockerMonitor(const BlockerMonitor&) = delete;
  BlockerMonitor& operator=(const BlockerMonitor&) = delete;
  // Stops the monitor (as Stop does).
  ~BlockerMonitor();

  // Asks the monitor to end and waits until it has, or until StopWait (2 s)
  // has passed. Wakes a monitor waiting for its next poll at once. After
  // Stop returns the status callback is never called again (a call in
  // progress is waited for) and no further signal is sent. Safe to call more
  // than once and after the monitor ended by itself. Owner's thread only.
  void Stop();
  // True once the monitor's thread has left its loop.
  bool Ended() const;

 private:
  friend std::unique_ptr<BlockerMonitor> NewBlockerMonitor(std::shared_ptr<const db::DatabaseManager>,
                                                             std::shared_ptr<db::pg::Conn>, std::int32_t, bool,
                                                             std::shared_ptr<MonitorState>, StatusFn, bool,
                                                             MonitorTimings, SessionFn);
  BlockerMonitor() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts a monitor for the backend vacuumPID, already running when this
// returns (the first poll comes one PollInterval later). state must be a
// fresh MonitorState; the caller reads it after Stop. onStatus must be set.
// onSession (may be empty) hears of each session the monitor spares,
// cancels or terminates as it happens; like onStatus, never after Stop.
// Returns null only when no thread could be started (the statement then
// runs unwatched).
std::unique_ptr<BlockerMonitor> NewBlockerMonitor(std::shared_ptr<const db::DatabaseManager> db,
                                                    std::shared_ptr<db::pg::Conn> monitorConn, std::int32_t vacuumPID,
                                                    bool canTerminate, std::shared_ptr<MonitorState> state,
                                                    StatusFn onStatus, bool selfCancel,
                                                    MonitorTimings timings = MonitorTimings(), SessionFn onSession = {});

}  // namespace limpera::vacuum
