#include "run/maintenance_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "db/conn_errors.h"
#include "db/maintain_rights.h"
#include "db/run_figures.h"
#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "reports/report_store.h"
#include "session/diagnosis_json.h"
#include "run/index_phase.h"
#include "run/quoted_text.h"
#include "run/rebuild_leftovers.h"
#include "run/run_connections.h"
#include "platform/memory_pools.h"
#include "run/run_context.h"
#include "session/run_info.h"
#include "run/run_records.h"
#include "run/target_match.h"
#include "vacuum/vacuum_runner.h"

namespace limpera::run {
namespace {

using nlohmann::json;

constexpr const char* kCancelledMessage = "Operação cancelada pelo usuário.";

// How the run's work ended: to its end, or by a failure (run_error); the
// report follows either way.
enum class Ending { Finished, Failed };

struct RunBook {
  int cycles = 0;
  std::vector<vacuum::VacuumResult> results;
  bool cancelled = false;
  bool stopReported = false;
  // What run_cancelled said, kept for the report.
  std::string cancelReason;
  std::string cancelMessage;
  // The tables left alone for the rest of the run (the login may not
  // maintain them, or the server skipped them), in the order they were.
  std::vector<SkippedTable> skipped;
  // Known once the run has read the session's selection.
  std::string dbname;
  // Known once the connections are open.
  std::optional<std::chrono::system_clock::time_point> startedAt;
  std::string dbSizeBefore;
  std::optional<std::int64_t> dbSizeBeforeBytes;  // none when it could not be read
  // Its flagged tables are counted by the first cycle's candidate statement
  // (by the first statement when the run has no cycle).
  db::DatabaseAge ageBefore;
  // The flagged tables the last candidate statement counted when it found
  // nothing to do: nothing was maintained after it, so it is the count at
  // the end unless an index phase came after.
  std::optional<std::int64_t> flaggedAtCleanEnd;
  // What the leftovers of interrupted rebuilds dropped before the cycles
  // were; null when there were none.
  json leftovers;
  // What the index phase's rebuilds gave back.
  std::int64_t indexSaved = 0;
  // What the monitors did about each table's blockers, for the whole run: a
  // table visited again (its retry, the next cycle) carries on from there.
  std::shared_ptr<vacuum::BlockerLedger> ledger = std::make_shared<vacuum::BlockerLedger>();
};

bool setAside(const RunBook& book, const std::string& qualifiedName) {
  return std::any_of(book.skipped.begin(), book.skipped.end(),
                     [&](const SkippedTable& s) { return s.table == qualifiedName; });
}

void noteSkipped(RunBook& book, const std::string& qualifiedName, const std::string& reason) {
  if (setAside(book, qualifiedName)) return;
  spdlog::info("Tabela {} fica de fora da manutenção: {}", fmtutil::LogSafe(qualifiedName), reason);
  book.skipped.push_back({qualifiedName, reason});
}

void noteCancel(RunBook& book, std::string reason, std::string message) {
  book.cancelled = true;
  book.cancelReason = std::move(reason);
  book.cancelMessage = std::move(message);
}

// Sleeps `total`, waking early when the user cancels.
void pause(const RunContext& run, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (!run.Cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                              std::chrono::milliseconds(50)));
  }
}

// The run's work ends here (run_error); what it did so far goes into its
// report.
void fail(const RunContext& run, RunConnections&, const db::pg::Error& err) { run.FailRun(err); }

// Both connections answer, re-opened where needed; otherwise the run has
// failed (run_error, then the report).
bool ensureConnections(const RunContext& run, RunConnections& conns) {
  if (auto ok = conns.EnsureBoth(); !ok) {
    fail(run, conns, ok.error());
    return false;
  }
  return true;
}

// Before the cycles' ending is announced with an index phase to follow:
// a database lost during the cycles ends the run here with run_error alone,
// instead of run_done followed by the phase's run_error.
bool keepsItsDatabase(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt) {
  if (!opt.reindex || run.Cancelled()) return true;
  return ensureConnections(run, conns);
}

void emitCancelled(const RunContext& run, RunBook& book) {
  run.EmitEvent("run_cancelled", {{"message", kCancelledMessage}, {"reason", "user"}});
  noteCancel(book, "user", kCancelledMessage);
}

// The tables cycle `cycle` (1-based) vacuums: those over the thresholds,
// or only the target table (listed without thresholds in the first cycle),
// largest first; with every flagged table of the database counted.
std::expected<db::CandidateList, db::pg::Error> listCandidates(const RunConnections& conns,
                                                               const MaintenanceOptions& opt, int cycle) {
  if (!opt.wraparoundTables.empty()) {
    // Only those still flagged: one that autovacuum froze meanwhile needs nothing.
    auto flagged = conns.db->ListWraparoundTables(*conns.work);
    if (!flagged) return std::unexpected(flagged.error());
    db::CandidateList asked{.tables = {}, .flaggedTables = flagged->flaggedTables};
    for (auto& t : flagged->tables) {
      const bool wanted = std::any_of(opt.wraparoundTables.begin(), opt.wraparoundTables.end(),
                                      [&](const std::string& name) { return MatchesTarget(t, name); });
      if (wanted) asked.tables.push_back(std::move(t));
    }
    return asked;
  }
  // The target is taken up in the first cycle whatever its dead tuples;
  // after that only while it still qualifies under the run's thresholds,
  // as any candidate would: a clean table is not rewritten again.
  const bool firstTargeted = !opt.targetTable.empty() && cycle <= 1;
  const bool targeted = !opt.targetTable.empty();
  auto listed = firstTargeted ? conns.db->ListRunCandidates(*conns.work, 0, 0)
                              : conns.db->ListRunCandidates(*conns.work, opt.threshold / 100.0, opt.minDead);
  if (!listed) return std::unexpected(listed.error());
  if (!targeted) return listed;
  db::CandidateList candidates{.tables = {}, .flaggedTables = listed->flaggedTables};
  for (auto& t : listed->tables)
    if (MatchesTarget(t, opt.targetTable)) candidates.tables.push_back(std::move(t));
  return candidates;
}

// The cycle's candidates the login may maintain, leaving out those already
// set aside and setting aside (in the book, from now on) those it may not:
// VACUUM would answer each with a warning and do nothing. The ones set
// aside now are returned in `fresh`. When the rights cannot be read every
// remaining table is tried: each statement is verified after it returned.
struct CycleQueue {
  std::vector<db::TableInfo> tables;
  std::vector<SkippedTable> fresh;
};
CycleQueue maintainableOf(const RunConnections& conns, std::vector<db::TableInfo> candidates, RunBook& book) {
  std::erase_if(candidates, [&](const db::TableInfo& t) { return setAside(book, t.qualifiedName); });
  CycleQueue q;
  auto rights = db::ReadMaintainRights(*conns.work, db::NameArraysOf(candidates));
  if (!rights) {
    spdlog::info("Falha ao verificar as permissões de manutenção: {}", fmtutil::LogSafe(rights.error().message));
    q.tables = std::move(candidates);
    return q;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& right = (*rights)[i];
    if (right.mayVacuum) {
      q.tables.push_back(std::move(candidates[i]));
      continue;
    }
    noteSkipped(book, candidates[i].qualifiedName, right.vacuumRefusal);
    q.fresh.push_back({candidates[i].qualifiedName, right.vacuumRefusal});
  }
  return q;
}

// A session of the run was lost during `r`'s table (the server went away,
// or stopped answering): re-opened once, as between cycles, or the run
// ends here — the tables after it would only fail the same way.
bool reconnectAfterLoss(const RunContext& run, RunConnections& conns, const vacuum::VacuumResult& r) {
  spdlog::info("Conexão com o servidor perdida durante {}: {} — reconectando", fmtutil::LogSafe(r.table.qualifiedName),
               fmtutil::LogSafe(r.errorMsg.value_or("")));
  if (auto ok = conns.EnsureBoth(); !ok) {
    run.FailRun("conexão com o servidor perdida e não restabelecida: " + ok.error().message);
    return false;
  }
  return true;
}

// One cycle's runner: its statuses, its monitors' session records and the
// user's cancel all go to the run.
vacuum::VacuumRunner newCycleRunner(const RunContext& run, const RunConnections& conns,
                                    const MaintenanceOptions& opt, const RunTimings& timings,
                                    bool canTerminate, const RunBook& book) {
  return vacuum::NewRunner(
      {.db = conns.db,
       .conn = conns.work,
       .monitorConn = conns.monitor,
       .mode = opt.analyzeOnly ? vacuum::VacuumMode::Analyze
               : opt.useFull   ? vacuum::VacuumMode::Full
                               : vacuum::VacuumMode::Plain,
       .canTerminate = canTerminate,
       .neverTerminate = opt.neverTerminate,
       .terminateIdleWriters = opt.terminateIdleWriters,
       .onlineRewrite = opt.onlineRewrite,
       .onStatus = [&run](const std::string& s) { run.ReportStatus(s); },
       .isCancelled = [&run] { return run.Cancelled(); },
       .timings = timings.monitor,
       .onSession = [&run](const vacuum::SessionRecord& s) { run.EmitEvent("blocker_session", SessionJSON(s)); },
       .onProgress = ListenTo(run.Progress()),
       .ledger = book.ledger});
}

// The second try's result, with what the first one saw and did in front of
// it: the report keeps one result per table.
vacuum::VacuumResult withFirstTry(vacuum::VacuumResult second, const vacuum::VacuumResult& first) {
  std::vector<vacuum::SessionRecord> sessions = first.sessions;
  sessions.insert(sessions.end(), second.sessions.begin(), second.sessions.end());
  second.sessions = std::move(sessions);
  for (const auto& [pid, info] : first.blockersSeen) second.blockersSeen.try_emplace(pid, info);
  for (const auto& [pid, reason] : first.skippedPIDs) second.skippedPIDs.try_emplace(pid, reason);
  if (first.terminatedPIDs) {
    std::vector<std::int32_t> pids = *first.terminatedPIDs;
    if (second.terminatedPIDs) pids.insert(pids.end(), second.terminatedPIDs->begin(), second.terminatedPIDs->end());
    second.terminatedPIDs = std::move(pids);
  }
  return second;
}

// After table_done: the run stops here when the user cancelled (a statement
// cancelled by anyone counts as such). Failed when the run must end
// without a report.
enum class AfterTable { Next, Stop, Failed };
AfterTable afterTable(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                      const db::TableInfo& t, const vacuum::VacuumResult& r, RunBook& book) {
  if (!run.Cancelled() && r.outcome != vacuum::VacuumOutcome::Cancelled) return AfterTable::Next;
  if (!keepsItsDatabase(run, conns, opt)) return AfterTable::Failed;
  spdlog::info("Manutenção cancelada (tabela {} outcome={})", fmtutil::LogSafe(t.qualifiedName),
               vacuum::OutcomeText(r.outcome));
  emitCancelled(run, book);
  return AfterTable::Stop;
}

// One table's turn in the cycle: at its place, or again at the end after
// its first try found it locked (then `first` holds that try).
struct Turn {
  std::size_t index = 0;  // 1-based place in the cycle
  std::optional<vacuum::VacuumResult> first;
};

// table_started, the vacuum, and the table's result.
vacuum::VacuumResult vacuumTurn(const RunContext& run, const RunConnections& conns,
                                const vacuum::VacuumRunner& runner, const db::TableInfo& t,
                                const db::TableInfo* next, const Turn& turn, std::size_t count) {
  json started = {{"table", t.qualifiedName}, {"index", turn.index}, {"count", count}};
  if (turn.first) started["retry"] = true;
  run.EmitEvent("table_started", std::move(started));
  run.SetTarget(conns.work);
  run.Progress()->SetTable(t.qualifiedName);
  // The next table's size before is read with this one's figures after.
  auto r = runner.RunVacuum(t, next);
  run.ClearTarget();
  return turn.first ? withFirstTry(std::move(r), *turn.first) : r;
}

// The cycle's tables in order, each between table_started and table_done. A
// table that stays locked past the time limit does not stop the cycle: its
// table_done says "BLOCKED" and "deferred", the other tables go on, and it
// has one more turn at the end of the cycle, whose result is its own. Only
// a cancel stops the cycle (after run_cancelled, with book.cancelled set);
// a table deferred until then keeps its "BLOCKED". Failed when the run's
// work ends in a failure (a lost connection that could not be re-opened).
// The runner is made by `makeRunner`, again after a reconnect (it holds the
// connections it was made with).
Ending vacuumTables(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                    const std::function<vacuum::VacuumRunner()>& makeRunner,
                    const std::vector<db::TableInfo>& candidates, RunBook& book) {
  auto runner = makeRunner();
  const std::size_t count = candidates.size();
  std::deque<Turn> turns;
  for (std::size_t i = 1; i <= count; ++i) turns.push_back(Turn{i, std::nullopt});
  // The deferred tables that get no second turn keep their first result.
  const auto keepDeferred = [&] {
    for (auto& turn : turns)
      if (turn.first) book.results.push_back(std::move(*turn.first));
    return Ending::Finished;
  };
  while (!turns.empty()) {
    Turn turn = std::move(turns.front());
    turns.pop_front();
    const auto& t = candidates[turn.index - 1];
    if (run.Cancelled()) {
      spdlog::info("Manutenção cancelada pelo usuário — tabela {}/{} ({})", turn.index, count,
                   fmtutil::LogSafe(t.qualifiedName));
      emitCancelled(run, book);
      turns.push_front(std::move(turn));
      return keepDeferred();
    }
    const db::TableInfo* next = turns.empty() ? nullptr : &candidates[turns.front().index - 1];
    auto r = vacuumTurn(run, conns, runner, t, next, turn, count);
    if (r.outcome == vacuum::VacuumOutcome::Blocked && !turn.first) {
      spdlog::info("Tabela {} bloqueada: nova tentativa no fim do ciclo", fmtutil::LogSafe(t.qualifiedName));
      run.EmitEvent("table_done", {{"result", ResultJSON({}, r)}, {"deferred", true}});
      turns.push_back(Turn{turn.index, std::move(r)});
      continue;
    }
    if (r.outcome == vacuum::VacuumOutcome::Blocked)
      spdlog::info("Tabela {} continua bloqueada: fica para a próxima execução", fmtutil::LogSafe(t.qualifiedName));
    book.results.push_back(std::move(r));
    const auto& done = book.results.back();
    // The server did nothing to it: it is not tried again in a later cycle.
    if (done.outcome == vacuum::VacuumOutcome::Skipped)
      noteSkipped(book, t.qualifiedName, done.skipReason.value_or(""));
    run.EmitEvent("table_done", {{"result", ResultJSON({}, done)}});
    if (const auto after = afterTable(run, conns, opt, t, done, book); after != AfterTable::Next) {
      keepDeferred();
      return after == AfterTable::Failed ? Ending::Failed : Ending::Finished;
    }
    if (conns.Lost()) {
      if (!reconnectAfterLoss(run, conns, done)) {
        keepDeferred();
        return Ending::Failed;
      }
      runner = makeRunner();
    }
  }
  return Ending::Finished;
}

// cycle_done with the figures of the cycle's `count` tables (the last ones
// of the run's results); the number of them that succeeded.
int emitCycleDone(const RunContext& run, const RunBook& book, int cycle, std::size_t count) {
  const auto first = book.results.end() - static_cast<std::ptrdiff_t>(count);
  std::int64_t saved = 0;
  int succeeded = 0;
  for (auto it = first; it != book.results.end(); ++it) {
    if (it->outcome != vacuum::VacuumOutcome::Success) continue;
    ++succeeded;
    saved += vacuum::SizeSaved(*it);
  }
  run.EmitEvent("cycle_done", {{"cycle", cycle},
                               {"total", count},
                               {"succeeded", succeeded},
                               {"saved_pretty", SavedPrettyOrZero(saved)},
                               {"saved_bytes", saved}});
  return succeeded;
}

// How one cycle ended: another may follow, the cycles are over, or the run
// must end without a report.
enum class CycleEnd { Next, Last, Failed };

// One cycle: the candidates listed afresh, each vacuumed, the figures told.
// The last one when nothing is left to do, when the run was cancelled, or
// when no table could be vacuumed (then run_done says so).
CycleEnd runCycle(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                  const RunTimings& timings, RunBook& book) {
  if (run.Cancelled()) {
    spdlog::info("Manutenção cancelada pelo usuário antes do ciclo {}", book.cycles + 1);
    emitCancelled(run, book);
    book.stopReported = true;
    return CycleEnd::Last;
  }
  const int c = ++book.cycles;
  run.EmitEvent("cycle_started", {{"cycle", c}, {"max_cycles", opt.maxCycles}});

  if (!ensureConnections(run, conns)) return CycleEnd::Failed;
  conns.db->ClearStatSnapshot(*conns.work);
  auto listed = listCandidates(conns, opt, c);
  if (!listed) {
    fail(run, conns, listed.error());
    return CycleEnd::Failed;
  }
  if (c == 1) book.ageBefore.flaggedTables = listed->flaggedTables;
  if (listed->tables.empty()) {
    book.flaggedAtCleanEnd = listed->flaggedTables;
    run.EmitEvent("all_clean", {{"message", "Todas as tabelas dentro dos limites."}});
    return CycleEnd::Last;
  }
  // Candidates that are all left alone make a cycle in which no table could
  // be maintained (run_done "no_progress"), not a clean database.
  const CycleQueue queue = maintainableOf(conns, std::move(listed->tables), book);

  const bool canTerminate = conns.db->CanTerminateBackends(*conns.work);
  const std::size_t count = queue.tables.size();
  run.EmitEvent("cycle_queued", {{"cycle", c}, {"count", count}, {"tables", session::TablesJSON(queue.tables)}});
  if (!queue.fresh.empty())
    run.EmitEvent("tables_skipped", {{"cycle", c}, {"tables", SkippedTablesJSON(queue.fresh)}});
  const auto makeRunner = [&] { return newCycleRunner(run, conns, opt, timings, canTerminate, book); };
  if (vacuumTables(run, conns, opt, makeRunner, queue.tables, book) == Ending::Failed) return CycleEnd::Failed;
  if (book.cancelled) {
    book.stopReported = true;
    return CycleEnd::Last;
  }

  if (emitCycleDone(run, book, c, count) == 0) {
    if (!keepsItsDatabase(run, conns, opt)) return CycleEnd::Failed;
    spdlog::info("Manutenção encerrada: nenhuma tabela pôde ser otimizada no ciclo {}", c);
    run.EmitEvent("run_done",
                  {{"reason", "no_progress"}, {"message", "Nenhuma tabela pôde ser otimizada neste ciclo."}});
    book.stopReported = true;
    return CycleEnd::Last;
  }
  return CycleEnd::Next;
}

// run_done for cycles that ended without a stop being reported: every table
// within the limits, or the cycle limit reached.
Ending emitCyclesDone(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                      const RunBook& book) {
  if (!keepsItsDatabase(run, conns, opt)) return Ending::Failed;
  if (book.cycles < opt.maxCycles) {
    spdlog::info("Manutenção encerrada: todas as tabelas dentro dos limites");
    run.EmitEvent("run_done",
                  {{"reason", "clean"}, {"message", "Manutenção concluída — todas as tabelas dentro dos limites."}});
  } else {
    spdlog::info("Manutenção encerrada: limite de {} ciclo(s) atingido", opt.maxCycles);
    run.EmitEvent("run_done", {{"reason", "max_cycles"},
                               {"message", "Limite de " + std::to_string(opt.maxCycles) + " ciclo(s) atingido."}});
  }
  return Ending::Finished;
}

// The cycles, with a pause between two of them. Failed when the run must
// end without a report.
Ending runCycles(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                 const RunTimings& timings, RunBook& book) {
  while (book.cycles < opt.maxCycles) {
    const CycleEnd end = runCycle(run, conns, opt, timings, book);
    if (end == CycleEnd::Failed) return Ending::Failed;
    if (end == CycleEnd::Last) break;
    if (book.cycles < opt.maxCycles) pause(run, timings.cyclePause);
  }
  if (book.stopReported) return Ending::Finished;
  return emitCyclesDone(run, conns, opt, book);
}

// Opens the work connection and the monitor connection, the monitor's on a
// second thread meanwhile (one connection set-up's wait instead of two).
// When one cannot be opened the run fails here with run_error (the friendly
// text of the failure, the work connection's when both fail); its report
// says so.
bool openConnections(const RunContext& run, RunConnections& conns) {
  auto open = [&conns](db::SessionRole role) { return conns.Open(role); };
  std::optional<std::future<std::expected<db::pg::Conn, db::pg::Error>>> monitorOpening;
  try {
    monitorOpening = std::async(std::launch::async, open, db::SessionRole::Monitor);
  } catch (const std::system_error&) {
    // No second thread to be had: the monitor's is opened after the work's.
  }
  auto work = open(db::SessionRole::Work);
  auto monitor = work && !monitorOpening ? open(db::SessionRole::Monitor)
                 : monitorOpening        ? monitorOpening->get()
                                         : std::expected<db::pg::Conn, db::pg::Error>{};
  for (auto* opened : {&work, &monitor}) {
    if (!*opened) {
      run.FailRunSaying(db::FriendlyConnError(opened->error()));
      conns.Close();
      return false;
    }
  }
  conns.work = std::make_shared<db::pg::Conn>(std::move(*work));
  conns.monitor = std::make_shared<db::pg::Conn>(std::move(*monitor));
  // The session leaves the run's own sessions out of the database's activity.
  conns.onOpened = [&run, server = static_cast<const void*>(conns.db.get())](db::SessionRole role, std::int32_t pid) {
    run.NoteBackend(role, pid, server);
  };
  conns.onOpened(db::SessionRole::Work, conns.work->BackendPID());
  conns.onOpened(db::SessionRole::Monitor, conns.monitor->BackendPID());
  return true;
}

// A database size's bytes for a JSON record: null when it was not read.
json sizeBytes(const db::SizeInfo& size) { return size.pretty.empty() ? json(nullptr) : json(size.bytes); }

std::optional<std::int64_t> knownBytes(const db::SizeInfo& size) {
  return size.pretty.empty() ? std::nullopt : std::optional(size.bytes);
}

// Measures the database, logs the run's parameters and emits run_started;
// the size and ages measured go into the book.
void announceStart(const RunContext& run, const RunConnections& conns, const MaintenanceOptions& opt,
                   const std::string& mode, RunBook& book) {
  // The flagged tables are counted by the first cycle's candidate
  // statement, which scans every table anyway.
  db::DatabaseState state = conns.db->GetDatabaseState(*conns.work, conns.dbname, opt.maxCycles <= 0);
  book.ageBefore = state.age;
  const db::SizeInfo& dbSizeBefore = state.size;
  book.dbSizeBefore = dbSizeBefore.pretty;
  book.dbSizeBeforeBytes = knownBytes(dbSizeBefore);
  spdlog::info(
      "Manutenção iniciada: db={} modo={} reindex={} max_ciclos={} limiar={:.1f}% min_fragmentos={} tabela_alvo={} "
      "nunca_encerrar={} encerrar_ociosas_com_escrita={} reescrita_online={}",
      fmtutil::LogSafe(conns.dbname), mode, opt.reindex, opt.maxCycles, opt.threshold, opt.minDead,
      QuoteEscaped(opt.targetTable), opt.neverTerminate, opt.terminateIdleWriters, opt.onlineRewrite);
  run.EmitEvent("run_started", {{"dbname", conns.dbname},
                                {"db_size_before", book.dbSizeBefore},
                                {"db_size_before_bytes", sizeBytes(dbSizeBefore)},
                                {"mode", mode},
                                {"reindex", opt.reindex},
                                {"reindex_scope", ReindexScopeName(opt)},
                                {"never_terminate", opt.neverTerminate},
                                {"terminate_idle_writers", opt.terminateIdleWriters},
                                {"online_rewrite", opt.onlineRewrite}});
}

// A VACUUM FULL rebuilds every index of its table, and makes the invalid
// copy of an ordinary index left by an interrupted concurrent rebuild
// valid: a duplicate for good, no longer to be told from the user's own.
// Cycles that may rewrite tables so drop those leftovers first. The record
// of what was dropped, or null.
json dropLeftoversIfRewriting(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                              const RunTimings& timings) {
  const bool rewrites = opt.useFull && !opt.analyzeOnly && opt.wraparoundTables.empty() && opt.maxCycles > 0;
  if (!rewrites || run.Cancelled()) return nullptr;
  auto record = DropLeftoversBeforeCycles(run, conns, opt, timings);
  return record ? std::move(*record) : json(nullptr);
}

// What the index phase leaves alone: the tables a VACUUM FULL of the run
// rewrote have new indexes already. Which it takes up is its own reading.
IndexPhaseTables indexPhaseTables(const RunBook& book) {
  IndexPhaseTables which;
  for (const auto& r : book.results)
    if (r.didFull && r.outcome == vacuum::VacuumOutcome::Success) which.rewritten.push_back(r.table.qualifiedName);
  return which;
}

// The index phase, when asked for and the run was not cancelled: its
// records (none when it did not run), with a cancel during it noted in the
// book. Null when the run failed in it (run_error; the report follows).
std::optional<json> runIndexPhaseIfAsked(const RunContext& run, RunConnections& conns,
                                         const MaintenanceOptions& opt, const RunTimings& timings,
                                         RunBook& book) {
  if (!opt.reindex || run.Cancelled()) return json::array();
  auto phase = RunIndexPhase(run, conns, opt, timings, indexPhaseTables(book));
  if (!phase) {
    fail(run, conns, phase.error());
    return std::nullopt;
  }
  // The phase stops only at the user's cancel.
  if (phase->cancelled && !book.cancelled) noteCancel(book, "user", kCancelledMessage);
  book.indexSaved = phase->savedBytes;
  return std::move(phase->records);
}

// The database's size (absent when it cannot be measured) and ages (all
// unknown when they cannot be read) at the end, in one statement. The
// flagged tables are counted again unless the last candidate statement
// counted them with nothing maintained since.
struct DatabaseAfter {
  std::optional<db::SizeInfo> size;
  db::DatabaseAge age;
};

DatabaseAfter measureDatabaseAfter(RunConnections& conns, const MaintenanceOptions& opt, const RunBook& book) {
  if (!conns.db || !conns.Ensure(conns.work)) return {};
  const std::optional<std::int64_t> counted = opt.reindex ? std::nullopt : book.flaggedAtCleanEnd;
  db::DatabaseState now = conns.db->GetDatabaseState(*conns.work, conns.dbname, !counted);
  // The limits are read whenever the ages are.
  if (counted && now.age.freezeMaxAge) now.age.flaggedTables = counted;
  DatabaseAfter after{.size = std::nullopt, .age = now.age};
  if (!now.size.pretty.empty()) after.size = std::move(now.size);
  return after;
}

// Each result's record with the table's indexes and wraparound ages as they
// are now (one statement each for every table), on the monitor connection; no
// index lists and unknown ages when it cannot be re-opened (or there is no
// connection to ask: `conns` null).
std::vector<json> resultRecords(RunConnections* conns, const RunBook& book) {
  std::vector<std::vector<db::TableIndex>> indexes(book.results.size());
  std::vector<db::TableAge> agesAfter(book.results.size());
  if (conns && conns->db && !book.results.empty()) {
    if (conns->Ensure(conns->monitor)) {
      std::vector<db::TableInfo> tables;
      tables.reserve(book.results.size());
      for (const auto& r : book.results) tables.push_back(r.table);
      indexes = db::ListIndexesOfTables(*conns->monitor, tables);
      agesAfter = conns->db->GetTableAges(*conns->monitor, tables);
    } else {
      conns->monitor.reset();
    }
  }
  std::vector<json> records;
  records.reserve(book.results.size());
  for (std::size_t i = 0; i < book.results.size(); ++i)
    records.push_back(WithAgeAfter(ResultJSON(indexes[i], book.results[i]), agesAfter[i]));
  return records;
}

// Whether the figures after can be read: the run's connections answer, or
// a lost pair was re-opened (one attempt). A run that failed with its
// connections lost has had its attempt already: nothing more is tried.
bool canMeasureAfter(const RunContext& run, RunConnections& conns) {
  if (!conns.db) return false;
  if (!conns.Lost()) return true;
  if (run.Failure()) return false;
  return conns.EnsureBoth().has_value();
}

// The report of the run as it stands: its results, the index phase's
// records, and how it ended. The figures after are measured on `conns`
// when there are connections to measure on (null: none is asked).
MaintenanceReportInput reportInput(const RunContext& run, RunConnections* conns, const MaintenanceOptions& opt,
                                   const RunBook& book, json indexRecords) {
  if (conns && !canMeasureAfter(run, *conns)) conns = nullptr;
  std::int64_t savedTotal = book.indexSaved;
  for (const auto& r : book.results) savedTotal += vacuum::SizeSaved(r);
  const DatabaseAfter measured = conns ? measureDatabaseAfter(*conns, opt, book) : DatabaseAfter{};
  const std::optional<db::SizeInfo>& after = measured.size;
  MaintenanceReportInput in{.dbname = book.dbname,
                            .options = opt,
                            .cancelled = book.cancelled,
                            .cyclesExecuted = book.cycles,
                            .dbSizeBefore = book.dbSizeBefore,
                            .dbSizeAfter = after ? std::optional(after->pretty) : std::nullopt,
                            .dbSizeBeforeBytes = book.dbSizeBeforeBytes,
                            .dbSizeAfterBytes = after ? std::optional(after->bytes) : std::nullopt,
                            .results = resultRecords(conns, book),
                            .savedBytes = savedTotal,
                            .indexSavedBytes = book.indexSaved,
                            .indexOptimizations = std::move(indexRecords),
                            .startedAt = book.startedAt,
                            .cancelReason = book.cancelReason,
                            .cancelMessage = book.cancelMessage,
                            .ageBefore = book.ageBefore,
                            .ageAfter = measured.age,
                            .skippedTables = book.skipped,
                            .leftoverIndexes = book.leftovers,
                            .failure = run.Failure()};
  return in;
}

// Stores the report and emits run_summary, which names the stored report or
// says that none was kept.
void saveReportAndSummarize(const RunContext& run, const MaintenanceReportInput& report) {
  const std::string savedText = fmtutil::FmtBytes(report.savedBytes);
  const std::string sizeAfterText = report.dbSizeAfter.value_or("n/a");
  spdlog::info("RUN RESUMO: was_cancelled={}, all_results={}, saved={}", report.cancelled, report.results.size(),
               savedText);

  const auto saved = run.State().Reports().SaveReport(BuildMaintenanceReport(report, std::chrono::system_clock::now()));
  const std::string savedPretty = SavedPrettyOrZero(report.savedBytes);
  json summary = {{"cancelled", report.cancelled},
                  {"outcome", ReportOutcome(report)},
                  {"tables_processed", report.results.size()},
                  {"blocked_tables", BlockedTablesJSON(report.results)},
                  {"saved_pretty", savedPretty},
                  {"saved_bytes", report.savedBytes},
                  {"reindex_saved_bytes", report.indexSavedBytes},
                  {"reindex_saved_pretty", SavedPrettyOrZero(report.indexSavedBytes)},
                  {"db_size_before", report.dbSizeBefore},
                  {"db_size_after", report.dbSizeAfter ? json(*report.dbSizeAfter) : json(nullptr)},
                  {"db_size_before_bytes", report.dbSizeBeforeBytes ? json(*report.dbSizeBeforeBytes) : json(nullptr)},
                  {"db_size_after_bytes", report.dbSizeAfterBytes ? json(*report.dbSizeAfterBytes) : json(nullptr)}};
  if (saved) {
    spdlog::info("Relatório de manutenção salvo: id={} tabelas={} economia={} base={}→{}", *saved,
                 report.results.size(), savedPretty, report.dbSizeBefore, sizeAfterText);
    summary["report_id"] = *saved;
  } else {
    // No file exists under the id: the summary names no report to open, and
    // says instead that none was kept.
    spdlog::info("Falha ao salvar relatório {}: {}", saved.error().id, saved.error().message);
    spdlog::info("Relatório de manutenção não salvo: tabelas={} economia={} base={}→{}", report.results.size(),
                 savedPretty, report.dbSizeBefore, sizeAfterText);
    summary["report_error"] = reports::kReportNotSaved;
  }
  run.EmitEvent("run_summary", std::move(summary));
}

// Everything up to the report: the connections, the cycles, the index
// phase. A failure on the way (run_error) ends the work early; the report
// follows in every case but a session disconnected before the run began.
// False when there is nothing to report.
bool runWork(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt, const RunTimings& timings,
             RunBook& book, json& indexRecords) {
  const std::string mode = opt.analyzeOnly ? "análise" : opt.useFull ? "completo" : "rápido";
  // A disconnect between the start request and here left nothing to work
  // on; run_info then stays as the disconnect left it (none).
  auto selected = run.State().StartRunInfo(mode, opt.reindex);
  conns.db = std::move(selected.db);
  conns.dbname = std::move(selected.dbname);
  if (!conns.db || conns.dbname.empty()) {
    spdlog::info("Manutenção não iniciada: sessão desconectada");
    return false;
  }
  book.dbname = conns.dbname;
  if (!openConnections(run, conns)) return true;
  book.startedAt = std::chrono::system_clock::now();
  announceStart(run, conns, opt, mode, book);

  book.leftovers = dropLeftoversIfRewriting(run, conns, opt, timings);
  if (runCycles(run, conns, opt, timings, book) == Ending::Failed) return true;
  if (auto phase = runIndexPhaseIfAsked(run, conns, opt, timings, book)) indexRecords = std::move(*phase);
  return true;
}

}  // namespace

void RunMaintenance(std::shared_ptr<session::AppState> state, MaintenanceOptions options, RunTimings timings,
                    RunControl control) {
  if (!state) return;
  RunContext run(std::move(state));
  RunBook book;
  bool reported = false;
  try {
    RunConnections conns;  // closed by unwinding before a handler below runs
    conns.cut = std::move(control.cut);
    conns.stop = control.stop;
    conns.silenceLimit = timings.serverSilence;
    json indexRecords = json::array();
    if (runWork(run, conns, options, timings, book, indexRecords)) {
      reported = true;
      saveReportAndSummarize(run, reportInput(run, &conns, options, book, std::move(indexRecords)));
    }
  } catch (const std::exception& e) {
    run.FailRun(std::string_view(e.what()));
  } catch (...) {
    run.FailRun(std::string_view("erro inesperado"));
  }
  // Thrown out of the work: the report keeps what the book holds, measured
  // no further.
  if (!reported && run.Failure() && !book.dbname.empty()) {
    try {
      saveReportAndSummarize(run, reportInput(run, nullptr, options, book, json::array()));
    } catch (...) {
    }
  }
  run.ClearRun();
  // The run's records and report, freed by now, leave the process.
  platform::ReleaseFreeMemory();
}

}  // namespace limpera::run
