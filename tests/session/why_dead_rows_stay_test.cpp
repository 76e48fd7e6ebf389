// What the selection says beside its candidates: what holds back the xmin
// horizon, whether the statistics counters were reset, and which tables
// are offered for their free space; in the select and state replies and in
// the analysis report.
#include <chrono>
#include <thread>

#include "db/horizon.h"
#include "session_env.h"

namespace limpera::sessiontest {
namespace {

class WhyDeadRowsStay : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SessionSuite::SetUpTestSuite();
    if (!database()) return;
    for (const char* sql : {
             "CREATE TABLE held (id int, v text); "
             "INSERT INTO held SELECT g, md5(g::text) FROM generate_series(1, 5000) g",
             "CREATE TABLE roomy (id int, v text); "
             "INSERT INTO roomy SELECT g, md5(g::text) FROM generate_series(1, 60000) g",
             "ANALYZE held", "ANALYZE roomy",
             "DELETE FROM roomy WHERE id % 5 IN (0, 2)",
             "VACUUM ANALYZE roomy",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }

  json Select() {
    auto r = api.Post("/api/select", {{"dbname", database()->name()}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r;
  }
};

TEST_F(WhyDeadRowsStay, AHeldSnapshotIsNamedWithTheRowsItKeeps) {
  auto c = api.Post("/api/connect", LoginBody(server()));
  ASSERT_EQ(c["ok"], true) << c.dump();
  auto holder = database()->Open();
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM held"));
  Run("DELETE FROM held WHERE id <= 700");
  Run("VACUUM held");

  // A snapshot counts once it is kHorizonMinAge old.
  json r;
  for (const auto until = std::chrono::steady_clock::now() + db::kHorizonMinAge + std::chrono::seconds(10);;) {
    r = Select();
    if (!r["horizon"]["holders"].empty() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const json& h = r["horizon"];
  ASSERT_EQ(h["holders"].size(), 1u) << h.dump();
  const json& s = h["holders"][0];
  EXPECT_EQ(s["kind"], "session");
  EXPECT_EQ(s["pid"], holder->BackendPID());
  EXPECT_EQ(s["state"], "idle in transaction");
  EXPECT_EQ(s["dead_rows_held"], 700);
  EXPECT_GE(s["age_s"].get<std::int64_t>(), db::kHorizonMinAge.count());
  EXPECT_EQ(h["dead_rows_held"], 700);
  EXPECT_EQ(h["complete"], true);
  EXPECT_NE(h["summary"].get<std::string>().find("1 sessão"), std::string::npos) << h["summary"];
  EXPECT_NE(h["summary"].get<std::string>().find("700 linhas mortas"), std::string::npos) << h["summary"];
  // The table still counts them: the VACUUM could not remove them.
  for (const auto& t : r["tables"]) {
    if (t["name"] == "held") {
      EXPECT_EQ(t["n_dead_tup"], 700);
    }
  }

  EXPECT_EQ(api.Get("/api/state")["horizon"], h);
  const json saved = api.Post("/api/analysis/save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const json report = api.Get("/api/reports/" + saved["report_id"].get<std::string>())["report"];
  EXPECT_EQ(report["horizon"], h);
  EXPECT_EQ(report["statistics_reset"], r["statistics_reset"]);

  ASSERT_TRUE(holder->Exec("COMMIT"));
  EXPECT_EQ(Select()["horizon"]["holders"], json::array()) << "released";
}

// A plain VACUUM left a third of roomy empty and no dead tuple: offered all
// the same, for its free space, with what a quick run cannot do about it.
TEST_F(WhyDeadRowsStay, FreeSpaceIsOfferedWithItsReasonAndTheQuickNote) {
  auto c = api.Post("/api/connect", LoginBody(server()));
  ASSERT_EQ(c["ok"], true) << c.dump();
  const json r = Select();
  const json* roomy = nullptr;
  for (const auto& t : r["tables"]) {
    if (t["name"] == "roomy") roomy = &t;
  }
  ASSERT_TRUE(roomy) << r["tables"].dump();
  EXPECT_EQ((*roomy)["n_dead_tup"], 0);
  EXPECT_EQ((*roomy)["candidate_reason"], "espaço livre");
  const json& e = r["estimates"][(*roomy)["qualified_name"].get<std::string>()];
  EXPECT_GT(e["recoverable_bytes"].get<std::int64_t>(), 1 << 20);
  EXPECT_EQ(r["potential"]["n_free_space"], 1);
  EXPECT_EQ(r["potential"]["free_space_bytes"], e["recoverable_bytes"]);
  EXPECT_TRUE(r["potential"]["quick_note"].is_string());
}

// pg_stat_reset() empties the counters of the database, as a crash does:
// the selection says so and what would mend it.
TEST_F(WhyDeadRowsStay, ResetCountersAreDetectedWithTheirRemedies) {
  auto c = api.Post("/api/connect", LoginBody(server()));
  ASSERT_EQ(c["ok"], true) << c.dump();
  EXPECT_EQ(Select()["statistics_reset"]["detected"], false);
  Run("SELECT pg_stat_reset()");
  const json r = Select();
  const json& reset = r["statistics_reset"];
  EXPECT_EQ(reset["detected"], true) << reset.dump();
  EXPECT_EQ(reset["any_maintained"], false);
  EXPECT_GE(reset["tables_counted"].get<std::int64_t>(), 2);
  EXPECT_EQ(reset["remedies"], json::array({"analyze_only"})) << "no pgstattuple in the suite's database";
  EXPECT_TRUE(reset["message"].is_string());
  EXPECT_EQ(api.Get("/api/state")["statistics_reset"], reset);
  Run("ANALYZE held");
  EXPECT_EQ(Select()["statistics_reset"]["detected"], false) << "one ANALYZE on record again";
}

}  // namespace
}  // namespace limpera::sessiontest
