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

VacuumRunner NewRunner(RunnerOptions options) {
  VacuumRunner r;
  r.opt_ = std::move(options);
  return r;
}

bool VacuumRunner::cancelled() const {
  if (!opt_.isCancelled) return false;
  try {
    return opt_.isCancelled();
  } catch (...) {
    return false;  // a question that cannot be answered leaves the run as it was
  }
}

void VacuumRunner::status(const std::string& text) const {
  if (!opt_.onStatus) return;
  try {
    opt_.onStatus(text);
  } catch (...) {
    // Status texts are advisory; the table's result does not depend on them.
  }
}

std::string BuildVacuumSQL(VacuumMode mode, const db::TableInfo& table) {
  return (mode == VacuumMode::Full ? "VACUUM FULL ANALYZE " : "VACUUM ANALYZE ") + table.qualifiedName;
}

VacuumResult VacuumRunner::RunVacuum(const db::TableInfo& table) const {
  if (opt_.mode == VacuumMode::Full) {
    VacuumResult r = ExecuteVacuum(VacuumMode::Full, table);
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
  return ExecuteVacuum(VacuumMode::Plain, table);
}

VacuumResult VacuumRunner::ExecuteVacuum(VacuumMode mode, const db::TableInfo& table) const {
  using Clock = std::chrono::steady_clock;
  const bool full = mode == VacuumMode::Full;
  VacuumResult r;
  r.table = table;
  r.deadBefore = table.nDeadTup;
  r.deadAfter = table.nDeadTup;
  if (!opt_.db || !opt_.conn || !opt_.monitorConn) {
    r.outcome = VacuumOutcome::Error;
    r.errorMsg = "no connection to the server";
    return r;
  }
  const auto& db = opt_.db;
  auto& work = *opt_.conn;
  auto& mon = *opt_.monitorConn;

  auto before = db->GetTableSize(mon, table.qualifiedName);
  r.sizeBefore = before.bytes;
  r.sizeBeforePretty = std::move(before.pretty);
  if (full && r.sizeBefore >= kBloatMeasureMinBytes)
    r.bloatBefore = db->GetTableBloatEstimate(mon, table.schema, table.name);

  auto pid = db->GetOurPID(work);
  auto state = std::make_shared<MonitorState>();
  std::unique_ptr<BlockerMonitor> monitor;
  if (pid && *pid != 0) {
    // The monitor gets its own copy of the callback: it may outlive this call.
    monitor = NewBlockerMonitor({.db = db,
                                 .monitorConn = opt_.monitorConn,
                                 .vacuumPID = *pid,
                                 .canTerminate = opt_.canTerminate,
                                 .selfCancel = SelfCancel::AfterTimeout,
                                 .state = state,
                                 .onStatus = opt_.onStatus,
                                 .timings = opt_.timings,
                                 .onSession = opt_.onSession});
  }

  auto start = Clock::now();
  status(full ? "Otimizando..." : "Analisando...");
  // The last moment to notice a cancel that came while the table was
  // measured; from here on the cancel request reaches the statement itself.
  if (cancelled()) {
    r.outcome = VacuumOutcome::Cancelled;
  } else {
    auto res = work.Exec(BuildVacuumSQL(mode, table));
    r.durationS = std::chrono::duration<double>(Clock::now() - start).count();
    if (res) {
      r.outcome = VacuumOutcome::Success;
    } else if (db::IsQueryCanceled(res.error())) {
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
    auto after = db->GetTableSize(mon, table.qualifiedName);
    r.sizeAfter = after.bytes;
    r.sizeAfterPretty = std::move(after.pretty);
    db->ClearStatSnapshot(mon);
    r.deadAfter = db->GetDeadTuples(mon, table.schema, table.name);
    if (full && r.sizeAfter >= kBloatMeasureMinBytes) {
      spdlog::info("ANALYZE {}.{} (estatísticas pós-vacuum)", fmtutil::LogSafe(table.schema),
                   fmtutil::LogSafe(table.name));
      (void)mon.Exec("ANALYZE " + db::QuoteIdent(table.schema) + "." + db::QuoteIdent(table.name));
      r.bloatAfter = db->GetTableBloatEstimate(mon, table.schema, table.name);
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
