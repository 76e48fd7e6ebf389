// Bloat estimate: the absent cases, rows that need more room than the pages
// hold, the restricted login, counters reset under a table, and every path
// to a figure (the selection's reading, the list of tables, the run's
// prepared statement) giving the very same one. The figures against the
// truth are bloat_truth_test.cpp's.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "db/run_figures.h"
#include "db_env.h"

namespace limpera::dbtest {
namespace {

// Only schema, name and qualifiedName are filled in; sizes and statistics keep their defaults, so
// such an entry can stand for a table that was never listed. The qualified name is built from the
// members, because both parameters are already moved from by then. Pass raw names: a quote inside
// a name goes in single, and the doubling for SQL happens in QualifiedName.
db::TableInfo named(std::string schema, std::string name) {
  db::TableInfo t;
  t.schema = std::move(schema);
  t.name = std::move(name);
  t.qualifiedName = db::QualifiedName(t.schema, t.name);
  return t;
}

class Bloat : public DbSuite {
 protected:
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    for (const char* sql : {
             "CREATE TABLE nopages (id int); INSERT INTO nopages SELECT generate_series(1, 100);"
             "CREATE TABLE ff100 (id int, v int); CREATE TABLE ff70 (id int, v int) WITH (fillfactor=70);"
             "CREATE TABLE crowded (id int, v text); CREATE TABLE secret (id int, v text);"
             "CREATE TABLE bloated (id int PRIMARY KEY, pad text); CREATE SCHEMA \"Sales Q1\";"
             "CREATE TABLE \"Sales Q1\".\"we\"\"ird <b>x</b>\" (id int, pad text)",
             "INSERT INTO ff100 SELECT g, g FROM generate_series(1, 20000) g;"
             "INSERT INTO ff70 SELECT g, g FROM generate_series(1, 20000) g;"
             "INSERT INTO crowded SELECT g, repeat('z', 50) FROM generate_series(1, 5000) g;"
             "INSERT INTO secret SELECT g, repeat('s', 40) FROM generate_series(1, 5000) g;"
             "INSERT INTO bloated SELECT g, repeat('b', 100) FROM generate_series(1, 20000) g;"
             "INSERT INTO \"Sales Q1\".\"we\"\"ird <b>x</b>\" SELECT g, repeat('w', 60) FROM generate_series(1, 8000) g",
             // Kinds beside plain tables that the statistics view lists: a
             // partitioned table (no storage of its own) and a materialized view.
             "CREATE TABLE parted (id int, v text) PARTITION BY RANGE (id);"
             "CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (1000);"
             "INSERT INTO parted SELECT g, repeat('p', 30) FROM generate_series(1, 999) g;"
             "CREATE MATERIALIZED VIEW mv AS SELECT g AS id, repeat('m', 30) AS v FROM generate_series(1, 3000) g",
             "DELETE FROM bloated WHERE id % 4 <> 0; DELETE FROM \"Sales Q1\".\"we\"\"ird <b>x</b>\" WHERE id % 2 = 0;"
             "DELETE FROM parted WHERE id % 3 = 0",
             "ANALYZE ff100, ff70, crowded, secret, bloated, \"Sales Q1\".\"we\"\"ird <b>x</b>\", parted, mv",
             // More rows claimed than the pages could hold: the estimate must not go negative.
             "UPDATE pg_class SET reltuples = reltuples * 50 WHERE oid = 'crowded'::regclass",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }
  // The figures of one table as a selection estimates it.
  static db::EstimatedPotential One(db::pg::Conn& c, const db::DatabaseManager& m, const char* schema,
                                    const char* name) {
    const auto t = named(schema, name);
    return m.EstimatePotential(c, std::span<const db::TableInfo>(&t, 1)).front();
  }
};

TEST_F(Bloat, AbsentWithoutStatisticsOrForMissingTables) {
  auto c = Open();
  auto m = Manager();
  struct Case {
    const char* schema;
    const char* name;
    const char* why;
  } cases[] = {
      {"public", "nopages", "never analysed: no column statistics"},
      {"public", "no_such_table", "no such table"},
      {"pg_catalog", "pg_stats", "a view is no ordinary table"},
      {"public", "parted", "a partitioned table has no storage of its own"},
      {"public", "mv", "a materialized view is not estimated"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_FALSE(db::TableBloatEstimate(c, k.schema, k.name));
    const auto e = One(c, m, k.schema, k.name);
    EXPECT_FALSE(e.bloatPct);
    EXPECT_EQ(e.recoverableBytes, 0);
    EXPECT_EQ(e.rows, db::RowsBasis::None);
  }
}

TEST_F(Bloat, FillFactorComesFromTheStorageOptions) {
  auto c = Open();
  auto m = Manager();
  // Both freshly loaded and packed as their fill factor says: nothing to give back.
  for (const char* name : {"ff100", "ff70"}) {
    const auto e = One(c, m, "public", name);
    ASSERT_TRUE(e.bloatPct) << name;
    EXPECT_EQ(*e.bloatPct, 0.0) << name;
  }
  // Read at fill factor 100, ff70's pages would look 30 % empty.
  Run("ALTER TABLE ff70 SET (fillfactor = 100)");
  const auto asIf100 = One(c, m, "public", "ff70");
  ASSERT_TRUE(asIf100.bloatPct);
  EXPECT_NEAR(*asIf100.bloatPct, 30.0, 2.0);
  EXPECT_EQ(*asIf100.bloatPct, std::round(*asIf100.bloatPct * 10) / 10) << "one decimal";
}

TEST_F(Bloat, RowsNeedingMoreRoomThanThePagesGiveZero) {
  auto c = Open();
  const auto e = One(c, Manager(), "public", "crowded");
  ASSERT_TRUE(e.bloatPct);
  EXPECT_EQ(*e.bloatPct, 0.0);
  // Of the heap, only the maps a rewrite drops.
  const auto maps = c.QueryValue<std::int64_t>(
      "SELECT pg_relation_size('crowded', 'fsm') + pg_relation_size('crowded', 'vm')");
  ASSERT_TRUE(maps);
  EXPECT_EQ(e.recoverableHeapBytes, *maps);
  EXPECT_EQ(db::TableBloatEstimate(c, "public", "crowded"), 0.0);
}

TEST_F(Bloat, LoginThatCannotReadTheColumnsGetsUnknownWithTheReason) {
  std::string pw;
  auto role = database()->CreateRole("", &pw);
  ASSERT_TRUE(role) << role.error();
  Run(fmt::format("GRANT SELECT ON ff100, nopages TO {}", *role));
  db::DatabaseManager restricted(database()->ParamsAs(*role, pw));
  auto rc = restricted.Connect("");
  ASSERT_TRUE(rc) << rc.error().message;
  auto admin = Open();
  const auto full = One(admin, Manager(), "public", "secret");
  ASSERT_TRUE(full.bloatPct);
  EXPECT_LT(*full.bloatPct, 50.0) << "the table is not bloated";
  EXPECT_FALSE(db::TableBloatEstimate(*rc, "public", "secret"))
      << "without column statistics the width would be guessed and the table reported almost empty";
  EXPECT_EQ(db::TableBloatEstimate(*rc, "public", "ff100"), db::TableBloatEstimate(admin, "public", "ff100"))
      << "a readable table gets the same figure as for the superuser";
  const auto both = std::vector<db::TableInfo>{named("public", "secret"), named("public", "ff100")};
  auto many = restricted.EstimatePotential(*rc, both);
  EXPECT_FALSE(many[0].bloatPct);
  EXPECT_EQ(many[1].bloatPct, db::TableBloatEstimate(admin, "public", "ff100"));
  // The ages in the same transaction, so that none moves between readings.
  ASSERT_TRUE(rc->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ"));
  auto reading = restricted.ReadCandidates(*rc, database()->name(), "plpgsql", 0, 0);
  const db::DatabaseAge ages = restricted.GetDatabaseAge(*rc);
  auto flagged = restricted.GetWraparoundTables(*rc);
  ASSERT_TRUE(rc->Exec("COMMIT"));
  ASSERT_TRUE(reading) << reading.error().message;
  ASSERT_TRUE(flagged) << flagged.error().message;
  EXPECT_TRUE(ages.xidAge && ages.freezeMaxAge) << "the login reads the database's ages";
  EXPECT_EQ(reading->databaseAge.xidAge, ages.xidAge);
  EXPECT_EQ(reading->databaseAge.mxidAge, ages.mxidAge);
  EXPECT_EQ(reading->databaseAge.freezeMaxAge, ages.freezeMaxAge);
  EXPECT_EQ(reading->databaseAge.multixactFreezeMaxAge, ages.multixactFreezeMaxAge);
  EXPECT_EQ(reading->databaseAge.flaggedTables, ages.flaggedTables);
  EXPECT_EQ(reading->wraparound.size(), 0u) << "every table is a candidate";
  int seen = 0;
  for (const auto& e : reading->estimates) {
    if (e.table.name == "secret") {
      EXPECT_FALSE(e.bloatPct) << "the reading sees no more than pg_stats shows the login";
      EXPECT_EQ(e.recoverableBytes, 0);
      EXPECT_EQ(e.table.confidence.level, db::Confidence::Unknown);
      EXPECT_EQ(e.table.confidence.reason,
                "sem estimativa — o login não pode ler as estatísticas das colunas desta tabela (pg_stats)");
    }
    if (e.table.name == "ff100") {
      EXPECT_EQ(e.bloatPct, db::TableBloatEstimate(admin, "public", "ff100"));
      EXPECT_EQ(e.table.confidence.level, db::Confidence::Good);
    }
    if (e.table.name == "nopages") {
      EXPECT_EQ(e.table.confidence.level, db::Confidence::Stale) << "readable, never analysed: not unknown";
    }
    seen += e.table.name == "secret" || e.table.name == "ff100";
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(Bloat, EveryPathGivesTheSameFigures) {
  auto c = Open();
  auto m = Manager();
  auto all = m.GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<db::TableInfo> tables = *all;
  tables.push_back(named("public", "no_such_table"));
  tables.push_back(tables.front());  // the same table twice
  tables.push_back(named("Sales Q1", "we\"ird <b>x</b>"));
  auto many = m.EstimatePotential(c, tables);
  ASSERT_EQ(many.size(), tables.size());
  int present = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].qualifiedName);
    EXPECT_EQ(many[i].table.qualifiedName, tables[i].qualifiedName);
    EXPECT_EQ(many[i].bloatPct, db::TableBloatEstimate(c, tables[i].schema, tables[i].name));
    present += many[i].bloatPct.has_value();
  }
  EXPECT_GE(present, 6) << "the fixture has figures to compare";
  EXPECT_EQ(many[many.size() - 3].recoverableBytes, 0) << "a missing table";
  EXPECT_EQ(many[many.size() - 2].recoverableBytes, many.front().recoverableBytes);
  EXPECT_TRUE(m.EstimatePotential(c, {}).empty());

  // The selection's reading: the same rows as the list, each with the
  // figures of its own estimate.
  auto reading = m.ReadCandidates(c, database()->name(), "plpgsql", 0, 0);
  ASSERT_TRUE(reading) << reading.error().message;
  ASSERT_EQ(reading->estimates.size(), all->size());
  const auto alone = m.EstimatePotential(c, *all);
  for (std::size_t i = 0; i < all->size(); ++i) {
    const auto at = std::find_if(reading->estimates.begin(), reading->estimates.end(),
                                 [&](auto& e) { return e.table.qualifiedName == alone[i].table.qualifiedName; });
    ASSERT_NE(at, reading->estimates.end()) << alone[i].table.qualifiedName;
    const auto& got = *at;
    SCOPED_TRACE(got.table.qualifiedName);
    EXPECT_EQ(got.bloatPct, alone[i].bloatPct);
    EXPECT_EQ(got.recoverableBytes, alone[i].recoverableBytes);
    EXPECT_EQ(got.recoverableHeapBytes, alone[i].recoverableHeapBytes);
    EXPECT_EQ(got.recoverableToastBytes, alone[i].recoverableToastBytes);
    EXPECT_EQ(got.recoverableIndexBytes, alone[i].recoverableIndexBytes);
    EXPECT_EQ(got.rows, alone[i].rows);
    EXPECT_EQ(got.table.candidateReason, db::CandidateReason::DeadTuples) << "every table asked for";
  }
  const auto bloated = std::find_if(reading->estimates.begin(), reading->estimates.end(),
                                    [](auto& e) { return e.table.name == "bloated"; });
  ASSERT_NE(bloated, reading->estimates.end());
  EXPECT_GT(bloated->bloatPct.value_or(0), 60.0) << "three quarters of the rows were deleted";
  EXPECT_GT(bloated->recoverableIndexBytes, 0) << "so were three quarters of the primary key's entries";
}

// The selection's reading in two statements gives what the separate calls
// give: the same candidates with the same figures, the database's size and
// the extension's schema.
TEST_F(Bloat, ReadingGivesTheSeparateCallsFigures) {
  struct Case {
    double threshold;
    std::int64_t minDead;
    const char* extension;
  };
  const Case cases[] = {
      {0, 0, "plpgsql"},                     // every table, an installed extension
      {0.01, 100, "limpera_no_such_ext"},    // the usual limits, an extension that is not there
      {0.6, 1000000, "plpgsql"},             // only the most bloated by ratio
      {0.99, 1000000000, "plpgsql"},         // nothing above the limits
  };
  auto c = Open();
  auto m = Manager();
  const auto dbSize = m.GetDatabaseSize(c, database()->name());
  ASSERT_GT(dbSize.bytes, 0);
  for (const auto& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.threshold << " " << cs.minDead << " " << cs.extension);
    auto reading = m.ReadCandidates(c, database()->name(), cs.extension, cs.threshold, cs.minDead);
    ASSERT_TRUE(reading) << reading.error().message;
    auto listed = m.GetTablesNeedingVacuum(c, cs.threshold, cs.minDead, /*freeSpace=*/true);
    ASSERT_TRUE(listed) << listed.error().message;
    auto ext = m.ExtensionSchema(c, cs.extension);
    ASSERT_TRUE(ext);
    EXPECT_EQ(reading->extensionSchema, *ext);
    EXPECT_EQ(reading->databaseSize.bytes, dbSize.bytes);
    EXPECT_EQ(reading->databaseSize.pretty, dbSize.pretty);

    const auto& got = reading->estimates;
    ASSERT_EQ(got.size(), listed->size());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](auto& a, auto& b) { return a.table.sizeBytes > b.table.sizeBytes; }));
    for (const auto& want : *listed) {
      auto at = std::find_if(got.begin(), got.end(), [&](auto& e) { return e.table.qualifiedName == want.qualifiedName; });
      ASSERT_NE(at, got.end()) << want.qualifiedName;
      const auto& t = at->table;
      EXPECT_EQ(t.schema, want.schema);
      EXPECT_EQ(t.name, want.name);
      EXPECT_EQ(t.nLiveTup, want.nLiveTup);
      EXPECT_EQ(t.nDeadTup, want.nDeadTup);
      EXPECT_EQ(t.deadRatio, want.deadRatio);
      EXPECT_EQ(t.sizeBytes, want.sizeBytes);
      EXPECT_EQ(t.sizePretty, want.sizePretty);
      EXPECT_EQ(t.lastVacuum, want.lastVacuum);
      EXPECT_EQ(t.stats.lastAnalyze, want.stats.lastAnalyze);
      EXPECT_EQ(t.stats.nModSinceAnalyze, want.stats.nModSinceAnalyze);
      EXPECT_EQ(t.stats.nColumns, want.stats.nColumns);
      EXPECT_EQ(t.stats.nColumnStats, want.stats.nColumnStats);
      EXPECT_EQ(t.candidateReason, want.candidateReason);
      EXPECT_EQ(at->bloatPct, db::TableBloatEstimate(c, t.schema, t.name)) << t.qualifiedName;
    }
  }
}

TEST_F(Bloat, DroppedTableWhileEstimatingIsJustAbsent) {
  Run("CREATE TABLE doomed (id int); INSERT INTO doomed SELECT generate_series(1, 1000); ANALYZE doomed");
  auto c = Open();
  auto m = Manager();
  auto listed = m.GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(listed);
  Run("DROP TABLE doomed");
  auto potential = m.EstimatePotential(c, *listed);
  ASSERT_EQ(potential.size(), listed->size());
  int doomed = 0;
  for (const auto& p : potential) {
    if (p.table.name == "doomed") {
      ++doomed;
      EXPECT_FALSE(p.bloatPct);
      EXPECT_EQ(p.recoverableBytes, 0);
    }
  }
  EXPECT_EQ(doomed, 1);
  EXPECT_FALSE(db::TableBloatEstimate(c, "public", "doomed"));
  EXPECT_EQ(m.GetTableSize(c, "\"public\".\"doomed\"").bytes, 0);
  EXPECT_TRUE(m.ListTableIndexes(c, "public", "doomed").empty());
}

// After the counters of a table are reset (as a crash resets them all) its
// dead tuples read 0 and the ANALYZE is forgotten; its column statistics
// stay, so the estimate rests on the last count of its rows and says so.
TEST_F(Bloat, CountersResetUnderATableLeaveTheLastCount) {
  auto c = Open();
  auto m = Manager();
  const auto before = One(c, m, "public", "bloated");
  ASSERT_TRUE(before.bloatPct);
  ASSERT_EQ(before.rows, db::RowsBasis::LastCount);
  Run("SELECT pg_stat_reset_single_table_counters('bloated'::regclass)");
  m.ClearStatSnapshot(c);
  auto reading = m.ReadCandidates(c, database()->name(), "plpgsql", 0, 0);
  ASSERT_TRUE(reading);
  const auto at = std::find_if(reading->estimates.begin(), reading->estimates.end(),
                               [](auto& e) { return e.table.name == "bloated"; });
  ASSERT_NE(at, reading->estimates.end());
  EXPECT_EQ(at->table.nDeadTup, 0) << "the dead tuples are forgotten";
  EXPECT_EQ(at->bloatPct, before.bloatPct) << "the estimate is not";
  EXPECT_EQ(at->rows, db::RowsBasis::LastCount);
  EXPECT_EQ(at->table.confidence.level, db::Confidence::Stale);
  EXPECT_EQ(at->table.confidence.reason,
            "contagens do servidor zeradas — a estimativa usa as linhas contadas na última análise (reltuples), não "
            "as de agora");
  EXPECT_FALSE(db::CountersReset(reading->counters)) << "the other tables' counters still know their ANALYZE";
  EXPECT_GT(reading->counters.tablesCounted, 1);
  EXPECT_TRUE(reading->counters.anyMaintained);
}

}  // namespace
}  // namespace limpera::dbtest
