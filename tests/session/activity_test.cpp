// GET /api/activity against real sessions on the suite's database.
#include <regex>
#include <thread>

#include "db/activity_level.h"
#include "db/pg_params.h"
#include "session_env.h"

namespace limpera::sessiontest {
namespace {

using namespace std::chrono_literals;

// Compared as a whole object, so an extra key in the reply fails the test as much as a wrong
// value. "ok" stays true: having nothing to measure is an answer, not an error.
const json kNotAvailable = {{"ok", true}, {"available", false}};

class Activity : public SessionSuite {
 protected:
  // Reads the history from the state instead of asking the endpoint, so counting does not add a
  // sample of its own.
  std::size_t Samples() {
    return api.state->ActivitySnapshot().actHist.size();
  }
};

// Covers both ways of having nothing to measure: no login at all, then a login with no database
// selected. The zero samples show that neither request left a trace in the history.
TEST_F(Activity, NotAvailableWithoutConnectionOrDatabase) {
  EXPECT_EQ(api.Get("/api/activity"), kNotAvailable);
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
  EXPECT_EQ(api.Get("/api/activity"), kNotAvailable);
  EXPECT_EQ(Samples(), 0u);
}

TEST_F(Activity, AbortedTransactionIsAWarningRememberedAfterItEnds) {
  ConnectAndSelect();
  auto idle = database()->Open();
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_TRUE(idle->Exec("SET application_name = 'limpera-test-idle'"));
  ASSERT_TRUE(idle->Exec("BEGIN"));
  ASSERT_FALSE(idle->Exec("SELECT 1/0"));  // the transaction is now aborted
  const auto pid = idle->BackendPID();

  const auto before = std::chrono::system_clock::now();
  auto r = api.Get("/api/activity");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r["available"], true) << r.dump();
  EXPECT_EQ(r.size(), 27u) << r.dump();
  EXPECT_EQ(r["tls"], true) << "the suite's cluster speaks TLS";
  EXPECT_EQ(r["level"], "warning");
  EXPECT_GE(r["idle_in_tx_aborted"].get<int>(), 1);
  EXPECT_GE(r["idle_in_tx"].get<int>(), 1);
  EXPECT_EQ(r["recent_danger_epoch"], 0) << "still dangerous now";
  EXPECT_EQ(r["restricted"], false);
  EXPECT_EQ(r["dbname"], database()->name());
  EXPECT_EQ(r["connected_db"], database()->name());
  EXPECT_EQ(r["conn_user"], server().user);
  EXPECT_EQ(r["server_addr"], "127.0.0.1:" + std::to_string(server().port));
  EXPECT_TRUE(std::regex_match(r["measured_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << r["measured_at"];
  EXPECT_EQ(r["longest_xact_pretty"], db::HumanDur(r["longest_xact_s"].get<int>()));
  bool seen = false;
  for (const auto& s : r["problem_sessions"]) {
    // The seven first keys, and who, where, waiting for what, and the statement.
    EXPECT_EQ(s.size(), 14u) << s.dump();
    if (s["pid"] == pid) {
      seen = true;
      EXPECT_EQ(s["app"], "limpera-test-idle");
      EXPECT_EQ(s["state"], "idle in transaction (aborted)");
      EXPECT_EQ(s["last_query"], "SELECT 1/0");
      EXPECT_EQ(s["user"], server().user);
      EXPECT_EQ(s["client_addr"], "127.0.0.1");
      EXPECT_EQ(s["wait_event_type"], "Client");
      EXPECT_EQ(s["wait_event"], "ClientRead");
      EXPECT_EQ(s["blocked_by"], json::array());
      EXPECT_EQ(s["query"], "SELECT 1/0");
      EXPECT_EQ(s["query_cut"], false);
    }
  }
  EXPECT_TRUE(seen) << r["problem_sessions"].dump();

  idle->Close();
  json calm;
  for (int i = 0; i < 50; ++i) {
    calm = api.Get("/api/activity");
    if (calm["level"] != "warning") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(calm["available"], true);
  ASSERT_NE(calm["level"], "warning") << calm.dump();
  const auto epoch = calm["recent_danger_epoch"].get<std::int64_t>();
  EXPECT_GE(epoch, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(epoch, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_GE(calm["recent_max_xact_s"].get<int>(), 0);
}

TEST_F(Activity, DatabaseDroppedWhilePolled) {
  const std::string other = testsupport::UniqueName("limpera_act");
  Run("CREATE DATABASE " + other);
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
  auto sel = api.Post("/api/select", {{"dbname", other}});
  ASSERT_EQ(sel["ok"], true) << sel.dump();
  ASSERT_EQ(api.Get("/api/activity")["available"], true);
  ASSERT_EQ(Samples(), 1u);
  // FORCE ends the sessions connected to the database. Without it PostgreSQL refuses to drop a
  // database that is in use.
  Run("DROP DATABASE " + other + " WITH (FORCE)");
  EXPECT_EQ(api.Get("/api/activity"), kNotAvailable);
  EXPECT_EQ(Samples(), 1u) << "no sample for a failed measurement";
}

TEST_F(Activity, LoginWithoutMonitoringRightsIsUnknown) {
  std::string password;
  auto role = database()->CreateRole("", &password);
  ASSERT_TRUE(role) << role.error();
  // Someone else's session the restricted login cannot look into.
  auto other = database()->Open();
  ASSERT_TRUE(other) << other.error();
  // The transaction is left open while the restricted login measures, so there is activity of
  // another user to be hidden from it.
  ASSERT_TRUE(other->Exec("BEGIN; SELECT txid_current();"));

  json login = LoginBody(server(), {{"user", *role}, {"password", password}});
  ASSERT_EQ(api.Post("/api/connect", login)["ok"], true);
  ASSERT_EQ(api.Post("/api/select", {{"dbname", database()->name()}})["ok"], true);
  auto r = api.Get("/api/activity");
  ASSERT_EQ(r["available"], true) << r.dump();
  EXPECT_EQ(r["level"], "unknown");
  EXPECT_EQ(r["restricted"], true);
  EXPECT_EQ(r["conn_user"], *role);
}

// What this process does on the database is not its activity: while a
// run's VACUUM FULL waits for a writer, the run's work and monitor
// sessions are left out of the counts and the list (by PID), and a session
// of someone else that merely calls itself limpera is counted like any other.
TEST_F(Activity, TheRunsOwnSessionsAreLeftOutByPid) {
  Run("CREATE TABLE own_held (id int PRIMARY KEY, pad text);"
      "INSERT INTO own_held SELECT g, 'x' FROM generate_series(1, 500) g;"
      "DELETE FROM own_held WHERE id % 2 = 0;");
  ConnectAndSelect();
  auto writer = database()->Open();
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->Exec("BEGIN"));
  ASSERT_TRUE(writer->Exec("UPDATE own_held SET pad = 'w' WHERE id = 1"));
  auto impostor = database()->Open();
  ASSERT_TRUE(impostor) << impostor.error();
  ASSERT_TRUE(impostor->Exec("SET application_name = 'limpera'"));
  auto watcher = database()->Open();
  ASSERT_TRUE(watcher) << watcher.error();

  auto started = api.Post("/api/run", {{"table", "\"public\".\"own_held\""}, {"quick", false}, {"reindex", false},
                                      {"max_cycles", 1}, {"threshold", 0.0}, {"min_dead", 0}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  // The run's two sessions are open and its VACUUM waits for the writer's lock.
  std::vector<std::int32_t> runPids;
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    const auto run = api.state->Run();
    const auto mgr = api.state->Manager();
    runPids = run && mgr ? run->BackendPIDs(mgr.get()) : std::vector<std::int32_t>{};
    if (runPids.size() == 2) {
      auto r = watcher->Exec("SELECT count(*) FROM pg_stat_activity WHERE pid = ANY($1::int[]) AND wait_event_type = 'Lock'",
                             db::pg::Params().Add(runPids));
      waiting = r && r->Value<std::int64_t>(0, 0).value_or(0) == 1;
    }
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waiting) << "the run's VACUUM never waited on the writer";

  const auto r = api.Get("/api/activity");
  ASSERT_EQ(r["available"], true) << r.dump();
  // Everyone else on the database: the writer, the impostor, the watcher.
  auto others = watcher->Exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                              "AND NOT (pid = ANY($1::int[]))", db::pg::Params().Add(runPids));
  ASSERT_TRUE(others) << others.error().message;
  EXPECT_EQ(r["total_conns"], others->Value<std::int64_t>(0, 0).value_or(-1)) << r.dump();
  EXPECT_EQ(r["total_conns"], 3) << "the writer, the session named limpera and the watcher";
  EXPECT_EQ(r["blocked_conns"], 0) << "the run's waiting VACUUM is no contention of the database";
  EXPECT_EQ(r["active_queries"], 0) << r.dump();
  EXPECT_EQ(r["open_tx"], 1) << "the writer's transaction only";
  std::vector<std::int32_t> listed;
  for (const auto& s : r["problem_sessions"]) listed.push_back(s["pid"].get<std::int32_t>());
  EXPECT_EQ(listed, std::vector<std::int32_t>{writer->BackendPID()}) << r["problem_sessions"].dump();

  ASSERT_EQ(api.Post("/api/cancel")["ok"], true);
  for (int i = 0; i < 200 && api.state->Run(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(api.state->Run()) << "the run did not end after its cancel";
  ASSERT_TRUE(writer->Exec("ROLLBACK"));
}

TEST_F(Activity, AnotherDatabaseStartsAFreshMemory) {
  const std::string other = testsupport::UniqueName("limpera_act");
  Run("CREATE DATABASE " + other);
  ConnectAndSelect();
  ASSERT_EQ(api.Get("/api/activity")["available"], true);
  ASSERT_EQ(api.Get("/api/activity")["available"], true);
  // Two samples first, so the outcomes differ after the switch: a kept history would hold 3, a
  // fresh one holds 1.
  EXPECT_EQ(Samples(), 2u);
  ASSERT_EQ(api.Post("/api/select", {{"dbname", other}})["ok"], true);
  ASSERT_EQ(api.Get("/api/activity")["available"], true);
  EXPECT_EQ(Samples(), 1u);
  EXPECT_EQ(api.state->ActivitySnapshot().actHistDB, other);
  Run("DROP DATABASE " + other + " WITH (FORCE)");
}

}  // namespace
}  // namespace limpera::sessiontest
