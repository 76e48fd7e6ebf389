// GET /api/state: the phases of a session and a consistent reply while
// other threads change it.
#include <atomic>
#include <thread>

#include "server/diagnosis_json.h"
#include "session_env.h"

namespace limpera::sessiontest {
namespace {

TEST(State, FreshSession) {
  DataFolder data;
  Api api;
  auto res = api.Raw("GET", "/api/state");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.find("Content-Type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(res.headers.find("Cache-Control")->second, "no-store");
  EXPECT_EQ(json::parse(res.body), (json{{"version", "1.5.2"},
                                          {"connected", false},
                                          {"pg_version", ""},
                                          {"databases", nullptr},
                                          {"dbname", ""},
                                          {"db_size_pretty", ""},
                                          {"tables", nullptr},
                                          {"estimates", json::object()},
                                          {"potential", nullptr},
                                          {"running", false},
                                          {"run_info", nullptr},
                                          {"saved_settings", false},
                                          {"saved", nullptr}}));
  EXPECT_EQ(res.body.rfind("{\"connected\":false,\"databases\":null,", 0), 0u) << "keys in byte order: " << res.body;
}

class StatePhases : public SessionSuite {};

TEST_F(StatePhases, ConnectedSelectedRunningFinished) {
  ASSERT_EQ(api.Post("/api/connect", loginBody(server()))["ok"], true);
  auto st = api.Get("/api/state");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["dbname"], "");
  EXPECT_EQ(st["running"], false);

  ASSERT_EQ(api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}})["ok"], true);
  st = api.Get("/api/state");
  EXPECT_EQ(st["dbname"], database()->name());
  EXPECT_TRUE(st["tables"].is_array());
  EXPECT_TRUE(st["potential"].is_object());

  auto handle = server::newRunHandle();
  api.state->SetRun(handle);
  {
    std::lock_guard lock(api.state->mu);
    api.state->runInfo.emplace(database()->name(), "rápido", false);
    api.state->runInfo->Append(server::makeRunEvent("cycle_started", {{"cycle", 1}, {"max_cycles", 3}}));
  }
  st = api.Get("/api/state");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["run_info"]["cycle"], "Ciclo 1/3");
  EXPECT_EQ(st["run_info"]["mode"], "rápido");
  ASSERT_EQ(st["run_info"]["events"].size(), 1u);
  EXPECT_EQ(st["run_info"]["events"][0]["type"], "cycle_started");

  api.state->SetRun(nullptr);
  st = api.Get("/api/state");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["run_info"]["events"].size(), 1u) << "the last run stays visible";
}

// Two whole diagnoses swapped under the lock and a run document growing by
// one table_status at a time: every reply shows one diagnosis entirely, and
// a run document whose current status names its own event count.
TEST(StateConsistency, CopiesAreNeverHalfUpdated) {
  DataFolder data;
  Api api;
  auto diagnosis = [](const std::string& name, int n) {
    std::vector<db::TableInfo> ts;
    std::vector<db::EstimatedPotential> es;
    for (int i = 0; i < n; ++i) {
      db::TableInfo t;
      t.Schema = "public";
      t.Name = name + std::to_string(i);
      t.QualifiedName = db::QualifiedName(t.Schema, t.Name);
      ts.push_back(t);
      es.push_back({t, 1.0 * i, i});
    }
    return std::tuple{std::make_shared<const json>(server::tablesJSON(ts)),
                      std::make_shared<const json>(server::estimatesJSON(es)),
                      std::make_shared<const json>(server::potentialJSON(db::AggregatePotentialFrom(es)))};
  };
  const auto a = diagnosis("a", 3), b = diagnosis("b", 40);
  {
    std::lock_guard lock(api.state->mu);
    api.state->runInfo.emplace("db", "completo", true);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const auto& d = i % 2 ? a : b;
      {
        std::lock_guard lock(api.state->mu);
        api.state->dbname = i % 2 ? "a" : "b";
        std::tie(api.state->tables, api.state->estimates, api.state->potential) = d;
        const auto n = api.state->runInfo->EventCount();
        if (n < 400) {
          api.state->runInfo->Append(server::makeRunEvent("table_status", {{"message", std::to_string(n + 1)}}));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto st = api.Get("/api/state");
    const std::string db = st["dbname"];
    if (db.empty()) continue;
    const std::size_t want = db == "a" ? 3 : 40;
    ASSERT_EQ(st["tables"].size(), want);
    ASSERT_EQ(st["estimates"].size(), want);
    ASSERT_EQ(st["potential"]["n_actionable"], want);
    for (const auto& t : st["tables"]) ASSERT_EQ(t["name"].get<std::string>().substr(0, 1), db);
    const auto& events = st["run_info"]["events"];
    if (!events.empty()) {
      ASSERT_EQ(st["run_info"]["current_status"], std::to_string(events.size()));
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace limpera::sessiontest
