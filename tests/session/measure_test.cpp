// POST /api/measure and the pgstattuple offer of the diagnosis, on a
// database with tables of known dead space.
#include <string>

#include "session_env.h"

namespace limpera::sessiontest {
namespace {

constexpr const char* kOddTable = "\"Sales Q1\".\"we\"\"ird x\"";

// holey: 10000 rows of ~130 bytes, half of them deleted; tight: the same
// rows, none deleted; the odd table: a name only a quoted reference reaches,
// a quarter of its rows deleted.
class Measure : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SessionSuite::SetUpTestSuite();
    if (!database()) return;
    const std::string odd = kOddTable;
    for (const std::string& sql : std::initializer_list<std::string>{
             "CREATE TABLE holey (id int, pad text) WITH (autovacuum_enabled = off); "
                         "CREATE TABLE tight (id int, pad text) WITH (autovacuum_enabled = off); "
                         "CREATE SCHEMA \"Sales Q1\"; CREATE TABLE " +
                 odd + " (id int, pad text) WITH (autovacuum_enabled = off)",
             "INSERT INTO holey SELECT g, repeat('x', 100) FROM generate_series(1, 10000) g; "
             "INSERT INTO tight SELECT g, repeat('x', 100) FROM generate_series(1, 10000) g",
             "INSERT INTO " + odd + " SELECT g, repeat('y', 100) FROM generate_series(1, 4000) g",
             "DELETE FROM holey WHERE id % 2 = 0",
             "DELETE FROM " + odd + " WHERE id % 4 = 0",
             "ANALYZE",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }
  void SetUp() override {
    SessionSuite::SetUp();
    // The test of the missing extension drops it; every other one has it.
    Run("CREATE EXTENSION IF NOT EXISTS pgstattuple");
  }

  struct Reply {
    int status = 0;
    json body;
  };
  Reply Measured(const json& body) const {
    auto res = api.Raw("POST", "/api/measure", body.dump());
    auto j = json::parse(res.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body;
    return {res.status, j};
  }
};

TEST_F(Measure, ApproxAndExactFindTheDeadSpaceBesideTheEstimate) {
  ConnectAndSelect({{"threshold", 0}, {"min_dead", 0}});
  auto state = api.Get("/api/state");
  EXPECT_EQ(state["pgstattuple"], true);
  const std::string holey = "\"public\".\"holey\"";
  ASSERT_TRUE(state["estimates"].contains(holey)) << state["estimates"].dump();
  const json estimate = state["estimates"][holey]["bloat_pct"];

  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "approx");
    auto r = Measured({{"table", holey}, {"exact", exact}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const json& m = r.body["measurement"];
    EXPECT_EQ(m["table"], holey);
    EXPECT_EQ(m["exact"], exact);
    EXPECT_EQ(m["method"], exact ? "pgstattuple" : "pgstattuple_approx");
    // Half the rows are gone: about half the heap is dead rows or free space.
    EXPECT_GT(m["bloat_pct"].get<double>(), 40.0) << m.dump();
    EXPECT_LT(m["bloat_pct"].get<double>(), 60.0) << m.dump();
    EXPECT_EQ(m["wasted_bytes"], m["dead_tuple_len"].get<std::int64_t>() + m["free_space"].get<std::int64_t>());
    EXPECT_GT(m["table_len"].get<std::int64_t>(), 10000 * 100);
    EXPECT_EQ(m["estimate_bloat_pct"], estimate);
    if (estimate.is_number()) {
      EXPECT_NEAR(m["difference_pct"].get<double>(), m["bloat_pct"].get<double>() - estimate.get<double>(), 0.051);
    }
    if (exact) {
      EXPECT_EQ(m["live_tuple_count"], 5000);
      EXPECT_EQ(m["scanned_pct"], 100.0);
    }
  }

  // The same reading of a table without deletes finds little to give back.
  auto tight = Measured({{"table", "public.tight"}, {"exact", true}});
  ASSERT_EQ(tight.status, 200) << tight.body.dump();
  EXPECT_LT(tight.body["measurement"]["bloat_pct"].get<double>(), 15.0) << tight.body.dump();
  EXPECT_EQ(tight.body["measurement"]["live_tuple_count"], 10000);
  EXPECT_EQ(tight.body["measurement"]["table"], "\"public\".\"tight\"");
}

TEST_F(Measure, KeptInTheSessionAndInTheSavedAnalysis) {
  ConnectAndSelect({{"threshold", 0}, {"min_dead", 0}});
  ASSERT_EQ(Measured({{"table", "holey"}}).status, 200);
  // A later reading of the same table replaces the earlier one.
  ASSERT_EQ(Measured({{"table", "\"public\".\"holey\""}, {"exact", true}}).status, 200);
  ASSERT_EQ(Measured({{"table", kOddTable}}).status, 200);

  auto kept = api.Get("/api/state")["measurements"];
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept["\"public\".\"holey\""]["exact"], true);
  EXPECT_EQ(kept[kOddTable]["exact"], false);

  auto saved = api.Post("/api/analysis/save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  auto report = api.Get("/api/reports/" + saved["report_id"].get<std::string>())["report"];
  EXPECT_EQ(report["measurements"], kept);

  // A new diagnosis starts with none.
  auto again = api.Post("/api/select", {{"dbname", database()->name()}});
  EXPECT_EQ(again["measurements"], json::object());
  EXPECT_EQ(api.Get("/api/state")["measurements"], json::object());
}

TEST_F(Measure, NamesThatNeedQuotingAndNamesThatNameNothing) {
  ConnectAndSelect({{"threshold", 0}, {"min_dead", 0}});
  auto odd = Measured({{"table", kOddTable}, {"exact", true}});
  ASSERT_EQ(odd.status, 200) << odd.body.dump();
  EXPECT_EQ(odd.body["measurement"]["schema"], "Sales Q1");
  EXPECT_EQ(odd.body["measurement"]["name"], "we\"ird x");
  EXPECT_EQ(odd.body["measurement"]["live_tuple_count"], 3000);

  struct Case {
    json table;
    int status;
    std::string errorStart;
  };
  const Case cases[] = {
      {"\"public\".\"nope\"", 404, "Tabela não encontrada"},
      {"HOLEY_", 404, "Tabela não encontrada"},
      // The odd name unquoted is another (missing) name, not the table.
      {"Sales Q1.we\"ird x", 400, "Nome de tabela inválido"},
      {"a.b.c.d", 400, "Nome de tabela inválido"},
      {"otherdb.public.holey", 400, "Nome de tabela inválido"},
      {"holey; DROP TABLE tight", 400, "Nome de tabela inválido"},
      {"pg_class_oid_index", 404, "Tabela não encontrada"},  // an index, not a table
      {"", 400, "Tabela ausente."},
      {"   ", 400, "Tabela ausente."},
      {7, 400, "Tabela ausente."},
      {nullptr, 400, "Tabela ausente."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table.dump());
    auto r = Measured({{"table", c.table}, {"exact", true}});
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << r.body.dump();
  }
  // Nothing the names said was run, and nothing was kept for them.
  EXPECT_EQ(Measured({{"table", "tight"}}).status, 200);
  EXPECT_EQ(api.Get("/api/state")["measurements"].size(), 2u);
}

TEST_F(Measure, WithoutTheExtensionNothingIsOfferedAndTheEndpointSaysWhy) {
  Run("DROP EXTENSION pgstattuple");
  ConnectAndSelect({{"threshold", 0}, {"min_dead", 0}});
  EXPECT_EQ(api.Get("/api/state")["pgstattuple"], false);
  auto r = Measured({{"table", "holey"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_NE(r.body["error"].get<std::string>().find("pgstattuple não está instalada"), std::string::npos)
      << r.body.dump();
  EXPECT_EQ(api.Get("/api/state")["measurements"], json::object());
}

TEST_F(Measure, NeedsASelectedDatabase) {
  auto r = Measured({{"table", "holey"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, (json{{"ok", false}, {"error", "Conecte-se e selecione um banco."}}));
  auto c = api.Post("/api/connect", LoginBody(server()));
  ASSERT_EQ(c["ok"], true);
  EXPECT_EQ(Measured({{"table", "holey"}}).status, 409);
}

}  // namespace
}  // namespace limpera::sessiontest
