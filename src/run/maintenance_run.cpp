#include "run/maintenance_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "db/conn_errors.h"
#include "fmtutil/fmtutil.h"
#include "fmtutil/log_text.h"
#include "reports/report_store.h"
#include "session/diagnosis_json.h"
#include "run/index_phase.h"
#include "run/quoted_text.h"
#include "run/run_connections.h"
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
};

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

// Before the cycles' ending is announced with an index phase to follow:
// a database lost during the cycles ends the run here with run_error alone,
// instead of run_done followed by the phase's run_error.
bool keepsItsDatabase(const RunContext& run, RunConnections& conns, const session::MaintenanceOptions& opt) {
  if (!opt.reindex || run.Cancelled()) return true;
  for (auto* slot : {&conns.work, &conns.monitor}) {
    if (auto ok = conns.Ensure(*slot); !ok) {
      fail(run, conns, ok.error());
      return false;
    }
  }
  return true;
}

void emitCancelled(const RunContext& run, RunBook& book) {
  run.EmitEvent("run_cancelled", {{"message", kCancelledMessage}, {"reason", "user"}});
  book.cancelled = true;
}

// The statement's own monitor gave up on a table that stayed blocked: nobody
// asked for this, so the message names what happened instead.
void emitTimedOut(const RunContext& run, RunBook& book, const db::TableInfo& table, const RunTimings& timings) {
  const double limitS = std::chrono::duration<double>(timings.monitor.cancelTimeout).count();
  run.EmitEvent("run_cancelled",
                {{"message", fmt::format("Operação cancelada: a tabela {} ficou bloqueada por {:g} s.",
                                         table.qualifiedName, limitS)},
                 {"reason", "blocked"}});
  book.cancelled = true;
}

// The cycles. Failed when the run must end without a report.
Ending runCycles(const RunContext& run, RunConnections& conns, const session::MaintenanceOptions& opt,
                 const RunTimings& timings, RunBook& book) {
  while (book.cycles < opt.maxCycles) {
    if (run.Cancelled()) {
      spdlog::info("Manutenção cancelada pelo usuário antes do ciclo {}", book.cycles + 1);
      emitCancelled(run, book);
      book.stopReported = true;
      break;
    }
    const int c = ++book.cycles;
    run.EmitEvent("cycle_started", {{"cycle", c}, {"max_cycles", opt.maxCycles}});

    for (auto* slot : {&conns.work, &conns.monitor}) {
      if (auto ok = conns.Ensure(*slot); !ok) {
        fail(run, conns, ok.error());
        return Ending::Failed;
      }
    }
    conns.db->ClearStatSnapshot(*conns.work);

    const bool targeted = !opt.targetTable.empty();
    auto listed = targeted ? conns.db->GetTablesNeedingVacuum(*conns.work, 0, 0)
                           : conns.db->GetTablesNeedingVacuum(*conns.work, opt.threshold / 100.0, opt.minDead);
    if (!listed) {
      fail(run, conns, listed.error());
      return Ending::Failed;
    }
    std::vector<db::TableInfo> candidates;
    for (auto& t : *listed)
      if (!targeted || MatchesTarget(t, opt.targetTable)) candidates.push_back(std::move(t));

    if (candidates.empty()) {
      run.EmitEvent("all_clean", {{"message", "Todas as tabelas dentro dos limites."}});
      break;
    }

    const bool canTerminate = conns.db->CanTerminateBackends(*conns.work);
    const std::size_t count = candidates.size();
    run.EmitEvent("cycle_queued", {{"cycle", c}, {"count", count}, {"tables", session::TablesJSON(candidates)}});

    const auto runner = vacuum::NewRunner(
        conns.db, conns.work, conns.monitor, canTerminate, [&run](const std::string& s) { run.ReportStatus(s); },
        opt.useFull, [&run] { return run.Cancelled(); }, timings.monitor,
        [&run](const vacuum::SessionRecord& s) { run.EmitEvent("blocker_session", SessionJSON(s)); });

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
      book.results.push_back(runner.RunVacuum(t));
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
    if (book.cancelled) {
      book.stopReported = true;
      break;
    }

    // This cycle's results are the last `count` ones of the run.
    const auto first = book.results.end() - static_cast<std::ptrdiff_t>(count);
    std::int64_t saved = 0;
    int succeeded = 0;
    for (auto it = first; it != book.results.end(); ++it) {
      if (it->outcome != vacuum::VacuumOutcome::Success) continue;
      ++succeeded;
      saved += vacuum::SizeSaved(*it);
    }
    run.EmitEvent("cycle_done",
                  {{"cycle", c}, {"total", count}, {"succeeded", succeeded}, {"saved_pretty", SavedPrettyOrZero(saved)}});
    if (succeeded == 0) {
      if (!keepsItsDatabase(run, conns, opt)) return Ending::Failed;
      spdlog::info("Manutenção encerrada: nenhuma tabela pôde ser otimizada no ciclo {}", c);
      run.EmitEvent("run_done",
                    {{"reason", "no_progress"}, {"message", "Nenhuma tabela pôde ser otimizada neste ciclo."}});
      book.stopReported = true;
      break;
    }
    if (c < opt.maxCycles) pause(run, timings.cyclePause);
  }

  if (!book.stopReported) {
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
  }
  return Ending::Finished;
}

void runBody(const RunContext& run, RunConnections& conns, const session::MaintenanceOptions& opt, const RunTimings& timings) {
  const std::string mode = opt.useFull ? "completo" : "rápido";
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

  for (auto* slot : {&conns.work, &conns.monitor}) {
    auto opened =
        conns.db->Connect(conns.dbname, slot == &conns.monitor ? db::SessionRole::Monitor : db::SessionRole::Work);
    if (!opened) {
      run.EmitEvent("run_error", {{"message", db::FriendlyConnError(opened.error())}});
      conns.Close();
      run.ClearRun();
      return;
    }
    *slot = std::make_shared<db::pg::Conn>(std::move(*opened));
  }

  const std::string dbSizeBefore = conns.db->GetDatabaseSize(*conns.work, conns.dbname).pretty;
  spdlog::info(
      "Manutenção iniciada: db={} modo={} reindex={} max_ciclos={} limiar={:.1f}% min_fragmentos={} tabela_alvo={}",
      fmtutil::LogSafe(conns.dbname), mode, opt.reindex, opt.maxCycles, opt.threshold, opt.minDead, QuoteEscaped(opt.targetTable));
  run.EmitEvent("run_started",
                {{"dbname", conns.dbname}, {"db_size_before", dbSizeBefore}, {"mode", mode}, {"reindex", opt.reindex}});

  RunBook book;
  if (runCycles(run, conns, opt, timings, book) == Ending::Failed) return;

  json indexRecords = json::array();
  if (opt.reindex && !run.Cancelled()) {
    auto phase = RunIndexPhase(run, conns, opt.targetTable, timings);
    if (!phase) {
      fail(run, conns, phase.error());
      return;
    }
    indexRecords = std::move(phase->records);
    if (phase->cancelled) book.cancelled = true;
  }

  std::string dbSizeAfter = dbSizeBefore;
  if (conns.Ensure(conns.work)) {
    std::string now = conns.db->GetDatabaseSize(*conns.work, conns.dbname).pretty;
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
  for (const auto& r : book.results) {
    std::vector<db::TableIndex> indexes;
    if (conns.monitor && conns.Ensure(conns.monitor))
      indexes = conns.db->ListTableIndexes(*conns.monitor, r.table.schema, r.table.name);
    else
      conns.monitor.reset();  // cannot be re-opened: this and every later result get no index list
    report.results.push_back(ResultJSON(indexes, r));
  }

  const std::string savedText = fmtutil::FmtBytes(savedTotal);
  spdlog::info("RUN RESUMO: was_cancelled={}, all_results={}, saved={}", book.cancelled, book.results.size(),
               savedText);

  const auto saved = run.State().Reports().SaveReport(BuildMaintenanceReport(report, std::chrono::system_clock::now()));
  const std::string savedPretty = SavedPrettyOrZero(savedTotal);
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
  run.EmitEvent("run_summary", std::move(summary));
  conns.Close();
  run.ClearRun();
}

}  // namespace

void RunMaintenance(std::shared_ptr<session::AppState> state, session::MaintenanceOptions options, RunTimings timings) {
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
}

}  // namespace limpera::run
