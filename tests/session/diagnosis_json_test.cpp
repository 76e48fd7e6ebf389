// The table, estimate and potential records as every reply writes them.
#include <gtest/gtest.h>

#include <limits>

#include "fmtutil/fmtutil.h"
#include "fmtutil/json_text.h"
#include "db/candidate_rule.h"
#include "session/diagnosis_json.h"

namespace limpera::session {
namespace {

using nlohmann::json;

db::TableInfo table(std::string schema, std::string name) {
  db::TableInfo t;
  t.schema = schema;
  t.name = name;
  t.qualifiedName = db::QualifiedName(schema, name);
  return t;
}

TEST(TableRecord, KeysWithNullTimesAndTheQuotedName) {
  auto t = table("Sales Q1", "we\"ird <b>x</b>");
  t.nLiveTup = 950;
  t.nDeadTup = 50;
  t.deadRatio = 5.0;
  t.sizeBytes = 123456789012;
  t.sizePretty = "115 GB";
  t.lastAutovacuum = std::chrono::system_clock::from_time_t(1'700'000'000);
  const json j = TableJSON(t);
  ASSERT_EQ(j.size(), 22u) << j.dump();
  EXPECT_EQ(j["schema"], "Sales Q1");
  EXPECT_EQ(j["name"], "we\"ird <b>x</b>");
  EXPECT_EQ(j["qualified_name"], "\"Sales Q1\".\"we\"\"ird <b>x</b>\"");
  EXPECT_EQ(j["n_live_tup"], 950);
  EXPECT_EQ(j["n_dead_tup"], 50);
  EXPECT_EQ(j["dead_ratio"], 5.0);
  EXPECT_EQ(j["is_large"], false);
  EXPECT_EQ(j["size_bytes"], 123456789012);
  EXPECT_EQ(j["size_pretty"], "115 GB");
  EXPECT_TRUE(j["last_vacuum"].is_null());
  EXPECT_EQ(j["last_autovacuum"], fmtutil::ISODate(*t.lastAutovacuum));
  EXPECT_TRUE(j["last_analyze"].is_null());
  EXPECT_TRUE(j["last_autoanalyze"].is_null());
  EXPECT_EQ(j["n_mod_since_analyze"], 0);
  EXPECT_EQ(j["estimate_confidence"], "good");
  EXPECT_TRUE(j["estimate_reason"].is_null());
  EXPECT_TRUE(j["xid_age"].is_null());
  EXPECT_TRUE(j["mxid_age"].is_null());
  EXPECT_TRUE(j["freeze_max_age"].is_null());
  EXPECT_TRUE(j["multixact_freeze_max_age"].is_null());
  EXPECT_EQ(j["wraparound_risk"], false);
  EXPECT_TRUE(j["candidate_reason"].is_null()) << "not a candidate";
  // Written with the program's own JSON writer, markup stays as it is.
  EXPECT_NE(fmtutil::ToCompactJSON(j)->find("<b>x</b>"), std::string::npos);
}

TEST(TableRecord, WraparoundAgesAndFlag) {
  auto t = table("public", "old");
  t.age = {.xidAge = 150000, .mxidAge = 3, .freezeMaxAge = 100000, .multixactFreezeMaxAge = 400000000, .flagged = true};
  const json j = TableJSON(t);
  EXPECT_EQ(j["xid_age"], 150000);
  EXPECT_EQ(j["mxid_age"], 3);
  EXPECT_EQ(j["freeze_max_age"], 100000);
  EXPECT_EQ(j["multixact_freeze_max_age"], 400000000);
  EXPECT_EQ(j["wraparound_risk"], true);
}

// The database's record names the limits beside the ages, its verdict and
// why; what could not be read is null, never a made-up figure.
TEST(WraparoundRecord, AgesLimitsVerdictAndGroup) {
  struct Case {
    const char* what;
    db::DatabaseAge age;
    json verdict;
  } cases[] = {
      {"attention by a flagged table",
       {.xidAge = 120000, .mxidAge = 1, .freezeMaxAge = 200000000, .multixactFreezeMaxAge = 400000000, .flaggedTables = 1},
       "atenção"},
      {"nothing could be read", {}, nullptr},
      {"critical",
       {.xidAge = db::kXidCriticalAge + 1, .mxidAge = std::nullopt, .freezeMaxAge = std::nullopt,
        .multixactFreezeMaxAge = std::nullopt, .flaggedTables = std::nullopt},
       "crítico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json j = DatabaseAgeJSON(c.age);
    const auto orNull = [](const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); };
    EXPECT_EQ(j["datfrozenxid_age"], orNull(c.age.xidAge));
    EXPECT_EQ(j["datminmxid_age"], orNull(c.age.mxidAge));
    EXPECT_EQ(j["autovacuum_freeze_max_age"], orNull(c.age.freezeMaxAge));
    EXPECT_EQ(j["autovacuum_multixact_freeze_max_age"], orNull(c.age.multixactFreezeMaxAge));
    EXPECT_EQ(j["flagged_tables"], orNull(c.age.flaggedTables));
    EXPECT_EQ(j["xid_limit"], 2147483648LL);
    EXPECT_EQ(j["critical_age"], 1073741824LL);
    EXPECT_EQ(j["verdict"], c.verdict);
    EXPECT_EQ(j["verdict_reason"], db::AssessWraparound(c.age).reason);
    EXPECT_FALSE(j.contains("tables"));
  }
  std::vector<db::TableInfo> group{table("public", "a"), table("x", "b")};
  const json w = WraparoundJSON({}, group);
  ASSERT_EQ(w["tables"].size(), 2u);
  EXPECT_EQ(w["tables"][1]["qualified_name"], "\"x\".\"b\"");
  EXPECT_TRUE(w["verdict"].is_null());
}

TEST(EstimateRecord, AbsentFigureIsNullAndNoBytes) {
  db::EstimatedPotential none{table("public", "a"), std::nullopt, 0};
  const json n = EstimateJSON(none);
  EXPECT_EQ(n, (json{{"table", "\"public\".\"a\""}, {"bloat_pct", nullptr}, {"recoverable_bytes", 0},
                     {"recoverable_pretty", "0 B"}, {"recoverable_heap_bytes", 0}, {"recoverable_toast_bytes", 0},
                     {"recoverable_index_bytes", 0}, {"estimate_rows_from", nullptr}}));
  struct Case {
    db::RowsBasis rows;
    json from;
  } cases[] = {{db::RowsBasis::LastCount, "reltuples"}, {db::RowsBasis::Counters, "n_live_tup"}};
  for (const auto& c : cases) {
    const db::TableEstimate e{.bloatPct = 12.5, .heapBytes = 1024, .toastBytes = 512, .indexBytes = 512, .rows = c.rows};
    const json j = EstimateJSON(db::PotentialOf(table("public", "b"), e));
    EXPECT_EQ(j, (json{{"table", "\"public\".\"b\""}, {"bloat_pct", 12.5}, {"recoverable_bytes", 2048},
                       {"recoverable_pretty", "2.0 kB"}, {"recoverable_heap_bytes", 1024},
                       {"recoverable_toast_bytes", 512}, {"recoverable_index_bytes", 512}, {"estimate_rows_from", c.from}}));
  }
  // Parts of an estimate that has no figure are not made up.
  const db::TableEstimate partsOnly{.bloatPct = std::nullopt, .heapBytes = 1024, .toastBytes = 0, .indexBytes = 0,
                                    .rows = db::RowsBasis::None};
  EXPECT_EQ(EstimateJSON(db::PotentialOf(table("public", "c"), partsOnly))["recoverable_bytes"], 0);
}

TEST(TableRecord, CandidateReasonInWords) {
  struct Case {
    db::CandidateReason reason;
    json text;
  } cases[] = {{db::CandidateReason::DeadTuples, "fragmentos"},
               {db::CandidateReason::FreeSpace, "espaço livre"},
               {db::CandidateReason::None, nullptr}};
  for (const auto& c : cases) {
    auto t = table("public", "t");
    t.candidateReason = c.reason;
    EXPECT_EQ(TableJSON(t)["candidate_reason"], c.text);
  }
}

// What holds back the horizon, each holder with what its kind has; the
// summary counts the kinds and the dead rows the oldest keeps.
TEST(HorizonRecord, HoldersOldestFirstWithTheirFiguresAndASummary) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  db::Horizon h;
  h.holders.push_back({.kind = db::HolderKind::Session, .pid = 4242, .user = "app", .application = "psql",
                       .client = "127.0.0.1", .state = "idle in transaction", .xminAge = 1500, .xidAge = 1499,
                       .since = now - std::chrono::minutes(12), .deadRowsHeld = 123456});
  h.holders.push_back({.kind = db::HolderKind::Slot, .name = "standby_a", .xminAge = 900, .active = false});
  h.holders.push_back({.kind = db::HolderKind::Slot, .name = "decoder", .catalogXminAge = 40, .active = true,
                       .catalogOnly = true, .deadRowsHeld = 0});
  h.deadRowsHeld = 123456;
  h.deadRowsUnknown = 7;
  h.xminAge = 1500;
  const json j = HorizonJSON(h, now);
  ASSERT_EQ(j["holders"].size(), 3u);
  const json& s = j["holders"][0];
  EXPECT_EQ(s["kind"], "session");
  EXPECT_EQ(s["kind_text"], "sessão");
  EXPECT_EQ(s["pid"], 4242);
  EXPECT_EQ(s["user"], "app");
  EXPECT_EQ(s["application"], "psql");
  EXPECT_EQ(s["client"], "127.0.0.1");
  EXPECT_EQ(s["state"], "idle in transaction");
  EXPECT_TRUE(s["name"].is_null());
  EXPECT_EQ(s["xmin_age"], 1500);
  EXPECT_EQ(s["xid_age"], 1499);
  EXPECT_EQ(s["age_s"], 720);
  EXPECT_EQ(s["since"], fmtutil::ISODate(now - std::chrono::minutes(12)));
  EXPECT_EQ(s["dead_rows_held"], 123456);
  const json& slot = j["holders"][1];
  EXPECT_EQ(slot["kind"], "slot");
  EXPECT_EQ(slot["name"], "standby_a");
  EXPECT_EQ(slot["active"], false);
  EXPECT_TRUE(slot["pid"].is_null());
  EXPECT_TRUE(slot["since"].is_null());
  EXPECT_TRUE(slot["age_s"].is_null());
  EXPECT_TRUE(slot["dead_rows_held"].is_null()) << "no start, no estimate: not 0";
  EXPECT_EQ(j["holders"][2]["catalog_only"], true);
  EXPECT_EQ(j["holders"][2]["catalog_xmin_age"], 40);
  EXPECT_EQ(j["xmin_age"], 1500);
  EXPECT_EQ(j["dead_rows_held"], 123456);
  EXPECT_EQ(j["dead_rows_unknown"], 7);
  EXPECT_EQ(j["complete"], true);
  EXPECT_EQ(j["summary"],
            "O horizonte de limpeza (xmin) está retido por 1 sessão e 2 slots de replicação: cerca de 123.456 linhas "
            "mortas não podem ser removidas enquanto isso durar — VACUUM, VACUUM FULL e REINDEX CONCURRENTLY rodam, "
            "demoram e não as removem.");

  db::Horizon nothing;
  EXPECT_TRUE(HorizonJSON(nothing, now)["summary"].is_null());
  EXPECT_EQ(HorizonJSON(nothing, now)["holders"], json::array());
  nothing.complete = false;
  EXPECT_EQ(HorizonJSON(nothing, now)["summary"],
            "O login não vê as transações das sessões de outros usuários (precisa de pg_read_all_stats): o que retém "
            "o horizonte de limpeza pode não aparecer.");
}

TEST(StatisticsResetRecord, DetectedOnlyWhenNoCountedTableHasAMaintenanceOnRecord) {
  const auto started = std::chrono::system_clock::from_time_t(1'800'000'000);
  struct Case {
    const char* what;
    db::CountersState counters;
    bool measurable;
    bool detected;
    json remedies;
  } cases[] = {
      {"after a crash", {.serverStartedAt = started, .tablesCounted = 12, .anyMaintained = false}, true, true,
       json::array({"analyze_only", "measure"})},
      {"after a crash, without pgstattuple", {.serverStartedAt = started, .tablesCounted = 12, .anyMaintained = false},
       false, true, json::array({"analyze_only"})},
      {"one table analysed since", {.tablesCounted = 12, .anyMaintained = true}, true, false, json::array()},
      {"an empty database", {.tablesCounted = 0, .anyMaintained = false}, true, false, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json j = CountersJSON(c.counters, c.measurable);
    EXPECT_EQ(j["detected"], c.detected);
    EXPECT_EQ(j["remedies"], c.remedies);
    EXPECT_EQ(j["tables_counted"], c.counters.tablesCounted);
    EXPECT_EQ(j["any_maintained"], c.counters.anyMaintained);
    EXPECT_TRUE(j["stats_reset_at"].is_null());
    EXPECT_EQ(j["message"].is_null(), !c.detected);
  }
  const json crash = CountersJSON(cases[0].counters, true);
  EXPECT_EQ(crash["server_started_at"], fmtutil::ISODate(started));
  EXPECT_EQ(crash["message"],
            "As estatísticas do servidor não registram VACUUM nem ANALYZE de nenhuma das 12 tabelas com linhas "
            "(servidor iniciado em " + fmtutil::ISODate(started) + "): foram zeradas (uma queda do servidor, "
            "pg_stat_reset) ou nunca coletadas. As linhas mortas aparecem como 0 até um ANALYZE de cada tabela ou "
            "uma medição exata (pgstattuple).");
}

TEST(Records, FiguresThatJSONCannotHoldDoNotBreakTheReply) {
  auto t = table("public", "t");
  t.deadRatio = std::numeric_limits<double>::quiet_NaN();
  db::EstimatedPotential e{t, std::numeric_limits<double>::infinity(), 0};
  db::AggregatePotential p{0, 1, std::numeric_limits<double>::quiet_NaN()};
  const json all = {TableJSON(t), EstimateJSON(e), PotentialJSON(p)};
  ASSERT_TRUE(fmtutil::ToCompactJSON(all).has_value());
  EXPECT_EQ(all[0]["dead_ratio"], 0.0);
  EXPECT_TRUE(all[1]["bloat_pct"].is_null());
  EXPECT_TRUE(all[2]["avg_bloat_pct"].is_null());
}

TEST(PotentialRecord, NoCandidates) {
  EXPECT_EQ(PotentialJSON(db::AggregatePotentialFrom({})),
            (json{{"total_recoverable_pretty", "0 B"}, {"n_actionable", 0}, {"avg_bloat_pct", nullptr},
                  {"total_recoverable_bytes", 0}, {"n_free_space", 0}, {"free_space_bytes", 0}, {"quick_note", nullptr}}));
}

// The tables that are candidates by their free space alone are counted
// apart, with what they would give back: a quick run leaves exactly that.
TEST(PotentialRecord, FreeSpaceCandidatesAndTheQuickNote) {
  auto byDead = table("public", "a");
  byDead.candidateReason = db::CandidateReason::DeadTuples;
  auto bySpace = table("public", "b");
  bySpace.candidateReason = db::CandidateReason::FreeSpace;
  const std::vector<db::EstimatedPotential> list{
      db::PotentialOf(byDead, {.bloatPct = 30.0, .heapBytes = 3000, .rows = db::RowsBasis::LastCount}),
      db::PotentialOf(bySpace, {.bloatPct = 40.0, .heapBytes = 4000, .indexBytes = 1000, .rows = db::RowsBasis::LastCount}),
  };
  const json j = PotentialJSON(db::AggregatePotentialFrom(list));
  EXPECT_EQ(j["total_recoverable_bytes"], 8000);
  EXPECT_EQ(j["n_free_space"], 1);
  EXPECT_EQ(j["free_space_bytes"], 5000);
  EXPECT_EQ(j["n_actionable"], 2);
  EXPECT_EQ(j["avg_bloat_pct"], 35.0);
  EXPECT_EQ(j["quick_note"], db::kQuickSkipsFreeSpace);
}

TEST(EstimatesByTable, KeyedByTableTextLaterWinsOddOnesUnderEmptyKey) {
  const json list = json::array({
      {{"table", "\"public\".\"a\""}, {"n", 1}},
      {{"table", 42}, {"n", 2}},
      {{"table", "\"public\".\"a\""}, {"n", 3}},
      {{"n", 4}},
  });
  const json want = {{"\"public\".\"a\"", {{"table", "\"public\".\"a\""}, {"n", 3}}}, {"", {{"n", 4}}}};
  EXPECT_EQ(EstimatesByTable(list), want);
  EXPECT_EQ(EstimatesByTable(nullptr), json::object());
  EXPECT_EQ(EstimatesByTable(json::array()), json::object());
}

}  // namespace
}  // namespace limpera::session
