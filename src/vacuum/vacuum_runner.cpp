#include "vacuum/vacuum_runner.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "vacuum/blocker_monitor.h"

namespace limpera::vacuum {
namespace {

std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

VacuumRunner NewRunner(std::shared_ptr<const db::DatabaseManager> db, std::shared_ptr<db::pg::Conn> conn,
                       std::shared_ptr<db::pg::Conn> monitorConn, bool canTerminate, StatusFn onStatus, bool useFull,
                       std::function<bool()> isCancelled, MonitorTimings timings, SessionFn onSession) {
  VacuumRunner r;
  r.db_ = std::move(db);
  r.conn_ = std::move(conn);
  r.monitorConn_ = std::move(monitorConn);
  r.canTerminate_ = canTerminate;
  r.onStatus_ = std::move(onStatus);
  r.useFull_ = useFull;
  r.isCancelled_ = std::move(isCancelled);
  r.timings_ = timings;
  r.onSession_ = std::move(onSession);
  return r;
}

bool VacuumRunner::cancelled() const {
  if (!isCancelled_) return false;
  try {
    return isCancelled_();
  } catch (...) {
    return false;  // a question that cannot be answered leaves the run as it was
  }
}

void VacuumRunner::status(const std::string& text) const {
  if (!onStatus_) return;
  try {
    onStatus_(text);
  } catch (...) {
    // Status texts are advisory; the table's result does not depend on them.
  }
}

std::string VacuumRunner::BuildVacuumSQL(bool full, const db::TableInfo& table) const {
  return (full ? "VACUUM FULL ANALYZE " : "VACUUM ANALYZE ") + table.qualifiedName;
}

VacuumResult VacuumRunner::RunVacuum(const db::TableInfo& table) const {
  if (useFull_) {
    VacuumResult r = ExecuteVacuum(BuildVacuumSQL(true, table), table);
    if (r.outcome == VacuumOutcome::Success) {
      r.didFull = true;
      return r;
    }
    if (r.outcome == VacuumOutcome::Cancelled) return r;
    if (cancelled()) return r;
    status("[yellow]Otimização completa falhou — tentando modo rápido...[/yellow]");
    spdlog::info("Otimização completa falhou para {}, alternando para modo rápido", fmtutil::LogSafe(table.qualifiedName));
  }
  if (cancelled()) {
    VacuumResult r;
    r.table = table;
    r.outcome = VacuumOutcome::Cancelled;
    r.deadBefore = table.nDeadTup;
    r.deadAfter = table.nDeadTup;
    return r;
  }
  return ExecuteVacuum(BuildVacuumSQL(false, table), table);
}

VacuumResult VacuumRunner::ExecuteVacuum(const std::string& sql, const db::TableInfo& table) const {
  using Clock = std::chrono::steady_clock;
  const bool full = sql.find("FULL") != std::string::npos;
  VacuumResult r;
  r.table = table;
  r.deadBefore = table.nDeadTup;
  r.deadAfter = table.nDeadTup;
  if (!db_ || !conn_ || !monitorConn_) {
    r.outcome = VacuumOutcome::Error;
    r.errorMsg = "no connection to the server";
    return r;
  }
  auto& work = *conn_;
  auto& mon = *monitorConn_;

  auto before = db_->GetTableSize(mon, table.qualifiedName);
  r.sizeBefore = before.bytes;
  r.sizeBeforePretty = std::move(before.pretty);
  if (full && r.sizeBefore >= kBloatMeasureMinBytes) r.bloatBefore = db_->GetTableBloatEstimate(mon, table.schema, table.name);

  auto pid = db_->GetOurPID(work);
  auto state = std::make_shared<MonitorState>();
  std::unique_ptr<BlockerMonitor> monitor;
  if (pid && *pid != 0) {
    // The monitor gets its own copy of the callback: it may outlive this call.
    monitor = NewBlockerMonitor(db_, monitorConn_, *pid, canTerminate_, state, onStatus_, true, timings_,
                                 onSession_);
  }

  auto start = Clock::now();
  status(full ? "Otimizando..." : "Analisando...");
  // The last moment to notice a cancel that came while the table was
  // measured; from here on the cancel request reaches the statement itself.
  if (cancelled()) {
    r.outcome = VacuumOutcome::Cancelled;
  } else {
    auto res = work.Exec(sql);
    r.durationS = std::chrono::duration<double>(Clock::now() - start).count();
    if (res) {
      r.outcome = VacuumOutcome::Success;
    } else if (res.error().IsQueryCanceled()) {
      r.outcome = VacuumOutcome::Cancelled;
    } else {
      r.outcome = VacuumOutcome::Error;
      r.errorMsg = res.error().message;
    }
  }
  if (monitor) monitor->Stop();

  r.deadAfter = table.nDeadTup;
  r.bloatAfter = r.bloatBefore;
  if (r.outcome == VacuumOutcome::Success) {
    auto after = db_->GetTableSize(mon, table.qualifiedName);
    r.sizeAfter = after.bytes;
    r.sizeAfterPretty = std::move(after.pretty);
    db_->ClearStatSnapshot(mon);
    r.deadAfter = db_->GetDeadTuples(mon, table.schema, table.name);
    if (full && r.sizeAfter >= kBloatMeasureMinBytes) {
      spdlog::info("ANALYZE {}.{} (estatísticas pós-vacuum)", fmtutil::LogSafe(table.schema),
                   fmtutil::LogSafe(table.name));
      (void)mon.Exec("ANALYZE " + db::QuoteIdent(table.schema) + "." + db::QuoteIdent(table.name));
      r.bloatAfter = db_->GetTableBloatEstimate(mon, table.schema, table.name);
    }
  }

  r.blockersSeen = state->SnapshotActivity();
  if (auto pids = state->CopyPIDs(); !pids.empty()) r.terminatedPIDs = std::move(pids);
  r.skippedPIDs = state->CopySkipped();
  r.sessions = state->CopySessions();
  r.timedOut = r.outcome == VacuumOutcome::Cancelled && state->DidCancel();

  spdlog::info("otimização {} {} em {:.1f}s — outcome={} (antes={}, depois={}, economia={})",
               full ? "completa" : "rápida", fmtutil::LogSafe(table.qualifiedName), r.durationS, OutcomeText(r.outcome),
               r.sizeBeforePretty, firstNonEmpty(r.sizeAfterPretty, "n/a"), fmtutil::FmtBytes(SizeSaved(r)));
  if (r.outcome == VacuumOutcome::Error)
    spdlog::info("  erro em {}: {}", fmtutil::LogSafe(table.qualifiedName), fmtutil::LogSafe(*r.errorMsg));
  return r;
}

}  // namespace limpera::vacuum
