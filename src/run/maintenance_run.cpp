#include "run/maintenance_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "db/conn_errors.h"
#include "db/run_figures.h"
#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "reports/report_store.h"
#include "session/diagnosis_json.h"
#include "run/index_phase.h"
#include "run/quoted_text.h"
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

// How the run ended, when it ended without a report.
enum class Ending { Finished, Failed };

struct RunBook {
  int cycles = 0;
  std::vector<vacuum::VacuumResult> results;
  bool cancelled = false;
  bool stopReported = false;
  // What run_cancelled said, kept for the report.
  std::string cancelReason;
  std::string cancelMessage;
};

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

// The run ends without a report. The connections go first, so that once
// the handle is cleared the run holds no session any more.
void fail(const RunContext& run, RunConnections& conns, const db::pg::Error& err) {
  conns.Close();
  run.FailRun(err);
}

// Both connections answer, re-opened where needed; otherwise the run has
// failed (run_error, no report).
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

// The statement's own monitor gave up on a table that stayed blocked: nobody
// asked for this, so the message names what happened instead.
void emitTimedOut(const RunContext& run, RunBook& book, const db::TableInfo& table, const RunTimings& timings) {
  const double limitS = std::chrono::duration<double>(timings.monitor.cancelTimeout).count();
  const std::string message =
      fmt::format("Operação cancelada: a tabela {} ficou bloqueada por {:g} s.", table.qualifiedName, limitS);
  run.EmitEvent("run_cancelled", {{"message", message}, {"reason", "blocked"}});
  noteCancel(book, "blocked", message);
}

// The tables this cycle vacuums: those over the thresholds, or only the
// target table (then listed without thresholds), largest first.
std::expected<std::vector<db::TableInfo>, db::pg::Error> listCandidates(const RunConnections& conns,
                                                                        const MaintenanceOptions& opt) {
  if (!opt.wraparoundTables.empty()) {
    // Only those still flagged: one that autovacuum froze meanwhile needs nothing.
    auto flagged = conns.db->GetWraparoundTables(*conns.work);
    if (!flagged) return std::unexpected(flagged.error());
    std::vector<db::TableInfo> asked;
    for (auto& t : *flagged) {
      const bool wanted = std::any_of(opt.wraparoundTables.begin(), opt.wraparoundTables.end(),
                                      [&](const std::string& name) { return MatchesTarget(t, name); });
      if (wanted) asked.push_back(std::move(t));
    }
    return asked;
  }
  const bool targeted = !opt.targetTable.empty();
  auto listed = targeted ? conns.db->GetTablesNeedingVacuum(*conns.work, 0, 0)
                         : conns.db->GetTablesNeedingVacuum(*conns.work, opt.threshold / 100.0, opt.minDead);
  if (!listed) return std::unexpected(listed.error());
  std::vector<db::TableInfo> candidates;
  for (auto& t : *listed)
    if (!targeted || MatchesTarget(t, opt.targetTable)) candidates.push_back(std::move(t));
  return candidates;
}

// One cycle's runner: its statuses, its monitors' session records and the
// user's cancel all go to the run.
vacuum::VacuumRunner newCycleRunner(const RunContext& run, const RunConnections& conns,
                                    const MaintenanceOptions& opt, const RunTimings& timings,
                                    bool canTerminate) {
  return vacuum::NewRunner(
      {.db = conns.db,
       .conn = conns.work,
       .monitorConn = conns.monitor,
       .mode = opt.analyzeOnly ? vacuum::VacuumMode::Analyze
               : opt.useFull   ? vacuum::VacuumMode::Full
                               : vacuum::VacuumMode::Plain,
       .canTerminate = canTerminate,
       .neverTerminate = opt.neverTerminate,
       .onStatus = [&run](const std::string& s) { run.ReportStatus(s); },
       .isCancelled = [&run] { return run.Cancelled(); },
       .timings = timings.monitor,
       .onSession = [&run](const vacuum::SessionRecord& s) { run.EmitEvent("blocker_session", SessionJSON(s)); },
       .onProgress = ListenTo(run.Progress())});
}

// The cycle's tables in order, each between table_started and table_done.
// A cancel (the user's, or a table's own monitor giving up) stops the cycle
// after run_cancelled, with book.cancelled set. Failed when the run must end
// without a report.
Ending vacuumTables(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                    const RunTimings& timings, const vacuum::VacuumRunner& runner,
                    const std::vector<db::TableInfo>& candidates, RunBook& book) {
  const std::size_t count = candidates.size();
  for (std::size_t i = 1; i <= count; ++i) {
    const auto& t = candidates[i - 1];
    if (run.Cancelled()) {
      spdlog::info("Manutenção cancelada pelo usuário — tabela {}/{} ({})", i, count,
                   fmtutil::LogSafe(t.qualifiedName));
      emitCancelled(run, book);
      break;
    }
    run.EmitEvent("table_started", {{"table", t.qualifiedName}, {"index", i}, {"count", count}});
    run.SetTarget(conns.work);
    run.Progress()->SetTable(t.qualifiedName);
    // The next table's size before is read with this one's figures after.
    book.results.push_back(runner.RunVacuum(t, i < count ? &candidates[i] : nullptr));
    run.ClearTarget();
    const auto& r = book.results.back();
    run.EmitEvent("table_done", {{"result", ResultJSON({}, r)}});
    if (run.Cancelled() || r.outcome == vacuum::VacuumOutcome::Cancelled) {
      // Cancelled by its own monitor, the index phase still follows.
      if (!keepsItsDatabase(run, conns, opt)) return Ending::Failed;
      spdlog::info("Manutenção cancelada (tabela {} outcome={})", fmtutil::LogSafe(t.qualifiedName),
                   vacuum::OutcomeText(r.outcome));
      if (r.timedOut && !run.Cancelled()) emitTimedOut(run, book, t, timings);
      else emitCancelled(run, book);
      break;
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
  const auto candidates = listCandidates(conns, opt);
  if (!candidates) {
    fail(run, conns, candidates.error());
    return CycleEnd::Failed;
  }
  if (candidates->empty()) {
    run.EmitEvent("all_clean", {{"message", "Todas as tabelas dentro dos limites."}});
    return CycleEnd::Last;
  }

  const bool canTerminate = conns.db->CanTerminateBackends(*conns.work);
  const std::size_t count = candidates->size();
  run.EmitEvent("cycle_queued", {{"cycle", c}, {"count", count}, {"tables", session::TablesJSON(*candidates)}});
  const auto runner = newCycleRunner(run, conns, opt, timings, canTerminate);
  if (vacuumTables(run, conns, opt, timings, runner, *candidates, book) == Ending::Failed) return CycleEnd::Failed;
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
// When one cannot be opened the run ends here with run_error (the friendly
// text of the failure, the work connection's when both fail) and no report.
bool openConnections(const RunContext& run, RunConnections& conns) {
  auto open = [&conns](db::SessionRole role) { return conns.db->Connect(conns.dbname, role); };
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
      run.EmitEvent("run_error", {{"message", db::FriendlyConnError(opened->error())}});
      conns.Close();
      run.ClearRun();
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
// the size measured.
db::SizeInfo announceStart(const RunContext& run, const RunConnections& conns, const MaintenanceOptions& opt,
                           const std::string& mode, db::DatabaseAge& ageBefore) {
  ageBefore = conns.db->GetDatabaseAge(*conns.work);
  db::SizeInfo dbSizeBefore = conns.db->GetDatabaseSize(*conns.work, conns.dbname);
  spdlog::info(
      "Manutenção iniciada: db={} modo={} reindex={} max_ciclos={} limiar={:.1f}% min_fragmentos={} tabela_alvo={} "
      "nunca_encerrar={}",
      fmtutil::LogSafe(conns.dbname), mode, opt.reindex, opt.maxCycles, opt.threshold, opt.minDead,
      QuoteEscaped(opt.targetTable), opt.neverTerminate);
  run.EmitEvent("run_started", {{"dbname", conns.dbname},
                                {"db_size_before", dbSizeBefore.pretty},
                                {"db_size_before_bytes", sizeBytes(dbSizeBefore)},
                                {"mode", mode},
                                {"reindex", opt.reindex},
                                {"never_terminate", opt.neverTerminate}});
  return dbSizeBefore;
}

// The index phase, when asked for and the run was not cancelled: its
// records (none when it did not run), with a cancel during it noted in the
// book. Null when the run failed in it (run_error, no report).
std::optional<json> runIndexPhaseIfAsked(const RunContext& run, RunConnections& conns,
                                         const MaintenanceOptions& opt, const RunTimings& timings,
                                         RunBook& book) {
  if (!opt.reindex || run.Cancelled()) return json::array();
  auto phase = RunIndexPhase(run, conns, opt, timings);
  if (!phase) {
    fail(run, conns, phase.error());
    return std::nullopt;
  }
  // The phase stops only at the user's cancel.
  if (phase->cancelled && !book.cancelled) noteCancel(book, "user", kCancelledMessage);
  return std::move(phase->records);
}

// The database's size at the end; the size at the start when it cannot be
// measured.
db::SizeInfo measureDatabaseAfter(RunConnections& conns, const db::SizeInfo& dbSizeBefore) {
  if (conns.Ensure(conns.work)) {
    db::SizeInfo now = conns.db->GetDatabaseSize(*conns.work, conns.dbname);
    if (!now.pretty.empty()) return now;
  }
  return dbSizeBefore;
}

// The database's ages at the end; all unknown when they cannot be read.
db::DatabaseAge measureAgeAfter(RunConnections& conns) {
  if (!conns.Ensure(conns.work)) return {};
  return conns.db->GetDatabaseAge(*conns.work);
}

// Each result's record with the table's indexes and wraparound ages as they
// are now (one statement each for every table), on the monitor connection; no
// index lists and unknown ages when it cannot be re-opened.
std::vector<json> resultRecords(RunConnections& conns, const RunBook& book) {
  std::vector<std::vector<db::TableIndex>> indexes(book.results.size());
  std::vector<db::TableAge> agesAfter(book.results.size());
  if (!book.results.empty()) {
    if (conns.monitor && conns.Ensure(conns.monitor)) {
      std::vector<db::TableInfo> tables;
      tables.reserve(book.results.size());
      for (const auto& r : book.results) tables.push_back(r.table);
      indexes = db::ListIndexesOfTables(*conns.monitor, tables);
      agesAfter = conns.db->GetTableAges(*conns.monitor, tables);
    } else {
      conns.monitor.reset();
    }
  }
  std::vector<json> records;
  records.reserve(book.results.size());
  for (std::size_t i = 0; i < book.results.size(); ++i)
    records.push_back(WithAgeAfter(ResultJSON(indexes[i], book.results[i]), agesAfter[i]));
  return records;
}

// Stores the report and emits run_summary, which names the stored report or
// says that none was kept.
void saveReportAndSummarize(const RunContext& run, const MaintenanceReportInput& report) {
  const std::string savedText = fmtutil::FmtBytes(report.savedBytes);
  spdlog::info("RUN RESUMO: was_cancelled={}, all_results={}, saved={}", report.cancelled, report.results.size(),
               savedText);

  const auto saved = run.State().Reports().SaveReport(BuildMaintenanceReport(report, std::chrono::system_clock::now()));
  const std::string savedPretty = SavedPrettyOrZero(report.savedBytes);
  json summary = {{"cancelled", report.cancelled},
                  {"tables_processed", report.results.size()},
                  {"saved_pretty", savedPretty},
                  {"saved_bytes", report.savedBytes},
                  {"db_size_before", report.dbSizeBefore},
                  {"db_size_after", report.dbSizeAfter},
                  {"db_size_before_bytes", report.dbSizeBeforeBytes ? json(*report.dbSizeBeforeBytes) : json(nullptr)},
                  {"db_size_after_bytes", report.dbSizeAfterBytes ? json(*report.dbSizeAfterBytes) : json(nullptr)}};
  if (saved) {
    spdlog::info("Relatório de manutenção salvo: id={} tabelas={} economia={} base={}→{}", *saved,
                 report.results.size(), savedPretty, report.dbSizeBefore, report.dbSizeAfter);
    summary["report_id"] = *saved;
  } else {
    // No file exists under the id: the summary names no report to open, and
    // says instead that none was kept.
    spdlog::info("Falha ao salvar relatório {}: {}", saved.error().id, saved.error().message);
    spdlog::info("Relatório de manutenção não salvo: tabelas={} economia={} base={}→{}", report.results.size(),
                 savedPretty, report.dbSizeBefore, report.dbSizeAfter);
    summary["report_error"] = reports::kReportNotSaved;
  }
  run.EmitEvent("run_summary", std::move(summary));
}

void runBody(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt, const RunTimings& timings) {
  const std::string mode = opt.analyzeOnly ? "análise" : opt.useFull ? "completo" : "rápido";
  // A disconnect between the start request and here left nothing to work
  // on; run_info then stays as the disconnect left it (none).
  auto selected = run.State().StartRunInfo(mode, opt.reindex);
  conns.db = std::move(selected.db);
  conns.dbname = std::move(selected.dbname);
  if (!conns.db || conns.dbname.empty()) {
    spdlog::info("Manutenção não iniciada: sessão desconectada");
    run.ClearRun();
    return;
  }
  if (!openConnections(run, conns)) return;
  const auto startedAt = std::chrono::system_clock::now();
  db::DatabaseAge ageBefore;
  const db::SizeInfo dbSizeBefore = announceStart(run, conns, opt, mode, ageBefore);

  RunBook book;
  if (runCycles(run, conns, opt, timings, book) == Ending::Failed) return;
  auto indexRecords = runIndexPhaseIfAsked(run, conns, opt, timings, book);
  if (!indexRecords) return;

  std::int64_t savedTotal = 0;
  for (const auto& r : book.results) savedTotal += vacuum::SizeSaved(r);
  const db::SizeInfo dbSizeAfter = measureDatabaseAfter(conns, dbSizeBefore);
  const MaintenanceReportInput report{.dbname = conns.dbname,
                                      .options = opt,
                                      .cancelled = book.cancelled,
                                      .cyclesExecuted = book.cycles,
                                      .dbSizeBefore = dbSizeBefore.pretty,
                                      .dbSizeAfter = dbSizeAfter.pretty,
                                      .dbSizeBeforeBytes = knownBytes(dbSizeBefore),
                                      .dbSizeAfterBytes = knownBytes(dbSizeAfter),
                                      .results = resultRecords(conns, book),
                                      .savedBytes = savedTotal,
                                      .indexOptimizations = std::move(*indexRecords),
                                      .startedAt = startedAt,
                                      .cancelReason = book.cancelReason,
                                      .cancelMessage = book.cancelMessage,
                                      .ageBefore = ageBefore,
                                      .ageAfter = measureAgeAfter(conns)};
  saveReportAndSummarize(run, report);
  conns.Close();
  run.ClearRun();
}

}  // namespace

void RunMaintenance(std::shared_ptr<session::AppState> state, MaintenanceOptions options, RunTimings timings) {
  if (!state) return;
  RunContext run(std::move(state));
  try {
    RunConnections conns;  // closed by unwinding before a handler below runs
    runBody(run, conns, options, timings);
  } catch (const std::exception& e) {
    run.FailRun(std::string_view(e.what()));
  } catch (...) {
    run.FailRun(std::string_view("erro inesperado"));
  }
  // The run's records and report, freed by now, leave the process.
  platform::ReleaseFreeMemory();
}

}  // namespace limpera::run
