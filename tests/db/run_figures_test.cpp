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
    EXPECT_EQ(got.size.bytes, size.bytes);
    EXPECT_EQ(got.size.pretty, size.pretty);
    EXPECT_EQ(got.deadTuples, m.GetDeadTuples(c, "public", k.table));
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

}  // namespace
}  // namespace limpera::dbtest
