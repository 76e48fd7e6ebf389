#pragma once
// The two connections a maintenance run owns: the work connection (the
// statements a cancel request targets) and the monitor connection
// (measurements and blocker polling). Both are shared with the vacuum
// runner and its monitor threads, so a monitor that outlives its Stop still
// holds what it uses; the run's own references are dropped on every way
// out, the monitor connection first.
//
// What the sessions watch (pg::SessionWatch): the run's cut, which the
// run's owner closes when it stops waiting for the run (every wait of
// every session of the run ends); and the path signal, which the monitor
// session closes when the server stayed silent past the silence limit (its
// statements are all short, so silence there means nobody answers): the
// work session, which may legitimately wait for hours on one statement,
// then gives up too. A lost pair is re-opened under a fresh path signal.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "db/database_manager.h"
#include "db/pg_conn.h"
#include "sync/once_signal.h"

namespace limpera::run {

struct RunConnections {
  std::shared_ptr<const db::DatabaseManager> db;
  std::string dbname;
  std::shared_ptr<db::pg::Conn> work;
  std::shared_ptr<db::pg::Conn> monitor;
  // Told of every connection Ensure opens in place of one that stopped
  // answering (its role and backend PID); may be called from two threads at once.
  std::function<void(db::SessionRole, std::int32_t)> onOpened;

  // Closed by the run's owner: every session of the run gives up (may be null).
  std::shared_ptr<const sync::OnceSignal> cut;
  // Asked by the run's owner: nothing is opened or re-opened any more.
  std::stop_token stop;
  // How long the monitor session may hear nothing while a statement waits.
  std::chrono::milliseconds silenceLimit{30000};

  RunConnections() = default;
  RunConnections(const RunConnections&) = delete;
  RunConnections& operator=(const RunConnections&) = delete;
  ~RunConnections() { Close(); }

  // Monitor first, then work.
  void Close() {
    monitor.reset();
    work.reset();
  }

  // Opens a session of the run for `role`, watching what the run's
  // sessions watch (the pair's path signal as it stands: for the run's
  // first two sessions, which may be opened at once from two threads).
  // Nothing is opened once the owner asked the run to stop.
  std::expected<db::pg::Conn, db::pg::Error> Open(db::SessionRole role);

  // Keeps `conn` when it answers; otherwise puts a fresh connection in its
  // place (EnsureConnection logs the reconnect). The old session object is
  // never reused in place, because a monitor thread that gave up on Stop
  // may still hold it. On failure `conn` is null and the error returned.
  // `conn` is one of the two members: the monitor's is named so on the server.
  // Nothing is re-opened once the run's owner asked it to stop. The run's
  // thread only.
  std::expected<void, db::pg::Error> Ensure(std::shared_ptr<db::pg::Conn>& conn) const;

  // Ensure for the work connection, then the monitor's, with the monitor's
  // checked (or opened) on a second thread meanwhile, so that opening both
  // costs one connection set-up instead of two. The outcome is the one the
  // two calls in turn give: the work connection's error when it fails (the
  // monitor's is then not kept), else the monitor's.
  std::expected<void, db::pg::Error> EnsureBoth();

  // True when a session of the pair is gone (it gave up, or the server
  // dropped it): seen without a round trip.
  bool Lost() const { return !work || !work->IsOpen() || !monitor || !monitor->IsOpen(); }

 private:
  db::pg::SessionWatch watchFor(db::SessionRole role) const;
  // A pair that lost its path gets a fresh signal before it is re-opened.
  void renewPathIfLost() const;
  std::expected<void, db::pg::Error> ensureOne(std::shared_ptr<db::pg::Conn>& conn, db::SessionRole role) const;

  // Replaced only on the run's thread, never while two threads open sessions.
  mutable std::shared_ptr<sync::OnceSignal> path_ = std::make_shared<sync::OnceSignal>();
};

}  // namespace limpera::run
