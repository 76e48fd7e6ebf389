#include "vacuum/monitored_sql.h"

#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"
#include "vacuum/blocker_monitor.h"

namespace limpera::vacuum {

bool RunMonitoredSQL(std::shared_ptr<const db::DatabaseManager> db, std::shared_ptr<db::pg::Conn> conn,
                     std::shared_ptr<db::pg::Conn> monitorConn, std::string_view sql, bool canTerminate,
                     StatusFn onStatus, MonitorTimings timings, SessionFn onSession, bool neverTerminate,
                     ProgressFn onProgress) {
  // Names in the statement may hold line breaks: escaped after the cut.
  const std::string head = fmtutil::LogSafe(sql.substr(0, 80));
  if (!db || !conn) {
    spdlog::info("Operação falhou: {} — {}", head, "no connection to the server");
    return false;
  }
  const std::int32_t pid = conn->BackendPID();
  auto state = std::make_shared<MonitorState>();
  std::unique_ptr<BlockerMonitor> monitor;
  if (pid != 0) {
    monitor = NewBlockerMonitor({.db = db,
                                 .monitorConn = monitorConn,
                                 .vacuumPID = pid,
                                 .canTerminate = canTerminate,
                                 .neverTerminate = neverTerminate,
                                 .timeLimit = TimeLimit::None,
                                 .state = state,
                                 .onStatus = std::move(onStatus),
                                 .timings = timings,
                                 .onSession = std::move(onSession),
                                 .onProgress = onProgress});
  }

  auto r = conn->Exec(sql);
  if (monitor) monitor->Stop();
  ProgressEnded(onProgress);

  if (r) return true;
  const auto& err = r.error();
  if (err.IsDeadlockDetected()) {
    spdlog::info("Deadlock detectado, operação cancelada: {}", head);
  } else if (err.IsQueryCanceled()) {
    spdlog::info("Operação cancelada: {}", head);
  } else {
    spdlog::info("Operação falhou: {} — {}", head, fmtutil::LogSafe(err.message));
  }
  return false;
}

}  // namespace limpera::vacuum
