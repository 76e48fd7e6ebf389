#include "vacuum/vacuum_runner.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "db/maintain_rights.h"
#include "db/online_rewrite.h"
#include "db/server_version.h"
#include "db/run_figures.h"
#include "vacuum/blocker_monitor.h"
#include "vacuum/verbose_report.h"

namespace limpera::vacuum {
namespace {

using Clock = std::chrono::steady_clock;

std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// The skip reasons the rights cannot give: the server's word alone.
constexpr const char* kSkippedNoPrivilege = "sem permissão: o servidor recusou a operação nesta tabela";
constexpr const char* kSkippedGone = "a tabela não existe mais";

// Both forms of full mode rewrite the table and are measured alike.
bool rewrites(VacuumMode mode) { return mode == VacuumMode::Full || mode == VacuumMode::Online; }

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
                   std::optional<db::TableSizes> known, VacuumResult& r) {
  auto& mon = *opt.monitorConn;
  auto before = known ? std::move(known) : db::MeasureTableSizes(mon, table.qualifiedName);
  if (!before) return;
  r.sizeBefore = before->total.bytes;
  r.sizeBeforePretty = std::move(before->total.pretty);
  r.partsBefore = before->parts;
  if (rewrites(mode) && *r.sizeBefore >= kBloatMeasureMinBytes)
    r.bloatBefore = db::TableBloatEstimate(mon, table.schema, table.name);
}

// The lock each statement takes on its table. An online rewrite holds
// SHARE UPDATE EXCLUSIVE while it copies and wants ACCESS EXCLUSIVE only for
// the swap at its end, which lock_timeout bounds: watching it as the weaker
// lock keeps the monitor from cancelling readers the copy does not mind.
db::TableLockMode lockModeOf(VacuumMode mode) {
  return mode == VacuumMode::Full ? db::TableLockMode::AccessExclusive : db::TableLockMode::ShareUpdateExclusive;
}

// A monitor on the work connection's backend that watches the table's lock
// and gives it up at the time limit; null when the work connection has no
// session or no monitor could be started (the statement then runs
// unwatched, and its attempts end by their own clock).
std::unique_ptr<BlockerMonitor> startMonitor(const RunnerOptions& opt, VacuumMode mode, const db::TableInfo& table,
                                             const std::shared_ptr<MonitorState>& state,
                                             const std::shared_ptr<BlockerLedger>& ledger) {
  const std::int32_t pid = opt.conn->BackendPID();
  if (pid == 0) return nullptr;
  // The monitor gets its own copy of the callback: it may outlive this call.
  return NewBlockerMonitor({.db = opt.db,
                            .monitorConn = opt.monitorConn,
                            .vacuumPID = pid,
                            .canTerminate = opt.canTerminate,
                            .neverTerminate = opt.neverTerminate,
                            .terminateIdleWriters = opt.terminateIdleWriters,
                            .timeLimit = TimeLimit::GiveUp,
                            .table = TableWatch{table.qualifiedName, lockModeOf(mode)},
                            .ledger = ledger,
                            .state = state,
                            .onStatus = opt.onStatus,
                            .timings = opt.timings,
                            .onSession = opt.onSession,
                            .onProgress = opt.onProgress});
}

// lock_timeout on the work connection for the statement's attempts; the
// value it had is put back when the attempts are over. VACUUM cannot run in
// a transaction block, so SET LOCAL is not to be had.
class LockTimeout {
 public:
  LockTimeout(db::pg::Conn& conn, std::chrono::milliseconds timeout) : conn_(conn) {
    auto before = conn_.QueryValue<std::string>("SELECT pg_catalog.current_setting('lock_timeout');");
    if (!before) {
      error_ = before.error();
      return;
    }
    before_ = std::move(*before);
    if (auto set = setTo(std::to_string(timeout.count()) + "ms"); !set) error_ = set.error();
  }
  ~LockTimeout() {
    if (before_) (void)setTo(*before_);
  }
  LockTimeout(const LockTimeout&) = delete;
  LockTimeout& operator=(const LockTimeout&) = delete;

  // Why the limit could not be set: the statement must not be sent then,
  // since it could wait for its lock with every reader queued behind it.
  const std::optional<db::pg::Error>& Error() const { return error_; }

 private:
  std::expected<db::pg::Result, db::pg::Error> setTo(const std::string& value) {
    return conn_.Exec("SELECT pg_catalog.set_config('lock_timeout', $1, false);", db::pg::Params(value));
  }
  db::pg::Conn& conn_;
  std::optional<std::string> before_;
  std::optional<db::pg::Error> error_;
};

// How long attempts may go on without a monitor deciding: its own limit,
// plus room for the monitor's clock, which starts at its first poll.
std::chrono::milliseconds attemptsLimit(const MonitorTimings& t, bool watched) {
  return watched ? t.cancelTimeout + 2 * t.pollInterval : t.cancelTimeout;
}

// Classifies a statement's failure other than a lock timeout.
void failed(const db::pg::Error& e, VacuumResult& r) {
  if (e.IsQueryCanceled()) {
    r.outcome = VacuumOutcome::Cancelled;
  } else {
    r.outcome = VacuumOutcome::Error;
    r.errorMsg = e.message;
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

}  // namespace

// The statement's attempts on the work connection: its outcome and how long
// they took since `start`. `monitor` and its `state` are null when none runs.
void VacuumRunner::runAttempts(VacuumMode mode, const db::TableInfo& table, Clock::time_point start,
                               BlockerMonitor* monitor, const MonitorState* state, VacuumResult& r) const {
  const auto& t = opt_.timings;
  const std::string sql = BuildVacuumSQL(mode, table);
  LockTimeout limit(*opt_.conn, t.lockTimeout);
  std::optional<Clock::time_point> firstRefused;
  auto pause = t.firstRetryAfter;
  if (limit.Error()) failed(*limit.Error(), r);
  while (!limit.Error()) {
    const auto attemptStart = Clock::now();
    auto res = opt_.conn->Exec(sql);
    if (res) {
      r.outcome = VacuumOutcome::Success;
      break;
    }
    if (res.error().Condition() != db::pg::ServerCondition::LockNotAvailable) {
      failed(res.error(), r);
      break;
    }
    if (!firstRefused) firstRefused = attemptStart;
    if (monitor) monitor->PollNow();
    if (cancelled()) {
      r.outcome = VacuumOutcome::Cancelled;
      break;
    }
    const bool outlasted = Clock::now() - *firstRefused >= attemptsLimit(t, state != nullptr);
    if ((state && state->GaveUp()) || outlasted) {
      r.outcome = VacuumOutcome::Blocked;
      break;
    }
    if (!waitBeforeRetry(pause, state)) {
      r.outcome = cancelled() ? VacuumOutcome::Cancelled : VacuumOutcome::Blocked;
      break;
    }
    pause = std::min(pause * 2, t.longestRetryPause);
  }
  r.durationS = std::chrono::duration<double>(Clock::now() - start).count();
}

// The pause between two attempts, cut short once the monitor's latest poll
// found the table free or it ended a session. False when the run was
// cancelled or the monitor gave the table up meanwhile.
bool VacuumRunner::waitBeforeRetry(std::chrono::milliseconds pause, const MonitorState* state) const {
  const auto until = Clock::now() + pause;
  const auto before = state ? state->PollsSoFar() : MonitorState::Polls{};
  while (Clock::now() < until) {
    if (cancelled()) return false;
    if (state) {
      if (state->GaveUp()) return false;
      const auto now = state->PollsSoFar();
      if ((now.count > before.count && now.lastClear) || now.terminated > before.terminated) return true;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
  }
  return true;
}

namespace {

// After a successful statement: the table's new size with its parts and
// its dead tuples and, in full mode for a table of 1 MiB or more before or
// after, fresh statistics and a new bloat estimate, all on the monitor
// connection; each absent when it cannot be read. The estimate after is
// taken whatever the size the rewrite left: a table that fell under 1 MiB
// has an estimate of its own, never the one from before. The sizes of
// `next`, when given, come with the first round trip; returned when read.
std::optional<db::TableSizes> measureAfter(const RunnerOptions& opt, VacuumMode mode, const db::TableInfo& table,
                                           const db::TableInfo* next, VacuumResult& r) {
  auto& mon = *opt.monitorConn;
  db::pg::NoticeSubjectScope about(mon, table.qualifiedName);
  // The size, then the dead tuples past a dropped statistics snapshot, in
  // one round trip.
  auto after = db::MeasureTableAfter(mon, table.qualifiedName, next ? std::string_view(next->qualifiedName) : "");
  if (after.size) {
    r.sizeAfter = after.size->bytes;
    r.sizeAfterPretty = std::move(after.size->pretty);
    r.partsAfter = after.parts;
  }
  r.deadAfter = after.deadTuples;
  const bool measuredBefore = r.sizeBefore && *r.sizeBefore >= kBloatMeasureMinBytes;
  if (rewrites(mode) && r.sizeAfter && (measuredBefore || *r.sizeAfter >= kBloatMeasureMinBytes)) {
    spdlog::info("ANALYZE {}.{} (estatísticas pós-vacuum)", fmtutil::LogSafe(table.schema),
                 fmtutil::LogSafe(table.name));
    r.bloatAfter = db::AnalyzeThenEstimate(mon, table.schema, table.name).bloat;
  }
  if (!after.nextSize || !after.nextParts) return std::nullopt;
  return db::TableSizes{std::move(*after.nextSize), *after.nextParts};
}

// A table whose dead rows the server had to leave: said once, in one line,
// the rest of the VERBOSE report staying out of the log.
void noteNotRemovable(const db::TableInfo& table, const VacuumResult& r) {
  if (!r.deadNotRemovable || *r.deadNotRemovable <= 0) return;
  spdlog::info("{}: {} linhas mortas ainda não removíveis — uma transação, slot de replicação, transação preparada "
               "ou réplica segura o horizonte de limpeza",
               fmtutil::LogSafe(table.qualifiedName), *r.deadNotRemovable);
}

// What the monitor saw and did, copied into the result once it stopped.
void takeMonitorRecord(const MonitorState& state, VacuumResult& r) {
  r.blockersSeen = state.SnapshotActivity();
  if (auto pids = state.CopyPIDs(); !pids.empty()) r.terminatedPIDs = std::move(pids);
  r.skippedPIDs = state.CopySkipped();
  r.sessions = state.CopySessions();
  if (r.outcome == VacuumOutcome::Blocked) r.blockedBy = state.BlockedBy();
}

void logResult(VacuumMode mode, const db::TableInfo& table, const VacuumResult& r) {
  // A saving is written only where both sizes were measured.
  const auto saved = MeasuredSaving(r);
  spdlog::info("otimização {} {} em {:.1f}s — outcome={} (antes={}, depois={}, economia={})",
               rewrites(mode) ? "completa" : mode == VacuumMode::Analyze ? "só ANALYZE" : "rápida",
               fmtutil::LogSafe(table.qualifiedName), r.durationS,
               OutcomeText(r.outcome), r.sizeBeforePretty, firstNonEmpty(r.sizeAfterPretty, "n/a"),
               r.outcome == VacuumOutcome::Success && saved ? fmtutil::FmtBytes(*saved) : "n/a");
  if (mode == VacuumMode::Online && !r.statement.empty())
    spdlog::info("  {} reescrita online: {}", fmtutil::LogSafe(table.qualifiedName), r.statement);
  if (r.outcome == VacuumOutcome::Error)
    spdlog::info("  erro em {}: {}", fmtutil::LogSafe(table.qualifiedName), fmtutil::LogSafe(*r.errorMsg));
  if (r.outcome == VacuumOutcome::Skipped)
    spdlog::info("  ignorada {}: {}", fmtutil::LogSafe(table.qualifiedName), fmtutil::LogSafe(*r.skipReason));
  if (r.outcome == VacuumOutcome::Blocked) {
    std::string by;
    for (const auto& s : r.blockedBy) {
      by += by.empty() ? "" : ", ";
      by += s.prepared ? "transação preparada " + fmtutil::LogSafe(s.prepared->gid) : "conexão " + std::to_string(s.session.pid);
    }
    spdlog::info("  {} bloqueada por {}", fmtutil::LogSafe(table.qualifiedName), by.empty() ? "sessões não identificadas" : by);
  }
}

}  // namespace

VacuumRunner NewRunner(RunnerOptions options) {
  VacuumRunner r;
  r.opt_ = std::move(options);
  if (!r.opt_.ledger) r.opt_.ledger = std::make_shared<BlockerLedger>();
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
  if (table.age.flagged && (mode == VacuumMode::Full || mode == VacuumMode::Plain))
    return (mode == VacuumMode::Full ? "VACUUM (FULL, FREEZE, VERBOSE, ANALYZE) " : "VACUUM (FREEZE, VERBOSE, ANALYZE) ") +
           table.qualifiedName;
  // VERBOSE: its report is the only place the server says how many dead
  // rows it had to leave because something holds the cleanup horizon.
  switch (mode) {
    case VacuumMode::Full: return "VACUUM (FULL, VERBOSE, ANALYZE) " + table.qualifiedName;
    case VacuumMode::Online: return "REPACK (CONCURRENTLY, ANALYZE) " + table.qualifiedName;
    case VacuumMode::Analyze: return "ANALYZE " + table.qualifiedName;
    case VacuumMode::Plain: break;
  }
  return "VACUUM (VERBOSE, ANALYZE) " + table.qualifiedName;
}

std::string StatementName(VacuumMode mode) {
  switch (mode) {
    case VacuumMode::Full: return "VACUUM FULL";
    case VacuumMode::Online: return db::kOnlineRewriteStatement;
    case VacuumMode::Analyze: return "ANALYZE";
    case VacuumMode::Plain: break;
  }
  return "VACUUM";
}

namespace {

// Which rewrite full mode gives the table: online where the run asks for
// it, the server can and no session holds a snapshot that would read the
// table empty afterwards (reason empty), else VACUUM FULL and why. Before
// 19 there is no choice and no reason. A table at its freeze limit gets
// VACUUM (FULL, FREEZE): REPACK takes no FREEZE. When the server cannot be
// asked which tables it rewrites online, the online rewrite is tried and
// the server's refusal decides; when it cannot be asked who holds a
// snapshot, the rewrite is offline.
std::pair<VacuumMode, std::string> chooseRewrite(db::pg::Conn& conn, const db::TableInfo& table, bool asked,
                                                 const std::vector<std::int32_t>& ownPids) {
  const int version = conn.ServerVersionNum();
  if (version < db::kVersion19) return {VacuumMode::Full, {}};
  if (!asked) return {VacuumMode::Full, db::kOnlineRewriteNotAsked};
  if (table.age.flagged)
    return {VacuumMode::Full, "idade de transações no limite: VACUUM (FULL, FREEZE) congela as linhas, REPACK não"};
  auto plans = db::ReadRewritePlans(conn, db::NameArrays{{table.schema}, {table.name}});
  if (plans && plans->size() == 1 && !(*plans)[0].online) return {VacuumMode::Full, (*plans)[0].reason};
  auto holders = db::ReadSnapshotHolders(conn, ownPids);
  if (!holders)
    return {VacuumMode::Full, "não foi possível ver quem tem snapshot aberto: " + holders.error().message};
  if (!holders->empty()) return {VacuumMode::Full, db::SnapshotHoldersReason(*holders)};
  return {VacuumMode::Online, {}};
}

}  // namespace

// Full mode's rewrite: online where the server can, VACUUM FULL otherwise
// or when the server refused the online one (a lock it could not get, a
// cancel or a table it skipped are not refusals: they end the table as
// they would VACUUM FULL).
VacuumResult VacuumRunner::rewrite(const db::TableInfo& table, const db::TableInfo* next) const {
  if (!opt_.conn) return ExecuteVacuum(VacuumMode::Full, table, next);
  std::vector<std::int32_t> ownPids;
  if (opt_.monitorConn) ownPids.push_back(opt_.monitorConn->BackendPID());
  auto [mode, reason] = chooseRewrite(*opt_.conn, table, opt_.onlineRewrite, ownPids);
  if (mode == VacuumMode::Online) {
    VacuumResult r = ExecuteVacuum(VacuumMode::Online, table, next);
    if (r.outcome != VacuumOutcome::Error || cancelled() || !opt_.conn->IsOpen()) return r;
    reason = "o servidor recusou REPACK (CONCURRENTLY): " + r.errorMsg.value_or("");
  }
  // A run that did not ask is told once, in its start line, not per table.
  if (!reason.empty() && opt_.onlineRewrite)
    spdlog::info("{}: VACUUM FULL em vez de REPACK (CONCURRENTLY) — {}", fmtutil::LogSafe(table.qualifiedName),
                 fmtutil::LogSafe(reason));
  VacuumResult r = ExecuteVacuum(VacuumMode::Full, table, next);
  if (!reason.empty()) r.onlineRewriteReason = std::move(reason);
  return r;
}

VacuumResult VacuumRunner::RunVacuum(const db::TableInfo& table, const db::TableInfo* next) const {
  if (opt_.mode == VacuumMode::Full) {
    VacuumResult r = rewrite(table, next);
    if (r.outcome == VacuumOutcome::Success) {
      r.didFull = true;
      return r;
    }
    if (r.outcome == VacuumOutcome::Cancelled || r.outcome == VacuumOutcome::Blocked) return r;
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
  std::optional<db::TableSizes> known;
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
  auto monitor = startMonitor(opt_, mode, table, state, opt_.ledger);

  const auto start = Clock::now();
  status(rewrites(mode) ? "Otimizando..." : "Analisando...");
  // The last moment to notice a cancel that came while the table was
  // measured; from here on the cancel request reaches the statement itself.
  std::vector<db::pg::Notice> notices;
  if (cancelled()) {
    r.outcome = VacuumOutcome::Cancelled;
  } else {
    // What earlier statements left (already logged) is not this one's.
    (void)opt_.conn->TakeNotices();
    db::pg::NoticeSubjectScope about(*opt_.conn, table.qualifiedName);
    r.statement = StatementName(mode);
    db::pg::QuietInfoScope quiet(*opt_.conn);
    runAttempts(mode, table, start, monitor.get(), monitor ? state.get() : nullptr, r);
    notices = opt_.conn->TakeNotices();
  }
  if (monitor) monitor->Stop();
  ProgressEnded(opt_.onProgress);

  verifyStatement(opt_, table, notices, r);
  if (r.outcome == VacuumOutcome::Success && mode != VacuumMode::Analyze) r.deadNotRemovable = DeadNotRemovable(notices);
  if (r.outcome == VacuumOutcome::Success) {
    if (auto nextSize = measureAfter(opt_, mode, table, next, r); nextSize && next)
      nextBefore_.emplace(next->qualifiedName, std::move(*nextSize));
  }
  takeMonitorRecord(*state, r);
  logResult(mode, table, r);
  noteNotRemovable(table, r);
  return r;
}

}  // namespace limpera::vacuum
