#pragma once
// The two connections a maintenance run owns: the work connection (the
// statements a cancel request targets) and the monitor connection
// (measurements and blocker polling). Both are shared with the vacuum
// runner and its monitor threads, so a monitor that outlives its Stop still
// holds what it uses; the run's own references are dropped on every way
// out, the monitor connection first.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "db/database_manager.h"
#include "db/pg_conn.h"

namespace limpera::run {

struct RunConnections {
  std::shared_ptr<const db::DatabaseManager> db;
  std::string dbname;
  std::shared_ptr<db::pg::Conn> work;
  std::shared_ptr<db::pg::Conn> monitor;
  // Told of every connection Ensure opens in place of one that stopped
  // answering (its role and backend PID); may be called from two threads at once.
  std::function<void(db::SessionRole, std::int32_t)> onOpened;

  RunConnections() = default;
  RunConnections(const RunConnections&) = delete;
  RunConnections& operator=(const RunConnections&) = delete;
  ~RunConnections() { Close(); }

  // Monitor first, then work.
  void Close() {
    monitor.reset();
    work.reset();
  }

  // Keeps `conn` when it answers; otherwise puts a fresh connection in its
  // place (EnsureConnection logs the reconnect). The old session object is
  // never reused in place, because a monitor thread that gave up on Stop
  // may still hold it. On failure `conn` is null and the error returned.
  // `conn` is one of the two members: the monitor's is named so on the server.
  std::expected<void, db::pg::Error> Ensure(std::shared_ptr<db::pg::Conn>& conn) const;

  // Ensure for the work connection, then the monitor's, with the monitor's
  // checked (or opened) on a second thread meanwhile, so that opening both
  // costs one connection set-up instead of two. The outcome is the one the
  // two calls in turn give: the work connection's error when it fails (the
  // monitor's is then not kept), else the monitor's.
  std::expected<void, db::pg::Error> EnsureBoth();
};

}  // namespace limpera::run
