// Tables at their freeze limit: a run of the wraparound group freezes the
// tables asked for (and only those still flagged), whatever their dead
// tuples, and its report holds the ages before and after; a flagged
// candidate of an ordinary quick run is frozen too, an unflagged one keeps
// its age.
#include <gtest/gtest.h>

#include "api/read_body.h"
#include "api/run.h"
#include "http/request.h"
#include "run/maintenance_run.h"
#include "run_env.h"

namespace limpera::runtest {
namespace {

// Enough for a table whose own limit is the lowest the server accepts.
constexpr std::int64_t kConsumed = 110000;
constexpr const char* kLowLimit = " WITH (autovacuum_freeze_max_age = 100000)";

json startRun(Endpoint at, const std::string& rawBody) {
  http::Request req;
  req.method = "POST";
  req.body = rawBody;
  const json body = api::ReadBody(req);
  api::RouteContext ctx{req, body, {}, at.runs};
  const auto res = api::ApiRun(at.state, ctx);
  EXPECT_EQ(res.status, 200) << res.body;
  return json::parse(res.body, nullptr, false);
}

class WraparoundRun : public RunTest {
 protected:
  // aged and spare: flagged by their own low limit, no dead tuples;
  // dead: a dead-tuple candidate without a limit of its own.
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    Run(std::string("CREATE TABLE aged (id int)") + kLowLimit + "; CREATE TABLE spare (id int)" + kLowLimit +
        "; INSERT INTO aged SELECT generate_series(1, 500); INSERT INTO spare SELECT generate_series(1, 50)");
    MakeTable("dead", 2000, 40, 2);
    Consume();
  }

  void Consume() {
    Run("DO $$ BEGIN FOR i IN 1.." + std::to_string(kConsumed) + " LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$");
  }

  db::TableAge AgeOf(const std::string& table) {
    auto c = Open();
    return Manager()->GetTableAge(c, "public", table);
  }
};

TEST_F(WraparoundRun, GroupRunFreezesTheAskedTableAndReportsAgesBeforeAndAfter) {
  ASSERT_TRUE(AgeOf("aged").flagged);
  ASSERT_TRUE(AgeOf("spare").flagged);
  const std::int64_t deadAgeBefore = AgeOf("dead").xidAge.value_or(0);
  const auto before = PrintAll();

  // Full mode, the index phase and several cycles asked for: a freeze run
  // is one plain pass without index phase whatever the page sends.
  EXPECT_EQ(startRun(At(), R"({"wraparound_tables": [" public.aged "], "quick": false, "reindex": true,
                                   "max_cycles": 7, "threshold": 1, "min_dead": 1})"),
            (json{{"ok", true}}));
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(CheckEventOrder(Events()), "");
  const auto started = Of("run_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["mode"], "rápido");
  EXPECT_EQ(started[0]["reindex"], false);

  const json report = Report();
  ASSERT_TRUE(report.is_object()) << RunInfoJSON().dump();
  EXPECT_EQ(report["max_cycles"], 1);
  EXPECT_EQ(report["wraparound_tables"], json::array({"public.aged"}));
  ASSERT_EQ(report["results"].size(), 1u) << report["results"].dump();
  const json& r = report["results"][0];
  EXPECT_EQ(r["name"], "aged");
  EXPECT_EQ(r["outcome"], "SUCCESS") << r.dump();
  EXPECT_EQ(r["wraparound_risk"], true);
  EXPECT_GE(r["xid_age_before"].get<std::int64_t>(), kConsumed);
  EXPECT_LT(r["xid_age_after"].get<std::int64_t>(), 1000) << "FREEZE lowered the table's age";
  EXPECT_TRUE(r["mxid_age_before"].is_number());
  EXPECT_TRUE(r["mxid_age_after"].is_number());
  EXPECT_EQ(r["wraparound_risk_after"], false);

  const json& dbBefore = report["wraparound_before"];
  const json& dbAfter = report["wraparound_after"];
  EXPECT_EQ(dbBefore["flagged_tables"], 2);
  EXPECT_EQ(dbAfter["flagged_tables"], 1) << "spare was not asked for";
  EXPECT_EQ(dbBefore["verdict"], "atenção");
  EXPECT_GE(dbBefore["datfrozenxid_age"].get<std::int64_t>(), kConsumed);
  EXPECT_EQ(dbBefore["xid_limit"], 2147483648LL);

  // What the report says is what the catalogue says now.
  const db::TableAge aged = AgeOf("aged");
  EXPECT_FALSE(aged.flagged);
  EXPECT_LT(aged.xidAge.value_or(kConsumed), 1000);
  EXPECT_TRUE(AgeOf("spare").flagged);
  EXPECT_GE(AgeOf("dead").xidAge.value_or(0), deadAgeBefore) << "the dead-tuple candidate was not part of the run";
  EXPECT_EQ(PrintAll(), before);
}

TEST_F(WraparoundRun, OrdinaryRunFreezesAFlaggedCandidateOnlyAndTablesNoLongerFlaggedAreSkipped) {
  MakeTable("deadaged", 2000, 40, 2);
  Run("ALTER TABLE deadaged SET (autovacuum_freeze_max_age = 100000)");
  Consume();
  ASSERT_TRUE(AgeOf("deadaged").flagged);
  ASSERT_FALSE(AgeOf("dead").flagged);
  const auto before = PrintAll();

  run::MaintenanceOptions o;
  o.threshold = 1.0;
  o.minDead = 10;
  // Quick mode: a plain VACUUM leaves young rows unfrozen (a rewrite by
  // VACUUM FULL freezes every row it copies anyway).
  o.useFull = false;
  o.reindex = false;
  o.maxCycles = 1;
  InstallHandle();
  run::RunMaintenance(State(), o, FastTimings());
  const json report = Report();
  ASSERT_TRUE(report.is_object()) << RunInfoJSON().dump();
  ASSERT_EQ(report["results"].size(), 2u) << "only the dead-tuple candidates";
  for (const auto& r : report["results"]) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["outcome"], "SUCCESS");
    const bool flagged = r["name"] == "deadaged";
    EXPECT_EQ(r["wraparound_risk"], flagged);
    EXPECT_EQ(r["wraparound_risk_after"], false);
    if (flagged) EXPECT_LT(r["xid_age_after"].get<std::int64_t>(), 1000);
    else EXPECT_GE(r["xid_age_after"].get<std::int64_t>(), kConsumed) << "no FREEZE for a table not flagged";
  }
  EXPECT_EQ(report["wraparound_tables"], json::array());
  EXPECT_TRUE(AgeOf("aged").flagged) << "the group is not part of an ordinary run";
  // Counted by the cycle's candidate statement before, and again at the end
  // (the cycle limit: the last statement saw the tables before their VACUUM).
  EXPECT_EQ(report["wraparound_before"]["flagged_tables"], 3) << "aged, spare and deadaged";
  EXPECT_EQ(report["wraparound_after"]["flagged_tables"], 2) << "deadaged frozen";

  // Asked for, but no longer flagged (frozen meanwhile): nothing to do.
  Run("VACUUM (FREEZE) aged");
  EXPECT_EQ(startRun(At(), R"({"wraparound_tables": ["public.aged"]})"), (json{{"ok", true}}));
  ASSERT_TRUE(WaitRunEnd());
  EXPECT_EQ(Of("all_clean").size(), 1u);
  EXPECT_EQ(Report()["results"].size(), 0u);
  // Nothing maintained after the statement that found nothing to do: its
  // count is the count at the end.
  EXPECT_EQ(Report()["wraparound_before"]["flagged_tables"], 1) << "spare alone";
  EXPECT_EQ(Report()["wraparound_after"]["flagged_tables"], 1);
  EXPECT_EQ(PrintAll(), before);
}

TEST_F(WraparoundRun, MalformedGroupRequestsAreRefused) {
  const json invalid = {{"ok", false}, {"error", "Parâmetros inválidos."}};
  for (const char* b : {R"({"wraparound_tables": "public.aged"})", R"({"wraparound_tables": [""]})",
                        R"({"wraparound_tables": ["  "]})", R"({"wraparound_tables": [1]})",
                        R"({"wraparound_tables": [null]})", R"({"wraparound_tables": {"a": "b"}})",
                        R"({"wraparound_tables": ["public.aged"], "analyze_only": true, "table": "public.aged"})",
                        R"({"wraparound_tables": ["public.aged"], "table": "public.dead"})"}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(startRun(At(), b), invalid);
    EXPECT_FALSE(State()->Run());
  }
  EXPECT_FALSE(State()->RunInfoSnapshot());
  EXPECT_TRUE(AgeOf("aged").flagged);
}

}  // namespace
}  // namespace limpera::runtest
