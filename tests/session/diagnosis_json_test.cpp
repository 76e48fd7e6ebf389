// The table, estimate and potential records as every reply writes them.
#include <gtest/gtest.h>

#include <limits>

#include "fmtutil/fmtutil.h"
#include "fmtutil/json_text.h"
#include "session/diagnosis_json.h"

namespace limpera::session {
namespace {

using nlohmann::json;

// Checks the JSON records of the session against structures built by hand, so no server is needed.
// table() fills in the three name fields and leaves the rest at their defaults, which lets a test
// set the few figures it is about and see how the untouched ones are written. Absent figures come
// out as null, while byte counts come out as 0 with a matching text.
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
  // The exact count makes an added key fail here, which the checks by name below would not notice.
  // It is fatal because operator[] on a const json needs its key to exist.
  ASSERT_EQ(j.size(), 21u) << j.dump();
  EXPECT_EQ(j["schema"], "Sales Q1");
  EXPECT_EQ(j["name"], "we\"ird <b>x</b>");
  // Each part is quoted on its own and a quote inside a name is doubled, so we"ird becomes
  // "we""ird". The plain name above keeps its single quote.
  EXPECT_EQ(j["qualified_name"], "\"Sales Q1\".\"we\"\"ird <b>x</b>\"");
  EXPECT_EQ(j["n_live_tup"], 950);
  EXPECT_EQ(j["n_dead_tup"], 50);
  EXPECT_EQ(j["dead_ratio"], 5.0);
  EXPECT_EQ(j["is_large"], false);
  // The size is larger than 32 bits can hold, so a narrowing on the way into the record would show
  // here.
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
  // Written with the program's own JSON writer, markup stays as it is.
  EXPECT_NE(fmtutil::ToCompactJSON(j)->find("<b>x</b>"), std::string::npos);
}

TEST(TableRecord, WraparoundAgesAndFlag) {
  auto t = table("public", "old");
  // The transaction age is past its limit, 150000 against 100000, while the multixact age of 3 is
  // far below its own. The flag is set by hand, as the database layer's verdict is not under test
  // here.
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
  // In the first case the age of 120000 is far below the limit of 200000000, so the one flagged
  // table is what brings the verdict. In the last case one more than kXidCriticalAge is enough,
  // although nothing else could be read. With no figures at all the verdict is null, not a good
  // one.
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
    // Both limits are written out as numbers instead of through the constants, so a change of a
    // constant shows up as a changed reply. The critical age is half the limit.
    EXPECT_EQ(j["xid_limit"], 2147483648LL);
    EXPECT_EQ(j["critical_age"], 1073741824LL);
    EXPECT_EQ(j["verdict"], c.verdict);
    EXPECT_EQ(j["verdict_reason"], db::AssessWraparound(c.age).reason);
    // The group of tables belongs to WraparoundJSON, checked below; the plain age record must not
    // carry it.
    EXPECT_FALSE(j.contains("tables"));
  }
  std::vector<db::TableInfo> group{table("public", "a"), table("x", "b")};
  // An empty age beside two tables: the group is still written, in the order given, and its
  // presence alone does not produce a verdict.
  const json w = WraparoundJSON({}, group);
  ASSERT_EQ(w["tables"].size(), 2u);
  EXPECT_EQ(w["tables"][1]["qualified_name"], "\"x\".\"b\"");
  EXPECT_TRUE(w["verdict"].is_null());
}

TEST(EstimateRecord, AbsentFigureIsNullAndNoBytes) {
  db::EstimatedPotential none{table("public", "a"), std::nullopt, 0};
  db::EstimatedPotential some{table("public", "b"), 12.5, 2048};
  const json n = EstimateJSON(none), s = EstimateJSON(some);
  // Whole objects are compared, so an extra key fails as well. A missing percentage is null, but
  // its bytes stay a number, 0, shown as "0 B"; 2048 bytes become "2.0 kB".
  EXPECT_EQ(n, (json{{"table", "\"public\".\"a\""}, {"bloat_pct", nullptr}, {"recoverable_bytes", 0}, {"recoverable_pretty", "0 B"}}));
  EXPECT_EQ(s, (json{{"table", "\"public\".\"b\""}, {"bloat_pct", 12.5}, {"recoverable_bytes", 2048}, {"recoverable_pretty", "2.0 kB"}}));
}

TEST(Records, FiguresThatJSONCannotHoldDoNotBreakTheReply) {
  auto t = table("public", "t");
  t.deadRatio = std::numeric_limits<double>::quiet_NaN();
  db::EstimatedPotential e{t, std::numeric_limits<double>::infinity(), 0};
  db::AggregatePotential p{0, 1, std::numeric_limits<double>::quiet_NaN()};
  // Three objects in braces make a JSON array here, which is why the records are read back by
  // index.
  const json all = {TableJSON(t), EstimateJSON(e), PotentialJSON(p)};
  ASSERT_TRUE(fmtutil::ToCompactJSON(all).has_value());
  // A json value can hold NaN as a number and would turn it into null just when written, so these
  // checks show that the record functions themselves replace it. The dead ratio falls back to 0.0,
  // the two bloat figures to null.
  EXPECT_EQ(all[0]["dead_ratio"], 0.0);
  EXPECT_TRUE(all[1]["bloat_pct"].is_null());
  EXPECT_TRUE(all[2]["avg_bloat_pct"].is_null());
}

TEST(PotentialRecord, NoCandidates) {
  EXPECT_EQ(PotentialJSON(db::AggregatePotentialFrom({})),
            (json{{"total_recoverable_pretty", "0 B"}, {"total_recoverable_bytes", 0}, {"n_actionable", 0},
                  {"avg_bloat_pct", nullptr}}));
}

TEST(EstimatesByTable, KeyedByTableTextLaterWinsOddOnesUnderEmptyKey) {
  const json list = json::array({
      {{"table", "\"public\".\"a\""}, {"n", 1}},
      {{"table", 42}, {"n", 2}},
      {{"table", "\"public\".\"a\""}, {"n", 3}},
      {{"n", 4}},
  });
  const json want = {{"\"public\".\"a\"", {{"table", "\"public\".\"a\""}, {"n", 3}}}, {"", {{"n", 4}}}};
  // The entry with n 3 replaces the one with n 1 under the same table. The entry whose table is 42
  // and the one without a table both fall under the empty key, where n 4 comes later and wins over
  // n 2.
  EXPECT_EQ(EstimatesByTable(list), want);
  // A list that was never made gives an empty object, the same as an empty list, so a reader can
  // look up keys without a null check.
  EXPECT_EQ(EstimatesByTable(nullptr), json::object());
  EXPECT_EQ(EstimatesByTable(json::array()), json::object());
}

}  // namespace
}  // namespace limpera::session
