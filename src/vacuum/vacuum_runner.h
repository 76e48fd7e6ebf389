#pragma once
// Vacuums one table at a time for the maintenance run: VACUUM FULL ANALYZE
// in full mode (falling back to VACUUM ANALYZE when it fails), plain VACUUM
// ANALYZE in quick mode, each statement on the work connection under a
// self-cancelling blocker monitor on the monitor connection, with the
// table measured before and after on the monitor connection.
//
// Ownership: the run owns both connections; the runner and every monitor
// it starts share them, so a monitor thread that outlives its Stop still
// holds what it uses. Used from the run's thread only; onStatus is also
// called from monitor threads.
#include <functional>
#include <memory>
#include <string>

#include "db/database_manager.h"
#include "db/pg_conn.h"
#include "db/table_info.h"
#include "vacuum/monitor_timings.h"
#include "vacuum/session_record.h"
#include "vacuum/status_fn.h"
#include "vacuum/vacuum_result.h"

namespace limpera::vacuum {

// Tables of at least this total size get bloat estimates in full mode.
inline constexpr std::int64_t kBloatMeasureMinBytes = 1048576;

class VacuumRunner {
 public:
  // Vacuums one table; never fails, never throws: errors become an "ERROR"
  // or "CANCELLED" result.
  VacuumResult RunVacuum(const db::TableInfo& table) const;
  // "VACUUM FULL ANALYZE " or "VACUUM ANALYZE " + table.QualifiedName.
  std::string BuildVacuumSQL(bool full, const db::TableInfo& table) const;
  // One statement with its monitor and its measurements; full when the text
  // contains "FULL". A run cancelled while the table was being measured
  // gets a "CANCELLED" result without the statement being sent: a cancel
  // request that reached the idle work connection then stopped nothing.
  VacuumResult ExecuteVacuum(const std::string& sql, const db::TableInfo& table) const;

 private:
  friend VacuumRunner NewRunner(std::shared_ptr<const db::DatabaseManager>, std::shared_ptr<db::pg::Conn>,
                                std::shared_ptr<db::pg::Conn>, bool, StatusFn, bool, std::function<bool()>,
                                MonitorTimings, SessionFn);
  bool cancelled() const;
  void status(const std::string& text) const;

  std::shared_ptr<const db::DatabaseManager> db_;
  std::shared_ptr<db::pg::Conn> conn_;         // work connection: the VACUUM runs here
  std::shared_ptr<db::pg::Conn> monitorConn_;  // measurements, post-vacuum ANALYZE and the monitor
  bool canTerminate_ = false;
  StatusFn onStatus_;
  bool useFull_ = false;
  std::function<bool()> isCancelled_;  // empty: never cancelled
  MonitorTimings timings_;
  SessionFn onSession_;                // each monitor's session records, as they happen
};

// Built once per cycle. db, conn and monitorConn should all be set; a missing
// one makes every table an "ERROR" result rather than a crash. onSession
// (may be empty) is handed to every monitor (see NewBlockerMonitor).
VacuumRunner NewRunner(std::shared_ptr<const db::DatabaseManager> db, std::shared_ptr<db::pg::Conn> conn,
                       std::shared_ptr<db::pg::Conn> monitorConn, bool canTerminate, StatusFn onStatus, bool useFull,
                       std::function<bool()> isCancelled, MonitorTimings timings = MonitorTimings(),
                       SessionFn onSession = {});

}  // namespace limpera::vacuum
