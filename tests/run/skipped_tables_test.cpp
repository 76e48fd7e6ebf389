// Runs that meet tables they cannot maintain: a restricted login (pg_monitor
// and pg_signal_backend, the usual DBA who owns nothing) among tables of
// another role and a schema it may not use, and a table dropped while its
// statement waited. Nothing is called done that was not, nothing is tried
// twice, no saving is claimed, and the run ends with its report.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "run/maintenance_run.h"
#include "run/index_phase.h"
#include "run_env.h"

namespace limpera::runtest {
namespace {

using run::RunMaintenance;

class SkippedTablesRun : public RunTest {
 protected:
  void RunNow(const run::MaintenanceOptions& o, run::RunTimings t = FastTimings()) {
    InstallHandle();
    RunMaintenance(State(), o, t);
    EXPECT_FALSE(State()->Run()) << "the run left its handle installed";
  }
  std::string Filenode(const std::string& table) {
    auto c = Open();
    auto v = c.QueryValue<std::string>("SELECT pg_relation_filenode('" + table + "')::text");
    return v ? *v : "";
  }
  // The table names of the run's events of one type, at `key`.
  std::set<std::string> Named(const std::string& type, const std::function<std::string(const json&)>& key) {
    std::set<std::string> out;
    for (const auto& e : Of(type)) out.insert(key(e));
    return out;
  }
};

run::MaintenanceOptions fullRun(int maxCycles, bool reindex) {
  run::MaintenanceOptions o;
  o.threshold = 1.0;
  o.minDead = 10;
  o.useFull = true;
  o.reindex = reindex;
  o.maxCycles = maxCycles;
  return o;
}

TEST_F(SkippedTablesRun, RestrictedLoginLeavesOtherRolesTablesAloneAndCompletes) {
  std::string ownerPassword, loginPassword;
  auto owner = Db().CreateRole("", &ownerPassword);
  ASSERT_TRUE(owner) << owner.error();
  auto login = Db().CreateRole("IN ROLE pg_monitor, pg_signal_backend", &loginPassword);
  ASSERT_TRUE(login) << login.error();
  MakeTable("theirs", 20000, 120, 2);  // the largest, first in every cycle
  Run("ALTER TABLE public.theirs OWNER TO " + *owner);
  Run("CREATE SCHEMA hidden AUTHORIZATION " + *owner +
      "; CREATE TABLE hidden.h (id int PRIMARY KEY, v text); ALTER TABLE hidden.h OWNER TO " + *owner +
      "; INSERT INTO hidden.h SELECT g, repeat('h', 60) FROM generate_series(1, 8000) g; "
      "DELETE FROM hidden.h WHERE id % 2 = 0; ANALYZE hidden.h");
  MakeTable("mine", 3000, 60, 2);
  Run("ALTER TABLE public.mine OWNER TO " + *login);
  const auto before = PrintAll();
  const std::string theirsNode = Filenode("public.theirs");
  const std::string hiddenNode = Filenode("hidden.h");
  UseManager(db::New(Db().ParamsAs(*login, loginPassword)));
  LogLines::Clear();

  testing::internal::CaptureStderr();
  auto every = fullRun(3, true);
  every.reindexAll = true;  // the phase names why it leaves each table
  RunNow(every);
  const std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(CheckEventOrder(Events()), "") << json(Types()).dump();
  EXPECT_TRUE(Of("run_error").empty()) << Of("run_error")[0].dump();
  EXPECT_EQ(PrintAll(), before);
  EXPECT_EQ(Filenode("public.theirs"), theirsNode) << "a table the login may not maintain was rewritten";
  EXPECT_EQ(Filenode("hidden.h"), hiddenNode);

  const int version = [&] {
    auto c = Open();
    auto v = c.QueryValue<std::int32_t>("SELECT current_setting('server_version_num')::int");
    return v ? *v : 0;
  }();
  const std::string vacuumRefusal =
      version >= 170000 ? "sem permissão: somente o dono da tabela (ou do banco de dados, ou quem tem "
                          "MAINTAIN/pg_maintain) pode executar VACUUM"
                        : "sem permissão: somente o dono da tabela (ou do banco de dados) pode executar VACUUM";
  const std::string reindexRefusal =
      version >= 170000 ? "sem permissão: somente o dono da tabela (ou quem tem MAINTAIN/pg_maintain) pode executar "
                          "REINDEX"
                        : "sem permissão: somente o dono da tabela pode executar REINDEX";
  const std::string noUsage = "sem permissão: o login não tem USAGE no esquema da tabela";
  const json skipped = json::array({{{"table", "\"public\".\"theirs\""}, {"reason", vacuumRefusal}},
                                    {{"table", "\"hidden\".\"h\""}, {"reason", noUsage}}});

  // Cycle 1 queues only the login's own table and says which it leaves out.
  const auto queued = Of("cycle_queued");
  ASSERT_GE(queued.size(), 1u);
  EXPECT_EQ(queued[0]["count"], 1);
  ASSERT_EQ(queued[0]["tables"].size(), 1u);
  EXPECT_EQ(queued[0]["tables"][0]["qualified_name"], "\"public\".\"mine\"");
  const auto told = Of("tables_skipped");
  ASSERT_EQ(told.size(), 1u) << "each table is set aside once";
  EXPECT_EQ(told[0]["cycle"], 1);
  EXPECT_EQ(told[0]["tables"], skipped);

  // Only the own table was attempted, once, and succeeded; no later cycle
  // tried the others again.
  const auto done = Of("table_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["result"]["table"], "\"public\".\"mine\"");
  EXPECT_EQ(done[0]["result"]["outcome"], "SUCCESS");
  EXPECT_EQ(Named("table_started", [](const json& e) { return e["table"].get<std::string>(); }),
            (std::set<std::string>{"\"public\".\"mine\""}));
  // Cycle 2 finds only tables set aside: none can be maintained.
  ASSERT_EQ(Of("cycle_started").size(), 2u);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1]["count"], 0);
  const auto cycles = Of("cycle_done");
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[0]["succeeded"], 1);
  EXPECT_EQ(cycles[1]["total"], 0);
  EXPECT_EQ(cycles[1]["succeeded"], 0);
  EXPECT_EQ(cycles[1]["saved_pretty"], "0");
  EXPECT_EQ(Of("run_done")[0]["reason"], "no_progress");

  // The index phase names why it leaves each table: the own one was just
  // rewritten (its indexes are new), the others are not the login's.
  std::map<std::string, json> reindexed;
  for (const auto& e : Of("reindex_table")) reindexed[e["table"]] = e;
  ASSERT_EQ(reindexed.size(), 3u);
  EXPECT_EQ(reindexed["\"public\".\"mine\""]["reason"], run::kReindexRewrittenReason);
  EXPECT_EQ(reindexed["\"public\".\"theirs\""]["reason"], reindexRefusal);
  EXPECT_EQ(reindexed["\"hidden\".\"h\""]["reason"], noUsage);
  EXPECT_TRUE(Of("reindex_table_done").empty());

  // The report is stored, with the tables left alone.
  const json report = Report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["outcome"], "completed");
  EXPECT_EQ(report["skipped_tables"], skipped);
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(report["results"][0]["table"], "\"public\".\"mine\"");
  EXPECT_EQ(report["saved_bytes"], report["results"][0]["size_saved"]);
  EXPECT_TRUE(report["db_size_after"].is_string());
  std::map<std::string, json> optimized;
  for (const auto& r : report["index_optimizations"]) optimized[r["schema"].get<std::string>() + "." + r["name"].get<std::string>()] = r;
  EXPECT_EQ(optimized["public.mine"]["outcome"], "SKIPPED");
  EXPECT_EQ(optimized["public.mine"]["reason"], run::kReindexRewrittenReason);
  EXPECT_EQ(optimized["public.theirs"]["outcome"], "SKIPPED");
  EXPECT_EQ(optimized["public.theirs"]["reason"], reindexRefusal);
  EXPECT_EQ(optimized["hidden.h"]["outcome"], "SKIPPED");
  EXPECT_TRUE(LogLines::Starting("Falha na execução").empty());
  EXPECT_EQ(LogLines::Starting("Tabela \"public\".\"theirs\" fica de fora da manutenção: " + vacuumRefusal).size(), 1u);
  EXPECT_EQ(OtherBackends(), 0);
}

// A table dropped while its VACUUM FULL waited for its lock: the server
// skips it with a warning and the statement "succeeds". The run records it
// SKIPPED with nothing measured after (null in the event and the report),
// lists it among the tables left alone, and goes on with the next table.
TEST_F(SkippedTablesRun, TableDroppedWhileItsStatementWaited) {
  MakeTable("gone", 20000, 120, 2);  // the largest: first
  MakeTable("stays", 2000, 40, 2);
  auto holder = Open();
  Exec(holder, "BEGIN");
  Exec(holder, "LOCK TABLE public.gone IN SHARE MODE");
  auto opt = fullRun(2, false);
  opt.neverTerminate = true;  // the idle holder is left alone
  auto timings = FastTimings();
  timings.monitor.cancelTimeout = std::chrono::seconds(60);
  LogLines::Clear();
  InstallHandle();
  auto running = std::async(std::launch::async, [state = State(), opt, timings] { RunMaintenance(state, opt, timings); });
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    auto c = Open();
    auto n = c.QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
        "AND query LIKE 'VACUUM (FULL%'");
    waiting = n && *n == 1;
    if (!waiting) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waiting) << "the statement never waited";
  Exec(holder, "DROP TABLE public.gone");
  Exec(holder, "COMMIT");
  running.get();
  EXPECT_FALSE(State()->Run());
  EXPECT_EQ(CheckEventOrder(Events()), "") << json(Types()).dump();

  const auto done = Of("table_done");
  ASSERT_EQ(done.size(), 2u);
  const json gone = done[0]["result"];
  EXPECT_EQ(gone["table"], "\"public\".\"gone\"");
  EXPECT_EQ(gone["outcome"], "SKIPPED");
  EXPECT_EQ(gone["skip_reason"], "a tabela não existe mais");
  EXPECT_TRUE(gone["error_msg"].is_null());
  for (const char* key : {"size_after", "dead_after", "bloat_after"}) EXPECT_TRUE(gone[key].is_null()) << key;
  EXPECT_EQ(gone["size_saved"], 0);
  EXPECT_EQ(done[1]["result"]["outcome"], "SUCCESS");
  EXPECT_EQ(Of("cycle_done")[0]["succeeded"], 1);

  const json report = Report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["skipped_tables"],
            json::array({{{"table", "\"public\".\"gone\""}, {"reason", "a tabela não existe mais"}}}));
  ASSERT_EQ(report["results"].size(), 2u);
  const json kept = report["results"][0];
  EXPECT_EQ(kept["outcome"], "SKIPPED");
  for (const char* key : {"size_after", "dead_after", "bloat_after", "xid_age_after", "mxid_age_after",
                          "wraparound_risk_after"})
    EXPECT_TRUE(kept[key].is_null()) << key;
  EXPECT_EQ(report["saved_bytes"], report["results"][1]["size_saved"]);
  EXPECT_EQ(LogLines::Starting("Aviso do servidor (\"public\".\"gone\"): ").size(), 1u);
}

}  // namespace
}  // namespace limpera::runtest
