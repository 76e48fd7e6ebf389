// Faults in the middle of a run, against a cluster of the test's own: the
// server stopped (as a crash, or a fast shutdown) while a VACUUM FULL
// rewrites a table or a REINDEX CONCURRENTLY builds its copies, and the
// limpera process killed with SIGKILL mid-run. Each fault: the run ends (no
// hang), every table keeps exactly its rows (count and a hash of every row,
// before and after), nothing invalid is left on the table, and the next run
// on the restarted server completes. Each case prints one line of its
// outcome: fault | runs | hangs | rows lost.
//
// The statement is held at a known point by an index whose expression
// waits on an advisory lock that a test session holds in a recent idle
// transaction (which the blocker monitor never touches).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/database_manager.h"
#include "reports/report_store.h"
#include "session/app_state.h"
#include "run/maintenance_run.h"
#include "session/run_info.h"
#include "support/data_folder.h"
#include "support/http_client.h"
#include "support/limpera_process.h"
#include "support/own_cluster.h"

namespace limpera::faults {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// (row count, md5 of every row in a fixed order) per table.
using Prints = std::map<std::string, std::pair<long long, std::string>>;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::OwnCluster::Start();
    ASSERT_TRUE(c) << c.error();
    cluster_ = std::move(*c);
  }
  void TearDown() override {
    db_.reset();  // before the cluster goes
    cluster_.reset();
  }

  // A fresh database with g (2000 rows, a primary key, the gated index, a
  // TOAST table) and p (3000 rows, a third of them dead).
  void MakeDatabase() {
    db_.reset();
    auto d = testsupport::TestDatabase::Create(cluster_->server(), "limpera_faults");
    ASSERT_TRUE(d) << d.error();
    db_ = std::move(*d);
    auto r = db_->Run(
        "CREATE FUNCTION public.gate(i int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(4242); RETURN i; END $$; "
        "CREATE TABLE public.g (id int PRIMARY KEY, v text); "
        "INSERT INTO public.g SELECT n, repeat(md5(n::text), 40) FROM generate_series(1, 2000) n; "
        "DELETE FROM public.g WHERE id % 4 = 0; "
        "CREATE INDEX g_gate ON public.g ((public.gate(id))); "
        "CREATE TABLE public.p (id int PRIMARY KEY, v text); "
        "INSERT INTO public.p SELECT n, md5(n::text) FROM generate_series(1, 3000) n; "
        "DELETE FROM public.p WHERE id % 3 = 0; ANALYZE");
    ASSERT_TRUE(r) << r.error();
  }

  db::pg::Conn Open() {
    auto c = db_->Open();
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : db::pg::Conn();
  }

  Prints Print() {
    Prints out;
    auto c = Open();
    for (const char* t : {"public.g", "public.p"}) {
      auto r = c.Exec(std::string("SELECT count(*)::bigint, md5(string_agg(t::text, ',' ORDER BY t::text)) FROM ") +
                      t + " t");
      EXPECT_TRUE(r) << r.error().message;
      if (r) out[t] = {r->Value<std::int64_t>(0, 0).value_or(-1), r->Value<std::string>(0, 1).value_or("")};
    }
    return out;
  }

  static long long RowsLost(const Prints& before, const Prints& after) {
    long long lost = 0;
    for (const auto& [t, p] : before) {
      auto it = after.find(t);
      const long long now = it == after.end() ? 0 : it->second.first;
      if (now < p.first) lost += p.first - now;
    }
    return lost;
  }

  // Names of the invalid indexes of g and its TOAST table.
  std::vector<std::string> Invalid() {
    auto c = Open();
    auto manager = db::New(db_->Params());
    auto r = manager->ListInvalidIndexes(c, "public", "g");
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    if (r)
      for (const auto& i : *r) out.push_back(i.schema + "." + i.name);
    return out;
  }

  // Names of the valid indexes of g, and how many its TOAST table has.
  std::pair<std::vector<std::string>, int> ValidIndexes() {
    auto c = Open();
    auto r = c.Exec(
        "SELECT x.relname, i.indrelid = t.oid FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
        "JOIN pg_class t ON i.indrelid IN (t.oid, t.reltoastrelid) WHERE t.oid = 'public.g'::regclass "
        "AND i.indisvalid ORDER BY 1");
    std::pair<std::vector<std::string>, int> out{{}, 0};
    EXPECT_TRUE(r) << r.error().message;
    if (r)
      for (int i = 0; i < r->Rows(); ++i) {
        if (r->Value<bool>(i, 1).value_or(false)) out.first.push_back(r->Value<std::string>(i, 0).value_or(""));
        else ++out.second;
      }
    return out;
  }

  // A superuser session holding the advisory lock the gated index waits on.
  db::pg::Conn HoldGate() {
    auto c = Open();
    auto r = c.Exec("BEGIN; SELECT pg_advisory_xact_lock(4242)");
    EXPECT_TRUE(r) << r.error().message;
    return c;
  }

  // Waits until a backend shows `phase` in `view` for table g; its PID.
  std::int32_t WaitPhase(const std::string& view, const std::string& phase) {
    auto c = Open();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = c.Exec("SELECT pid FROM " + view + " WHERE relid = 'public.g'::regclass AND phase = '" + phase + "'");
      if (r && r->Rows() == 1) return r->Value<std::int32_t>(0, 0).value_or(0);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "nothing reached \"" << phase << "\" in " << view;
    return 0;
  }

  std::unique_ptr<testsupport::OwnCluster> cluster_;
  std::unique_ptr<testsupport::TestDatabase> db_;
};

// A run of the engine in this process, on a thread of its own.
class EngineRun {
 public:
  EngineRun(const testsupport::TestDatabase& db, run::MaintenanceOptions o,
            std::chrono::milliseconds reconnectWindow = 15s)
      : state_(session::NewAppState(session::StoresIn(data_.Path()))) {
    const std::shared_ptr<const db::DatabaseManager> mgr = db::New(db.Params());
    state_->SetConnection({mgr, db.Params(), {}, "", std::nullopt});
    state_->SetDiagnosis(mgr, {.dbname = db.name()});
    state_->SetRun(session::NewRunHandle());
    run::RunTimings t;
    t.cyclePause = 200ms;
    t.monitor.pollInterval = 50ms;
    t.monitor.cancelTimeout = 120s;  // the held statement must not give up by itself
    t.reconnectWindow = reconnectWindow;
    done_ = std::async(std::launch::async, [state = state_, o, t] { run::RunMaintenance(state, o, t); });
  }
  ~EngineRun() {
    if (state_->Run()) state_->Run()->Cancel();
    if (done_.valid()) done_.wait();
  }

  bool Ended(std::chrono::seconds within) { return done_.wait_for(within) == std::future_status::ready; }
  // Where the run saves its report.
  const reports::ReportStore& Reports() const { return state_->Reports(); }

  std::vector<std::string> Types() {
    const auto snap = state_->RunInfoSnapshot();
    std::vector<std::string> out;
    if (snap)
      snap->ForEachEventText(0, [&](std::string_view text) { out.push_back(json::parse(text)["type"]); });
    return out;
  }
  json Event(const std::string& type) {
    const auto snap = state_->RunInfoSnapshot();
    json found;
    if (snap) {
      snap->ForEachEventText(0, [&](std::string_view text) {
        if (found.is_null()) {
          auto e = json::parse(text);
          if (e["type"] == type) found = std::move(e);
        }
      });
    }
    return found;
  }

 private:
  testsupport::DataFolder data_;  // the run saves its report here
  std::shared_ptr<session::AppState> state_;
  std::future<void> done_;
};

run::MaintenanceOptions Options(int maxCycles, bool reindex, std::string target) {
  run::MaintenanceOptions o;
  o.threshold = 0;
  o.minDead = 0;
  o.useFull = true;
  o.reindex = reindex;
  o.reindexAll = true;  // the faults are those of a rebuild, whatever the estimate says
  o.maxCycles = maxCycles;
  o.targetTable = std::move(target);
  return o;
}

TEST_F(Faults, ServerStoppedMidStatement) {
  struct Case {
    const char* statement;
    const char* mode;
    run::MaintenanceOptions options;
    const char* view;
    const char* phase;
  };
  const Case cases[] = {
      {"VACUUM FULL", "immediate", Options(1, false, "g"), "pg_stat_progress_cluster", "rebuilding index"},
      {"VACUUM FULL", "fast", Options(1, false, "g"), "pg_stat_progress_cluster", "rebuilding index"},
      {"REINDEX CONCURRENTLY", "immediate", Options(0, true, "g"), "pg_stat_progress_create_index",
       "building index: scanning table"},
      {"REINDEX CONCURRENTLY", "fast", Options(0, true, "g"), "pg_stat_progress_create_index",
       "building index: scanning table"},
  };
  for (const auto& c : cases) {
    const std::string fault = std::string("server stopped (") + c.mode + ") mid-" + c.statement + ", started again";
    SCOPED_TRACE(fault);
    MakeDatabase();
    const Prints before = Print();
    int runs = 0, hangs = 0;
    {
      auto gate = HoldGate();
      EngineRun run(*db_, c.options);
      ++runs;
      ASSERT_NE(WaitPhase(c.view, c.phase), 0);
      auto halted = cluster_->Halt(c.mode);
      ASSERT_TRUE(halted) << halted.error();
      gate = db::pg::Conn();  // its session died with the server
      std::this_thread::sleep_for(1s);
      auto resumed = cluster_->Resume();
      ASSERT_TRUE(resumed) << resumed.error();
      if (!run.Ended(90s)) ++hangs;
      // One ending: the summary, right after run_error when the run failed.
      const auto types = run.Types();
      ASSERT_GE(types.size(), 2u);
      EXPECT_EQ(types.back(), "run_summary") << json(types).dump();
      EXPECT_EQ(std::count(types.begin(), types.end(), "run_summary"), 1) << json(types).dump();
      const auto errors = std::count(types.begin(), types.end(), "run_error");
      EXPECT_LE(errors, 1) << json(types).dump();
      if (errors == 1) {
        EXPECT_EQ(types[types.size() - 2], "run_error") << json(types).dump();
      }
    }
    const Prints after = Print();
    EXPECT_EQ(after, before) << "table contents changed";
    EXPECT_EQ(Invalid(), std::vector<std::string>{}) << "the interrupted statement left an index behind";

    // The next run on the restarted server: every table, both phases.
    {
      EngineRun next(*db_, Options(1, true, ""));
      ++runs;
      if (!next.Ended(90s)) ++hangs;
      const auto types = next.Types();
      ASSERT_FALSE(types.empty());
      EXPECT_EQ(types.back(), "run_summary") << json(types).dump();
      const json summary = next.Event("run_summary");
      auto report = next.Reports().GetReport(summary.value("report_id", ""));
      ASSERT_TRUE(report);
      EXPECT_EQ((*report)["outcome"], "completed");
      for (const auto& r : (*report)["results"]) EXPECT_EQ(r["outcome"], "SUCCESS") << r.dump();
      // A table the run rewrote has new indexes: its rebuild is skipped.
      for (const auto& r : (*report)["index_optimizations"])
        EXPECT_EQ(r["outcome"], r.value("reason", "") == "índices recriados pela otimização completa" ? "SKIPPED" : "SUCCESS")
            << r.dump();
    }
    EXPECT_EQ(Print(), before) << "table contents changed";
    EXPECT_EQ(hangs, 0);
    std::cout << "fault: " << fault << " | runs " << runs << " | hangs " << hangs << " | rows lost "
              << RowsLost(before, Print()) << std::endl;
  }
}

// The server stops while the first of three tables is rewritten and stays
// down: the lost connection is noticed at that table, the run tries to
// reconnect once and ends there — one table tried, one ending, no failure
// repeated for the tables after it — and its report keeps what was done.
TEST_F(Faults, ServerStoppedMidRunEndsOnceWithAReport) {
  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    MakeDatabase();
    auto made = db_->Run(
        "CREATE TABLE public.q (id int PRIMARY KEY, v text); "
        "INSERT INTO public.q SELECT n, md5(n::text) FROM generate_series(1, 500) n; DELETE FROM public.q WHERE id % 2 = 0; "
        "ANALYZE public.q");
    ASSERT_TRUE(made) << made.error();
    {
      auto gate = HoldGate();
      EngineRun run(*db_, Options(1, false, ""));
      ASSERT_NE(WaitPhase("pg_stat_progress_cluster", "rebuilding index"), 0);
      auto halted = cluster_->Halt(mode);
      ASSERT_TRUE(halted) << halted.error();
      gate = db::pg::Conn();  // its session died with the server
      ASSERT_TRUE(run.Ended(60s)) << "the run did not end";
      const auto types = run.Types();
      EXPECT_EQ(std::count(types.begin(), types.end(), "table_started"), 1) << json(types).dump();
      EXPECT_EQ(std::count(types.begin(), types.end(), "table_done"), 1) << json(types).dump();
      EXPECT_EQ(std::count(types.begin(), types.end(), "run_error"), 1) << json(types).dump();
      ASSERT_GE(types.size(), 2u);
      EXPECT_EQ(types[types.size() - 2], "run_error") << json(types).dump();
      EXPECT_EQ(types.back(), "run_summary") << json(types).dump();
      const json summary = run.Event("run_summary");
      auto report = run.Reports().GetReport(summary.value("report_id", ""));
      ASSERT_TRUE(report) << summary.dump();
      EXPECT_EQ((*report)["outcome"], "failed");
      EXPECT_EQ((*report)["error"], run.Event("run_error")["message"]);
      ASSERT_EQ((*report)["results"].size(), 1u) << report->dump();
      EXPECT_EQ((*report)["results"][0]["table"], "\"public\".\"g\"");
      EXPECT_EQ((*report)["results"][0]["outcome"], "ERROR");
    }
    auto resumed = cluster_->Resume();
    ASSERT_TRUE(resumed) << resumed.error();
  }
}

// The server stays down longer than the run waits for it: the run ends
// with run_error (then its report) instead of waiting on, loses nothing, and the next run on
// the server once it is back works. What the interrupted rebuild left
// cannot be dropped then (there is no server to drop it on); the run's log
// names the table.
TEST_F(Faults, ServerDownLongerThanTheRunWaits) {
  MakeDatabase();
  const Prints before = Print();
  int runs = 0, hangs = 0;
  {
    auto gate = HoldGate();
    EngineRun run(*db_, Options(0, true, "g"), 1s);
    ++runs;
    ASSERT_NE(WaitPhase("pg_stat_progress_create_index", "building index: scanning table"), 0);
    auto halted = cluster_->Halt("immediate");
    ASSERT_TRUE(halted) << halted.error();
    gate = db::pg::Conn();
    if (!run.Ended(60s)) ++hangs;
    const auto types = run.Types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "run_error") << json(types).dump();
    EXPECT_EQ(types.back(), "run_summary") << json(types).dump();
    EXPECT_TRUE(run.Event("run_error")["message"].get<std::string>().starts_with("Falha na execução: "));
    auto report = run.Reports().GetReport(run.Event("run_summary").value("report_id", ""));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["outcome"], "failed");
    EXPECT_EQ((*report)["error"], run.Event("run_error")["message"]);
  }
  auto resumed = cluster_->Resume();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(Print(), before) << "table contents changed";
  {
    EngineRun next(*db_, Options(1, true, ""));
    ++runs;
    if (!next.Ended(90s)) ++hangs;
    const auto types = next.Types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "run_summary") << json(types).dump();
  }
  EXPECT_EQ(Print(), before) << "table contents changed";
  EXPECT_EQ(hangs, 0);
  std::cout << "fault: server stopped (immediate) mid-REINDEX CONCURRENTLY, back only after the run gave up | runs "
            << runs << " | hangs " << hangs << " | rows lost " << RowsLost(before, Print()) << std::endl;
}

// The real executable, over loopback HTTP.
class Api {
 public:
  explicit Api(const testsupport::LimperaProcess& p) : port_(p.Port()), token_(p.Token()) {}
  json Post(const std::string& path, const json& body) {
    auto r = testsupport::Post(port_, path, body.dump(), {{"X-Auth-Token", token_}});
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    return json::parse(r.body, nullptr, false);
  }
  json Get(const std::string& path) {
    auto r = testsupport::Get(port_, path, {{"X-Auth-Token", token_}});
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    return json::parse(r.body, nullptr, false);
  }
  void Connect(const testsupport::PgServer& s, const std::string& dbname) {
    auto c = Post("/api/connect", {{"host", s.host}, {"port", s.port}, {"user", s.user}, {"password", s.password}});
    ASSERT_EQ(c["ok"], true) << c.dump();
    auto sel = Post("/api/select", {{"dbname", dbname}, {"threshold", "0"}, {"min_dead", "0"}});
    ASSERT_EQ(sel["ok"], true) << sel.dump();
  }
  // Waits until the state reply says no run is going on.
  bool WaitIdle(std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (Get("/api/state")["running"] == false) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  int port_;
  std::string token_;
};

// Another session's REINDEX CONCURRENTLY (another tool's, a DBA's) dies
// with the server and leaves its invalid copies behind. The diagnosis
// lists them as leftovers with the statement that drops them; the next
// run, in full mode (whose VACUUM FULL would make the copy of an ordinary
// index valid, a duplicate for good) or quick with the index phase, drops
// them and says so in its report; nothing of the user's data changes.
TEST_F(Faults, ServerStoppedMidAnotherSessionsRebuild) {
  struct Case {
    const char* mode;
    json runBody;
    bool inIndexRecord;  // where the report names them: g's index record, or the run's own key
  };
  const Case cases[] = {
      {"immediate", {{"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}}, false},
      {"fast", {{"quick", true}, {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}}, true},
  };
  const auto home = testsupport::MakeTempDir("limpera-faults-home");
  testsupport::ProcessOptions opts;
  opts.env["LOCALAPPDATA"] = home.string();
  for (const auto& c : cases) {
    const std::string fault = std::string("server stopped (") + c.mode + ") mid-REINDEX CONCURRENTLY of another session";
    SCOPED_TRACE(fault);
    MakeDatabase();
    const Prints before = Print();
    {
      auto gate = HoldGate();
      auto other = Open();
      auto rebuild = std::async(std::launch::async, [&other] { return other.Exec("REINDEX TABLE CONCURRENTLY public.g"); });
      ASSERT_NE(WaitPhase("pg_stat_progress_create_index", "building index: scanning table"), 0);
      auto halted = cluster_->Halt(c.mode);
      ASSERT_TRUE(halted) << halted.error();
      EXPECT_FALSE(rebuild.get()) << "the rebuild outlived its server";
      auto resumed = cluster_->Resume();
      ASSERT_TRUE(resumed) << resumed.error();
    }
    const auto leftovers = Invalid();
    ASSERT_EQ(leftovers.size(), 3u) << json(leftovers).dump();

    auto p = testsupport::LimperaProcess::Start(opts);
    ASSERT_TRUE(p) << p.error();
    Api api(**p);
    api.Connect(cluster_->server(), db_->name());
    const json diagnosis = api.Post("/api/select", {{"dbname", db_->name()}, {"threshold", "0"}, {"min_dead", "0"}});
    ASSERT_EQ(diagnosis["ok"], true) << diagnosis.dump();
    std::vector<std::string> listed;
    for (const auto& r : diagnosis["invalid_indexes"]) {
      listed.push_back(r["index_schema"].get<std::string>() + "." + r["index"].get<std::string>());
      EXPECT_EQ(r["table"], "g") << r.dump();
      EXPECT_EQ(r["leftover"], true) << r.dump();
      EXPECT_EQ(r["drop_sql"], "DROP INDEX CONCURRENTLY \"" + r["index_schema"].get<std::string>() + "\".\"" +
                                   r["index"].get<std::string>() + "\";");
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, leftovers) << diagnosis["invalid_indexes"].dump();

    json body = c.runBody;
    body["reindex"] = true;
    ASSERT_EQ(api.Post("/api/run", body), (json{{"ok", true}}));
    ASSERT_TRUE(api.WaitIdle(120s)) << "the run did not end";
    EXPECT_EQ(Invalid(), std::vector<std::string>{}) << "a leftover outlived the run";
    EXPECT_EQ(ValidIndexes(), (std::pair<std::vector<std::string>, int>{{"g_gate", "g_pkey"}, 1}))
        << "a leftover became a valid duplicate";
    EXPECT_EQ(Print(), before) << "table contents changed";

    const json reports = api.Get("/api/reports")["reports"];
    std::string id;
    for (const auto& r : reports)
      if (r.value("type", "") == "maintenance" && r.value("dbname", "") == db_->name()) id = r.value("id", "");
    ASSERT_FALSE(id.empty()) << reports.dump();
    const json report = api.Get("/api/reports/" + id)["report"];
    EXPECT_EQ(report["outcome"], "completed") << report.dump();
    json record;
    if (c.inIndexRecord) {
      for (const auto& o : report["index_optimizations"])
        if (o["table"] == "\"public\".\"g\"") record = o["leftover_indexes"];
      EXPECT_EQ(record["found_before"].size(), 3u) << record.dump();
    } else {
      record = report["leftover_indexes"];
      EXPECT_EQ(record["found_before"].size(), 3u) << record.dump();
    }
    EXPECT_EQ(record["dropped"].size(), 3u) << report.dump();
    EXPECT_EQ(record["not_dropped"], json::array()) << report.dump();
    EXPECT_EQ(api.Post("/api/select", {{"dbname", db_->name()}})["invalid_indexes"], json::array());
    std::cout << "fault: " << fault << " | leftovers " << leftovers.size() << " | dropped by the next run "
              << record["dropped"].size() << " | rows lost " << RowsLost(before, Print()) << std::endl;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

TEST_F(Faults, LimperaKilledMidVacuumFull) {
  MakeDatabase();
  const Prints before = Print();
  const auto home = testsupport::MakeTempDir("limpera-faults-home");
  const std::filesystem::path reportsDir = home / "limpera" / "reports";
  testsupport::ProcessOptions opts;
  opts.env["LOCALAPPDATA"] = home.string();
  int runs = 0, hangs = 0;
  {
    auto p = testsupport::LimperaProcess::Start(opts);
    ASSERT_TRUE(p) << p.error();
    Api api(**p);
    api.Connect(cluster_->server(), db_->name());
    // one run that completes, so a report is there when the process dies
    ASSERT_EQ(api.Post("/api/run", {{"quick", true}, {"reindex", false}, {"max_cycles", 1}, {"threshold", 0},
                                     {"min_dead", 0}}),
              (json{{"ok", true}}));
    ++runs;
    if (!api.WaitIdle(60s)) ++hangs;
    ASSERT_EQ(api.Get("/api/reports")["reports"].size(), 1u);

    auto gate = HoldGate();
    ASSERT_EQ(api.Post("/api/run", {{"reindex", true}, {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}, {"table", "g"}}),
              (json{{"ok", true}}));
    ++runs;
    ASSERT_NE(WaitPhase("pg_stat_progress_cluster", "rebuilding index"), 0);
    (*p)->Signal(SIGKILL);
    EXPECT_EQ((*p)->WaitExit(10s), 128 + SIGKILL);
    // The orphaned VACUUM FULL goes on once the gate opens, and ends when
    // it finds its client gone.
    auto r = gate.Exec("ROLLBACK");
    ASSERT_TRUE(r) << r.error().message;
    auto c = Open();
    for (int i = 0; i < 300; ++i) {
      auto n = c.QueryValue<std::int64_t>("SELECT count(*)::bigint FROM pg_stat_progress_cluster");
      if (n && *n == 0) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(Print(), before) << "table contents changed";
  EXPECT_EQ(Invalid(), std::vector<std::string>{});

  // Every report on disk is whole.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(reportsDir)) {
    if (e.path().extension() != ".json") continue;
    ++files;
    std::ifstream in(e.path(), std::ios::binary);
    const json doc = json::parse(in, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("type")) << e.path() << " is not a whole report";
  }
  EXPECT_EQ(files, 1);

  // The next start reads them, and runs again on the same server.
  {
    auto p = testsupport::LimperaProcess::Start(opts);
    ASSERT_TRUE(p) << p.error();
    Api api(**p);
    const json listed = api.Get("/api/reports");
    ASSERT_EQ(listed["reports"].size(), 1u) << listed.dump();
    const std::string id = listed["reports"][0]["id"];
    EXPECT_EQ(api.Get("/api/reports/" + id)["ok"], true);
    api.Connect(cluster_->server(), db_->name());
    ASSERT_EQ(api.Post("/api/run", {{"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}}), (json{{"ok", true}}));
    ++runs;
    if (!api.WaitIdle(90s)) ++hangs;
    const json after = api.Get("/api/reports");
    ASSERT_EQ(after["reports"].size(), 2u) << after.dump();
  }
  EXPECT_EQ(Print(), before) << "table contents changed";
  EXPECT_EQ(hangs, 0);
  std::cout << "fault: limpera killed (SIGKILL) mid-VACUUM FULL, started again | runs " << runs << " | hangs "
            << hangs << " | rows lost " << RowsLost(before, Print()) << std::endl;
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace limpera::faults
