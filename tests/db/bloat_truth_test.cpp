// The estimate against the truth: tables of known shape, each estimated as
// a selection reads it, then rewritten with VACUUM FULL, the space it gave
// back measured. Tables of at most 30,000 rows, which ANALYZE reads whole,
// so their statistics are the same on every run.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "db/run_figures.h"
#include "db_env.h"

namespace limpera::dbtest {
namespace {

constexpr std::int64_t kPage = 8192;

// Each shape's set-up. Every statement runs in a session of its own (a
// VACUUM takes no transaction block, and a load analysed in its own
// transaction would count its rows as changed after the ANALYZE).
struct Shape {
  const char* table;
  std::vector<const char*> setup;
};

const Shape kShapes[] = {
    {"compact",
     {"CREATE TABLE compact (id int, a int, b text); "
      "INSERT INTO compact SELECT g, g % 1000, md5(g::text) FROM generate_series(1, 20000) g; "
      "ALTER TABLE compact ADD PRIMARY KEY (id); ANALYZE compact"}},
    {"padded",
     {"CREATE TABLE padded (a bool, b int8, c bool, d int8, e bool, f int8, g bool, h int8); "
      "INSERT INTO padded SELECT g % 2 = 0, g, g % 3 = 0, g, g % 5 = 0, g, g % 7 = 0, g FROM generate_series(1, 30000) g; "
      "ANALYZE padded"}},
    {"null_heavy",
     {"CREATE TABLE null_heavy (id int, a text, b int8, c text, d int8, e text, f timestamptz); "
      "INSERT INTO null_heavy SELECT g, CASE WHEN g % 10 < 3 THEN md5(g::text) END, CASE WHEN g % 10 < 2 THEN g END, "
      "CASE WHEN g % 7 < 2 THEN repeat('c', 40) END, CASE WHEN g % 3 = 0 THEN g END, "
      "CASE WHEN g % 10 = 0 THEN md5(g::text) || md5(g::text) END, CASE WHEN g % 4 = 0 THEN now() END "
      "FROM generate_series(1, 30000) g; "
      "DELETE FROM null_heavy WHERE id % 10 IN (1, 4, 7); ANALYZE null_heavy"}},
    {"wide",
     {"CREATE TABLE wide (id int, c1 text, c2 text, c3 text, c4 text, c5 text, c6 text, c7 text, c8 text, c9 text, "
      "c10 text, c11 text, c12 text); "
      "INSERT INTO wide SELECT g, md5(g::text), md5((g+1)::text), md5((g+2)::text), md5((g+3)::text), "
      "md5((g+4)::text), md5((g+5)::text), md5((g+6)::text), md5((g+7)::text), md5((g+8)::text), md5((g+9)::text), "
      "md5((g+10)::text), md5((g+11)::text) FROM generate_series(1, 10000) g; "
      "DELETE FROM wide WHERE id % 2 = 0; ANALYZE wide"}},
    {"narrow",
     {"CREATE TABLE narrow (id int, v int); INSERT INTO narrow SELECT g, g FROM generate_series(1, 30000) g; "
      "DELETE FROM narrow WHERE id % 2 = 0; ANALYZE narrow"}},
    {"fill70",
     {"CREATE TABLE fill70 (id int, v text) WITH (fillfactor = 70); "
      "INSERT INTO fill70 SELECT g, md5(g::text) FROM generate_series(1, 25000) g; "
      "DELETE FROM fill70 WHERE id % 5 IN (1, 3); ANALYZE fill70"}},
    {"toasted",
     {"CREATE TABLE toasted (id int, payload text); ALTER TABLE toasted ALTER payload SET STORAGE EXTERNAL; "
      "INSERT INTO toasted SELECT g, (SELECT string_agg(md5(g::text || '.' || k), '') FROM generate_series(1, 128) k) "
      "FROM generate_series(1, 1000) g; "
      "DELETE FROM toasted WHERE id % 2 = 0; ANALYZE toasted"}},
    {"indexed",
     {"CREATE TABLE indexed (id int PRIMARY KEY, grp int, code text, ts timestamptz); "
      "INSERT INTO indexed SELECT g, g % 100, md5(g::text), now() - g * interval '1 second' "
      "FROM generate_series(1, 25000) g; "
      "CREATE INDEX ON indexed (grp); CREATE INDEX ON indexed (code); CREATE INDEX ON indexed (ts); "
      "DELETE FROM indexed WHERE id % 2 = 0; ANALYZE indexed"}},
    // Analysed before 60 % of its rows went: the last count says 25,000.
    {"stale",
     {"CREATE TABLE stale (id int, v text); INSERT INTO stale SELECT g, md5(g::text) FROM generate_series(1, 25000) g; "
      "ANALYZE stale",
      "DELETE FROM stale WHERE id % 5 < 3"}},
    // A plain VACUUM leaves the room of 40 % of the rows, and no dead tuple.
    {"free_space",
     {"CREATE TABLE free_space (id int, v text); "
      "INSERT INTO free_space SELECT g, md5(g::text) FROM generate_series(1, 60000) g; ANALYZE free_space",
      "DELETE FROM free_space WHERE id % 5 IN (0, 2)", "VACUUM ANALYZE free_space"}},
    {"one_page",
     {"CREATE TABLE one_page (id int, v text); "
      "INSERT INTO one_page SELECT g, md5(g::text) FROM generate_series(1, 40) g; "
      "DELETE FROM one_page WHERE id % 8 = 0; ANALYZE one_page"}},
};

class BloatTruth : public DbSuite {
 protected:
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    for (const auto& shape : kShapes) {
      for (std::string_view steps : shape.setup) {
        for (std::size_t at = 0; at < steps.size();) {
          const auto end = std::min(steps.find("; ", at), steps.size());
          if (auto r = database()->Run(steps.substr(at, end - at)); !r) {
            SetupError() = std::string(shape.table) + ": " + r.error();
            return;
          }
          at = end + 2;
        }
      }
    }
  }

  static std::int64_t totalSize(db::pg::Conn& c, const std::string& table) {
    return c.QueryValue<std::int64_t>("SELECT pg_total_relation_size($1::regclass)", db::pg::Params(table)).value_or(-1);
  }
};

TEST_F(BloatTruth, EachEstimateIsWhatTheRewriteGivesBack) {
  struct Case {
    const char* table;
    // How far the estimate may be from the truth: a share of what was freed,
    // or (where nothing is to be freed) of the table's size.
    double ofTruth;
    double ofSize;
    // What the fixture must show for the case to mean anything.
    double freedAtLeast;  // share of the size
    db::Confidence confidence;
    db::RowsBasis rows;
  } cases[] = {
      {"compact", 0, 0.01, 0, db::Confidence::Good, db::RowsBasis::LastCount},
      {"padded", 0, 0.01, 0, db::Confidence::Good, db::RowsBasis::LastCount},
      {"null_heavy", 0.10, 0, 0.20, db::Confidence::Good, db::RowsBasis::LastCount},
      {"wide", 0.05, 0, 0.40, db::Confidence::Good, db::RowsBasis::LastCount},
      {"narrow", 0.05, 0, 0.40, db::Confidence::Good, db::RowsBasis::LastCount},
      {"fill70", 0.05, 0, 0.30, db::Confidence::Good, db::RowsBasis::LastCount},
      {"toasted", 0.05, 0, 0.40, db::Confidence::Good, db::RowsBasis::LastCount},
      {"indexed", 0.05, 0, 0.40, db::Confidence::Good, db::RowsBasis::LastCount},
      {"stale", 0.10, 0, 0.50, db::Confidence::Stale, db::RowsBasis::Counters},
      {"free_space", 0.05, 0, 0.30, db::Confidence::Good, db::RowsBasis::LastCount},
      {"one_page", 0, 0, 0, db::Confidence::Good, db::RowsBasis::LastCount},
  };
  auto c = Open();
  auto m = Manager();
  auto reading = m.ReadCandidates(c, database()->name(), "pgstattuple", 0, 0);
  ASSERT_TRUE(reading) << reading.error().message;
  std::map<std::string, db::EstimatedPotential> byName;
  for (const auto& e : reading->estimates) byName[e.table.name] = e;

  for (const auto& k : cases) {
    SCOPED_TRACE(k.table);
    ASSERT_TRUE(byName.contains(k.table));
    const db::EstimatedPotential& e = byName[k.table];
    ASSERT_TRUE(e.bloatPct) << "an estimate";
    EXPECT_EQ(e.table.confidence.level, k.confidence) << e.table.confidence.reason;
    EXPECT_EQ(e.rows, k.rows);
    EXPECT_EQ(e.recoverableBytes, e.recoverableHeapBytes + e.recoverableToastBytes + e.recoverableIndexBytes);
    EXPECT_EQ(db::TableBloatEstimate(c, "public", k.table), e.bloatPct) << "the run's figure is the selection's";

    const std::int64_t before = totalSize(c, k.table);
    ASSERT_EQ(before, e.table.sizeBytes) << "nothing changed the table since the reading";
    ASSERT_TRUE(c.Exec(fmt::format("VACUUM FULL {}", k.table)));
    const std::int64_t freed = before - totalSize(c, k.table);
    ASSERT_GE(freed, 0);
    EXPECT_GE(freed, static_cast<std::int64_t>(k.freedAtLeast * static_cast<double>(before)))
        << "the fixture has this much to give back";
    if (k.ofTruth == 0 && k.ofSize == 0) {
      EXPECT_EQ(e.recoverableBytes, 0) << "a table of one page gives nothing back";
      EXPECT_EQ(freed, 0);
      EXPECT_EQ(*e.bloatPct, 0.0);
      continue;
    }
    // Two pages of slack for the rounding of a page's last rows.
    const double allowed = k.ofTruth * static_cast<double>(freed) + k.ofSize * static_cast<double>(before) + 2 * kPage;
    EXPECT_LE(std::fabs(static_cast<double>(e.recoverableBytes - freed)), allowed)
        << "estimated " << e.recoverableBytes << " (heap " << e.recoverableHeapBytes << ", TOAST "
        << e.recoverableToastBytes << ", indexes " << e.recoverableIndexBytes << ") of " << before << ", freed "
        << freed;
  }
  const auto& toasted = byName["toasted"];
  EXPECT_GT(toasted.recoverableToastBytes, toasted.recoverableBytes * 9 / 10) << "the TOAST table holds the waste";
  const auto& indexed = byName["indexed"];
  EXPECT_GT(indexed.recoverableIndexBytes, indexed.recoverableBytes / 3) << "four indexes shrink too";
}

// A selection at the usual limits offers the table whose plain VACUUM left
// its space inside, though it has no dead tuple, and says why; a run's
// list without the free-space rule leaves it out, as a quick run must.
TEST_F(BloatTruth, FreeSpaceMakesACandidateWithoutDeadTuples) {
  // A table of its own: the other case rewrites the suite's.
  for (const char* sql : {"CREATE TABLE roomy (id int, v text)",
                          "INSERT INTO roomy SELECT g, md5(g::text) FROM generate_series(1, 60000) g",
                          "ANALYZE roomy", "DELETE FROM roomy WHERE id % 5 IN (0, 2)", "VACUUM ANALYZE roomy"}) {
    Run(sql);
  }
  auto c = Open();
  auto m = Manager();
  ASSERT_EQ(m.GetDeadTuples(c, "public", "roomy"), 0) << "the VACUUM removed them";
  auto reading = m.ReadCandidates(c, database()->name(), "pgstattuple", 0.01, 100);
  ASSERT_TRUE(reading) << reading.error().message;
  std::map<std::string, db::CandidateReason> reasons;
  for (const auto& e : reading->estimates) reasons[e.table.name] = e.table.candidateReason;
  const std::map<std::string, db::CandidateReason> want = {
      {"roomy", db::CandidateReason::FreeSpace},
      {"narrow", db::CandidateReason::DeadTuples},
      {"stale", db::CandidateReason::DeadTuples},
      {"toasted", db::CandidateReason::DeadTuples},
      {"one_page", db::CandidateReason::DeadTuples},  // an eighth of its rows dead, though a rewrite frees nothing
  };
  for (const auto& [name, reason] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(reasons.contains(name)) << [&] {
      std::string listed;
      for (const auto& e : reading->estimates) {
        listed += fmt::format(" {} ({} dead, {} of {} bytes recoverable, {})", e.table.name, e.table.nDeadTup,
                              e.recoverableBytes, e.table.sizeBytes, db::ConfidenceText(e.table.confidence.level));
      }
      return "listed:" + listed;
    }();
    EXPECT_EQ(reasons[name], reason);
  }
  for (const char* name : {"compact", "padded"}) {
    EXPECT_FALSE(reasons.contains(name)) << name << ": nothing to give back, nothing dead";
  }
  const auto total = db::AggregatePotentialFrom(reading->estimates);
  const auto bySpace = std::count_if(reading->estimates.begin(), reading->estimates.end(), [](const auto& e) {
    return e.table.candidateReason == db::CandidateReason::FreeSpace;
  });
  EXPECT_GE(bySpace, 1);
  EXPECT_EQ(total.nFreeSpace, bySpace);
  EXPECT_GT(total.freeSpaceBytes, 1 << 20);

  auto deadOnly = m.GetTablesNeedingVacuum(c, 0.01, 100);
  ASSERT_TRUE(deadOnly);
  auto withSpace = m.GetTablesNeedingVacuum(c, 0.01, 100, /*freeSpace=*/true);
  ASSERT_TRUE(withSpace);
  const auto has = [](const std::vector<db::TableInfo>& ts, const char* name) {
    return std::any_of(ts.begin(), ts.end(), [&](const db::TableInfo& t) { return t.name == name; });
  };
  EXPECT_FALSE(has(*deadOnly, "roomy"));
  EXPECT_TRUE(has(*withSpace, "roomy"));
  EXPECT_EQ(deadOnly->size() + static_cast<std::size_t>(bySpace), withSpace->size());
  for (const auto& t : *deadOnly) EXPECT_EQ(t.candidateReason, db::CandidateReason::DeadTuples) << t.name;
}

}  // namespace
}  // namespace limpera::dbtest
