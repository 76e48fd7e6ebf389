// The confidence of each candidate's estimate in POST /api/select, on tables
// whose statistics are fresh, stale and partial.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session_env.h"

namespace limpera::sessiontest {
namespace {

// fresh: analysed after its deletes; churned: half its rows updated after
// its analyse; widened: a column added after its analyse, so that column has
// no statistics; never: never analysed.
class Confidence : public SessionSuite {
 protected:
  // Hides the base version, so it has to call it first: that is where the database comes from.
  // With no database there is nothing to fill.
  static void SetUpTestSuite() {
    SessionSuite::SetUpTestSuite();
    if (!database()) return;
    // The order gives each table its state. The deletes come before ANALYZE, so they do not count
    // as later changes; the update and the new column come after it. Autovacuum is off so that no
    // background run refreshes the statistics in between. Of 2000 rows 1800 stay, and the even ids
    // from 202 to 2000 make 900 updated rows, half of them.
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
        // Records the error and stops, because the later statements need the tables and rows of
        // the earlier ones.
        SetupError() = r.error();
        return;
      }
    }
  }

  // The candidates by name, once the statistics counters show churned's
  // updates (they reach the views shortly after the transaction ends).
  json TablesOnceCounted() {
    // Polls for about 10 s (50 times 200 ms) and then returns the last reply even if the counters
    // never caught up, so it is the caller's checks that fail. The zero threshold and zero
    // min_dead keep the small tables from being filtered out.
    json byName;
    for (int i = 0; i < 50; ++i) {
      auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}});
      EXPECT_EQ(r["ok"], true) << r.dump();
      byName = json::object();
      for (const auto& t : r["tables"]) byName[t["name"].get<std::string>()] = t;
      // 900 is the number of rows the setup updated. The contains test comes first because reading
      // a number from a missing entry would throw.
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
    // Needed before the lookup: on a const json, operator[] with a missing key is undefined
    // behaviour.
    ASSERT_TRUE(t.contains(c.name)) << t.dump();
    const json& row = t[c.name];
    EXPECT_EQ(row["estimate_confidence"], c.level) << row.dump();
    if (c.reasonStart.empty()) {
      EXPECT_TRUE(row["estimate_reason"].is_null()) << row.dump();
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
      // text may vary; for churned, its percentage is checked after the loop.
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

namespace limpera::sessiontest {
namespace {

// The offered ANALYZE: a run of its own that only analyses the one table,
// after which its estimate is trusted again.
TEST_F(Confidence, AnalyzeOnlyRunOfTheStaleTableMendsItsEstimate) {
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
  json t = TablesOnceCounted();
  // The starting point has to be stale, otherwise "good" at the end would say nothing about the
  // run.
  ASSERT_EQ(t["churned"]["estimate_confidence"], "stale") << t["churned"].dump();
  const std::string churned = t["churned"]["qualified_name"].get<std::string>();
  // Kept for the last check, which compares the dead rows before and after the run.
  const std::int64_t deadBefore = t["churned"]["n_dead_tup"].get<std::int64_t>();

  // Without a table the request is turned down with a fixed error. It is sent before the valid
  // one, so no run is in progress that could be the reason for the refusal.
  EXPECT_EQ(api.Post("/api/run", {{"analyze_only", true}}),
            (json{{"ok", false}, {"error", "Parâmetros inválidos."}}))
      << "an ANALYZE run names its table";
  // The reply only says that the run has started. The work goes on after it, so the state is
  // polled until running turns false, for at most 60 s.
  auto started = api.Post("/api/run", {{"analyze_only", true}, {"table", churned}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json st;
  while (std::chrono::steady_clock::now() < deadline) {
    st = api.Get("/api/state");
    if (st["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Fails here if the deadline passed, before the events of an unfinished run are read.
  ASSERT_EQ(st["running"], false);
  const json& info = st["run_info"];
  std::vector<std::string> kinds;
  for (const auto& e : info["events"]) kinds.push_back(e["type"].get<std::string>());
  // Only the presence of the two events is checked, not their position or what else was sent.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "table_done"), kinds.end()) << info.dump();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "run_summary"), kinds.end()) << info.dump();
  for (const auto& e : info["events"]) {
    if (e["type"] == "run_started") {
      EXPECT_EQ(e["mode"], "análise") << e.dump();
    }
    if (e["type"] == "table_started") {
      EXPECT_EQ(e["table"], churned) << "only the named table";
    }
  }

  auto reports = api.Get("/api/reports")["reports"];
  // Has to hold before the first entry is read. The run just finished is expected at the front of
  // the list.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0]["mode"], "análise") << reports.dump();

  // Stays null until churned turns up in a reply, which is why the loop tests is_object before it
  // looks inside. The new statistics may take a moment to show, so the selection is repeated for
  // up to 50 rounds.
  json after;
  for (int i = 0; i < 50; ++i) {
    auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}});
    for (const auto& row : r["tables"])
      if (row["name"] == "churned") after = row;
    if (after.is_object() && after["estimate_confidence"] == "good") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(after["estimate_confidence"], "good") << after.dump();
  EXPECT_TRUE(after["estimate_reason"].is_null());
  EXPECT_TRUE(after["last_analyze"].is_string());
  // ANALYZE gives no space back: the dead rows are still there.
  EXPECT_GE(after["n_dead_tup"].get<std::int64_t>(), deadBefore) << after.dump();
}

}  // namespace
}  // namespace limpera::sessiontest
