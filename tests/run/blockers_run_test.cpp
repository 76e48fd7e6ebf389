// What other applications feel of a maintenance run, end to end on a real
// database: a transaction that holds writes is never ended unless the run
// says so, a prepared transaction in the way is named and left alone, and a
// reader never queues behind the VACUUM FULL's lock request for longer than
// one short attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "run/maintenance_run.h"
#include "run_env.h"
#include "vacuum/next_action.h"

namespace limpera::runtest {
namespace {

using run::RunMaintenance;

// One table, full mode, no index phase.
run::MaintenanceOptions SingleTable(const std::string& table) {
  run::MaintenanceOptions o;
  o.threshold = 0;
  o.minDead = 0;
  o.useFull = true;
  o.reindex = false;
  o.maxCycles = 1;
  o.targetTable = table;
  return o;
}

class BlockersRun : public RunTest {
 protected:
  void RunNow(const run::MaintenanceOptions& o, const run::RunTimings& t) {
    State()->ReplaceRunInfo(std::nullopt);
    InstallHandle();
    RunMaintenance(State(), o, t);
    EXPECT_FALSE(State()->Run()) << "the run left its handle installed";
  }
  bool Alive(db::pg::Conn& observer, int pid) {
    auto r = observer.Exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1", db::pg::Params(pid));
    return r && r->Rows() == 1;
  }
  // The live blocker_session events, without their envelopes.
  json Live() {
    json out = json::array();
    for (auto s : Of("blocker_session")) {
      s.erase("type");
      s.erase("t");
      out.push_back(std::move(s));
    }
    return out;
  }
};

// A transaction that inserted a row and then sat idle past the limit (1 s
// here, 30 s in production) blocks the VACUUM FULL. Its row is an
// application's pending write: by default the session is spared and the row
// is there once it commits; only with terminate_idle_writers is the session
// ended (its insert rolled back, the table vacuumed) — and never_terminate
// still wins over that.
TEST_F(BlockersRun, IdleWritersKeepTheirRowsUnlessTheRunSaysOtherwise) {
  struct Case {
    const char* what;
    bool terminateIdleWriters;
    bool neverTerminate;
    std::vector<std::string> actions;
    std::string lastReason;
    const char* outcome;
    bool kept;
  };
  const std::string pending = "conexão inativa há 3s com escritas pendentes";
  const std::vector<Case> cases = {
      {"default", false, false, {"spared"}, pending, "BLOCKED", true},
      {"terminate_idle_writers", true, false, {"cancelled", "terminated"}, pending, "SUCCESS", false},
      {"terminate_idle_writers with never_terminate", true, true, {"cancelled", "spared"},
       vacuum::kNeverTerminateReason, "BLOCKED", true},
  };
  auto observer = Open();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string table = "w_" + std::to_string(i);
    MakeTable(table, 3000, 40, 2);
    auto writer = Open();
    Exec(writer, "BEGIN");
    Exec(writer, "INSERT INTO public." + table + " VALUES (900001, 'pendente')");
    std::this_thread::sleep_for(3200ms);  // idle past the limit below (whole seconds, rounded)

    auto timings = FastTimings();
    timings.monitor.idleInTransactionLimitS = 1;
    auto o = SingleTable("public." + table);
    o.terminateIdleWriters = c.terminateIdleWriters;
    o.neverTerminate = c.neverTerminate;
    RunNow(o, timings);

    const json live = Live();
    std::vector<std::string> actions;
    for (const auto& s : live) {
      EXPECT_EQ(s["pid"], writer.BackendPID()) << s;
      actions.push_back(s["action"]);
    }
    EXPECT_EQ(actions, c.actions) << live.dump();
    if (!live.empty()) {
      const std::string reason = live.back()["reason"];
      // seen at 3 s, or at 4 s on a slow start
      EXPECT_TRUE(reason == c.lastReason || reason == "conexão inativa há 4s com escritas pendentes") << reason;
    }
    EXPECT_EQ(Of("run_started").at(0)["terminate_idle_writers"], c.terminateIdleWriters);
    const json report = Report();
    EXPECT_EQ(report["terminate_idle_writers"], c.terminateIdleWriters);
    EXPECT_EQ(report["outcome"], "completed");
    ASSERT_EQ(report["results"].size(), 1u);
    EXPECT_EQ(report["results"][0]["outcome"], c.outcome);

    EXPECT_EQ(Alive(observer, writer.BackendPID()), c.kept);
    if (c.kept) Exec(writer, "COMMIT");  // the application carries on
    auto rows = observer.QueryValue<std::int64_t>("SELECT count(*) FROM public." + table + " WHERE id = 900001");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, c.kept ? 1 : 0);
  }
}

// Removes a prepared transaction on every way out: the test database cannot
// be dropped while one exists.
class PreparedGuard {
 public:
  PreparedGuard(db::pg::Conn& conn, std::string gid) : conn_(conn), gid_(std::move(gid)) {}
  ~PreparedGuard() {
    if (!done_) (void)conn_.Exec("ROLLBACK PREPARED '" + gid_ + "'");
  }
  void Done() { done_ = true; }

 private:
  db::pg::Conn& conn_;
  std::string gid_;
  bool done_ = false;
};

// A prepared transaction holds a lock on the table: nothing can signal it,
// only its owner can commit or roll it back. The run names it (gid, owner,
// age) where it names sessions, gives the table up, and leaves it as it was:
// it can still be committed afterwards, with its row.
TEST_F(BlockersRun, PreparedTransactionIsNamedAndLeftAlone) {
  MakeTable("prep", 3000, 40, 2);
  auto observer = Open();
  auto owner = Open();
  const std::string gid = "limpera-teste-" + std::to_string(owner.BackendPID());
  Exec(owner, "BEGIN");
  Exec(owner, "INSERT INTO public.prep VALUES (900002, 'preparada')");
  Exec(owner, "PREPARE TRANSACTION '" + gid + "'");
  PreparedGuard guard(observer, gid);

  RunNow(SingleTable("public.prep"), FastTimings());

  const json live = Live();
  ASSERT_EQ(live.size(), 1u) << live.dump();  // once, over both turns
  const json named = live[0];
  EXPECT_TRUE(named["pid"].is_null());
  EXPECT_EQ(named["action"], "spared");
  EXPECT_EQ(named["gid"], gid);
  EXPECT_EQ(named["user"], Db().server().user);
  EXPECT_EQ(named["state"], "prepared");
  ASSERT_TRUE(named["age_s"].is_number_integer()) << named;
  EXPECT_GE(named["age_s"].get<int>(), 0);
  EXPECT_TRUE(named["xid"].is_string());
  EXPECT_TRUE(named["reason"].get<std::string>().starts_with("transação preparada")) << named;

  const json report = Report();
  EXPECT_EQ(report["outcome"], "completed");
  ASSERT_EQ(report["results"].size(), 1u);
  const json result = report["results"][0];
  EXPECT_EQ(result["outcome"], "BLOCKED");
  ASSERT_EQ(result["blocked_by"].size(), 1u);
  EXPECT_EQ(result["blocked_by"][0]["gid"], gid);
  EXPECT_EQ(report["blocked_tables"], json::array({{{"table", "\"public\".\"prep\""}, {"blocked_by", result["blocked_by"]}}}));

  // Untouched: still prepared, and its owner's commit keeps its row.
  auto still = observer.QueryValue<std::int64_t>("SELECT count(*) FROM pg_prepared_xacts WHERE gid = $1",
                                                 db::pg::Params(gid));
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, 1);
  Exec(observer, "COMMIT PREPARED '" + gid + "'");
  guard.Done();
  auto rows = observer.QueryValue<std::int64_t>("SELECT count(*) FROM public.prep WHERE id = 900002");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);
}

// A writer keeps the table for 12 s while a reader reads it every 50 ms, at
// the production timings. The VACUUM FULL asks for its lock 200 ms at a
// time: between attempts the reader is not queued behind it, so no read of
// the reader ever waits a second (a waiting lock request would have held it
// for the whole wait). The table is given up at 10 s and done at its second
// turn, once the writer has committed; the writer is reported once, and
// the reader is never signalled.
TEST_F(BlockersRun, ReadersNeverQueueBehindTheVacuum) {
  MakeTable("hot", 20000, 40, 2);
  auto writer = Open();
  Exec(writer, "BEGIN");
  Exec(writer, "UPDATE public.hot SET v = v WHERE id = 1");
  // One string: the session stays active, its transaction holding the
  // update, until the commit.
  auto writing = std::async(std::launch::async, [&] { return writer.Exec("SELECT pg_sleep(12); COMMIT"); });

  auto reader = Open();
  const int readerPid = reader.BackendPID();
  std::atomic<bool> stop{false};
  auto reading = std::async(std::launch::async, [&] {
    std::chrono::steady_clock::duration worst{};
    int failed = 0, reads = 0;
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      auto r = reader.Exec("SELECT v FROM public.hot WHERE id = 3");
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
      failed += r ? 0 : 1;
      ++reads;
      std::this_thread::sleep_for(50ms);
    }
    return std::tuple{worst, failed, reads};
  });

  auto timings = FastTimings();
  timings.monitor = vacuum::MonitorTimings();  // production: 500 ms polls, 10 s limit, 200 ms lock waits
  RunNow(SingleTable("public.hot"), timings);
  stop = true;
  const auto [worst, failed, reads] = reading.get();
  const auto wrote = writing.get();
  EXPECT_TRUE(wrote) << (wrote ? "" : wrote.error().message);

  EXPECT_GT(reads, 100);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(worst, 1s) << "a read waited " << std::chrono::duration<double>(worst).count() << " s";
  const json report = Report();
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(report["results"][0]["outcome"], "SUCCESS");
  const auto done = Of("table_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["result"]["outcome"], "BLOCKED");
  const json live = Live();
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["pid"], writer.BackendPID());
  EXPECT_EQ(live[0]["action"], "spared");
  EXPECT_EQ(live[0]["reason"], "transação com escrita em andamento");
  for (const auto& s : live) EXPECT_NE(s["pid"], readerPid);
}

}  // namespace
}  // namespace limpera::runtest
