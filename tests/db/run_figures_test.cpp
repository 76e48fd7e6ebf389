// The figures a maintenance run reads around each statement, in one round
// trip each: checked against the one-figure-per-statement reads.
#include <algorithm>
#include <optional>

#include "db/run_figures.h"
#include "db_env.h"

namespace limpera::dbtest {
namespace {

// A name with every character a literal must escape.
const char* kOddTable = "o'dd\\ \"name\"";

class RunFigures : public DbSuite {
 protected:
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    for (const char* sql : {
             "CREATE TABLE plain (id int PRIMARY KEY, pad text); CREATE INDEX plain_pad ON plain (pad); "
             "CREATE TABLE noidx (id int); "
             "CREATE TABLE \"o'dd\\ \"\"name\"\"\" (id int PRIMARY KEY, code text UNIQUE)",
             "INSERT INTO plain SELECT g, repeat('p', 40) FROM generate_series(1, 2000) g; "
             "INSERT INTO noidx SELECT generate_series(1, 300); "
             "INSERT INTO \"o'dd\\ \"\"name\"\"\" SELECT g, 'c' || g FROM generate_series(1, 40) g",
             "DELETE FROM plain WHERE id % 10 = 0; DELETE FROM \"o'dd\\ \"\"name\"\"\" WHERE id <= 7; "
             "SELECT pg_stat_force_next_flush()",
             // For the estimates: nine columns at fill factor 70 with a third of
             // the rows deleted, the odd name analysed, and a table never
             // analysed (no pages known, so no estimate until it is).
             "CREATE TABLE wide (a int, b int, c int, d int, e text, f text, g int, h int, i text) "
             "WITH (fillfactor = 70); "
             "INSERT INTO wide SELECT g, g, g, g, repeat('e', g % 30), 'f', g, g, md5(g::text) "
             "FROM generate_series(1, 3000) g; DELETE FROM wide WHERE a % 3 = 0; "
             "ANALYZE wide; ANALYZE plain; ANALYZE \"o'dd\\ \"\"name\"\"\"; "
             "CREATE TABLE unanalysed (id int, pad text); "
             "INSERT INTO unanalysed SELECT g, repeat('u', 50) FROM generate_series(1, 1500) g",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }
  static std::string Q(const char* name) { return db::QualifiedName("public", name); }
};

TEST_F(RunFigures, AfterFiguresEqualTheSeparateReads) {
  auto c = Open();
  auto m = Manager();
  struct Case {
    const char* table;
    const char* next;  // empty: no next table
    bool tableFound;
    bool nextFound;
  };
  const Case cases[] = {
      {kOddTable, "plain", true, true},
      {"plain", kOddTable, true, true},
      {"noidx", "", true, false},
      {"plain", "no_such_table", true, false},
      {"no_such_table", "noidx", false, true},
      {"no_such_table", "no_such_table", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.table) + " then " + k.next);
    const std::string next = *k.next ? Q(k.next) : "";
    const auto got = db::MeasureTableAfter(c, Q(k.table), next);
    const auto size = m.GetTableSize(c, Q(k.table));
    EXPECT_EQ(size.bytes > 0, k.tableFound);
    // A table that is not there has no figures at all: not 0 bytes, not 0
    // dead tuples.
    ASSERT_EQ(got.size.has_value(), k.tableFound);
    ASSERT_EQ(got.deadTuples.has_value(), k.tableFound);
    if (k.tableFound) {
      EXPECT_EQ(got.size->bytes, size.bytes);
      EXPECT_EQ(got.size->pretty, size.pretty);
      EXPECT_EQ(*got.deadTuples, m.GetDeadTuples(c, "public", k.table));
    }
    ASSERT_EQ(got.nextSize.has_value(), k.nextFound);
    if (k.nextFound) {
      const auto nextSize = m.GetTableSize(c, next);
      EXPECT_GT(nextSize.bytes, 0);
      EXPECT_EQ(got.nextSize->bytes, nextSize.bytes);
      EXPECT_EQ(got.nextSize->pretty, nextSize.pretty);
    }
  }
  // The dead tuples the deletes left are what is read.
  EXPECT_EQ(db::MeasureTableAfter(c, Q("plain")).deadTuples, 200);
  EXPECT_EQ(db::MeasureTableAfter(c, Q(kOddTable)).deadTuples, 7);
  EXPECT_TRUE(m.IsAlive(c)) << "failed lookups leave the session usable";
}

// Inside a transaction the statistics are a cached snapshot: the figures
// after a statement still see the vacuum another session ran meanwhile.
TEST_F(RunFigures, AfterFiguresDropTheCachedStatistics) {
  auto c = Open();
  auto m = Manager();
  ASSERT_TRUE(c.Exec("BEGIN"));
  ASSERT_EQ(m.GetDeadTuples(c, "public", "plain"), 200);
  Run("VACUUM plain");
  ASSERT_EQ(m.GetDeadTuples(c, "public", "plain"), 200) << "cached";
  EXPECT_EQ(db::MeasureTableAfter(c, Q("plain")).deadTuples, 0);
  ASSERT_TRUE(c.Exec("COMMIT"));
  Run("INSERT INTO plain SELECT g, repeat('p', 40) FROM generate_series(1, 2000) g WHERE g % 10 = 0; "
      "DELETE FROM plain WHERE id % 10 = 0; SELECT pg_stat_force_next_flush()");
}

TEST_F(RunFigures, IndexListsOfManyTablesEqualTheOneTableLists) {
  auto c = Open();
  auto m = Manager();
  auto info = [](const char* name) {
    db::TableInfo t;
    t.schema = "public";
    t.name = name;
    t.qualifiedName = db::QualifiedName(t.schema, t.name);
    return t;
  };
  // A table twice, one without indexes, one that does not exist.
  const std::vector<db::TableInfo> tables = {info(kOddTable), info("noidx"), info("no_such_table"), info("plain"),
                                             info(kOddTable)};
  const auto many = db::ListIndexesOfTables(c, tables);
  ASSERT_EQ(many.size(), tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].name);
    // Largest first in both; indexes of the same size may come in either order.
    auto byName = [](std::vector<db::TableIndex> v) {
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      return v;
    };
    EXPECT_TRUE(std::is_sorted(many[i].begin(), many[i].end(),
                               [](const auto& a, const auto& b) { return a.sizeBytes > b.sizeBytes; }));
    const auto one = byName(m.ListTableIndexes(c, tables[i].schema, tables[i].name));
    const auto got = byName(many[i]);
    ASSERT_EQ(got.size(), one.size());
    for (std::size_t j = 0; j < one.size(); ++j) {
      EXPECT_EQ(got[j].name, one[j].name);
      EXPECT_EQ(got[j].isPrimary, one[j].isPrimary);
      EXPECT_EQ(got[j].isUnique, one[j].isUnique);
      EXPECT_EQ(got[j].sizeBytes, one[j].sizeBytes);
      EXPECT_EQ(got[j].sizePretty, one[j].sizePretty);
    }
  }
  EXPECT_EQ(many[0].size(), 2u);
  EXPECT_TRUE(many[1].empty());
  EXPECT_TRUE(many[2].empty());
  EXPECT_EQ(many[3].size(), 2u);
  EXPECT_TRUE(db::ListIndexesOfTables(c, {}).empty());
}

// The run reads the estimate from a statement prepared once per session:
// the figures are exactly those of the plain statement, through the
// server's custom plans and its generic plan (from the sixth use on), after
// the server forgot the statement, on a new session, and when the name is
// already taken on the session by another statement.
TEST_F(RunFigures, PreparedEstimateEqualsThePlainOne) {
  auto plainConn = Open();
  auto m = Manager();
  const char* tables[] = {"wide", "plain", kOddTable, "noidx", "unanalysed", "no_such_table"};
  std::vector<std::optional<double>> expected;
  for (const char* t : tables) expected.push_back(m.GetTableBloatEstimate(plainConn, "public", t));
  ASSERT_TRUE(expected[0] && expected[1] && expected[2]) << "the fixture gives estimates";
  EXPECT_GT(*expected[0], 10.0) << "a third of wide's rows are deleted";
  EXPECT_FALSE(expected[5]);

  auto preparedCount = [](db::pg::Conn& c) {
    return c.QueryValue<std::int64_t>("SELECT count(*) FROM pg_prepared_statements WHERE name = 'limpera_bloat_one'");
  };
  auto checkAll = [&](db::pg::Conn& c, const char* when) {
    for (std::size_t i = 0; i < std::size(tables); ++i) {
      SCOPED_TRACE(std::string(when) + ": " + tables[i]);
      EXPECT_EQ(db::TableBloatEstimate(c, "public", tables[i]), expected[i]);
    }
  };
  auto c = Open();
  for (int round = 0; round < 3; ++round) checkAll(c, "rounds");  // 18 uses: past the generic-plan switch
  EXPECT_EQ(preparedCount(c).value_or(-1), 1) << "prepared once on the session";

  ASSERT_TRUE(c.Exec("DEALLOCATE ALL"));
  checkAll(c, "after DEALLOCATE ALL");
  EXPECT_EQ(preparedCount(c).value_or(-1), 1) << "prepared again";

  c.Close();
  c = Open();
  checkAll(c, "new session");
  EXPECT_EQ(preparedCount(c).value_or(-1), 1);

  auto taken = Open();
  ASSERT_TRUE(taken.Exec("PREPARE limpera_bloat_one AS SELECT 12345.6::float8"));
  checkAll(taken, "name taken");
  EXPECT_TRUE(Manager().IsAlive(taken));
}

// ANALYZE then the estimate, in one round trip: the estimate sees the
// statistics the ANALYZE just made; a table that cannot be analysed gives
// no estimate and leaves the session usable for the next.
TEST_F(RunFigures, AnalyzeThenEstimateSeesTheFreshStatistics) {
  Run("DROP TABLE IF EXISTS fresh; CREATE TABLE fresh (id int, pad text); "
      "INSERT INTO fresh SELECT g, repeat('u', 50) FROM generate_series(1, 1500) g");
  auto c = Open();
  auto m = Manager();
  ASSERT_FALSE(m.GetTableBloatEstimate(c, "public", "fresh")) << "nothing known before the ANALYZE";

  struct Case {
    const char* table;
    bool analyzed;
  };
  const Case cases[] = {{"no_such_table", false}, {"fresh", true}, {kOddTable, true}, {"wide", true}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.table) + " round " + std::to_string(round));
      const auto got = db::AnalyzeThenEstimate(c, "public", k.table);
      EXPECT_EQ(got.analyzed, k.analyzed);
      EXPECT_EQ(got.bloat, m.GetTableBloatEstimate(c, "public", k.table));
      EXPECT_EQ(got.bloat.has_value(), k.analyzed);
    }
  }
  EXPECT_TRUE(m.IsAlive(c));
}

}  // namespace
}  // namespace limpera::dbtest
