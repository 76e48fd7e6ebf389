/*
 * Runs one maintenance job from start to finish: vacuum cycles over the tables, an optional index
 * phase, a stored report and a closing summary event. RunMaintenance wraps runBody, which opens a
 * work and a monitor connection, passes them to runCycles and reads the outcome back from the
 * RunBook that the cycles fill. Progress goes out as events through RunContext, and the same
 * object is asked between steps whether the user has cancelled. Once connections are open, they
 * are closed before the run handle is cleared, and code that ends the run early has to keep that
 * order.
 */
#include "server/maintenance_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "db/conn_errors.h"
#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "reports/report_store.h"
#include "server/diagnosis_json.h"
#include "server/index_phase.h"
#include "server/quoted_text.h"
#include "server/run_connections.h"
#include "server/run_context.h"
#include "server/run_info.h"
#include "server/run_records.h"
#include "server/target_match.h"
#include "vacuum/vacuum_runner.h"

namespace limpera::server {
namespace {

using nlohmann::json;

constexpr const char* kCancelledMessage = "Operação cancelada pelo usuário.";

// How the run ended, when it ended without a report.
enum class Ending { Finished, Failed };

// What the cycles hand over to the rest of the run: the table results for the report, and the
// flags that tell how the cycles ended.
struct RunBook {
  // Counts cycles begun, not completed: it is raised before the connections are checked, so a
  // cycle that finds no candidates counts too.
  int cycles = 0;
  // One entry per vacuum made, in order. A table picked again in a later cycle gets another entry.
  std::vector<vacuum::VacuumResult> results;
  bool cancelled = false;
  // Set once run_cancelled or run_done has gone out, so that the code after the loop does not
  // announce a second ending.
  bool stopReported = false;
};

// Sleeps `total`, waking early when the user cancels.
void pause(const RunContext& run, std::chrono::milliseconds total) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + total;
  while (!run.cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Sleeps at most 50 ms at a stretch, so a cancel is noticed after about that time. A pause of
    // 120 ms becomes sleeps of 50, 50 and about 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                              std::chrono::milliseconds(50)));
  }
}

// The run ends without a report. The connections go first, so that once
// the handle is cleared the run holds no session any more.
void fail(const RunContext& run, RunConnections& conns, const db::pg::Error& err) {
  conns.Close();
  run.failRun(err);
}

// Before the cycles' ending is announced with an index phase to follow:
// a database lost during the cycles ends the run here with run_error alone,
// instead of run_done followed by the phase's run_error.
bool keepsItsDatabase(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt) {
  // Without an index phase to come, the steps that remain tolerate a lost connection: the final
  // size falls back to the first one and the index lists stay empty.
  if (!opt.Reindex || run.cancelled()) return true;
  for (auto* slot : {&conns.work, &conns.monitor}) {
    if (auto ok = conns.Ensure(*slot); !ok) {
      fail(run, conns, ok.error());
      return false;
    }
  }
  return true;
}

// Event and flag belong together: the flag is what later marks the report and the summary as
// cancelled.
void emitCancelled(const RunContext& run, RunBook& book) {
  run.emitEvent("run_cancelled", {{"message", kCancelledMessage}, {"reason", "user"}});
  book.cancelled = true;
}

// The statement's own monitor gave up on a table that stayed blocked: nobody
// asked for this, so the message names what happened instead.
void emitTimedOut(const RunContext& run, RunBook& book, const db::TableInfo& table, const RunTimings& timings) {
  // A floating-point duration keeps fractions of a second, so a limit of 1500 ms is shown as 1.5.
  const double limitS = std::chrono::duration<double>(timings.Monitor.CancelTimeout).count();
  run.emitEvent("run_cancelled",
                {{"message", fmt::format("Operação cancelada: a tabela {} ficou bloqueada por {:g} s.",
                                         table.QualifiedName, limitS)},
                 {"reason", "blocked"}});
  book.cancelled = true;
}

// The cycles. Failed when the run must end without a report.
Ending runCycles(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt,
                 const RunTimings& timings, RunBook& book) {
  // With MaxCycles at 0 or less the body is skipped, and the code after the loop reports
  // max_cycles as the reason.
  while (book.cycles < opt.MaxCycles) {
    if (run.cancelled()) {
      spdlog::info("Manutenção cancelada pelo usuário antes do ciclo {}", book.cycles + 1);
      emitCancelled(run, book);
      book.stopReported = true;
      break;
    }
    const int c = ++book.cycles;
    run.emitEvent("cycle_started", {{"cycle", c}, {"max_cycles", opt.MaxCycles}});

    // Checked in each cycle, since a session may have dropped during the previous cycle or the
    // pause after it.
    for (auto* slot : {&conns.work, &conns.monitor}) {
      if (auto ok = conns.Ensure(*slot); !ok) {
        fail(run, conns, ok.error());
        return Ending::Failed;
      }
    }
    // PostgreSQL can hold on to a snapshot of its statistics within a transaction. Dropping it
    // lets the listing below see the counts that the previous cycle left.
    conns.db->ClearStatSnapshot(*conns.work);

    // A single-table run asks with both limits at zero, so that the configured limits do not
    // filter out its table, and then keeps only the names that match. Otherwise Threshold goes
    // from percent to a fraction: 1.0 becomes 0.01.
    const bool targeted = !opt.TargetTable.empty();
    auto listed = targeted ? conns.db->GetTablesNeedingVacuum(*conns.work, 0, 0)
                           : conns.db->GetTablesNeedingVacuum(*conns.work, opt.Threshold / 100.0, opt.MinDead);
    if (!listed) {
      fail(run, conns, listed.error());
      return Ending::Failed;
    }
    std::vector<db::TableInfo> candidates;
    for (auto& t : *listed)
      if (!targeted || MatchesTarget(t, opt.TargetTable)) candidates.push_back(std::move(t));

    // Also reached when the target name matches no listed table. stopReported stays false, so the
    // ending is announced after the loop.
    if (candidates.empty()) {
      run.emitEvent("all_clean", {{"message", "Todas as tabelas dentro dos limites."}});
      break;
    }

    const bool canTerminate = conns.db->CanTerminateBackends(*conns.work);
    const std::size_t count = candidates.size();
    run.emitEvent("cycle_queued", {{"cycle", c}, {"count", count}, {"tables", tablesJSON(candidates)}});

    // Built in each cycle, after Ensure, so that it gets the connections as they are now. The
    // callbacks capture `run` by reference, which holds because the runner lives no longer than
    // the cycle.
    const auto runner = vacuum::NewRunner(
        conns.db, conns.work, conns.monitor, canTerminate, [&run](const std::string& s) { run.reportStatus(s); },
        opt.UseFull, [&run] { return run.cancelled(); }, timings.Monitor,
        [&run](const vacuum::SessionRecord& s) { run.emitEvent("blocker_session", sessionJSON(s)); });

    for (std::size_t i = 1; i <= count; ++i) {
      const auto& t = candidates[i - 1];
      if (run.cancelled()) {
        spdlog::info("Manutenção cancelada pelo usuário — tabela {}/{} ({})", i, count,
                     fmtutil::LogSafe(t.QualifiedName));
        emitCancelled(run, book);
        break;
      }
      run.emitEvent("table_started", {{"table", t.QualifiedName}, {"index", i}, {"count", count}});
      // The target is published only around the vacuum. cancelRun asks the backend named by the
      // handle to stop its statement, and a request that reads the handle after clearTarget finds
      // none to cancel.
      run.setTarget(conns.work);
      book.results.push_back(runner.RunVacuum(t));
      run.clearTarget();
      const auto& r = book.results.back();
      // The index list is left empty in this event; it is looked up only for the report.
      run.emitEvent("table_done", {{"result", resultJSON({}, r)}});
      // A user's cancel ends the cycles even when this table finished normally. Its result is
      // already in the book and stays in the report.
      if (run.cancelled() || r.Outcome == vacuum::VacuumOutcome::Cancelled) {
        // Cancelled by its own monitor, the index phase still follows.
        if (!keepsItsDatabase(run, conns, opt)) return Ending::Failed;
        spdlog::info("Manutenção cancelada (tabela {} outcome={})", fmtutil::LogSafe(t.QualifiedName),
                     vacuum::OutcomeText(r.Outcome));
        // When the monitor timed out and the user cancelled as well, the user's cancel is the
        // reason given.
        if (r.TimedOut && !run.cancelled()) emitTimedOut(run, book, t, timings);
        else emitCancelled(run, book);
        break;
      }
    }
    // The break above left only the table loop; this one leaves the cycles.
    if (book.cancelled) {
      book.stopReported = true;
      break;
    }

    // This cycle's results are the last `count` ones of the run.
    const auto first = book.results.end() - static_cast<std::ptrdiff_t>(count);
    std::int64_t saved = 0;
    int succeeded = 0;
    // With 5 results so far and 3 candidates in this cycle, this walks indices 2 to 4. The count
    // fits because a table loop that was cut short has already left above.
    for (auto it = first; it != book.results.end(); ++it) {
      if (it->Outcome != vacuum::VacuumOutcome::Success) continue;
      ++succeeded;
      saved += vacuum::SizeSaved(*it);
    }
    run.emitEvent("cycle_done",
                  {{"cycle", c}, {"total", count}, {"succeeded", succeeded}, {"saved_pretty", savedPrettyOrZero(saved)}});
    // Without this stop, tables that keep failing would be tried again in each cycle up to
    // MaxCycles.
    if (succeeded == 0) {
      if (!keepsItsDatabase(run, conns, opt)) return Ending::Failed;
      spdlog::info("Manutenção encerrada: nenhuma tabela pôde ser otimizada no ciclo {}", c);
      run.emitEvent("run_done",
                    {{"reason", "no_progress"}, {"message", "Nenhuma tabela pôde ser otimizada neste ciclo."}});
      book.stopReported = true;
      break;
    }
    // The last permitted cycle is not followed by a pause, as no further cycle waits for it.
    if (c < opt.MaxCycles) pause(run, timings.CyclePause);
  }

  // Reached with no ending announced when the loop found no candidates or used up its cycles.
  if (!book.stopReported) {
    if (!keepsItsDatabase(run, conns, opt)) return Ending::Failed;
    if (book.cycles < opt.MaxCycles) {
      spdlog::info("Manutenção encerrada: todas as tabelas dentro dos limites");
      run.emitEvent("run_done",
                    {{"reason", "clean"}, {"message", "Manutenção concluída — todas as tabelas dentro dos limites."}});
    } else {
      spdlog::info("Manutenção encerrada: limite de {} ciclo(s) atingido", opt.MaxCycles);
      run.emitEvent("run_done", {{"reason", "max_cycles"},
                                 {"message", "Limite de " + std::to_string(opt.MaxCycles) + " ciclo(s) atingido."}});
    }
  }
  return Ending::Finished;
}

void runBody(const RunContext& run, RunConnections& conns, const MaintenanceOptions& opt, const RunTimings& timings) {
  const std::string mode = opt.UseFull ? "completo" : "rápido";
  {
    // The manager and the database name are read, and runInfo is created, under one lock, so a
    // disconnect cannot fall between them.
    std::lock_guard lock(run.State().mu);
    conns.db = run.State().db;
    conns.dbname = run.State().dbname;
    // A disconnect between the start request and here left nothing to
    // work on; run_info stays as the disconnect left it (none).
    if (conns.db && !conns.dbname.empty()) run.State().runInfo.emplace(conns.dbname, mode, opt.Reindex);
  }
  if (!conns.db || conns.dbname.empty()) {
    spdlog::info("Manutenção não iniciada: sessão desconectada");
    // No run_started has gone out yet, so the run ends without an event; clearing the handle is
    // all that is left to do.
    run.clearRun();
    return;
  }

  // The monitor needs a session of its own because the work session is busy for as long as its
  // statement runs.
  for (auto* slot : {&conns.work, &conns.monitor}) {
    auto opened =
        conns.db->Connect(conns.dbname, slot == &conns.monitor ? db::SessionRole::Monitor : db::SessionRole::Work);
    if (!opened) {
      run.emitEvent("run_error", {{"message", db::FriendlyConnError(opened.error())}});
      // The work connection is already open when it is the monitor that fails, so it has to be
      // closed here too.
      conns.Close();
      run.clearRun();
      return;
    }
    *slot = std::make_shared<db::pg::Conn>(std::move(*opened));
  }

  const std::string dbSizeBefore = conns.db->GetDatabaseSize(*conns.work, conns.dbname).Pretty;
  spdlog::info(
      "Manutenção iniciada: db={} modo={} reindex={} max_ciclos={} limiar={:.1f}% min_fragmentos={} tabela_alvo={}",
      fmtutil::LogSafe(conns.dbname), mode, opt.Reindex, opt.MaxCycles, opt.Threshold, opt.MinDead, QuoteEscaped(opt.TargetTable));
  run.emitEvent("run_started",
                {{"dbname", conns.dbname}, {"db_size_before", dbSizeBefore}, {"mode", mode}, {"reindex", opt.Reindex}});

  RunBook book;
  // On Failed, the error event has been sent, the connections closed and the handle cleared, so
  // nothing may be added here.
  if (runCycles(run, conns, opt, timings, book) == Ending::Failed) return;

  json indexRecords = json::array();
  // Asks the run and not book.cancelled, which a table that stayed blocked sets as well.
  if (opt.Reindex && !run.cancelled()) {
    auto phase = runIndexPhase(run, conns, opt.TargetTable, timings);
    if (!phase) {
      fail(run, conns, phase.error());
      return;
    }
    indexRecords = std::move(phase->records);
    if (phase->cancelled) book.cancelled = true;
  }

  // The first size stands when the connection cannot be restored or the query yields no text.
  std::string dbSizeAfter = dbSizeBefore;
  if (conns.Ensure(conns.work)) {
    std::string now = conns.db->GetDatabaseSize(*conns.work, conns.dbname).Pretty;
    if (!now.empty()) dbSizeAfter = std::move(now);
  }

  std::int64_t savedTotal = 0;
  for (const auto& r : book.results) savedTotal += vacuum::SizeSaved(r);

  MaintenanceReportInput report{.dbname = conns.dbname,
                                .options = opt,
                                .cancelled = book.cancelled,
                                .cyclesExecuted = book.cycles,
                                .dbSizeBefore = dbSizeBefore,
                                .dbSizeAfter = dbSizeAfter,
                                .results = {},
                                .savedBytes = savedTotal,
                                .indexOptimizations = std::move(indexRecords)};
  // The indexes are listed after the index phase, so the report shows them as the whole run left
  // them.
  for (const auto& r : book.results) {
    std::vector<db::TableIndex> indexes;
    if (conns.monitor && conns.Ensure(conns.monitor))
      indexes = conns.db->ListTableIndexes(*conns.monitor, r.Table.Schema, r.Table.Name);
    else
      conns.monitor.reset();  // cannot be re-opened: this and every later result get no index list
    report.results.push_back(resultJSON(indexes, r));
  }

  const std::string savedText = fmtutil::FmtBytes(savedTotal);
  spdlog::info("RUN RESUMO: was_cancelled={}, all_results={}, saved={}", book.cancelled, book.results.size(),
               savedText);

  // Saved before the summary is sent, so a report_id in the summary names a report that is already
  // stored.
  const auto saved = reports::ReportStore::ForUser().saveReport(buildMaintenanceReport(report, std::chrono::system_clock::now()));
  const std::string savedPretty = savedPrettyOrZero(savedTotal);
  json summary = {{"cancelled", book.cancelled},
                  {"tables_processed", book.results.size()},
                  {"saved_pretty", savedPretty},
                  {"db_size_before", dbSizeBefore},
                  {"db_size_after", dbSizeAfter}};
  if (saved) {
    spdlog::info("Relatório de manutenção salvo: id={} tabelas={} economia={} base={}→{}", *saved,
                 book.results.size(), savedPretty, dbSizeBefore, dbSizeAfter);
    summary["report_id"] = *saved;
  } else {
    // No file exists under the id: the summary names no report to open, and
    // says instead that none was kept.
    spdlog::info("Falha ao salvar relatório {}: {}", saved.error().id, saved.error().message);
    spdlog::info("Relatório de manutenção não salvo: tabelas={} economia={} base={}→{}", book.results.size(),
                 savedPretty, dbSizeBefore, dbSizeAfter);
    summary["report_error"] = reports::kReportNotSaved;
  }
  run.emitEvent("run_summary", std::move(summary));
  conns.Close();
  run.clearRun();
}

}  // namespace

// Arguments are taken by value, so the run does not depend on the caller's copies. An exception
// from the run is turned into a run_error event and a cleared handle. A null state returns at
// once, as there is no session to tell.
void RunMaintenance(std::shared_ptr<AppState> state, MaintenanceOptions options, RunTimings timings) {
  if (!state) return;
  RunContext run(std::move(state));
  try {
    RunConnections conns;  // closed by unwinding before a handler below runs
    runBody(run, conns, options, timings);
  } catch (const std::exception& e) {
    run.failRun(std::string_view(e.what()));
  } catch (...) {
    run.failRun(std::string_view("erro inesperado"));
  }
}

}  // namespace limpera::server
