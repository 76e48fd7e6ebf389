#include "vacuum/vacuum_runner.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "db/maintain_rights.h"
#include "db/run_figures.h"
#include "vacuum/blocker_monitor.h"

namespace limpera::vacuum {
namespace {

using Clock = std::chrono::steady_clock;

std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The skip reasons the rights cannot give: the server's word alone.
constexpr const char* kSkippedNoPrivilege = "sem permissão: o servidor recusou a operação nesta tabela";
constexpr const char* kSkippedGone = "a tabela não existe mais";

// The result of a table nothing has been done to yet.
VacuumResult untouched(const db::TableInfo& table) {
  VacuumResult r;
  r.table = table;
  r.deadBefore = table.nDeadTup;
  return r;
}

// The table's size (unless the previous table's measurement already read
// it) and, in full mode for a table of 1 MiB or more, its bloat estimate,
// both read on the monitor connection.
void measureBefore(const RunnerOptions& opt, VacuumMode mode, const db::TableInfo& table,
                   std::optional<db::SizeInfo> known, VacuumResult& r) {
  auto& mon = *opt.monitorConn;
  auto before = known ? std::move(*known) : opt.db->GetTableSize(mon, table.qualifiedName);
  // The server's text of a size is never empty: an empty one is a failed read.
  if (before.pretty.empty()) return;
  r.sizeBefore = before.bytes;
  r.sizeBeforePretty = std::move(before.pretty);
  if (mode == VacuumMode::Full && *r.sizeBefore >= kBloatMeasureMinBytes)
    r.bloatBefore = db::TableBloatEstimate(mon, table.schema, table.name);
}

// A self-cancelling monitor on the work connection's backend; null when
// the work connection has no session or no monitor could be started (the
// statement then runs unwatched).
std::unique_ptr<BlockerMonitor> startMonitor(const RunnerOptions& opt, const std::shared_ptr<MonitorState>& state) {
  const std::int32_t pid = opt.conn->BackendPID();
  if (pid == 0) return nullptr;
  // The monitor gets its own copy of the callback: it may outlive this call.
  return NewBlockerMonitor({.db = opt.db,
                            .monitorConn = opt.monitorConn,
                            .vacuumPID = pid,
                            .canTerminate = opt.canTerminate,
                            .neverTerminate = opt.neverTerminate,
                            .selfCancel = SelfCancel::AfterTimeout,
                            .state = state,
                            .onStatus = opt.onStatus,
                            .timings = opt.timings,
                            .onSession = opt.onSession,
                            .onProgress = opt.onProgress});
}

// The VACUUM statement on the work connection: its outcome and how long it
// took since `start`.
void runStatement(const RunnerOptions& opt, VacuumMode mode, const db::TableInfo& table, Clock::time_point start,
                  VacuumResult& r) {
  auto res = opt.conn->Exec(BuildVacuumSQL(mode, table));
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

// What the statement really did. A VACUUM or ANALYZE of a table the login
// may not maintain is not refused: the server answers with a WARNING (whose
// SQLSTATE is the plain 01000 on 12 and 15 to 19 alike, its words
// differing by version and language) and completes having done nothing.
// So a statement that warned, or failed, is checked against the login's
// rights on the table: one the login may not maintain was skipped, as was
// one the server warned had gone (42P01) while the statement waited. A
// warning the rights do not explain (an old snapshot holding back cleanup,
// wraparound ahead) leaves the statement a SUCCESS, a failure the rights do
// not explain (a table that never existed) an ERROR.
void verifyStatement(const RunnerOptions& opt, const db::TableInfo& table, const std::vector<db::pg::Notice>& notices,
                     VacuumResult& r) {
  bool warned = false;
  bool warnedGone = false;
  bool warnedNoPrivilege = false;
  for (const auto& n : notices) {
    if (!n.IsWarning()) continue;
    warned = true;
    warnedGone = warnedGone || n.Condition() == db::pg::ServerCondition::UndefinedTable;
    warnedNoPrivilege = warnedNoPrivilege || n.Condition() == db::pg::ServerCondition::NoPrivilege;
  }
  const bool succeeded = r.outcome == VacuumOutcome::Success;
  if (!(r.outcome == VacuumOutcome::Error || (succeeded && warned))) return;
  std::optional<std::string> reason;
  if (succeeded && warnedGone) reason = kSkippedGone;
  if (succeeded && warnedNoPrivilege) reason = kSkippedNoPrivilege;
  auto rights = db::ReadMaintainRights(*opt.conn, db::NameArrays{{table.schema}, {table.name}});
  if (rights && rights->size() == 1 && (*rights)[0].found && !(*rights)[0].mayVacuum)
    reason = (*rights)[0].vacuumRefusal;
  if (!reason) return;
  r.outcome = VacuumOutcome::Skipped;
  r.skipReason = std::move(*reason);
  r.errorMsg.reset();
}

// After a successful statement: the table's new size and dead tuples and,
// in full mode for a table still of 1 MiB or more, fresh statistics and a
// new bloat estimate, all on the monitor connection; each absent when it
// cannot be read. The size of `next`, when given, comes with the first
// round trip; returned when it was read.
std::optional<db::SizeInfo> measureAfter(const RunnerOptions& opt, VacuumMode mode, const db::TableInfo& table,
                                         const db::TableInfo* next, VacuumResult& r) {
  auto& mon = *opt.monitorConn;
  db::pg::NoticeSubjectScope about(mon, table.qualifiedName);
  // The size, then the dead tuples past a dropped statistics snapshot, in
  // one round trip.
  auto after = db::MeasureTableAfter(mon, table.qualifiedName, next ? std::string_view(next->qualifiedName) : "");
  if (after.size) {
    r.sizeAfter = after.size->bytes;
    r.sizeAfterPretty = std::move(after.size->pretty);
  }
  r.deadAfter = after.deadTuples;
  if (mode == VacuumMode::Full && r.sizeAfter && *r.sizeAfter >= kBloatMeasureMinBytes) {
    spdlog::info("ANALYZE {}.{} (estatísticas pós-vacuum)", fmtutil::LogSafe(table.schema),
                 fmtutil::LogSafe(table.name));
    r.bloatAfter = db::AnalyzeThenEstimate(mon, table.schema, table.name).bloat;
  }
  return std::move(after.nextSize);
}

// What the monitor saw and did, copied into the result once it stopped.
void takeMonitorRecord(const MonitorState& state, VacuumResult& r) {
  r.blockersSeen = state.SnapshotActivity();
  if (auto pids = state.CopyPIDs(); !pids.empty()) r.terminatedPIDs = std::move(pids);
  r.skippedPIDs = state.CopySkipped();
  r.sessions = state.CopySessions();
  r.timedOut = r.outcome == VacuumOutcome::Cancelled && state.DidCancel();
}

void logResult(VacuumMode mode, const db::TableInfo& table, const VacuumResult& r) {
  // A saving is written only where both sizes were measured.
  const auto saved = MeasuredSaving(r);
  spdlog::info("otimização {} {} em {:.1f}s — outcome={} (antes={}, depois={}, economia={})",
               mode == VacuumMode::Full ? "completa" : mode == VacuumMode::Analyze ? "só ANALYZE" : "rápida", fmtutil::LogSafe(table.qualifiedName), r.durationS,
               OutcomeText(r.outcome), r.sizeBeforePretty, firstNonEmpty(r.sizeAfterPretty, "n/a"),
               r.outcome == VacuumOutcome::Success && saved ? fmtutil::FmtBytes(*saved) : "n/a");
  if (r.outcome == VacuumOutcome::Error)
    spdlog::info("  erro em {}: {}", fmtutil::LogSafe(table.qualifiedName), fmtutil::LogSafe(*r.errorMsg));
  if (r.outcome == VacuumOutcome::Skipped)
    spdlog::info("  ignorada {}: {}", fmtutil::LogSafe(table.qualifiedName), fmtutil::LogSafe(*r.skipReason));
}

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
  // Neither VACUUM nor VACUUM FULL freezes young rows with the server's
  // default vacuum_freeze_min_age, so a table at its freeze limit would stay
  // there: FREEZE makes the statement lower its age.
  if (table.age.flagged && mode != VacuumMode::Analyze)
    return (mode == VacuumMode::Full ? "VACUUM (FULL, FREEZE, ANALYZE) " : "VACUUM (FREEZE, ANALYZE) ") +
           table.qualifiedName;
  switch (mode) {
    case VacuumMode::Full: return "VACUUM FULL ANALYZE " + table.qualifiedName;
    case VacuumMode::Analyze: return "ANALYZE " + table.qualifiedName;
    case VacuumMode::Plain: break;
  }
  return "VACUUM ANALYZE " + table.qualifiedName;
}

VacuumResult VacuumRunner::RunVacuum(const db::TableInfo& table, const db::TableInfo* next) const {
  if (opt_.mode == VacuumMode::Full) {
    VacuumResult r = ExecuteVacuum(VacuumMode::Full, table, next);
    if (r.outcome == VacuumOutcome::Success) {
      r.didFull = true;
      return r;
    }
    if (r.outcome == VacuumOutcome::Cancelled) return r;
    // A table the login may not maintain is refused whatever the form.
    if (r.outcome == VacuumOutcome::Skipped) return r;
    if (cancelled()) return r;
    // A session that is gone cannot run the fallback either; the caller
    // sees the connection lost with the first statement's error.
    if (!opt_.conn->IsOpen()) return r;
    status("[yellow]Otimização completa falhou — tentando modo rápido...[/yellow]");
    spdlog::info("Otimização completa falhou para {}, alternando para modo rápido", fmtutil::LogSafe(table.qualifiedName));
  }
  if (cancelled()) {
    nextBefore_.reset();
    VacuumResult r = untouched(table);
    r.outcome = VacuumOutcome::Cancelled;
    return r;
  }
  return ExecuteVacuum(opt_.mode == VacuumMode::Analyze ? VacuumMode::Analyze : VacuumMode::Plain, table, next);
}

VacuumResult VacuumRunner::ExecuteVacuum(VacuumMode mode, const db::TableInfo& table, const db::TableInfo* next) const {
  // A size read ahead counts only for the table it was read for, and only
  // once: a fallback statement measures its table afresh.
  std::optional<db::SizeInfo> known;
  if (nextBefore_ && nextBefore_->first == table.qualifiedName) known = std::move(nextBefore_->second);
  nextBefore_.reset();
  VacuumResult r = untouched(table);
  if (!opt_.db || !opt_.conn || !opt_.monitorConn) {
    r.outcome = VacuumOutcome::Error;
    r.errorMsg = "no connection to the server";
    return r;
  }
  measureBefore(opt_, mode, table, std::move(known), r);
  auto state = std::make_shared<MonitorState>();
  auto monitor = startMonitor(opt_, state);

  const auto start = Clock::now();
  status(mode == VacuumMode::Full ? "Otimizando..." : "Analisando...");
  // The last moment to notice a cancel that came while the table was
  // measured; from here on the cancel request reaches the statement itself.
  std::vector<db::pg::Notice> notices;
  if (cancelled()) {
    r.outcome = VacuumOutcome::Cancelled;
  } else {
    // What earlier statements left (already logged) is not this one's.
    (void)opt_.conn->TakeNotices();
    db::pg::NoticeSubjectScope about(*opt_.conn, table.qualifiedName);
    runStatement(opt_, mode, table, start, r);
    notices = opt_.conn->TakeNotices();
  }
  if (monitor) monitor->Stop();
  ProgressEnded(opt_.onProgress);

  verifyStatement(opt_, table, notices, r);
  if (r.outcome == VacuumOutcome::Success) {
    if (auto nextSize = measureAfter(opt_, mode, table, next, r); nextSize && next)
      nextBefore_.emplace(next->qualifiedName, std::move(*nextSize));
  }
  takeMonitorRecord(*state, r);
  logResult(mode, table, r);
  return r;
}

}  // namespace limpera::vacuum
