// Vacuum candidates and the measurements around them, on tables whose
// statistics are seeded step by step (each step in its own session).
#include <algorithm>

#include "db_env.h"

namespace limpera::dbtest {
namespace {

// The name as the catalogue stores it, with a single embedded quote. In SQL text the same table is
// written with that quote doubled, as in the set-up.
const char* kWeirdSchema = "Sales Q1";
const char* kWeirdTable = "we\"ird <b>x</b>";

// The expected numbers in the tests follow from these rows: deadheavy keeps 950 of 1000 and so has
// 50 dead, 5 %; the oddly named table keeps 9 of 10, with 1 dead, 10 %; the other three have none.
// The tests share the tables, so one that changes a count must put it back.
class Candidates : public DbSuite {
 protected:
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    // The sizes 100001 and 100000 lie on either side of the limit for a large table.
    for (const char* sql : {
             "CREATE TABLE big (id int); CREATE TABLE edge (id int); CREATE TABLE deadheavy (id int primary key, pad text); "
             "CREATE TABLE empty (id int); CREATE SCHEMA \"Sales Q1\"; "
             "CREATE TABLE \"Sales Q1\".\"we\"\"ird <b>x</b>\" (id int primary key, code text unique)",
             "INSERT INTO big SELECT generate_series(1, 100001); INSERT INTO edge SELECT generate_series(1, 100000); "
             "INSERT INTO deadheavy SELECT g, repeat('x', 20) FROM generate_series(1, 1000) g; "
             "INSERT INTO \"Sales Q1\".\"we\"\"ird <b>x</b>\" SELECT g, 'c' || g FROM generate_series(1, 10) g",
             "DELETE FROM deadheavy WHERE id <= 50; DELETE FROM \"Sales Q1\".\"we\"\"ird <b>x</b>\" WHERE id = 1",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }
};

// Keeps the order of the list and drops the schema.
std::vector<std::string> names(const std::vector<db::TableInfo>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.name);
  return out;
}

// Returns a pointer into the given vector, valid only as long as that vector lives and is not
// changed, or null when the name is absent. The schema is not compared; the first match wins.
const db::TableInfo* find(const std::vector<db::TableInfo>& ts, const std::string& name) {
  for (const auto& t : ts) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

TEST_F(Candidates, NoFilterListsEveryTableLargestFirst) {
  auto c = Open();
  auto all = Manager().GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(all) << all.error().message;
  // An exact count, so a table left behind by another test of the suite would show up here.
  ASSERT_EQ(all->size(), 5u) << ::testing::PrintToString(names(*all));
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](auto& a, auto& b) { return a.sizeBytes > b.sizeBytes; }));
  EXPECT_EQ(all->back().name, "empty") << "an empty table without indexes takes no space";

  const auto* big = find(*all, "big");
  const auto* edge = find(*all, "edge");
  ASSERT_TRUE(big && edge);
  EXPECT_EQ(big->nLiveTup, 100001);
  EXPECT_TRUE(big->isLarge);
  EXPECT_EQ(edge->nLiveTup, 100000);
  EXPECT_FALSE(edge->isLarge) << "100000 itself is not large";
  EXPECT_EQ(big->qualifiedName, "\"public\".\"big\"");
  EXPECT_GT(big->sizeBytes, 0);
  EXPECT_FALSE(big->sizePretty.empty());

  const auto* empty = find(*all, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nLiveTup, 0);
  EXPECT_EQ(empty->nDeadTup, 0);
  EXPECT_EQ(empty->deadRatio, 0) << "no tuples at all is 0, not an error";
  EXPECT_FALSE(empty->lastVacuum);
  EXPECT_FALSE(empty->lastAutovacuum);

  const auto* dead = find(*all, "deadheavy");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->nLiveTup, 950);
  EXPECT_EQ(dead->nDeadTup, 50);
  // 50 dead of 950 + 50 tuples, expressed as a percentage. The threshold passed to
  // GetTablesNeedingVacuum is a fraction, so this table meets 0.05 and not 5.
  EXPECT_DOUBLE_EQ(dead->deadRatio, 5.0);
}

// A table is listed when its ratio or its dead count reaches the limit; one is enough, and
// reaching it exactly counts. Tables without dead tuples stay out as soon as one limit is
// positive: 0.0 with 1000 gives two tables, whereas 0 with 0 gives all five.
TEST_F(Candidates, ThresholdAndMinimumFilter) {
  auto c = Open();
  auto m = Manager();
  struct Case {
    double threshold;
    std::int64_t minDead;
    std::vector<std::string> want;  // sorted
  } cases[] = {
      {0.01, 100, {"deadheavy", kWeirdTable}},   // both at or above 1 %
      {0.06, 100, {kWeirdTable}},                // 5 % < 6 % and 50 < 100; 10 % qualifies
      {0.5, 50, {"deadheavy"}},                  // 50 dead ≥ 50
      {0.5, 51, {}},
      {0.0, 1000, {"deadheavy", kWeirdTable}},   // a non-positive threshold is always met once a tuple is dead
      {0.99, 0, {"deadheavy", kWeirdTable}},     // the same for a non-positive minimum
      {0.10, 1000, {kWeirdTable}},               // exactly 10 %
  };
  for (const auto& cs : cases) {
    auto got = m.GetTablesNeedingVacuum(c, cs.threshold, cs.minDead);
    ASSERT_TRUE(got) << got.error().message;
    auto n = names(*got);
    // The list arrives by size, which is not what is checked here, so both sides are compared in
    // name order.
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, cs.want) << cs.threshold << " / " << cs.minDead;
  }
}

TEST_F(Candidates, MarkupAndQuotesInNamesRoundTrip) {
  auto c = Open();
  auto m = Manager();
  auto got = m.GetTablesNeedingVacuum(c, 0.01, 100);
  ASSERT_TRUE(got);
  const auto* w = find(*got, kWeirdTable);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->schema, kWeirdSchema);
  EXPECT_EQ(w->qualifiedName, "\"Sales Q1\".\"we\"\"ird <b>x</b>\"");
  EXPECT_EQ(w->nDeadTup, 1);
  EXPECT_DOUBLE_EQ(w->deadRatio, 10.0);

  // The qualified name goes back to the server as a table reference, which works only if the inner
  // quote was doubled.
  auto size = m.GetTableSize(c, w->qualifiedName);
  EXPECT_EQ(size.bytes, w->sizeBytes) << "the qualified name is a valid reference to the table";
  EXPECT_EQ(size.pretty, w->sizePretty);
  EXPECT_EQ(m.GetDeadTuples(c, w->schema, w->name), 1);
  auto indexes = m.ListTableIndexes(c, w->schema, w->name);
  // One index comes from the primary key and one from the unique column. A primary key's index is
  // unique as well, hence one primary but two unique ones.
  ASSERT_EQ(indexes.size(), 2u);
  int primaries = 0, uniques = 0;
  for (const auto& ix : indexes) {
    primaries += ix.isPrimary;
    uniques += ix.isUnique;
    EXPECT_GT(ix.sizeBytes, 0);
    EXPECT_FALSE(ix.sizePretty.empty());
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(uniques, 2);
  // Indexes are listed largest first, with ties allowed.
  EXPECT_GE(indexes[0].sizeBytes, indexes[1].sizeBytes);

  auto users = m.ListUserTables(c);
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 5u);
  EXPECT_TRUE(std::is_sorted(users->begin(), users->end(), [](auto& a, auto& b) { return a.sizeBytes > b.sizeBytes; }));
  EXPECT_TRUE(std::any_of(users->begin(), users->end(), [](auto& u) { return u.schema == kWeirdSchema && u.name == kWeirdTable; }));
}

// These calls have no error to return: a failure looks like an empty list, 0 bytes with an empty
// text, or 0 dead tuples. A caller therefore cannot tell a missing table from an empty one by the
// result.
TEST_F(Candidates, MeasurementsFoldFailuresIntoNeutralValues) {
  auto c = Open();
  auto m = Manager();
  EXPECT_TRUE(m.ListTableIndexes(c, "public", "empty").empty()) << "no indexes";
  EXPECT_TRUE(m.ListTableIndexes(c, "public", "no_such_table").empty());
  auto missing = m.GetTableSize(c, "\"public\".\"no_such_table\"");
  EXPECT_EQ(missing.bytes, 0);
  EXPECT_EQ(missing.pretty, "");
  EXPECT_EQ(m.GetDeadTuples(c, "public", "no_such_table"), 0);
  auto dbSize = m.GetDatabaseSize(c, database()->name());
  EXPECT_GT(dbSize.bytes, 0);
  EXPECT_FALSE(dbSize.pretty.empty());
  auto noDb = m.GetDatabaseSize(c, "limpera_no_such_db");
  EXPECT_EQ(noDb.bytes, 0);
  EXPECT_EQ(noDb.pretty, "");
  // The session is outside a transaction, so a failed statement undoes only itself and later ones
  // still work.
  EXPECT_TRUE(m.IsAlive(c)) << "failed measurements leave the session usable";
}

// A statistics view that answers with a figure the reader cannot take (here
// a fraction where a tuple count belongs, through a view earlier on the
// search path than the catalogue) fails the list with a readable error.
TEST_F(Candidates, UnreadableFigureFailsTheListWithItsText) {
  auto c = Open();
  // PostgreSQL searches pg_catalog first unless the path names it, so it is listed explicitly
  // after shadow to let the false view win. SET affects this session alone; the view is dropped
  // again at the end because the database is shared.
  ASSERT_TRUE(c.Exec(
      "CREATE SCHEMA IF NOT EXISTS shadow; "
      "CREATE OR REPLACE VIEW shadow.pg_stat_user_tables AS SELECT 'public'::name AS schemaname, 'big'::name AS relname, "
      "1.5::numeric AS n_live_tup, 3::bigint AS n_dead_tup, NULL::timestamptz AS last_vacuum, "
      "NULL::timestamptz AS last_autovacuum, NULL::oid AS relid, NULL::timestamptz AS last_analyze, "
      "NULL::timestamptz AS last_autoanalyze, 0::bigint AS n_mod_since_analyze; "
      "SET search_path = shadow, pg_catalog, public"));
  auto got = Manager().GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_FALSE(got) << "read " << got->size() << " rows";
  // The server ran the query without complaint; the failure arises while the value is converted,
  // so it is reported as a client error. One bad figure fails the whole list and does not drop the
  // row or round 1.5.
  EXPECT_EQ(got.error().kind, db::pg::ErrorKind::Client);
  EXPECT_NE(got.error().message.find("unreadable integer value \"1.5\""), std::string::npos) << got.error().message;
  EXPECT_TRUE(Manager().IsAlive(c)) << "the session stays usable";
  Run("DROP SCHEMA shadow CASCADE");
}

TEST_F(Candidates, VacuumTimeIsReadAndSnapshotCleared) {
  auto c = Open();
  auto m = Manager();
  // Inside one transaction the statistics are a cached snapshot; clearing it
  // lets the session see the vacuum that another session ran meanwhile.
  ASSERT_TRUE(c.Exec("BEGIN"));
  // This first reading fills the cache. Without it the reading after the vacuum would already see
  // 0, and nothing would show that clearing matters.
  ASSERT_EQ(m.GetDeadTuples(c, "public", "deadheavy"), 50);
  Run("VACUUM deadheavy");
  EXPECT_EQ(m.GetDeadTuples(c, "public", "deadheavy"), 50) << "cached";
  m.ClearStatSnapshot(c);
  EXPECT_EQ(m.GetDeadTuples(c, "public", "deadheavy"), 0);
  ASSERT_TRUE(c.Exec("COMMIT"));
  auto all = m.GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(all);
  const auto* dead = find(*all, "deadheavy");
  ASSERT_TRUE(dead && dead->lastVacuum);
  // The vacuum time comes from the server and now from the client, so a small clock difference may
  // make the age negative; hence the absolute value.
  auto age = std::chrono::system_clock::now() - *dead->lastVacuum;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  // Restore the dead tuples for the other tests of the suite.
  Run("INSERT INTO deadheavy SELECT g, 'y' FROM generate_series(1, 50) g");
  // Ids 1 to 50 were free again after the set-up's delete. Inserting and deleting them brings the
  // table back to 950 live and 50 dead.
  Run("DELETE FROM deadheavy WHERE id <= 50");
}

}  // namespace
}  // namespace limpera::dbtest
