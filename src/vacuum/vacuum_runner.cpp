#include "vacuum/vacuum_runner.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "vacuum/deadlock_monitor.h"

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
  return (full ? "VACUUM FULL ANALYZE " : "VACUUM ANALYZE ") + table.QualifiedName;
}

VacuumResult VacuumRunner::RunVacuum(const db::TableInfo& table) const {
  if (useFull_) {
    VacuumResult r = executeVacuum(BuildVacuumSQL(true, table), table);
    if (r.Outcome == VacuumOutcome::Success) {
      r.DidFull = true;
      return r;
    }
    if (r.Outcome == VacuumOutcome::Cancelled) return r;
    if (cancelled()) return r;
    status("[yellow]Otimização completa falhou — tentando modo rápido...[/yellow]");
    spdlog::info("Otimização completa falhou para {}, alternando para modo rápido", fmtutil::LogSafe(table.QualifiedName));
  }
  if (cancelled()) {
    VacuumResult r;
    r.Table = table;
    r.Outcome = VacuumOutcome::Cancelled;
    r.DeadBefore = table.NDeadTup;
    r.DeadAfter = table.NDeadTup;
    return r;
  }
  return executeVacuum(BuildVacuumSQL(false, table), table);
}

VacuumResult VacuumRunner::executeVacuum(const std::string& sql, const db::TableInfo& table) const {
  using Clock = std::chrono::steady_clock;
  const bool full = sql.find("FULL") != std::string::npos;
  VacuumResult r;
  r.Table = table;
  r.DeadBefore = table.NDeadTup;
  r.DeadAfter = table.NDeadTup;
  if (!db_ || !conn_ || !monitorConn_) {
    r.Outcome = VacuumOutcome::Error;
    r.ErrorMsg = "no connection to the server";
    return r;
  }
  auto& work = *conn_;
  auto& mon = *monitorConn_;

  auto before = db_->GetTableSize(mon, table.QualifiedName);
  r.SizeBefore = before.Bytes;
  r.SizeBeforePretty = std::move(before.Pretty);
  if (full && r.SizeBefore >= kBloatMeasureMinBytes) r.BloatBefore = db_->GetTableBloatEstimate(mon, table.Schema, table.Name);

  auto pid = db_->GetOurPID(work);
  auto state = std::make_shared<MonitorState>();
  std::unique_ptr<DeadlockMonitor> monitor;
  if (pid && *pid != 0) {
    // The monitor gets its own copy of the callback: it may outlive this call.
    monitor = NewDeadlockMonitor(db_, monitorConn_, *pid, canTerminate_, state, onStatus_, true, timings_,
                                 onSession_);
  }

  auto start = Clock::now();
  status(full ? "Otimizando..." : "Analisando...");
  // The last moment to notice a cancel that came while the table was
  // measured; from here on the cancel request reaches the statement itself.
  if (cancelled()) {
    r.Outcome = VacuumOutcome::Cancelled;
  } else {
    auto res = work.Exec(sql);
    r.DurationS = std::chrono::duration<double>(Clock::now() - start).count();
    if (res) {
      r.Outcome = VacuumOutcome::Success;
    } else if (db::IsQueryCanceled(res.error())) {
      r.Outcome = VacuumOutcome::Cancelled;
    } else {
      r.Outcome = VacuumOutcome::Error;
      r.ErrorMsg = res.error().message;
    }
  }
  if (monitor) monitor->Stop();

  r.DeadAfter = table.NDeadTup;
  r.BloatAfter = r.BloatBefore;
  if (r.Outcome == VacuumOutcome::Success) {
    auto after = db_->GetTableSize(mon, table.QualifiedName);
    r.SizeAfter = after.Bytes;
    r.SizeAfterPretty = std::move(after.Pretty);
    db_->ClearStatSnapshot(mon);
    r.DeadAfter = db_->GetDeadTuples(mon, table.Schema, table.Name);
    if (full && r.SizeAfter >= kBloatMeasureMinBytes) {
      spdlog::info("ANALYZE {}.{} (estatísticas pós-vacuum)", fmtutil::LogSafe(table.Schema),
                   fmtutil::LogSafe(table.Name));
      (void)mon.Exec("ANALYZE " + db::QuoteIdent(table.Schema) + "." + db::QuoteIdent(table.Name));
      r.BloatAfter = db_->GetTableBloatEstimate(mon, table.Schema, table.Name);
    }
  }

  r.BlockersSeen = state->SnapshotActivity();
  if (auto pids = state->CopyPIDs(); !pids.empty()) r.TerminatedPIDs = std::move(pids);
  r.SkippedPIDs = state->CopySkipped();
  r.Sessions = state->CopySessions();
  r.TimedOut = r.Outcome == VacuumOutcome::Cancelled && state->DidCancel();

  spdlog::info("otimização {} {} em {:.1f}s — outcome={} (antes={}, depois={}, economia={})",
               full ? "completa" : "rápida", fmtutil::LogSafe(table.QualifiedName), r.DurationS, OutcomeText(r.Outcome),
               r.SizeBeforePretty, firstNonEmpty(r.SizeAfterPretty, "n/a"), fmtutil::FmtBytes(SizeSaved(r)));
  if (r.Outcome == VacuumOutcome::Error)
    spdlog::info("  erro em {}: {}", fmtutil::LogSafe(table.QualifiedName), fmtutil::LogSafe(*r.ErrorMsg));
  return r;
}

}  // namespace limpera::vacuum
