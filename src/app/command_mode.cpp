#include "app/command_mode.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "api/select.h"
#include "app/command_connection.h"
#include "app/logging.h"
#include "app/run_follower.h"
#include "app/run_start.h"
#include "app/run_status.h"
#include "db/database_manager.h"
#include "fmtutil/json_text.h"
#include "http/request.h"
#include "platform/data_dir.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "run/run_cancel.h"
#include "run/run_owner.h"
#include "run/target_match.h"
#include "session/app_state.h"

namespace limpera::app {
namespace {

using nlohmann::json;

constexpr auto kFollowInterval = std::chrono::milliseconds(200);

void say(const std::string& line) {
  std::fputs(("limpera: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void printJSON(const json& value, bool indented) {
  auto text = indented ? fmtutil::ToIndentedJSON(value) : fmtutil::ToCompactJSON(value);
  std::fputs((text.value_or("null") + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string textAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The page's own selection, with the command's thresholds: the same reply,
// and the same session state for a run to start from.
json selectDatabase(session::AppState& state, const CommandOptions& o, const std::string& dbname) {
  static const http::Request kNoRequest{};
  const json body = {{"dbname", dbname}, {"threshold", o.threshold}, {"min_dead", o.minDead}};
  return api::ApiSelect(state, api::RouteContext{kNoRequest, body, {}});
}

void printDiagnosis(const json& reply) {
  const auto& tables = reply.value("tables", json::array());
  const auto& estimates = reply.value("estimates", json::object());
  const auto& potential = reply.value("potential", json::object());
  std::string out = fmt::format("Banco {} ({}) — {} tabela(s) acima do limiar, espaço recuperável estimado {}\n",
                                textAt(reply, "dbname"), textAt(reply, "db_size_pretty"), tables.size(),
                                textAt(potential, "total_recoverable_pretty"));
  for (const auto& t : tables) {
    const std::string name = textAt(t, "qualified_name");
    const json est = estimates.contains(name) ? estimates.at(name) : json::object();
    const json bloat = est.value("bloat_pct", json());
    out += fmt::format("  {}  {}  mortas {} ({}%)  inchaço {}  recuperável {}\n", name, textAt(t, "size_pretty"),
                       t.value("n_dead_tup", std::int64_t{0}), t.value("dead_ratio", json(0)).dump(),
                       bloat.is_number() ? bloat.dump() + "%" : std::string("?"), textAt(est, "recoverable_pretty"));
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// A --table that names no table of the database would end the run as "all
// clean" and let a typo pass for success.
bool tableExists(const db::DatabaseManager& mgr, const std::string& dbname, const std::string& table) {
  auto conn = mgr.Connect(dbname);
  if (!conn) return true;  // the run will say what is wrong with the connection
  auto all = mgr.GetTablesNeedingVacuum(*conn, 0, 0);
  if (!all) return true;
  for (const auto& t : *all)
    if (run::MatchesTarget(t, table)) return true;
  return false;
}

run::MaintenanceOptions maintenanceOptions(const CommandOptions& o) {
  run::MaintenanceOptions m;
  m.threshold = o.threshold;
  m.minDead = o.minDead;
  m.useFull = !o.quick;
  m.reindex = !o.noReindex;
  m.reindexAll = o.allIndexes;
  m.maxCycles = o.maxCycles;
  m.targetTable = o.table;
  m.neverTerminate = o.neverTerminate;
  m.onlineRewrite = o.online;
  return m;
}

// Cancels the run, as the page's cancel does, at each SIGINT or SIGTERM
// (a second one also stops a clean-up drop that waits for other sessions),
// until woken.
class CancelOnSignal {
 public:
  CancelOnSignal(platform::SignalWatch& watch, std::shared_ptr<session::AppState> state)
      : watch_(watch), thread_([this, state = std::move(state)] {
          for (;;) {
            const int sig = watch_.Wait();
            if (sig <= 0) return;
            signalled_ = sig;
            spdlog::info("Sinal {} recebido: cancelando a manutenção", sig);
            if (auto handle = state->Run()) run::CancelRun(*handle);
          }
        }) {}
  ~CancelOnSignal() {
    watch_.Wake();
    thread_.join();
  }
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;
  int Signalled() const { return signalled_.load(); }

 private:
  platform::SignalWatch& watch_;
  std::atomic<int> signalled_{0};
  std::thread thread_;
};

void printRunSummary(const json& report, const std::string& reportId) {
  const std::string outcome = textAt(report, "outcome");
  const char* said = outcome == "completed" ? "concluída" : outcome == "cancelled" ? "cancelada" : "falhou";
  std::string line = fmt::format("Manutenção de {} {}: {} tabela(s), {} recuperados, {} → {}", textAt(report, "dbname"),
                                 said, report.value("tables_processed", std::int64_t{0}), textAt(report, "saved_pretty"),
                                 textAt(report, "db_size_before"), textAt(report, "db_size_after"));
  if (auto why = textAt(report, "cancel_message"); !why.empty()) line += " — " + why;
  if (auto err = textAt(report, "error"); !err.empty()) line += " — " + err;
  if (!reportId.empty()) line += "; relatório " + reportId;
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int diagnose(session::AppState& state, const CommandOptions& o, const CommandConnection& c) {
  const json reply = selectDatabase(state, o, c.params.dbname);
  if (!reply.value("ok", false)) {
    say(textAt(reply, "error"));
    if (o.json) printJSON(reply, false);
    return kStatusFailed;
  }
  if (o.json) printJSON(reply, false);
  else printDiagnosis(reply);
  return kStatusDone;
}

int maintain(const std::shared_ptr<session::AppState>& state, platform::SignalWatch& signals, const CommandOptions& o,
             const CommandConnection& c) {
  auto failed = [&](const std::string& message) {
    say(message);
    if (o.json) printJSON(json{{"outcome", "failed"}, {"error", message}, {"dbname", c.params.dbname}}, true);
    return kStatusFailed;
  };
  const json selected = selectDatabase(*state, o, c.params.dbname);
  if (!selected.value("ok", false)) return failed(textAt(selected, "error"));
  if (!o.table.empty() && !tableExists(*c.db, c.params.dbname, o.table))
    return failed("tabela não encontrada em " + c.params.dbname + ": " + o.table);

  auto handle = session::NewRunHandle();
  if (state->ClaimRun(handle) != session::AppState::RunSlot::Free) return failed("Manutenção já em execução.");
  CancelOnSignal cancelOnSignal(signals, state);
  // Declared after the signal watch: its destructor, which ends a run still
  // going, runs while SIGINT and SIGTERM still cancel.
  run::RunOwner runs;
  if (auto started = StartMaintenance(runs, state, handle, maintenanceOptions(o)); !started) {
    state->ReleaseRun(handle);
    return failed("Falha na execução: " + started.error());
  }

  const bool terminal = platform::IsTerminal(platform::StandardStream::Error);
  RunFollower follower(stderr, terminal, platform::TerminalColumns());
  // The run clears its handle as its last act; the document holds the rest.
  for (;;) {
    const bool running = state->Run() != nullptr;
    if (auto snap = state->RunInfoSnapshot()) follower.Update(*snap, state->Progress());
    if (!running) break;
    std::this_thread::sleep_for(kFollowInterval);
  }
  follower.Finish();
  runs.Stop();

  const auto snap = state->RunInfoSnapshot();
  const json summary = snap ? snap->Summary() : json();
  const std::string reportId = summary.is_object() ? textAt(summary, "report_id") : std::string();
  json report;
  if (!reportId.empty()) {
    if (auto stored = state->Reports().GetReport(reportId)) report = std::move(*stored);
  }
  if (report.is_null()) {
    // A run that ended without a report: its last word is the reason.
    std::string why = "a manutenção terminou sem relatório";
    if (snap && snap->EventCount() > 0) {
      const json last = snap->EventJSON(snap->EventCount() - 1);
      if (textAt(last, "type") == "run_error") why = textAt(last, "message");
    }
    if (cancelOnSignal.Signalled() != 0 && summary.is_object()) why = "cancelada por sinal; " + why;
    return failed(why);
  }
  if (o.json) printJSON(report, true);
  else printRunSummary(report, reportId);
  return RunExitStatus(report);
}

}  // namespace

int RunCommand(const Options& options) {
  // Before any thread: the run's threads inherit the blocked signals, so
  // SIGINT and SIGTERM reach the watch and end the run cleanly.
  platform::SignalWatch signals;
  SetupLogging(platform::DataDir(), /*toStandardError=*/false);
  const CommandOptions& o = options.cmd;
  auto state = session::NewAppState(session::StoresIn(platform::DataDir()));

  auto connection = OpenCommandConnection(o, state->Settings());
  if (!connection) {
    say(connection.error().message + (connection.error().detail.empty() ? "" : " (" + connection.error().detail + ")"));
    if (o.json) {
      printJSON(options.command == Command::Run
                    ? json{{"outcome", "failed"}, {"error", connection.error().message}}
                    : json{{"ok", false}, {"error", connection.error().message}, {"detail", connection.error().detail}},
                options.command == Command::Run);
    }
    return kStatusFailed;
  }
  state->SetConnection({connection->db, connection->params, connection->databases, connection->version, std::nullopt});
  spdlog::info("Linha de comando: {} em {}@{}:{}/{}", CommandName(options.command), connection->params.user,
               connection->params.host, connection->params.port, connection->params.dbname);

  const int status = options.command == Command::Diagnose ? diagnose(*state, o, *connection)
                                                            : maintain(state, signals, o, *connection);
  state->BeginClosing();
  return status;
}

}  // namespace limpera::app
