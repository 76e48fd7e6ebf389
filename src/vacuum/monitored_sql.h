#pragma once
// One maintenance statement (in practice REINDEX TABLE CONCURRENTLY) on the
// work connection, watched by a blocker monitor that never cancels it.
#include <memory>
#include <string_view>

#include "db/database_manager.h"
#include "db/pg_conn.h"
#include "vacuum/monitor_timings.h"
#include "vacuum/progress_fn.h"
#include "vacuum/session_record.h"
#include "vacuum/status_fn.h"

namespace limpera::vacuum {

// Runs sql unchanged (no parameters) on conn while a monitor (not
// self-cancelling) polls from monitorConn; true exactly when the statement
// completed without error. Failures end in false and one log line
// ("Deadlock detectado, operação cancelada: …", "Operação cancelada: …",
// "Operação falhou: … — …"); nothing is thrown. Returns only after the
// statement has returned and the monitor was stopped. Called from the run's
// thread; conn is used only by it, monitorConn only by the monitor meanwhile.
// onSession (may be empty) hears of each session the monitor spares,
// cancels or terminates. With neverTerminate the monitor cancels blockers
// but spares those it would terminate. onProgress (may be empty) hears the
// statement's progress at each poll and its end (see ProgressFn). With
// terminateIdleWriters an idle transaction past the limit may be terminated
// although it holds uncommitted writes; without it such a session is only
// ever spared. Log lines escape line breaks in the statement.
bool RunMonitoredSQL(std::shared_ptr<const db::DatabaseManager> db, std::shared_ptr<db::pg::Conn> conn,
                     std::shared_ptr<db::pg::Conn> monitorConn, std::string_view sql, bool canTerminate,
                     StatusFn onStatus, MonitorTimings timings = MonitorTimings(), SessionFn onSession = {},
                     bool neverTerminate = false, ProgressFn onProgress = {}, bool terminateIdleWriters = false);

}  // namespace limpera::vacuum
