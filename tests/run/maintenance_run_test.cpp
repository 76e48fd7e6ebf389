// The maintenance run end to end against a real database: events and their
// order, the run document, the report, cycles and stop rules, single-table
// targets, the index phase, cancellation and self-cancellation, lost and
// re-opened connections. Every run must leave every table with exactly the
// rows it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "fmtutil/fmtutil.h"
#include "reports/report_store.h"
#include "run_env.h"
#include "run/maintenance_run.h"
#include "run/run_cancel.h"
#include "run/run_context.h"
#include "support/small_mount.h"
#include "vacuum/blocker_monitor.h"

namespace limpera::runtest {
namespace {

using run::RunMaintenance;

run::MaintenanceOptions Options(int maxCycles, bool full, bool reindex, std::string target = "") {
  run::MaintenanceOptions o;
  o.threshold = 1.0;
  o.minDead = 10;
  o.useFull = full;
  o.reindex = reindex;
  o.maxCycles = maxCycles;
  o.targetTable = std::move(target);
  return o;
}

class MaintenanceRun : public RunTest {
 protected:
  // Runs on this thread to the end.
  void RunNow(const run::MaintenanceOptions& o, run::RunTimings t = FastTimings()) {
    InstallHandle();
    RunMaintenance(State(), o, t);
    EXPECT_FALSE(State()->Run()) << "the run left its handle installed";
  }
  // Runs on a thread of its own; join with the future.
  std::future<void> RunAsync(const run::MaintenanceOptions& o, run::RunTimings t = FastTimings()) {
    State()->ReplaceRunInfo(std::nullopt);  // WaitEvent must not see an earlier run's events
    InstallHandle();
    return std::async(std::launch::async, [state = State(), o, t] { RunMaintenance(state, o, t); });
  }
  void ExpectOrder() { EXPECT_EQ(CheckEventOrder(Events()), "") << json(Types()).dump(); }
  void ExpectNothingLost(const std::map<std::string, Fingerprint>& before) {
    EXPECT_EQ(PrintAll(), before) << "table contents changed";
  }
};

TEST_F(MaintenanceRun, FullRunEventsRunInfoAndReport) {
  MakeTable("big", 20000, 120, 2);    // > 1 MiB, half dead
  MakeTable("small", 500, 10, 3);
  Run("CREATE UNIQUE INDEX small_v ON public.small (v)");
  const auto before = PrintAll();
  LogLines::Clear();

  auto every = Options(1, true, true);
  every.reindexAll = true;  // the phase names both rewritten tables
  RunNow(every);
  ExpectOrder();
  ExpectNothingLost(before);

  const auto types = Types();
  EXPECT_EQ(types.front(), "run_started");
  EXPECT_EQ(types.back(), "run_summary");
  const auto started = Of("run_started")[0];
  EXPECT_EQ(started["dbname"], Db().name());
  EXPECT_EQ(started["terminate_idle_writers"], false);
  EXPECT_EQ(started["mode"], "completo");
  EXPECT_EQ(started["reindex"], true);
  EXPECT_FALSE(started["db_size_before"].get<std::string>().empty());
  // Beside each size text its bytes, from which the page writes the figure in its own form.
  ASSERT_TRUE(started["db_size_before_bytes"].is_number_integer()) << started.dump();
  EXPECT_GT(started["db_size_before_bytes"].get<long long>(), 1024 * 1024);
  EXPECT_EQ(Of("cycle_started")[0], (json{{"type", "cycle_started"}, {"t", Of("cycle_started")[0]["t"]}, {"cycle", 1}, {"max_cycles", 1}}));

  const auto queued = Of("cycle_queued")[0];
  ASSERT_EQ(queued["count"], 2);
  EXPECT_EQ(queued["tables"][0]["qualified_name"], "\"public\".\"big\"");  // largest first
  EXPECT_EQ(queued["tables"][1]["qualified_name"], "\"public\".\"small\"");
  EXPECT_EQ(queued["tables"][0].size(), 22u);
  EXPECT_EQ(queued["tables"][0]["candidate_reason"], "fragmentos") << "above the dead-tuple threshold";

  const auto starts = Of("table_started");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["index"], 2);
  EXPECT_EQ(starts[1]["count"], 2);
  const auto statuses = Of("table_status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0]["message"], "Otimizando...");
  for (const auto& s : statuses) EXPECT_EQ(s["message"].get<std::string>().find('['), std::string::npos);

  const auto done = Of("table_done");
  ASSERT_EQ(done.size(), 2u);
  const json big = done[0]["result"];
  EXPECT_EQ(big["outcome"], "SUCCESS");
  EXPECT_EQ(big["action"], "Otimização completa de tabela");
  EXPECT_EQ(big["indexes"], json::array());
  EXPECT_GT(big["size_saved"].get<long long>(), 0);
  EXPECT_EQ(big["size_saved"], big["size_before"].get<long long>() - big["size_after"].get<long long>());
  EXPECT_EQ(big["size_saved_pretty"], fmtutil::FmtBytes(big["size_saved"]));
  EXPECT_TRUE(big["bloat_before"].is_number());
  EXPECT_TRUE(big["terminated_pids"].is_null());
  EXPECT_TRUE(big["error_msg"].is_null());
  EXPECT_EQ(big["blockers"], 0);
  EXPECT_EQ(big["blocked_by"], json::array());

  const auto cycleDone = Of("cycle_done")[0];
  EXPECT_EQ(cycleDone["total"], 2);
  EXPECT_EQ(cycleDone["succeeded"], 2);
  EXPECT_EQ(Of("run_done")[0]["reason"], "max_cycles");
  EXPECT_EQ(Of("run_done")[0]["message"], "Limite de 1 ciclo(s) atingido.");

  // index phase: both tables, largest first, left alone: their VACUUM FULL
  // rebuilt every index already
  const auto reTables = Of("reindex_table");
  ASSERT_EQ(reTables.size(), 2u);
  EXPECT_EQ(reTables[0]["table"], "\"public\".\"big\"");
  for (const auto& t : reTables)
    EXPECT_EQ(t, (json{{"type", "reindex_table"}, {"t", t["t"]}, {"table", t["table"]}, {"skipped", true},
                       {"reason", "índices recriados pela otimização completa"}}));
  EXPECT_TRUE(Of("reindex_table_done").empty());
  EXPECT_EQ(Of("reindex_started")[0]["message"], "Otimizando índices...");

  // envelopes' time stamps never go back
  double last = 0;
  for (const auto& e : Events()) {
    EXPECT_GE(e["t"].get<double>(), last);
    last = e["t"];
  }

  const json summary = Of("run_summary")[0];
  const json info = RunInfoJSON();
  json payload = summary;
  payload.erase("type");
  payload.erase("t");
  EXPECT_EQ(info["summary"], payload);
  EXPECT_EQ(info["cycle"], "Ciclo 1/1");
  EXPECT_EQ(info["current_table"], "\"public\".\"small\"");
  EXPECT_EQ(info["current_status"], "");
  EXPECT_EQ(info["statuses"], (json{{"\"public\".\"big\"", {{"status", "ok"}, {"label", "ok"}}},
                                    {"\"public\".\"small\"", {{"status", "ok"}, {"label", "ok"}}}}));
  EXPECT_EQ(info["mode"], "completo");
  EXPECT_EQ(info["dbname"], Db().name());
  EXPECT_EQ(summary["cancelled"], false);
  EXPECT_EQ(summary["tables_processed"], 2);

  const json report = Report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["id"], summary["report_id"]);
  EXPECT_EQ(report["type"], "maintenance");
  EXPECT_EQ(report["title"], "Manutenção — " + Db().name());
  EXPECT_EQ(report["dbname"], Db().name());
  EXPECT_EQ(report["mode"], "completo");
  EXPECT_EQ(report["reindex"], true);
  EXPECT_EQ(report["threshold"], 1.0);
  EXPECT_EQ(report["min_dead"], 10);
  EXPECT_EQ(report["max_cycles"], 1);
  EXPECT_EQ(report["cycles_executed"], 1);
  EXPECT_EQ(report["tables_count"], 2);
  EXPECT_EQ(report["tables_processed"], 2);
  EXPECT_EQ(report["outcome"], "completed");
  EXPECT_EQ(report["blocked_tables"], json::array());
  EXPECT_EQ(report["terminate_idle_writers"], false);
  EXPECT_TRUE(report["created_at"].get<std::string>().ends_with("+00:00")) << report["created_at"];
  // When it ran: the start before the end, the duration between them.
  EXPECT_EQ(report["finished_at"], report["created_at"]);
  ASSERT_TRUE(report["started_at"].is_string()) << report.dump();
  EXPECT_LE(report["started_at"].get<std::string>(), report["finished_at"].get<std::string>());
  ASSERT_TRUE(report["duration_s"].is_number());
  EXPECT_GE(report["duration_s"].get<double>(), 0.0);
  EXPECT_LT(report["duration_s"].get<double>(), 600.0);
  EXPECT_EQ(report["target_table"], "");
  EXPECT_TRUE(report["cancel_reason"].is_null());
  EXPECT_TRUE(report["cancel_message"].is_null());
  long long saved = 0;
  for (const auto& r : report["results"]) saved += r["size_saved"].get<long long>();
  EXPECT_EQ(report["saved_bytes"], saved);
  EXPECT_EQ(report["saved_pretty"], fmtutil::FmtBytes(saved));
  EXPECT_EQ(summary["saved_pretty"], fmtutil::FmtBytes(saved));
  EXPECT_EQ(report["db_size_before"], summary["db_size_before"]);
  EXPECT_EQ(report["db_size_after"], summary["db_size_after"]);
  EXPECT_EQ(summary["saved_bytes"], saved);
  EXPECT_EQ(report["db_size_before_bytes"], started["db_size_before_bytes"]);
  EXPECT_EQ(summary["db_size_before_bytes"], started["db_size_before_bytes"]);
  ASSERT_TRUE(report["db_size_after_bytes"].is_number_integer()) << report.dump();
  EXPECT_EQ(summary["db_size_after_bytes"], report["db_size_after_bytes"]);
  long long cycleSaved = 0;
  for (const auto& c : Of("cycle_done")) cycleSaved += c["saved_bytes"].get<long long>();
  EXPECT_EQ(cycleSaved, saved) << "the cycles' bytes add up to the run's";
  // The report list carries the run's figures for the trend chart.
  {
    json listed;
    for (const auto& s : State()->Reports().ListReports()) {
      if (s["id"] == summary["report_id"]) listed = s;
    }
    ASSERT_TRUE(listed.is_object());
    long long deadBefore = 0;
    long long deadAfter = 0;
    for (const auto& r : report["results"]) {
      deadBefore += r["dead_before"].get<long long>();
      deadAfter += r["dead_after"].get<long long>();
    }
    EXPECT_EQ(listed["saved_bytes"], saved);
    EXPECT_EQ(listed["dead_before"], deadBefore);
    EXPECT_EQ(listed["dead_after"], deadAfter);
    EXPECT_GT(deadBefore, deadAfter);
  }
  ASSERT_EQ(report["results"].size(), 2u);
  // the report's results carry the index lists read at the end
  const json small = report["results"][1];
  EXPECT_EQ(small["table"], "\"public\".\"small\"");
  ASSERT_EQ(small["indexes"].size(), 2u);
  std::set<std::string> names;
  for (const auto& i : small["indexes"]) {
    names.insert(i["name"]);
    EXPECT_EQ(i.size(), 5u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"small_pkey", "small_v"}));
  ASSERT_EQ(report["index_optimizations"].size(), 2u);
  const json opt = report["index_optimizations"][1];
  EXPECT_EQ(opt["action"], "Otimização de índices");
  EXPECT_EQ(opt["outcome"], "SKIPPED");
  EXPECT_EQ(opt["schema"], "public");
  EXPECT_EQ(opt["name"], "small");
  EXPECT_EQ(opt["reason"], "índices recriados pela otimização completa");
  EXPECT_EQ(opt["indexes"].size(), 2u);

  EXPECT_EQ(LogLines::Starting("Manutenção iniciada: db=" + Db().name() +
                               " modo=completo reindex=true max_ciclos=1 limiar=1.0% min_fragmentos=10 tabela_alvo=\"\"")
                .size(),
            1u);
  EXPECT_EQ(LogLines::Starting("RUN RESUMO: was_cancelled=false, all_results=2, saved=").size(), 1u);
  EXPECT_EQ(LogLines::Starting("Relatório de manutenção salvo: id=" + summary["report_id"].get<std::string>()).size(), 1u);
  EXPECT_TRUE(LogLines::Has("Reindexação \"public\".\"big\" IGNORADA: índices recriados pela otimização completa"));
  // both connections closed once the handle is gone
  EXPECT_EQ(OtherBackends(), 0);
}

TEST_F(MaintenanceRun, StopRules) {
  struct Case {
    const char* name;
    run::MaintenanceOptions options;
    std::vector<std::string> cycleTypes;  // types between run_started and run_done
    std::string reason, message;
    int cycles;
  };
  MakeTable("t1", 3000, 40, 2);
  const auto before = PrintAll();
  const std::vector<Case> cases = {
      {"max cycles 0", Options(0, false, false), {}, "max_cycles", "Limite de 0 ciclo(s) atingido.", 0},
      {"negative cycles", Options(-3, false, false), {}, "max_cycles", "Limite de -3 ciclo(s) atingido.", 0},
      // cycle 1 vacuums t1, cycle 2 finds nothing left: clean
      {"clean", Options(10, false, false),
       {"cycle_started", "cycle_queued", "table_started", "table_done", "cycle_done", "cycle_started", "all_clean"},
       "clean", "Manutenção concluída — todas as tabelas dentro dos limites.", 2},
      // nothing left at all; all_clean in the last allowed cycle
      {"clean in the last cycle", Options(1, false, false), {"cycle_started", "all_clean"}, "max_cycles",
       "Limite de 1 ciclo(s) atingido.", 1},
      {"target matching nothing", Options(1, true, false, "nao_existe"), {"cycle_started", "all_clean"}, "max_cycles",
       "Limite de 1 ciclo(s) atingido.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunNow(c.options);
    ExpectOrder();
    std::vector<std::string> between;
    for (const auto& t : Types())
      if (t != "run_started" && t != "run_done" && t != "run_summary" && t != "table_status") between.push_back(t);
    EXPECT_EQ(between, c.cycleTypes);
    const auto done = Of("run_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["reason"], c.reason);
    EXPECT_EQ(done[0]["message"], c.message);
    const json report = Report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["cycles_executed"], c.cycles);
    EXPECT_EQ(report["index_optimizations"], json::array());
    if (c.cycleTypes.size() <= 2) {
      EXPECT_EQ(report["results"], json::array());
      EXPECT_EQ(report["saved_bytes"], 0);
      EXPECT_EQ(report["saved_pretty"], "0 B");
      EXPECT_EQ(Of("run_summary")[0]["saved_pretty"], "0");
    }
  }
  ExpectNothingLost(before);
}

TEST_F(MaintenanceRun, TargetInEveryAcceptedForm) {
  Run("CREATE SCHEMA \"Sales \"\"EU\"\"\"; CREATE SCHEMA other");
  Run("CREATE TABLE \"Sales \"\"EU\"\"\".\"Order\\Lines\" (id int primary key, v text);"
      "INSERT INTO \"Sales \"\"EU\"\"\".\"Order\\Lines\" SELECT g, 'x' FROM generate_series(1, 50) g;"
      "CREATE TABLE public.plain (id int primary key); INSERT INTO public.plain SELECT generate_series(1, 20);"
      "CREATE TABLE other.plain (id int primary key); INSERT INTO other.plain SELECT generate_series(1, 30);"
      "ANALYZE");
  const auto before = PrintAll();
  struct Case {
    std::string target;
    std::set<std::string> tables;     // qualified names vacuumed
    std::set<std::string> reindexed;  // escaped labels rebuilt
  };
  const std::string odd = "\"Sales \"\"EU\"\"\".\"Order\\Lines\"";
  const std::string oddLabel = "\"Sales \\\"EU\\\"\".\"Order\\\\Lines\"";
  const std::vector<Case> cases = {
      // the user-table list has no qualified name of its own: for an odd
      // name the quoted-identifier form names no table of the index phase
      {odd, {odd}, {}},
      {oddLabel, {odd}, {oddLabel}},                          // escaped double-quoted form
      {"Sales \"EU\".Order\\Lines", {odd}, {oddLabel}},     // schema.name unquoted
      {"Order\\Lines", {odd}, {oddLabel}},                    // bare name
      {"plain", {"\"public\".\"plain\"", "\"other\".\"plain\""}, {"\"public\".\"plain\"", "\"other\".\"plain\""}},
      {"other.plain", {"\"other\".\"plain\""}, {"\"other\".\"plain\""}},
      {"\"public\".\"plain\"", {"\"public\".\"plain\""}, {"\"public\".\"plain\""}},
      {"PLAIN", {}, {}},                                       // case matters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto o = Options(1, false, true, c.target);
    o.threshold = 0;
    o.minDead = 0;
    o.reindexAll = true;  // the target alone decides what the phase takes
    RunNow(o);
    ExpectOrder();
    std::set<std::string> vacuumed;
    for (const auto& d : Of("table_done")) vacuumed.insert(d["result"]["table"]);
    EXPECT_EQ(vacuumed, c.tables);
    std::set<std::string> reindexed;
    for (const auto& d : Of("reindex_table")) reindexed.insert(d["table"]);
    EXPECT_EQ(reindexed, c.reindexed);
    EXPECT_EQ(Of("run_done")[0]["reason"], "max_cycles");
    EXPECT_TRUE(Of("table_status").size() >= c.tables.size());
  }
  ExpectNothingLost(before);
}

// Every statement of the cycle runs into a lock held by a transaction the
// monitor must leave alone, and gives up at once (lock_timeout): VACUUM
// FULL fails, its quick fallback fails too.
TEST_F(MaintenanceRun, CycleWhereEveryTableFails) {
  // An expression index whose function refuses to be computed inside a
  // VACUUM FULL or an ANALYZE, in the run's sessions only: both forms of the
  // vacuum fail, the index phase's rebuilds do not.
  Run("CREATE FUNCTION refuse_vacuum(k int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN "
      "IF current_setting('test.refuse_vacuum', true) = 'on' AND EXISTS ("
      "SELECT 1 FROM pg_stat_progress_cluster WHERE pid = pg_backend_pid() UNION ALL "
      "SELECT 1 FROM pg_stat_progress_analyze WHERE pid = pg_backend_pid()) THEN "
      "RAISE EXCEPTION 'vacuum refused'; END IF; RETURN k; END $$");
  MakeTable("a", 2000, 40, 2);
  MakeTable("b", 2000, 40, 2);
  Run("CREATE INDEX ON public.a ((refuse_vacuum(id))); CREATE INDEX ON public.b ((refuse_vacuum(id)))");
  const auto before = PrintAll();
  Run("ALTER DATABASE " + Db().name() + " SET test.refuse_vacuum = 'on'");
  LogLines::Clear();
  RunNow(Options(5, true, true));
  ExpectOrder();
  const auto done = Of("table_done");
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) {
    EXPECT_EQ(d["result"]["outcome"], "ERROR");
    EXPECT_NE(d["result"]["error_msg"].get<std::string>().find("vacuum refused"), std::string::npos) << d;
    // nothing measured after a failed statement: null, not 0 nor the figure before
    EXPECT_TRUE(d["result"]["size_after"].is_null());
    EXPECT_EQ(d["result"]["size_after_pretty"], "");
    EXPECT_EQ(d["result"]["size_saved"], 0);
    EXPECT_EQ(d["result"]["dead_eliminated"], 0);
    EXPECT_TRUE(d["result"]["dead_after"].is_null());
    EXPECT_TRUE(d["result"]["bloat_after"].is_null());
    EXPECT_TRUE(d["result"]["skip_reason"].is_null());
  }
  EXPECT_EQ(Of("cycle_done")[0]["succeeded"], 0);
  EXPECT_EQ(Of("cycle_done")[0]["saved_pretty"], "0");
  const auto runDone = Of("run_done");
  ASSERT_EQ(runDone.size(), 1u);
  EXPECT_EQ(runDone[0]["reason"], "no_progress");
  EXPECT_EQ(runDone[0]["message"], "Nenhuma tabela pôde ser otimizada neste ciclo.");
  EXPECT_EQ(Of("cycle_started").size(), 1u);
  EXPECT_EQ(Of("reindex_started").size(), 1u);  // the phase follows no_progress
  EXPECT_TRUE(LogLines::Has("Manutenção encerrada: nenhuma tabela pôde ser otimizada no ciclo 1"));
  const json info = RunInfoJSON();
  EXPECT_EQ(info["statuses"]["\"public\".\"a\""], (json{{"status", "fail"}, {"label", "fail"}}));
  const json report = Report();
  EXPECT_EQ(report["outcome"], "completed");
  EXPECT_EQ(report["results"].size(), 2u);
  Run("ALTER DATABASE " + Db().name() + " RESET test.refuse_vacuum");
  ExpectNothingLost(before);
}

TEST_F(MaintenanceRun, IndexPhaseSkipsABusyTableAndKeepsReadersHarmless) {
  MakeTable("busy", 4000, 40, 1000);
  MakeTable("read", 3000, 40, 1000);
  MakeTable("calm", 2000, 40, 1000);
  const auto before = PrintAll();
  auto writer = Open();
  auto reader = Open();
  // an active UPDATE on busy for a while, an active SELECT on read
  auto w = std::async(std::launch::async, [&] {
    return writer.Exec("UPDATE public.busy SET v = v WHERE id = 1 AND pg_sleep(3) IS NOT NULL").has_value();
  });
  auto r = std::async(std::launch::async, [&] {
    return reader.Exec("SELECT count(*) FROM public.read WHERE pg_sleep(3) IS NOT NULL").has_value();
  });
  // both statements are running before the phase looks
  for (int i = 0; i < 200; ++i) {
    auto c = Open();
    auto n = c.QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
        "AND query LIKE '%pg_sleep(3)%' AND pid <> pg_backend_pid()");
    if (n && *n == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  LogLines::Clear();
  auto o = Options(0, true, true);
  o.threshold = 0;
  o.minDead = 0;
  o.reindexAll = true;  // every table is taken up by the index phase
  RunNow(o);
  EXPECT_TRUE(w.get());
  r.get();  // a reader whose snapshot holds up a rebuild is safe to cancel: it may have been
  ExpectOrder();
  const auto tables = Of("reindex_table");
  ASSERT_EQ(tables.size(), 3u);
  int skipped = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i]["table"] == "\"public\".\"busy\"") {
      ++skipped;
      EXPECT_EQ(tables[i], (json{{"type", "reindex_table"}, {"t", tables[i]["t"]}, {"table", "\"public\".\"busy\""},
                                 {"skipped", true}, {"reason", "operação em andamento na tabela"}}));
    } else {
      EXPECT_EQ(tables[i]["index"], static_cast<int>(i) + 1);  // positions count the skipped table
      EXPECT_EQ(tables[i]["count"], 3);
    }
  }
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(Of("reindex_table_done").size(), 2u);
  EXPECT_TRUE(LogLines::Has("Reindexação \"public\".\"busy\" IGNORADA: operação em andamento na tabela"));
  const json report = Report();
  ASSERT_EQ(report["index_optimizations"].size(), 3u);
  for (const auto& rec : report["index_optimizations"]) {
    if (rec["name"] == "busy") {
      EXPECT_EQ(rec["outcome"], "SKIPPED");
      EXPECT_EQ(rec["reason"], "operação em andamento na tabela");
      EXPECT_FALSE(rec.contains("duration_s"));
      EXPECT_EQ(rec["indexes"].size(), 1u);
    } else {
      EXPECT_EQ(rec["outcome"], "SUCCESS");
    }
  }
  ExpectNothingLost(before);
}

// The user's cancel while a VACUUM FULL waits on a lock: the statement
// stops within a second, the run reports it and still writes its report.
TEST_F(MaintenanceRun, UserCancelStopsALongVacuumFull) {
  MakeTable("first", 6000, 40, 2);
  MakeTable("second", 3000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  Exec(holder, "BEGIN; UPDATE public.first SET v = v WHERE id = 1");  // unsafe blocker, kept open
  auto timings = FastTimings();
  timings.monitor.cancelTimeout = 60s;  // only the user stops it
  auto run = RunAsync(Options(3, true, true), timings);
  ASSERT_TRUE(WaitEvent("table_status"));
  ASSERT_TRUE(WaitEvent("table_started"));
  std::this_thread::sleep_for(300ms);
  const auto handle = State()->Run();
  ASSERT_TRUE(handle);
  ASSERT_NE(handle->GetPID(), 0);  // the backend of the statement in flight
  LogLines::Clear();
  const auto t0 = std::chrono::steady_clock::now();
  run::CancelRun(*handle);
  ASSERT_TRUE(WaitEvent("table_done", 5s));
  const auto stopped = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(stopped, 1s) << std::chrono::duration<double>(stopped).count();
  run.get();
  Exec(holder, "ROLLBACK");
  ExpectOrder();
  const auto done = Of("table_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["result"]["outcome"], "CANCELLED");
  EXPECT_EQ(Of("run_cancelled")[0]["message"], "Operação cancelada pelo usuário.");
  EXPECT_EQ(Of("run_cancelled")[0]["reason"], "user");
  EXPECT_TRUE(Of("cycle_done").empty());
  EXPECT_TRUE(Of("reindex_started").empty());  // the user cancelled: no index phase
  EXPECT_EQ(RunInfoJSON()["statuses"]["\"public\".\"first\""], (json{{"status", "fail"}, {"label", "fail"}}));
  const json summary = Of("run_summary")[0];
  EXPECT_EQ(summary["cancelled"], true);
  const json report = Report();
  EXPECT_EQ(report["title"], "Manutenção (Cancelada) — " + Db().name());
  EXPECT_EQ(report["outcome"], "cancelled");
  EXPECT_EQ(report["cancel_reason"], "user");
  EXPECT_EQ(report["cancel_message"], "Operação cancelada pelo usuário.");
  EXPECT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(LogLines::Starting("Cancelamento solicitado pelo usuário (backend alvo pid=").size(), 1u);
  EXPECT_EQ(LogLines::Starting("Manutenção cancelada (tabela \"public\".\"first\" outcome=CANCELLED)").size(), 1u);
  EXPECT_EQ(handle->GetPID(), 0);
  ExpectNothingLost(before);
}

// The cancel signal alone (no backend cancel, as when it lands while the
// table is being measured): the statement runs to its end, and the run stops
// at its next test, before the next table.
TEST_F(MaintenanceRun, CancelSignalStopsBeforeTheNextTable) {
  MakeTable("one", 3000, 40, 2);
  MakeTable("two", 2000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  Exec(holder, "BEGIN; UPDATE public.one SET v = v WHERE id = 1");  // holds table one's statement
  auto timings = FastTimings();
  timings.monitor.cancelTimeout = 60s;
  LogLines::Clear();
  auto run = RunAsync(Options(2, true, true), timings);
  ASSERT_TRUE(WaitEvent("table_status"));
  State()->Run()->Cancel();
  Exec(holder, "ROLLBACK");
  run.get();
  ExpectOrder();
  EXPECT_EQ(Of("table_started").size(), 1u);
  ASSERT_EQ(Of("table_done").size(), 1u);
  EXPECT_EQ(Of("table_done")[0]["result"]["outcome"], "SUCCESS");
  EXPECT_EQ(Of("run_cancelled").size(), 1u);
  EXPECT_TRUE(Of("cycle_done").empty());
  EXPECT_TRUE(Of("reindex_started").empty());
  EXPECT_TRUE(LogLines::Has("Manutenção cancelada (tabela \"public\".\"one\" outcome=SUCCESS)"));
  const json report = Report();
  EXPECT_EQ(report["outcome"], "cancelled");
  EXPECT_EQ(report["results"].size(), 1u);
  ExpectNothingLost(before);
}

// A cancel during the pause between cycles: the pause ends early and the
// run names the cycle that would have come.
TEST_F(MaintenanceRun, CancelBetweenCycles) {
  MakeTable("t", 2000, 40, 2);
  const auto before = PrintAll();
  auto timings = FastTimings();
  timings.cyclePause = 5s;
  auto o = Options(3, false, true, "t");
  o.threshold = 0;
  o.minDead = 0;
  LogLines::Clear();
  auto run = RunAsync(o, timings);
  ASSERT_TRUE(WaitEvent("cycle_done"));
  const auto t0 = std::chrono::steady_clock::now();
  State()->Run()->Cancel();
  run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ExpectOrder();
  EXPECT_EQ(Of("cycle_started").size(), 1u);
  EXPECT_EQ(Of("run_cancelled").size(), 1u);
  EXPECT_TRUE(LogLines::Has("Manutenção cancelada pelo usuário antes do ciclo 2"));
  EXPECT_EQ(Report()["cycles_executed"], 1);
  ExpectNothingLost(before);
}

// A table that a spared writer keeps locked past the time limit is given up
// without ending anything: the other tables of the cycle are vacuumed, the
// locked one gets a second turn at the end of the cycle, and the run
// completes (nobody cancelled it) — with the table listed as blocked when
// its second turn finds it locked too, or done when the writer has gone by
// then. The writer is reported once, however many polls and turns saw it,
// and the index phase still follows.
TEST_F(MaintenanceRun, BlockedTableIsDeferredAndTheRunCompletes) {
  struct Case {
    const char* what;
    bool releasedAfterFirstTurn;
    const char* finalOutcome;
    int succeeded;
    std::size_t rebuilt;  // the tables VACUUM FULL did not rewrite
  };
  const Case cases[] = {
      {"still locked at its second turn", false, "BLOCKED", 2, 1},
      {"free at its second turn", true, "SUCCESS", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run("DROP TABLE IF EXISTS public.locked, public.free1, public.free2");
    MakeTable("locked", 3000, 40, 2);
    MakeTable("free1", 2000, 40, 2);
    MakeTable("free2", 1000, 40, 2);
    const auto before = PrintAll();
    auto holder = Open();
    Exec(holder, "SET application_name = 'pedidos'");
    Exec(holder, "BEGIN; UPDATE public.locked SET v = v WHERE id = 1");  // a writer: never touched
    // Every table: the rewritten ones are named in the phase too.
    auto o = Options(1, true, true);
    o.reindexAll = true;
    auto run = RunAsync(o);
    if (c.releasedAfterFirstTurn) {
      bool deferred = false;
      for (int i = 0; i < 1500 && !deferred; ++i) {
        for (const auto& d : Of("table_done")) deferred |= d.value("deferred", false);
        if (!deferred) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(deferred);
      Exec(holder, "ROLLBACK");
    } else {
      ASSERT_TRUE(WaitEvent("cycle_done", 60s));
      Exec(holder, "ROLLBACK");  // lets the REINDEX of the index phase through
    }
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    run.get();
    ExpectOrder();

    // locked, free1, free2, then locked again
    std::vector<std::string> order;
    for (const auto& s : Of("table_started")) order.push_back(s["table"].get<std::string>() + (s.value("retry", false) ? " again" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"\"public\".\"locked\"", "\"public\".\"free1\"", "\"public\".\"free2\"",
                                               "\"public\".\"locked\" again"}));
    const auto done = Of("table_done");
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0]["result"]["outcome"], "BLOCKED");
    EXPECT_EQ(done[0]["deferred"], true);
    EXPECT_EQ(done[1]["result"]["outcome"], "SUCCESS");
    EXPECT_EQ(done[2]["result"]["outcome"], "SUCCESS");
    EXPECT_EQ(done[3]["result"]["outcome"], c.finalOutcome);
    EXPECT_FALSE(done[3].contains("deferred"));
    EXPECT_TRUE(Of("run_cancelled").empty());
    EXPECT_EQ(Of("cycle_done").at(0)["total"], 3);
    EXPECT_EQ(Of("cycle_done").at(0)["succeeded"], c.succeeded);
    EXPECT_EQ(Of("run_done").at(0)["reason"], "max_cycles");
    EXPECT_EQ(Of("reindex_started").size(), 1u);
    EXPECT_EQ(Of("reindex_table").size(), 3u);
    EXPECT_EQ(Of("reindex_table_done").size(), c.rebuilt);

    const json spared = {{"pid", holder.BackendPID()},
                         {"action", "spared"},
                         {"reason", "conexão inativa há 0s (pode estar em uso)"},
                         {"accepted", true},
                         {"user", Db().server().user},
                         {"application", "pedidos"},
                         {"client_addr", "127.0.0.1/32"},
                         {"state", "idle in transaction"},
                         {"query", "BEGIN; UPDATE public.locked SET v = v WHERE id = 1"}};
    auto live = Of("blocker_session");
    ASSERT_EQ(live.size(), 1u) << json(live).dump();
    live[0].erase("type");
    live[0].erase("t");
    // Its idle time when first seen, in whole seconds, is the run's own start-up.
    const std::string reason = live[0]["reason"];
    EXPECT_TRUE(reason.starts_with("conexão inativa há ") && reason.ends_with("s (pode estar em uso)")) << reason;
    live[0]["reason"] = spared["reason"];
    EXPECT_EQ(live[0], spared);

    const json report = Report();
    EXPECT_EQ(report["outcome"], "completed");
    EXPECT_EQ(report["title"], "Manutenção — " + Db().name());
    EXPECT_TRUE(report["cancel_reason"].is_null());
    ASSERT_EQ(report["results"].size(), 3u);  // one per table, the locked one's second turn last
    const json lockedResult = report["results"][2];
    EXPECT_EQ(lockedResult["table"], "\"public\".\"locked\"");
    EXPECT_EQ(lockedResult["outcome"], c.finalOutcome);
    EXPECT_EQ(lockedResult["sessions"].size(), 1u) << "the first turn's record is kept with the result";
    if (c.releasedAfterFirstTurn) {
      EXPECT_EQ(report["blocked_tables"], json::array());
      EXPECT_EQ(lockedResult["blocked_by"], json::array());
      EXPECT_GT(lockedResult["size_saved"].get<long long>(), 0);
    } else {
      ASSERT_EQ(report["blocked_tables"].size(), 1u);
      EXPECT_EQ(report["blocked_tables"][0]["table"], "\"public\".\"locked\"");
      EXPECT_EQ(report["blocked_tables"][0]["blocked_by"], lockedResult["blocked_by"]);
      ASSERT_EQ(lockedResult["blocked_by"].size(), 1u);
      EXPECT_EQ(lockedResult["blocked_by"][0]["pid"], holder.BackendPID());
      EXPECT_EQ(lockedResult["blocked_by"][0]["action"], "spared");
      EXPECT_EQ(lockedResult["size_saved"], 0);
      EXPECT_EQ(Of("run_summary").at(0)["blocked_tables"], report["blocked_tables"]);
    }
    EXPECT_EQ(Of("run_summary").at(0)["cancelled"], false);
    ExpectNothingLost(before);
  }
}

// The user's cancel during a REINDEX CONCURRENTLY that waits on a lock:
// that rebuild fails and the phase ends there.
TEST_F(MaintenanceRun, UserCancelDuringReindexEndsThePhase) {
  MakeTable("r1", 6000, 40, 1000);
  MakeTable("r2", 3000, 40, 1000);
  MakeTable("r3", 1000, 40, 1000);
  const auto before = PrintAll();
  auto holder = Open();
  // an idle transaction that just took a conflicting lock: not busy (not
  // active), not safe to touch (recent), so the rebuild waits
  Exec(holder, "BEGIN; LOCK TABLE public.r2 IN SHARE UPDATE EXCLUSIVE MODE");
  LogLines::Clear();
  auto o = Options(0, true, true);
  o.threshold = 0;
  o.minDead = 0;
  o.reindexAll = true;  // every table is taken up by the index phase
  auto run = RunAsync(o);
  // wait until the rebuild of r2 is in flight
  for (int i = 0; i < 500; ++i) {
    auto tables = Of("reindex_table");
    if (tables.size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  auto handle = State()->Run();
  ASSERT_TRUE(handle);
  ASSERT_NE(handle->GetPID(), 0);
  run::CancelRun(*handle);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  run.get();
  Exec(holder, "ROLLBACK");
  ExpectOrder();
  const auto done = Of("reindex_table_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["ok"], true);
  EXPECT_EQ(done[1]["table"], "\"public\".\"r2\"");
  EXPECT_EQ(done[1]["ok"], false);
  EXPECT_EQ(Of("reindex_table").size(), 2u);  // r3 never started
  EXPECT_EQ(Of("reindex_done").size(), 1u);
  EXPECT_TRUE(LogLines::Has("Otimização de índices interrompida pelo usuário (2/3)"));
  const json report = Report();
  EXPECT_EQ(report["outcome"], "cancelled");
  EXPECT_EQ(report["cancel_reason"], "user");
  EXPECT_EQ(report["cancel_message"], "Operação cancelada pelo usuário.");
  ASSERT_EQ(report["index_optimizations"].size(), 2u);
  EXPECT_EQ(report["index_optimizations"][1]["outcome"], "ERROR");
  ExpectNothingLost(before);
}

// A run that cannot open its connections tells why, and still keeps a
// report of the attempt, which run_summary names.
TEST_F(MaintenanceRun, ConnectionFailureAtStart) {
  MakeTable("t", 1000, 40, 2);
  // a manager whose login is refused
  auto params = Db().Params();
  params.password = "wrong";
  UseManager(db::New(params));
  RunNow(Options(1, true, true));
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u) << json(Types()).dump();
  EXPECT_EQ(events[0]["type"], "run_error");
  EXPECT_EQ(events[0]["message"], "Credenciais inválidas. Verifique usuário e senha.");
  EXPECT_EQ(events[1]["type"], "run_summary");
  EXPECT_EQ(events[1]["outcome"], "failed");
  const json info = RunInfoJSON();
  EXPECT_EQ(info["cycle"], "Iniciando…");
  EXPECT_EQ(info["summary"]["report_id"], events[1]["report_id"]);
  const json report = Report();
  ASSERT_TRUE(report.is_object()) << "no report was stored";
  EXPECT_EQ(report["outcome"], "failed");
  EXPECT_EQ(report["error"], events[0]["message"]);
  EXPECT_EQ(report["title"], "Manutenção (Falhou) — " + Db().name());
  EXPECT_EQ(report["results"], json::array());
  EXPECT_EQ(report["cycles_executed"], 0);
  EXPECT_FALSE(State()->Run());
}

TEST_F(MaintenanceRun, DisconnectedSessionTouchesNothing) {
  MakeTable("t", 1000, 40, 2);
  const auto before = PrintAll();
  InstallHandle();
  State()->Disconnect();
  auto queue = State()->Subscribe();
  RunMaintenance(State(), Options(1, true, true), FastTimings());
  EXPECT_FALSE(State()->Run());
  EXPECT_TRUE(RunInfoJSON().is_null());
  EXPECT_EQ(queue->Size(), 0u);
  State()->Unsubscribe(queue);
  EXPECT_EQ(OtherBackends(), 0);
  ExpectNothingLost(before);
}

TEST_F(MaintenanceRun, DisconnectDuringARunKeepsRunInfoEmpty) {
  MakeTable("t", 3000, 40, 2);
  const auto before = PrintAll();
  auto queue = State()->Subscribe();
  auto holder = Open();
  Exec(holder, "BEGIN; UPDATE public.t SET v = v WHERE id = 1");
  auto timings = FastTimings();
  timings.monitor.cancelTimeout = 60s;
  auto run = RunAsync(Options(1, true, true), timings);
  ASSERT_TRUE(WaitEvent("table_started"));
  State()->Disconnect();
  State()->Run()->Cancel();  // the signal alone
  Exec(holder, "ROLLBACK");  // the statement then ends by itself
  run.get();
  EXPECT_TRUE(RunInfoJSON().is_null());
  bool sawSummary = false;
  while (queue->Size() > 0) {
    auto got = queue->Pop(10ms);
    if (got.result == session::SubscriberQueue::Wait::Got) sawSummary |= (*got.envelope)["type"] == "run_summary";
  }
  EXPECT_TRUE(sawSummary);  // later events were still broadcast
  State()->Unsubscribe(queue);
  ExpectNothingLost(before);
}

// The run's sessions are killed between cycles. With the login still able
// to connect the run re-opens them and goes on; without, it fails.
TEST_F(MaintenanceRun, WorkConnectionKilledBetweenCycles) {
  for (bool forGood : {false, true}) {
    SCOPED_TRACE(forGood ? "for good" : "re-opened");
    if (forGood) {
      Run("DROP TABLE IF EXISTS public.k");
    }
    MakeTable("k", 2000, 40, 2);
    std::string password;
    auto role = Db().CreateRole("", &password);
    ASSERT_TRUE(role) << role.error();
    Run("ALTER TABLE public.k OWNER TO " + *role);
    const auto before = PrintAll();
    UseManager(db::New(Db().ParamsAs(*role, password)));
    auto timings = FastTimings();
    timings.cyclePause = 1500ms;
    auto o = Options(2, true, false, "k");
    o.threshold = 0;
    o.minDead = 0;
    LogLines::Clear();
    auto run = RunAsync(o, timings);
    ASSERT_TRUE(WaitEvent("cycle_done"));
    if (forGood) Run("ALTER ROLE " + *role + " NOLOGIN");
    Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + *role + "'");
    run.get();
    ExpectOrder();
    EXPECT_FALSE(State()->Run());
    if (!forGood) {
      EXPECT_EQ(Of("cycle_started").size(), 2u);
      EXPECT_EQ(Of("table_done").size(), 2u);
      EXPECT_EQ(Of("table_done")[1]["result"]["outcome"], "SUCCESS");
      EXPECT_FALSE(LogLines::Starting("Conexão perdida — reconectando a " + Db().name()).empty());
      EXPECT_EQ(Of("run_summary").size(), 1u);
    } else {
      const auto types = Types();
      ASSERT_GE(types.size(), 2u);
      EXPECT_EQ(types[types.size() - 2], "run_error");
      EXPECT_EQ(types.back(), "run_summary");
      EXPECT_TRUE(Of("run_error")[0]["message"].get<std::string>().starts_with("Falha na execução: "));
      EXPECT_EQ(LogLines::Starting("Falha na execução da manutenção: ").size(), 1u);
      EXPECT_EQ(LogLines::Starting("Relatório de manutenção salvo").size(), 1u);
      // The report keeps the first cycle's table, and why the run stopped.
      const json report = Report();
      ASSERT_TRUE(report.is_object());
      EXPECT_EQ(report["outcome"], "failed");
      EXPECT_EQ(report["error"], Of("run_error")[0]["message"]);
      ASSERT_EQ(report["results"].size(), 1u);
      EXPECT_EQ(report["results"][0]["outcome"], "SUCCESS");
      EXPECT_EQ(report["cycles_executed"], 2);
    }
    ExpectNothingLost(before);
  }
}

// The database goes away during a table's VACUUM FULL, for good: the lost
// connection is noticed at that table, the one attempt to re-open it fails,
// and the run ends there — no other table is tried, the index phase does
// not run. The run has one ending, run_error (then its report), not
// run_done followed by run_error.
TEST_F(MaintenanceRun, DatabaseLostMidRunHasOneEnding) {
  MakeTable("k", 3000, 40, 2);
  std::string password;
  auto role = Db().CreateRole("", &password);
  ASSERT_TRUE(role) << role.error();
  Run("ALTER TABLE public.k OWNER TO " + *role);
  const auto before = PrintAll();
  UseManager(db::New(Db().ParamsAs(*role, password)));
  auto holder = Open();
  Exec(holder, "BEGIN; UPDATE public.k SET v = v WHERE id = 1");  // keeps the VACUUM FULL waiting
  auto timings = FastTimings();
  timings.monitor.cancelTimeout = 60s;
  LogLines::Clear();
  auto run = RunAsync(Options(3, true, true), timings);
  ASSERT_TRUE(WaitEvent("table_status"));
  Run("ALTER ROLE " + *role + " NOLOGIN");
  Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + *role + "'");
  run.get();
  Exec(holder, "ROLLBACK");
  ExpectOrder();
  EXPECT_FALSE(State()->Run());
  const auto types = Types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "run_error");
  EXPECT_EQ(types.back(), "run_summary");
  EXPECT_EQ(Of("run_error").size(), 1u);
  EXPECT_TRUE(Of("run_done").empty()) << json(types).dump();
  EXPECT_TRUE(Of("reindex_started").empty());
  ASSERT_EQ(Of("table_done").size(), 1u) << json(types).dump();
  EXPECT_EQ(Of("table_done").at(0)["result"]["outcome"], "ERROR");
  EXPECT_EQ(LogLines::Starting("Falha na execução da manutenção: ").size(), 1u);
  const json report = Report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["outcome"], "failed");
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(report["results"][0]["outcome"], "ERROR");
  ExpectNothingLost(before);
}

// A writer in the way is spared: the live log hears of it as it happens,
// the report names it with its reason, and its row is there afterwards.
TEST_F(MaintenanceRun, SparedWriterIsNamedInTheLiveLogAndTheReport) {
  MakeTable("t", 2000, 40, 2);
  auto writer = Open();
  Exec(writer, "SET application_name = 'pedidos'");
  Exec(writer, "BEGIN");
  Exec(writer, "INSERT INTO public.t VALUES (900001, 'x')");
  auto writing = std::async(std::launch::async, [&] { return writer.Exec("SELECT pg_sleep(4)"); });
  auto observer = Open();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 250; ++i) {
      auto r = observer.Exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1 AND wait_event = 'PgSleep'",
                             db::pg::Params(writer.BackendPID()));
      if (r && r->Rows() == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }());
  RunNow(Options(1, true, false));  // gives the table up after 1 s, twice: the writer outlasts both turns
  ASSERT_TRUE(writing.get());
  Exec(writer, "COMMIT");
  ExpectOrder();

  const json expected = {{"pid", writer.BackendPID()},
                         {"action", "spared"},
                         {"reason", "transação com escrita em andamento"},
                         {"accepted", true},
                         {"user", Db().server().user},
                         {"application", "pedidos"},
                         {"client_addr", "127.0.0.1/32"},
                         {"state", "active"},
                         {"query", "SELECT pg_sleep(4)"}};
  const auto live = Of("blocker_session");
  ASSERT_EQ(live.size(), 1u);
  json payload = live[0];
  payload.erase("type");
  payload.erase("t");
  EXPECT_EQ(payload, expected);
  const json report = Report();
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(report["results"][0]["outcome"], "BLOCKED");
  EXPECT_EQ(report["results"][0]["sessions"], json::array({expected}));
  EXPECT_EQ(report["results"][0]["blocked_by"], json::array({expected}));
  EXPECT_EQ(report["outcome"], "completed");
  EXPECT_EQ(Of("table_done").at(0)["result"]["sessions"], json::array({expected}));
  EXPECT_EQ(Print("t").rows, 1001);  // 1000 rows left by the table's deletes, plus the writer's
}

// The sessions a run's monitors acted on, as the live log got them: their
// actions in order, after checking that each names `pid` with the
// application, state and statement a DBA would look for.
std::vector<std::string> SessionActions(const std::vector<json>& live, int pid, const std::string& app,
                                        const std::string& state, const std::string& query) {
  std::vector<std::string> actions;
  for (const auto& s : live) {
    EXPECT_EQ(s["pid"], pid) << s;
    EXPECT_EQ(s["application"], app) << s;
    EXPECT_EQ(s["state"], state) << s;
    EXPECT_EQ(s["query"], query) << s;
    EXPECT_EQ(s["client_addr"], "127.0.0.1/32") << s;
    actions.push_back(s["action"].get<std::string>());
  }
  return actions;
}

json WithoutEnvelope(std::vector<json> live) {
  json out = json::array();
  for (auto& s : live) {
    s.erase("type");
    s.erase("t");
    out.push_back(std::move(s));
  }
  return out;
}

// True when the backend is still connected (seen from another session).
bool BackendAlive(db::pg::Conn& observer, int pid) {
  auto r = observer.Exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1", db::pg::Params(pid));
  return r && r->Rows() == 1;
}

// A reader's transaction left idle past the limit blocks the VACUUM FULL.
// The monitor cancels it at once (which stops nothing: it runs no
// statement); by default it then ends the session and the table is done,
// while with never_terminate that session is spared instead, the table is
// given up when its wait runs out (and again at its second turn, which
// neither cancels it again nor reports it twice), and the session outlives
// the run.
TEST_F(MaintenanceRun, NeverTerminateSparesTheIdleReaderTheDefaultEnds) {
  struct Case {
    bool neverTerminate;
    std::vector<std::string> actions;
    const char* outcome;
    bool alive;
  };
  const std::vector<Case> cases = {
      {false, {"cancelled", "terminated"}, "SUCCESS", false},
      {true, {"cancelled", "spared"}, "BLOCKED", true},
  };
  auto observer = Open();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.neverTerminate ? "never_terminate" : "default");
    const std::string table = "idle_" + std::to_string(i);
    MakeTable(table, 3000, 40, 2);
    const auto rows = Print(table);
    auto reader = Open();
    Exec(reader, "SET application_name = 'relatorio'");
    Exec(reader, "BEGIN");
    const std::string query = "SELECT count(*) FROM public." + table;
    Exec(reader, query);
    std::this_thread::sleep_for(2500ms);  // idle past the limit below (whole seconds)

    auto timings = FastTimings();
    timings.monitor.idleInTransactionLimitS = 1;
    auto o = Options(1, true, false, "public." + table);
    o.neverTerminate = c.neverTerminate;
    State()->ReplaceRunInfo(std::nullopt);
    RunNow(o, timings);
    ExpectOrder();

    const auto live = Of("blocker_session");
    EXPECT_EQ(SessionActions(live, reader.BackendPID(), "relatorio", "idle in transaction", query), c.actions);
    if (c.neverTerminate && live.size() == 2) {
      EXPECT_EQ(live[1]["reason"], vacuum::kNeverTerminateReason);
    }
    EXPECT_EQ(BackendAlive(observer, reader.BackendPID()), c.alive);
    EXPECT_EQ(Of("run_started").at(0)["never_terminate"], c.neverTerminate);

    const json report = Report();
    EXPECT_EQ(report["never_terminate"], c.neverTerminate);
    ASSERT_EQ(report["results"].size(), 1u);
    EXPECT_EQ(report["results"][0]["outcome"], c.outcome);
    EXPECT_EQ(report["results"][0]["sessions"], WithoutEnvelope(live));
    if (c.alive) Exec(reader, "ROLLBACK");  // the spared session still works
    EXPECT_EQ(Print(table), rows);
  }
}

// The same choice in the index phase: a transaction idle past the limit
// holding a lock that stops REINDEX CONCURRENTLY. By default it is ended and
// the rebuild goes through; with never_terminate it is spared and the
// rebuild waits for it (here until its owner rolls back). Either way its
// sessions are live events and sit in the table's index record.
TEST_F(MaintenanceRun, NeverTerminateHoldsInTheIndexPhase) {
  struct Case {
    bool neverTerminate;
    std::vector<std::string> actions;
    bool alive;
  };
  const std::vector<Case> cases = {
      {false, {"cancelled", "terminated"}, false},
      {true, {"cancelled", "spared"}, true},
  };
  auto observer = Open();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.neverTerminate ? "never_terminate" : "default");
    const std::string table = "lock_" + std::to_string(i);
    MakeTable(table, 2000, 40, 1000);
    auto holder = Open();
    Exec(holder, "SET application_name = 'carga'");
    Exec(holder, "BEGIN");
    const std::string query = "LOCK TABLE public." + table + " IN SHARE UPDATE EXCLUSIVE MODE";
    Exec(holder, query);
    std::this_thread::sleep_for(2500ms);  // idle past the limit below (whole seconds)

    auto timings = FastTimings();
    timings.monitor.idleInTransactionLimitS = 1;
    // Its indexes are not bloated: the rebuild is asked for whatever they hold.
    auto o = Options(0, true, true, "public." + table);
    o.reindexAll = true;
    o.neverTerminate = c.neverTerminate;
    auto run = RunAsync(o, timings);
    if (c.neverTerminate) {
      // Spared, the rebuild keeps waiting: nothing else moves it on.
      bool spared = false;
      for (int k = 0; k < 500 && !spared; ++k) {
        for (const auto& s : Of("blocker_session")) spared |= s["action"] == "spared";
        if (!spared) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(spared);
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(Of("reindex_table_done").empty());
      EXPECT_TRUE(BackendAlive(observer, holder.BackendPID()));
      Exec(holder, "ROLLBACK");
    }
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    run.get();
    ExpectOrder();

    const auto live = Of("blocker_session");
    EXPECT_EQ(SessionActions(live, holder.BackendPID(), "carga", "idle in transaction", query), c.actions);
    EXPECT_EQ(BackendAlive(observer, holder.BackendPID()), c.alive);
    const json report = Report();
    ASSERT_EQ(report["index_optimizations"].size(), 1u);
    EXPECT_EQ(report["index_optimizations"][0]["outcome"], "SUCCESS");
    EXPECT_EQ(report["index_optimizations"][0]["sessions"], WithoutEnvelope(live));
  }
}

// The run's terminate_idle_writers reaches the index phase's monitor: an
// idle transaction with uncommitted writes that holds up a rebuild is ended
// past the idle limit only when the run allows it; otherwise it is spared
// and the rebuild waits for it. Its writes are rolled back either way here,
// so the table ends as it began.
TEST_F(MaintenanceRun, IdleWriterInTheIndexPhaseIsEndedOnlyWhenAllowed) {
  auto observer = Open();
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "terminate_idle_writers" : "default");
    const std::string table = allowed ? "writer_ended" : "writer_spared";
    MakeTable(table, 2000, 40, 1000);
    const auto before = Print("public." + table);
    auto writer = Open();
    Exec(writer, "SET application_name = 'pedidos'");
    Exec(writer, "BEGIN");
    Exec(writer, "INSERT INTO public." + table + " VALUES (100000, 'pendente')");
    // Its last statement reads: the table is not busy, the transaction holds
    // its write.
    Exec(writer, "SELECT 1");
    std::this_thread::sleep_for(2500ms);  // idle past the limit below (whole seconds)

    auto timings = FastTimings();
    timings.monitor.idleInTransactionLimitS = 1;
    auto o = Options(0, false, true, "public." + table);
    o.reindexAll = true;  // its indexes are not bloated
    o.terminateIdleWriters = allowed;
    auto run = RunAsync(o, timings);
    if (!allowed) {
      bool spared = false;
      for (int k = 0; k < 500 && !spared; ++k) {
        for (const auto& s : Of("blocker_session"))
          spared |= s["pid"] == writer.BackendPID() && s["action"] == "spared";
        if (!spared) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(spared) << json(Types()).dump();
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(Of("reindex_table_done").empty()) << "the rebuild went on past the spared writer";
      EXPECT_TRUE(BackendAlive(observer, writer.BackendPID()));
      Exec(writer, "ROLLBACK");
    }
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    run.get();
    ExpectOrder();

    std::vector<std::string> actions;
    for (const auto& s : Of("blocker_session"))
      if (s["pid"] == writer.BackendPID()) actions.push_back(s["action"]);
    const bool terminated = std::find(actions.begin(), actions.end(), "terminated") != actions.end();
    EXPECT_EQ(terminated, allowed) << json(actions).dump();
    EXPECT_EQ(BackendAlive(observer, writer.BackendPID()), !allowed);
    const json report = Report();
    ASSERT_EQ(report["index_optimizations"].size(), 1u);
    EXPECT_EQ(report["index_optimizations"][0]["outcome"], "SUCCESS");
    EXPECT_EQ(report["terminate_idle_writers"], allowed);
    EXPECT_EQ(Print("public." + table), before);
  }
}

// A report that cannot be written is not announced: the run still ends with
// its summary, which names no report to open and says none was saved, the
// log says so instead of "salvo", and every earlier report stays whole.
TEST_F(MaintenanceRun, ReportFolderThatCannotBeWritten) {
  namespace fs = std::filesystem;
  MakeTable("t", 1000, 40, 2);
  const auto before = PrintAll();
  const fs::path reports = SharedDataFolder() / "reports";
  enum class Fault { FileInItsPlace, ReadOnly, Full };
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"a file where the folder should be", Fault::FileInItsPlace},
      {"read-only folder", Fault::ReadOnly},
      {"full file system", Fault::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Churn("t", 2);  // fresh dead tuples: every case vacuums the table
    fs::create_directories(reports);
    std::optional<testsupport::LimitedFolder> limited;
    const fs::path aside = reports.string() + ".aside";
    std::string earlier;
    if (c.fault == Fault::FileInItsPlace) {
      // nothing can be written, not even as root
      fs::rename(reports, aside);
      std::ofstream(reports) << "not a folder";
    } else {
      limited.emplace(reports, 64 * 1024);
      auto saved = State()->Reports().SaveReport({{"id", "earlier"}, {"title", "antes"}});
      ASSERT_TRUE(saved) << saved.error().message;
      std::ifstream in(reports / "earlier.json", std::ios::binary);
      earlier.assign(std::istreambuf_iterator<char>(in), {});
      auto why = c.fault == Fault::ReadOnly ? limited->MakeReadOnly() : limited->Fill();
      // The cases needing a mount come last, so a skip loses no case that could run.
      if (why) GTEST_SKIP() << c.name << ": " << *why;
    }
    LogLines::Clear();
    RunNow(Options(1, false, false));
    if (c.fault == Fault::FileInItsPlace) {
      fs::remove(reports);
      fs::rename(aside, reports);
    }

    ExpectOrder();
    const auto summary = Of("run_summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_FALSE(summary[0].contains("report_id")) << summary[0].dump();
    EXPECT_EQ(summary[0]["report_error"], "Falha ao salvar relatório.");
    EXPECT_EQ(summary[0]["tables_processed"], 1);
    EXPECT_EQ(LogLines::Starting("Falha ao salvar relatório rep_").size(), 1u);
    EXPECT_EQ(LogLines::Starting("Relatório de manutenção não salvo: tabelas=1 ").size(), 1u);
    EXPECT_TRUE(LogLines::Starting("Relatório de manutenção salvo").empty());
    EXPECT_FALSE(State()->Run());
    if (limited) {
      std::ifstream in(reports / "earlier.json", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier);
      for (const auto& e : fs::directory_iterator(reports)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "earlier.json" || name == "filler") << "left behind: " << name;
      }
    }
  }
  ExpectNothingLost(before);
}

TEST_F(MaintenanceRun, TwoRunsInARowReplaceRunInfo) {
  MakeTable("t", 1000, 40, 2);
  RunNow(Options(0, false, false));
  const auto first = Events().size();
  ASSERT_GT(first, 1u);
  RunNow(Options(1, true, false));
  const auto events = Events();
  EXPECT_EQ(events[0]["type"], "run_started");
  EXPECT_EQ(Of("run_started").size(), 1u);
  EXPECT_EQ(Of("run_summary").size(), 1u);
}

}  // namespace
}  // namespace limpera::runtest
