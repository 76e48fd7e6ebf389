// The confidence of each candidate's estimate in POST /api/select, on tables
// whose statistics are fresh, stale and partial.
#include <chrono>
#include <string>
#include <thread>

#include "session_env.h"

namespace limpera::sessiontest {
namespace {

// fresh: analysed after its deletes; churned: half its rows updated after
// its analyse; widened: a column added after its analyse, so that column has
// no statistics; never: never analysed.
class Confidence : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SessionSuite::SetUpTestSuite();
    if (!database()) return;
    for (const char* sql : {
             "CREATE TABLE fresh (id int, pad text) WITH (autovacuum_enabled = off); "
             "CREATE TABLE churned (id int, pad text) WITH (autovacuum_enabled = off); "
             "CREATE TABLE widened (id int, pad text) WITH (autovacuum_enabled = off); "
             "CREATE TABLE never (id int, pad text) WITH (autovacuum_enabled = off)",
             "INSERT INTO fresh SELECT g, 'x' FROM generate_series(1, 2000) g; "
             "INSERT INTO churned SELECT g, 'x' FROM generate_series(1, 2000) g; "
             "INSERT INTO widened SELECT g, 'x' FROM generate_series(1, 2000) g; "
             "INSERT INTO never SELECT g, 'x' FROM generate_series(1, 2000) g",
             "DELETE FROM fresh WHERE id <= 200; DELETE FROM churned WHERE id <= 200; "
             "DELETE FROM widened WHERE id <= 200; DELETE FROM never WHERE id <= 200",
             "ANALYZE fresh; ANALYZE churned; ANALYZE widened",
             "UPDATE churned SET pad = 'y' WHERE id % 2 = 0",
             "ALTER TABLE widened ADD COLUMN note text",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }

  // The candidates by name, once the statistics counters show churned's
  // updates (they reach the views shortly after the transaction ends).
  json TablesOnceCounted() {
    json byName;
    for (int i = 0; i < 50; ++i) {
      auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}});
      EXPECT_EQ(r["ok"], true) << r.dump();
      byName = json::object();
      for (const auto& t : r["tables"]) byName[t["name"].get<std::string>()] = t;
      if (byName.contains("churned") && byName["churned"]["n_mod_since_analyze"].get<std::int64_t>() >= 900) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return byName;
  }
};

TEST_F(Confidence, EachCandidateSaysHowFarItsEstimateCanBeTrusted) {
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
  const json t = TablesOnceCounted();
  struct Case {
    const char* name;
    const char* level;
    std::string reasonStart;  // empty: no reason
  } cases[] = {
      {"fresh", "good", ""},
      {"churned", "stale", "estatísticas desatualizadas — última análise há menos de um dia, "},
      {"widened", "partial", "estatísticas parciais — 1 de 3 colunas sem estatísticas"},
      {"never", "stale", "estatísticas ausentes — a tabela nunca foi analisada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(t.contains(c.name)) << t.dump();
    const json& row = t[c.name];
    EXPECT_EQ(row["estimate_confidence"], c.level) << row.dump();
    if (c.reasonStart.empty()) {
      EXPECT_TRUE(row["estimate_reason"].is_null()) << row.dump();
    } else {
      EXPECT_EQ(row["estimate_reason"].get<std::string>().rfind(c.reasonStart, 0), 0u) << row.dump();
    }
  }
  // 900 of 1800 live rows updated since the analyse.
  EXPECT_NE(t["churned"]["estimate_reason"].get<std::string>().find(", 50% das linhas alteradas depois"),
            std::string::npos)
      << t["churned"].dump();
  EXPECT_TRUE(t["fresh"]["last_analyze"].is_string());
  EXPECT_TRUE(t["never"]["last_analyze"].is_null());
}

}  // namespace
}  // namespace limpera::sessiontest
