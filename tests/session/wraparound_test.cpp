// The diagnosis' wraparound record: a table at its own freeze limit without
// a dead tuple forms the "risco de wraparound" group, a flagged candidate
// stays in the candidate list, and the state reply and the saved analysis
// carry the record.
#include <algorithm>

#include "session_env.h"

namespace limpera::sessiontest {
namespace {

constexpr std::int64_t kConsumed = 110000;

// calm: flagged, no dead tuple. churned: flagged and a dead-tuple
// candidate. plain: a candidate with the server's limit.
class Wraparound : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SessionSuite::SetUpTestSuite();
    if (!database()) return;
    for (const std::string& sql : {
             std::string("CREATE TABLE calm (id int) WITH (autovacuum_freeze_max_age = 100000); "
                         "CREATE TABLE churned (id int) WITH (autovacuum_freeze_max_age = 100000); "
                         "CREATE TABLE plain (id int); INSERT INTO calm SELECT generate_series(1, 100); "
                         "INSERT INTO churned SELECT generate_series(1, 1000); INSERT INTO plain SELECT generate_series(1, 1000)"),
             std::string("DELETE FROM churned WHERE id <= 500; DELETE FROM plain WHERE id <= 500"),
             "DO $$ BEGIN FOR i IN 1.." + std::to_string(kConsumed) + " LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }
};

const json* named(const json& tables, const std::string& name) {
  auto it = std::find_if(tables.begin(), tables.end(), [&](const json& t) { return t["name"] == name; });
  return it == tables.end() ? nullptr : &*it;
}

TEST_F(Wraparound, FlaggedTablesWithoutDeadTuplesFormTheirOwnGroup) {
  auto c = api.Post("/api/connect", LoginBody(server()));
  ASSERT_EQ(c["ok"], true) << c.dump();
  const json r = api.Post("/api/select", {{"dbname", database()->name()}});
  ASSERT_EQ(r["ok"], true) << r.dump();

  const json* churned = named(r["tables"], "churned");
  const json* plain = named(r["tables"], "plain");
  ASSERT_TRUE(churned && plain) << r["tables"].dump();
  EXPECT_FALSE(named(r["tables"], "calm")) << "no dead tuple: not a candidate";
  EXPECT_EQ((*churned)["wraparound_risk"], true);
  EXPECT_EQ((*churned)["freeze_max_age"], 100000);
  EXPECT_EQ((*plain)["wraparound_risk"], false);
  EXPECT_GE((*plain)["xid_age"].get<std::int64_t>(), kConsumed);

  const json& w = r["wraparound"];
  ASSERT_EQ(w["tables"].size(), 1u) << w.dump();
  const json& calm = w["tables"][0];
  EXPECT_EQ(calm["qualified_name"], "\"public\".\"calm\"");
  EXPECT_EQ(calm["n_dead_tup"], 0);
  EXPECT_EQ(calm["wraparound_risk"], true);
  EXPECT_GE(calm["xid_age"].get<std::int64_t>(), kConsumed);
  EXPECT_EQ(w["flagged_tables"], 2) << "the group and the flagged candidate";
  EXPECT_EQ(w["verdict"], "atenção");
  EXPECT_GE(w["datfrozenxid_age"].get<std::int64_t>(), kConsumed);

  EXPECT_EQ(api.Get("/api/state")["wraparound"], w);
  const json saved = api.Post("/api/analysis/save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const json report = api.Get("/api/reports/" + saved["report_id"].get<std::string>())["report"];
  EXPECT_EQ(report["wraparound"], w);
}

TEST_F(Wraparound, AnAnalysisWhoseOnlyFindingIsTheGroupCanBeSaved) {
  auto c = api.Post("/api/connect", LoginBody(server()));
  ASSERT_EQ(c["ok"], true) << c.dump();
  // A threshold no table reaches: no candidates, the group still there.
  const json r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 99}, {"min_dead", 1000000}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["tables"].empty());
  ASSERT_EQ(r["wraparound"]["tables"].size(), 2u);
  const json saved = api.Post("/api/analysis/save");
  EXPECT_EQ(saved["ok"], true) << saved.dump();
}

}  // namespace
}  // namespace limpera::sessiontest
