// Bloat estimate: the formula's inputs (pages, tuples, fill factor, column
// widths and count), the absent cases, the restricted login, and the batch
// form giving the very same figures as the single one.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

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

// The tables are built once for the suite, and each test then compares the manager's estimates
// with a second source: the formula recomputed on the client from the same catalogue figures, the
// single-table call against the batch, or the superuser's answer against a restricted login's.
// Since all tests share the tables, one that needs to alter or drop something creates its own
// table, as the last test does with doomed.
class Bloat : public DbSuite {
 protected:
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    // The strings run in order and build on each other. ANALYZE comes after the deletes, so the
    // row counts cover only the survivors while the page counts still include the emptied space.
    // The change to pg_class comes last, because an ANALYZE after it would overwrite the inflated
    // count. The table nopages is left out of the ANALYZE list so that its page count stays 0.
    for (const char* sql : {
             "CREATE TABLE nopages (id int); INSERT INTO nopages SELECT generate_series(1, 100);"
             "CREATE TABLE ff100 (id int, v int); CREATE TABLE ff70 (id int, v int) WITH (fillfactor=70);"
             "CREATE TABLE eight (c1 int, c2 int, c3 int, c4 int, c5 int, c6 int, c7 int, c8 int);"
             "CREATE TABLE nine (c1 int, c2 int, c3 int, c4 int, c5 int, c6 int, c7 int, c8 int, c9 int);"
             "CREATE TABLE crowded (id int, v text); CREATE TABLE secret (id int, v text);"
             "CREATE TABLE bloated (id int, pad text); CREATE SCHEMA \"Sales Q1\";"
             "CREATE TABLE \"Sales Q1\".\"we\"\"ird <b>x</b>\" (id int, pad text)",
             "INSERT INTO ff100 SELECT g, g FROM generate_series(1, 20000) g;"
             "INSERT INTO ff70 SELECT g, g FROM generate_series(1, 20000) g;"
             "INSERT INTO eight SELECT g, g, g, g, g, g, g, g FROM generate_series(1, 20000) g;"
             "INSERT INTO nine SELECT g, g, g, g, g, g, g, g, g FROM generate_series(1, 20000) g;"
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
             "ANALYZE ff100, ff70, eight, nine, crowded, secret, bloated, \"Sales Q1\".\"we\"\"ird <b>x</b>\", parted, mv",
             // More rows claimed than the pages could hold: the estimate must not go negative.
             "UPDATE pg_class SET reltuples = reltuples * 50 WHERE oid = 'crowded'::regclass",
         }) {
      // The first failing string ends the set-up, since the later ones need its tables; the error
      // is kept in SetupError.
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }

  // A default-made value has relpages 0, for which formula divides 0 by 0 and yields NaN.
  // EXPECT_NEAR and the greater-than checks fail on NaN, so a failed reading cannot pass for a
  // match.
  struct Inputs {
    double relpages = 0, reltuples = 0, sumWidth = 0, nCols = 0, blockSize = 8192;
  };
  // Reads what the estimate depends on straight from pg_class and pg_stats. The name goes through
  // a regclass cast without quotes, so only plain lower-case tables in public work here; the
  // quoted Sales Q1 table does not. A table without column statistics gives a width sum of 0 and a
  // column count of 0.
  static Inputs inputs(db::pg::Conn& c, const std::string& table) {
    Inputs in;
    auto r = c.Exec(
        "SELECT c.relpages, c.reltuples, (SELECT coalesce(sum(avg_width), 0) FROM pg_stats WHERE schemaname = 'public' "
        "AND tablename = $1), (SELECT count(*) FROM pg_stats WHERE schemaname = 'public' AND tablename = $1), "
        "current_setting('block_size')::int FROM pg_class c WHERE c.oid = ('public.' || $1)::regclass",
        db::pg::Params(table));
    // A non-fatal check is needed because a fatal one cannot be used in a function that returns a
    // value; the line below then returns the zeroed inputs.
    EXPECT_TRUE(r && r->Rows() == 1) << table;
    if (!r || r->Rows() != 1) return in;
    in.relpages = r->Value<double>(0, 0).value_or(0);
    in.reltuples = r->Value<double>(0, 1).value_or(0);
    in.sumWidth = r->Value<double>(0, 2).value_or(0);
    in.nCols = r->Value<double>(0, 3).value_or(0);
    in.blockSize = r->Value<double>(0, 4).value_or(0);
    return in;
  }
  // The estimate computed independently on the client.
  static double formula(const Inputs& in, double fillfactor, double columnTerm) {
    // Two int columns have an average width of 4 each, so a row counts as 23 + 4 + 8 + 0 = 35
    // bytes.
    double row = 23 + 4 + in.sumWidth + columnTerm;
    // Fill factor shrinks the room counted as usable. With 5000 rows of 35 bytes on 100 pages of
    // 8192 bytes at 70, the rows need 175000 of 573440 bytes, which gives about 69.5. The result
    // is neither rounded nor held at zero: over-full input comes out negative, and the crowded
    // test relies on that.
    return 100 * (1 - in.reltuples * row / (fillfactor / 100 * in.blockSize * in.relpages));
  }
};

// Three different causes give the same empty optional: a table with no pages recorded, a name that
// does not exist and a relation of another kind. A caller cannot tell them apart from the result,
// and none of them is reported as 0.
TEST_F(Bloat, AbsentWithoutPagesOrForMissingTables) {
  auto c = Open();
  auto m = Manager();
  EXPECT_FALSE(m.GetTableBloatEstimate(c, "public", "nopages")) << "never analysed nor vacuumed: relpages 0";
  EXPECT_FALSE(m.GetTableBloatEstimate(c, "public", "no_such_table"));
  EXPECT_FALSE(m.GetTableBloatEstimate(c, "pg_catalog", "pg_stats")) << "a view is no ordinary table";
}

TEST_F(Bloat, FillFactorComesFromTheStorageOptions) {
  auto c = Open();
  auto m = Manager();
  auto in100 = inputs(c, "ff100");
  auto in70 = inputs(c, "ff70");
  auto e100 = m.GetTableBloatEstimate(c, "public", "ff100");
  auto e70 = m.GetTableBloatEstimate(c, "public", "ff70");
  ASSERT_TRUE(e100 && e70);
  // The manager's figure has one decimal, so rounding alone can move it by up to 0.05 from the
  // exact value; the extra 0.001 absorbs floating-point noise.
  EXPECT_NEAR(*e100, formula(in100, 100, 0), 0.051);
  EXPECT_NEAR(*e70, formula(in70, 70, 0), 0.051);
  // If the rows take the share x of all page bytes, 70 and 100 give results 42.9 times x points
  // apart. With x at 0.6 that is about 26 points, far beyond the tolerance, so an estimate that
  // ignored the storage option could not pass.
  EXPECT_GT(std::fabs(formula(in70, 70, 0) - formula(in70, 100, 0)), 1.0) << "the fixture tells 70 from 100";
  // Exact equality works here because rounding a value that already has one decimal gives the same
  // double back: 34.6 becomes 346 and then 34.6 again.
  EXPECT_EQ(*e70, std::round(*e70 * 10) / 10) << "one decimal";
}

// The column term is a step and not a slope. Eight int columns make a row of 23 + 4 + 32 + 0 = 59
// bytes; nine make 23 + 4 + 36 + 2 = 65, where 63 would mean that the step was missed.
TEST_F(Bloat, NineColumnsAddTwoBytesEightAddNothing) {
  auto c = Open();
  auto m = Manager();
  auto in8 = inputs(c, "eight");
  auto in9 = inputs(c, "nine");
  // The count comes from rows in pg_stats, so this also proves that each column has its
  // statistics. With one missing, the width sum would be too small and the comparison would say
  // nothing about the column term.
  ASSERT_EQ(in8.nCols, 8);
  ASSERT_EQ(in9.nCols, 9);
  auto e8 = m.GetTableBloatEstimate(c, "public", "eight");
  auto e9 = m.GetTableBloatEstimate(c, "public", "nine");
  ASSERT_TRUE(e8 && e9);
  EXPECT_NEAR(*e8, formula(in8, 100, 0), 0.051);
  EXPECT_NEAR(*e9, formula(in9, 100, 2), 0.051);
  // A gap above 0.2 is more than twice the tolerance of 0.051, so no single estimate can agree
  // with both variants.
  EXPECT_GT(std::fabs(formula(in9, 100, 2) - formula(in9, 100, 0)), 0.2) << "the fixture tells +2 from +0";
}

// The set-up multiplied the recorded count by 50, so 5000 rows are claimed as 250000. The manager
// must answer with a present 0, which is distinct from the empty optional used when no estimate is
// possible.
TEST_F(Bloat, RowsNeedingMoreRoomThanThePagesGiveZero) {
  auto c = Open();
  auto in = inputs(c, "crowded");
  ASSERT_LT(formula(in, 100, 0), 0) << "the fixture must be over-full";
  auto e = Manager().GetTableBloatEstimate(c, "public", "crowded");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, 0.0);
}

// Of 20000 rows 5000 remain, and a plain DELETE leaves the file at its size, so the figure should
// lie around 75; 60 leaves slack. The survivors are every fourth id and so are spread over the
// pages, which means that a vacuum could not cut off an empty tail and lower the figure.
TEST_F(Bloat, DeletedRowsShowAsBloat) {
  auto c = Open();
  auto e = Manager().GetTableBloatEstimate(c, "public", "bloated");
  ASSERT_TRUE(e);
  EXPECT_GT(*e, 60.0) << "three quarters of the rows were deleted";
  EXPECT_LE(*e, 100.0);
}

// pg_class can be read by any login, but pg_stats shows only the columns a login may select. The
// role therefore sees pages and row counts for both tables, yet widths only for ff100.
TEST_F(Bloat, LoginThatCannotReadTheColumnsGetsNoEstimate) {
  std::string pw;
  auto role = database()->CreateRole("", &pw);
  ASSERT_TRUE(role) << role.error();
  Run(fmt::format("GRANT SELECT ON ff100 TO {}", *role));
  db::DatabaseManager restricted(database()->ParamsAs(*role, pw));
  auto rc = restricted.Connect("");
  ASSERT_TRUE(rc) << rc.error().message;
  auto admin = Open();
  // The superuser's figure proves that secret does have an estimate, so the empty answer for the
  // restricted login comes from its rights and not from the table.
  auto full = Manager().GetTableBloatEstimate(admin, "public", "secret");
  ASSERT_TRUE(full);
  EXPECT_LT(*full, 50.0) << "the table is not bloated";
  EXPECT_FALSE(restricted.GetTableBloatEstimate(*rc, "public", "secret"))
      << "without column statistics the width would be guessed as 27 bytes and the table reported almost empty";
  EXPECT_EQ(restricted.GetTableBloatEstimate(*rc, "public", "ff100"), Manager().GetTableBloatEstimate(admin, "public", "ff100"))
      << "a readable table gets the same figure as for the superuser";
  std::vector<db::TableInfo> both{named("public", "secret"), named("public", "ff100")};
  // Results match the input by position: index 0 belongs to secret and index 1 to ff100. The table
  // without an estimate keeps its slot and does not spoil the one after it.
  auto many = restricted.EstimateBloatMany(*rc, both);
  EXPECT_FALSE(many[0]);
  EXPECT_EQ(many[1], Manager().GetTableBloatEstimate(admin, "public", "ff100"));
  // The ages in the same transaction, so that none moves between readings.
  ASSERT_TRUE(rc->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ"));
  // Limits of 0 and 0 switch the filter off, so both tables are listed whatever their dead rows.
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
  // The checks in the loop run only for tables that turn up. This counter makes a missing secret
  // or ff100 fail, where the loop alone would pass in silence.
  int seen = 0;
  for (const auto& e : reading->estimates) {
    if (e.table.name == "secret") {
      EXPECT_FALSE(e.bloatPct) << "the reading sees no more than pg_stats shows the login";
    }
    if (e.table.name == "ff100") {
      EXPECT_EQ(e.bloatPct, Manager().GetTableBloatEstimate(admin, "public", "ff100"));
    }
    seen += e.table.name == "secret" || e.table.name == "ff100";
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(Bloat, BatchGivesExactlyThePerTableFigures) {
  auto c = Open();
  auto m = Manager();
  auto all = m.GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(all) << all.error().message;
  // A copy, because the list is extended below while the untouched original is still needed for
  // EstimatePotential.
  std::vector<db::TableInfo> tables = *all;
  tables.push_back(named("public", "no_such_table"));
  // push_back copes with a reference into the same vector even when it has to reallocate. The
  // repeated entry checks that both positions get a figure, which a result keyed by table name
  // could easily miss.
  tables.push_back(tables.front());  // the same table twice
  // The raw name holds a double quote and markup, so it only matches if the batch passes names on
  // without mangling them.
  tables.push_back(named("Sales Q1", "we\"ird <b>x</b>"));
  auto many = m.EstimateBloatMany(c, tables);
  ASSERT_EQ(many.size(), tables.size());
  int present = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto one = m.GetTableBloatEstimate(c, tables[i].schema, tables[i].name);
    EXPECT_EQ(many[i], one) << tables[i].schema << "." << tables[i].name;
    present += one.has_value();
  }
  // Two empty optionals compare equal, so without this floor the loop above could pass with no
  // estimate at all.
  EXPECT_GE(present, 7) << "the fixture has figures to compare";
  EXPECT_TRUE(m.EstimateBloatMany(c, {}).empty());

  auto potential = m.EstimatePotential(c, *all);
  ASSERT_EQ(potential.size(), all->size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ(potential[i].table.qualifiedName, (*all)[i].qualifiedName);
    EXPECT_EQ(potential[i].bloatPct, m.GetTableBloatEstimate(c, (*all)[i].schema, (*all)[i].name));
    // Mirrors the expected arithmetic including its order and the cut towards zero: 33.3 % of 8192
    // bytes is 2727.9 and becomes 2727. A different order of operations could differ by one byte.
    // No estimate or no size means nothing to recover.
    std::int64_t want = potential[i].bloatPct && (*all)[i].sizeBytes > 0
                            ? static_cast<std::int64_t>(*potential[i].bloatPct / 100.0 * static_cast<double>((*all)[i].sizeBytes))
                            : 0;
    EXPECT_EQ(potential[i].recoverableBytes, want);
  }
}

// The selection's reading in two statements gives what the separate calls
// give: the same candidates with the same figures, each table's own
// estimate, the database's size and the extension's schema.
TEST_F(Bloat, ReadingGivesTheSeparateCallsFigures) {
  struct Case {
    double threshold;
    std::int64_t minDead;
    const char* extension;
  };
  // A table gets in by either limit. At 0.6 and 1000000, bloated qualifies with 15000 dead of
  // 20000 rows, or 75 %, while the Sales Q1 table stays out with 4000 of 8000, or 50 %. Thresholds
  // are fractions, whereas deadRatio is a percentage.
  const Case cases[] = {
      {0, 0, "plpgsql"},                     // every table, an installed extension
      {0.01, 100, "limpera_no_such_ext"},    // the usual limits, an extension that is not there
      {0.6, 1000000, "plpgsql"},             // only the most bloated by ratio
      {0.99, 1000000000, "plpgsql"},         // nothing above the limits
  };
  auto c = Open();
  auto m = Manager();
  // Read once and compared in each round, which holds only while nothing writes to the database
  // during the test.
  const auto dbSize = m.GetDatabaseSize(c, database()->name());
  ASSERT_GT(dbSize.bytes, 0);
  for (const auto& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.threshold << " " << cs.minDead << " " << cs.extension);
    auto reading = m.ReadCandidates(c, database()->name(), cs.extension, cs.threshold, cs.minDead);
    ASSERT_TRUE(reading) << reading.error().message;
    auto listed = m.GetTablesNeedingVacuum(c, cs.threshold, cs.minDead);
    ASSERT_TRUE(listed) << listed.error().message;
    auto ext = m.ExtensionSchema(c, cs.extension);
    // This tells whether the lookup itself worked, which must hold for the absent extension too;
    // the schema it found, or the value standing for none, is compared next.
    ASSERT_TRUE(ext);
    EXPECT_EQ(reading->extensionSchema, *ext);
    EXPECT_EQ(reading->databaseSize.bytes, dbSize.bytes);
    EXPECT_EQ(reading->databaseSize.pretty, dbSize.pretty);

    const auto& got = reading->estimates;
    ASSERT_EQ(got.size(), listed->size());
    // Only the sizes are ordered. Tables of equal size may come in either order in the two lists,
    // so the entries below are paired by qualified name and not by position.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](auto& a, auto& b) { return a.table.sizeBytes > b.table.sizeBytes; }));
    // Equal lengths plus a match for each wanted name make the two lists the same set, as a
    // qualified name occurs once in a database.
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
      EXPECT_EQ(at->bloatPct, m.GetTableBloatEstimate(c, t.schema, t.name)) << t.qualifiedName;
      EXPECT_EQ(at->recoverableBytes, db::RecoverableBytesFor(at->bloatPct, t.sizeBytes));
    }
  }
  // The kinds without an estimate of their own are listed all the same.
  auto all = m.ReadCandidates(c, database()->name(), "plpgsql", 0, 0);
  ASSERT_TRUE(all);
  for (const char* name : {"parted", "mv"}) {
    auto at = std::find_if(all->estimates.begin(), all->estimates.end(), [&](auto& e) { return e.table.name == name; });
    ASSERT_NE(at, all->estimates.end()) << name;
    EXPECT_FALSE(at->bloatPct) << name;
  }
  auto bloated = std::find_if(all->estimates.begin(), all->estimates.end(), [](auto& e) { return e.table.name == "bloated"; });
  ASSERT_NE(bloated, all->estimates.end());
  EXPECT_GT(bloated->bloatPct.value_or(0), 60.0) << "the fixture has a figure to carry";
}

// The list is taken before the table is dropped, so the estimate works from an entry that no
// longer exists. The entry must keep its slot, without a figure and with 0 bytes to recover, and
// must not make the whole batch fail.
TEST_F(Bloat, DroppedTableWhileEstimatingIsJustAbsent) {
  Run("CREATE TABLE doomed (id int); INSERT INTO doomed SELECT generate_series(1, 1000); ANALYZE doomed");
  auto c = Open();
  auto m = Manager();
  auto listed = m.GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(listed);
  Run("DROP TABLE doomed");
  auto potential = m.EstimatePotential(c, *listed);
  ASSERT_EQ(potential.size(), listed->size());
  for (const auto& p : potential) {
    if (p.table.name == "doomed") {
      EXPECT_FALSE(p.bloatPct);
      EXPECT_EQ(p.recoverableBytes, 0);
    }
  }
  EXPECT_FALSE(m.GetTableBloatEstimate(c, "public", "doomed"));
  // GetTableSize takes the quoted, qualified form, while the calls around it take schema and name
  // raw.
  EXPECT_EQ(m.GetTableSize(c, "\"public\".\"doomed\"").bytes, 0);
  EXPECT_TRUE(m.ListTableIndexes(c, "public", "doomed").empty());
}

}  // namespace
}  // namespace limpera::dbtest
