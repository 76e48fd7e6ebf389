// Wraparound ages: the verdict on a database's ages, and the ages the
// catalogue queries read for tables whose IDs were aged by consuming
// transaction IDs (a table's TOAST older than its heap included).
#include <algorithm>

#include "db_env.h"

namespace limpera::db {
namespace {

// Checks how transaction and multixact ages are judged and how they are read from the server. The
// first tests pass hand-made ages to AssessWraparound and AgeFlagged and need no server. The
// others use tables that the fixture ages by consuming transaction IDs between filling and
// freezing them, and compare the candidate rows, the flagged list, the database's age and a single
// table's age with the catalogue and with one another. The fixture's steps depend on their order,
// and the tests after it just read, so its figures hold from one test to the next.
constexpr std::int64_t M = 1'000'000;
using Opt = std::optional<std::int64_t>;
// An absent figure means not known and differs from zero: a count of 0 flagged tables is an
// answer, an absent count is not.
constexpr Opt kNone = std::nullopt;

// xid age, multixact age, their two limits, flagged tables.
DatabaseAge dbAge(Opt xid, Opt mxid, Opt limit, Opt mxLimit, Opt flagged) {
  // Designated initializers have to follow the order in which the struct declares its fields.
  return DatabaseAge{.xidAge = xid, .mxidAge = mxid, .freezeMaxAge = limit, .multixactFreezeMaxAge = mxLimit,
                     .flaggedTables = flagged};
}

// The critical test does not depend on the settings: at 1,073,741,824 the verdict is Critical
// although the limit in that row is 2,000,000,000. Below it, an age equal to its limit already
// gives Attention, and one less gives Ok. Percentages are cut, not rounded: 1,500,000,000 of
// 2,147,483,648 is 69.8 percent and reads 69.
TEST(WraparoundVerdict, CriticalBeforeAttentionBeforeOkWithTheReason) {
  // The reason is compared as a whole string, so its wording, the dots between thousands and the
  // choice of the figure named are all part of what is checked.
  struct Case {
    const char* what;
    DatabaseAge age;
    WrapVerdict verdict;
    std::string reason;
  } cases[] = {
      {"young database", dbAge(1234567, 10, 200 * M, 400 * M, 0), WrapVerdict::Ok,
       "idade das transações 1.234.567 abaixo de autovacuum_freeze_max_age (200.000.000)"},
      {"one below the limit", dbAge(200 * M - 1, kNone, 200 * M, kNone, 0), WrapVerdict::Ok,
       "idade das transações 199.999.999 abaixo de autovacuum_freeze_max_age (200.000.000)"},
      {"at the limit", dbAge(200 * M, kNone, 200 * M, kNone, 0), WrapVerdict::Attention,
       "idade das transações 200.000.000 ≥ autovacuum_freeze_max_age (200.000.000)"},
      {"multixacts past theirs", dbAge(5, 401 * M, 200 * M, 400 * M, kNone), WrapVerdict::Attention,
       "idade dos multixacts 401.000.000 ≥ autovacuum_multixact_freeze_max_age (400.000.000)"},
      {"a table flagged by its own lower limit", dbAge(150000, kNone, 200 * M, kNone, 2), WrapVerdict::Attention,
       "2 tabela(s) no limite de congelamento da própria tabela"},
      {"half of 2^31", dbAge(kXidCriticalAge, kNone, 2000 * M, kNone, kNone), WrapVerdict::Critical,
       "idade das transações 1.073.741.824 — 50% do limite de 2³¹"},
      {"past the server's own warning", dbAge(kXidHardLimit - kXidWarnMargin, kNone, 200 * M, kNone, 3),
       WrapVerdict::Critical, "idade das transações 2.107.483.648 — 98% do limite de 2³¹"},
      {"multixacts critical while XIDs are fine", dbAge(10, 1500 * M, 200 * M, kNone, kNone), WrapVerdict::Critical,
       "idade dos multixacts 1.500.000.000 — 69% do limite de 2³¹"},
      {"settings missing: only the hard limit judges", dbAge(300 * M, kNone, kNone, kNone, kNone), WrapVerdict::Ok,
       "idade das transações 300.000.000 — 13% do limite de 2³¹"},
      {"nothing known", dbAge(kNone, kNone, kNone, kNone, kNone), WrapVerdict::Unknown,
       "idade das transações indisponível"},
      {"age unknown but a table flagged", dbAge(kNone, kNone, 200 * M, kNone, 1), WrapVerdict::Attention,
       "1 tabela(s) no limite de congelamento da própria tabela"},
      {"age unknown, multixacts critical", dbAge(kNone, kXidCriticalAge, kNone, kNone, kNone), WrapVerdict::Critical,
       "idade dos multixacts 1.073.741.824 — 50% do limite de 2³¹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Where several causes apply, one reason is given: the row with three flagged tables and a
    // critical age names the age.
    const auto got = AssessWraparound(c.age);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.reason, c.reason);
  }
  EXPECT_STREQ(VerdictText(WrapVerdict::Ok), "ok");
  EXPECT_STREQ(VerdictText(WrapVerdict::Attention), "atenção");
  EXPECT_STREQ(VerdictText(WrapVerdict::Critical), "crítico");
  // Unknown has no word of its own; its text is empty.
  EXPECT_STREQ(VerdictText(WrapVerdict::Unknown), "");
}

// Either age can flag a table, each against its own limit and with the limit itself included:
// 99,999 of 100,000 does not flag, 100,000 does. A missing age or a missing limit does not flag,
// however large or small the other figure is.
TEST(WraparoundVerdict, TableFlaggedAtOrPastEitherLimitNeverOnUnknowns) {
  // The flagged field keeps its default here; the verdict has to come from the four figures.
  const auto age = [](Opt xid, Opt mxid, Opt limit, Opt mxLimit) {
    return TableAge{.xidAge = xid, .mxidAge = mxid, .freezeMaxAge = limit, .multixactFreezeMaxAge = mxLimit};
  };
  struct Case {
    TableAge age;
    bool flagged;
  } cases[] = {
      {age(99999, 0, 100000, 100000), false},
      {age(100000, 0, 100000, 100000), true},
      {age(5, 100001, 100000, 100000), true},
      {age(500000, kNone, kNone, kNone), false},
      {age(kNone, kNone, 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgeFlagged(c.age), c.flagged) << c.age.xidAge.value_or(-1);
}

}  // namespace
}  // namespace limpera::db

namespace limpera::dbtest {
namespace {

// Consumed between the seeding and the freezing of the young tables.
constexpr std::int64_t kConsumed = 110000;

// aged: a low freeze limit of its own, no dead tuples, old.
// capped: a limit of its own above the server's (the server's counts).
// toasty: heap frozen after the IDs were consumed, its TOAST left old.
// young: frozen at the end. parted: partitioned, no storage of its own.
// toasty also loses a quarter of its rows at the end: a candidate above the
// usual limits that is not flagged.
class Wraparound : public DbSuite {
 protected:
  // The order makes the ages. Rows go in first, then 110,000 IDs are consumed, which takes aged
  // past its limit of 100,000; freezing toasty's heap and young afterwards makes just those two
  // look new. The DELETE comes last, since an earlier one would have its dead rows removed by the
  // VACUUM of toasty.
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    // VACUUM and a DO block that commits cannot run inside a transaction block, and several
    // statements sent as one string form one, so these are entries of their own. In the loop each
    // COMMIT ends the transaction, so the next txid_current() takes a new ID; without it the same
    // ID would come back. The literals are wrapped in std::string because the list needs one
    // element type and one entry is joined at run time.
    for (const std::string& sql : {
             std::string("CREATE TABLE aged (id int) WITH (autovacuum_freeze_max_age = 100000); "
                         "CREATE TABLE capped (id int) WITH (autovacuum_freeze_max_age = 2000000000); "
                         "CREATE TABLE toasty (id int, doc text); CREATE TABLE young (id int); "
                         "CREATE TABLE parted (id int) PARTITION BY RANGE (id)"),
             std::string("INSERT INTO aged SELECT generate_series(1, 100); INSERT INTO capped VALUES (1); "
                         "INSERT INTO toasty SELECT g, repeat(md5(g::text), 400) FROM generate_series(1, 20) g; "
                         "INSERT INTO young VALUES (1)"),
             "DO $$ BEGIN FOR i IN 1.." + std::to_string(kConsumed) +
                 " LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$",
             std::string("VACUUM (FREEZE, PROCESS_TOAST false) toasty"),
             std::string("VACUUM (FREEZE) young"),
             std::string("DELETE FROM toasty WHERE id <= 5; SELECT pg_stat_force_next_flush()"),
         }) {
      // The first failure ends the setup, as the later steps build on the earlier ones.
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }
};

// The pointer leads into the vector passed in and is valid as long as that vector is alive and
// unchanged. The match is on the bare table name, without the schema; null means not listed.
const db::TableInfo* find(const std::vector<db::TableInfo>& ts, const std::string& name) {
  auto it = std::find_if(ts.begin(), ts.end(), [&](const db::TableInfo& t) { return t.name == name; });
  return it == ts.end() ? nullptr : &*it;
}

// A failed query fails the test and gives -1, as does a null value. EXPECT is used because ASSERT
// needs a function that returns void.
std::int64_t scalar(db::pg::Conn& c, const std::string& sql) {
  auto r = c.Exec(sql);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return -1;
  return r->Value<std::int64_t>(0, 0).value_or(-1);
}

TEST_F(Wraparound, CandidateRowsCarryAgesLimitsAndTheFlag) {
  auto c = Open();
  // The server's limits are read instead of written down here, so the test does not depend on how
  // the server is configured.
  const std::int64_t serverLimit = scalar(c, "SELECT current_setting('autovacuum_freeze_max_age')::bigint");
  const std::int64_t serverMxLimit = scalar(c, "SELECT current_setting('autovacuum_multixact_freeze_max_age')::bigint");
  // With both limits at zero, tables without dead tuples are listed too, which aged and young
  // need.
  auto all = Manager().GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(all) << all.error().message;

  const auto* aged = find(*all, "aged");
  ASSERT_TRUE(aged);
  // The fallback makes a missing age fail: 0 is below the lower bound here, and kConsumed is above
  // the upper bound used for young.
  EXPECT_GE(aged->age.xidAge.value_or(0), kConsumed);
  // The lower of the two limits counts: the table's 100,000 here, the server's for capped with its
  // 2,000,000,000.
  EXPECT_EQ(aged->age.freezeMaxAge, 100000) << "the table's own limit";
  // The table sets no multixact limit of its own, so the server's applies.
  EXPECT_EQ(aged->age.multixactFreezeMaxAge, serverMxLimit);
  EXPECT_TRUE(aged->age.flagged);
  EXPECT_EQ(aged->nDeadTup, 0) << "flagged without any dead tuple";

  const auto* capped = find(*all, "capped");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->age.freezeMaxAge, serverLimit) << "a table's limit above the server's does not count";
  EXPECT_FALSE(capped->age.flagged);

  const auto* young = find(*all, "young");
  ASSERT_TRUE(young);
  // Young was frozen after the IDs were consumed; the margin leaves room for the few that later
  // statements take.
  EXPECT_LT(young->age.xidAge.value_or(kConsumed), 1000);
  EXPECT_EQ(young->age.freezeMaxAge, serverLimit);
  EXPECT_FALSE(young->age.flagged);

  // The heap was frozen, its TOAST was not: the table is as old as its TOAST.
  const auto* toasty = find(*all, "toasty");
  ASSERT_TRUE(toasty);
  // Heap and TOAST ages are read straight from pg_class, to show first that the fixture really
  // pulled them apart.
  const std::int64_t heapAge = scalar(c, "SELECT age(relfrozenxid) FROM pg_class WHERE relname = 'toasty'");
  const std::int64_t toastAge = scalar(
      c, "SELECT age(t.relfrozenxid) FROM pg_class h JOIN pg_class t ON t.oid = h.reltoastrelid WHERE h.relname = 'toasty'");
  EXPECT_LT(heapAge, 1000);
  EXPECT_GE(toastAge, kConsumed);
  // The ages come from separate statements, yet may be compared exactly because reads take no
  // transaction ID and so do not move them.
  EXPECT_EQ(toasty->age.xidAge, toastAge);

  // No storage, no frozen ID: unknown, never the 2^31 - 1 age() gives for it.
  if (const auto* parted = find(*all, "parted")) {
    // This applies when the partitioned table is listed; the test does not require that it is.
    EXPECT_FALSE(parted->age.xidAge);
    EXPECT_FALSE(parted->age.mxidAge);
    EXPECT_FALSE(parted->age.flagged);
  }
}

TEST_F(Wraparound, FlaggedListDatabaseAgeAndOneTable) {
  auto c = Open();
  auto flagged = Manager().GetWraparoundTables(c);
  ASSERT_TRUE(flagged) << flagged.error().message;
  // Capped and toasty are past 100,000 as well, but they are judged by the server's higher limit
  // and stay out.
  ASSERT_EQ(flagged->size(), 1u);
  EXPECT_EQ(flagged->front().name, "aged");
  EXPECT_TRUE(flagged->front().age.flagged);

  const db::DatabaseAge dbAge = Manager().GetDatabaseAge(c);
  // A database is as old as the oldest table in it, so freezing young and toasty's heap does not
  // lower this age.
  EXPECT_GE(dbAge.xidAge.value_or(0), kConsumed) << "aged and toasty hold the database back";
  EXPECT_TRUE(dbAge.mxidAge);
  EXPECT_EQ(dbAge.freezeMaxAge, scalar(c, "SELECT current_setting('autovacuum_freeze_max_age')::bigint"));
  EXPECT_TRUE(dbAge.multixactFreezeMaxAge);
  EXPECT_EQ(dbAge.flaggedTables, 1);
  // One flagged table is enough for Attention, even while the database's own age is below the
  // server's limit.
  EXPECT_EQ(db::AssessWraparound(dbAge).verdict, db::WrapVerdict::Attention);

  const db::TableAge one = Manager().GetTableAge(c, "public", "aged");
  EXPECT_GE(one.xidAge.value_or(0), kConsumed);
  EXPECT_TRUE(one.flagged);
  // For a table that does not exist even the limit stays absent, although the server's own setting
  // could be read.
  const db::TableAge missing = Manager().GetTableAge(c, "public", "no such table");
  EXPECT_FALSE(missing.xidAge);
  EXPECT_FALSE(missing.freezeMaxAge);
  EXPECT_FALSE(missing.flagged);
}

// Two absent figures compare equal, so an unknown age must be unknown on both sides. The checks
// are EXPECTs, so one call reports every field that differs.
void expectSameAges(const db::TableAge& got, const db::TableAge& want, const std::string& what) {
  EXPECT_EQ(got.xidAge, want.xidAge) << what;
  EXPECT_EQ(got.mxidAge, want.mxidAge) << what;
  EXPECT_EQ(got.freezeMaxAge, want.freezeMaxAge) << what;
  EXPECT_EQ(got.multixactFreezeMaxAge, want.multixactFreezeMaxAge) << what;
  EXPECT_EQ(got.flagged, want.flagged) << what;
}

// The order is kept, so comparing two name lists also compares how the rows are sorted.
std::vector<std::string> namesOf(const std::vector<db::TableInfo>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.name);
  return out;
}

// A run reads the database's size and ages in one statement and counts the
// flagged tables from pg_class alone, or in its candidate statement: every
// count agrees with the count over the statistics view, whichever way a
// table is flagged. Each case changes a limit in a transaction rolled back.
TEST_F(Wraparound, EveryWayOfCountingFlaggedTablesAgrees) {
  struct Case {
    const char* what;
    const char* change;
    std::int64_t flagged;
  } cases[] = {
      {"as made: aged alone", "", 1},
      {"toasty flagged through its TOAST table alone", "ALTER TABLE toasty SET (autovacuum_freeze_max_age = 100000)", 2},
      {"aged's own limit raised above its age", "ALTER TABLE aged SET (autovacuum_freeze_max_age = 2000000000)", 0},
      {"a multixact limit of its own, not reached", "ALTER TABLE young SET (autovacuum_multixact_freeze_max_age = 10000)",
       1},
  };
  auto c = Open();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.Exec("BEGIN"));
    if (*k.change) {
      ASSERT_TRUE(c.Exec(k.change));
    }
    const db::DatabaseAge reference = Manager().GetDatabaseAge(c);
    const db::SizeInfo size = Manager().GetDatabaseSize(c, database()->name());
    const db::DatabaseState state = Manager().GetDatabaseState(c, database()->name(), true);
    const db::DatabaseState uncounted = Manager().GetDatabaseState(c, database()->name(), false);
    auto listed = Manager().ListRunCandidates(c, 0.01, 100);
    auto group = Manager().ListWraparoundTables(c);
    ASSERT_TRUE(c.Exec("ROLLBACK"));
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_TRUE(group) << group.error().message;

    EXPECT_EQ(reference.flaggedTables, k.flagged);
    EXPECT_EQ(state.age.flaggedTables, k.flagged);
    EXPECT_EQ(listed->flaggedTables, k.flagged);
    EXPECT_EQ(group->flaggedTables, k.flagged);
    EXPECT_EQ(group->tables.size(), static_cast<std::size_t>(k.flagged));
    EXPECT_FALSE(uncounted.age.flaggedTables) << "not counted when not asked";
    for (const db::DatabaseAge* got : {&state.age, &uncounted.age}) {
      EXPECT_EQ(got->xidAge, reference.xidAge);
      EXPECT_EQ(got->mxidAge, reference.mxidAge);
      EXPECT_EQ(got->freezeMaxAge, reference.freezeMaxAge);
      EXPECT_EQ(got->multixactFreezeMaxAge, reference.multixactFreezeMaxAge);
    }
    EXPECT_EQ(state.size.bytes, size.bytes);
    EXPECT_EQ(state.size.pretty, size.pretty);
    EXPECT_FALSE(state.size.pretty.empty());
    EXPECT_EQ(namesOf(listed->tables), std::vector<std::string>{"toasty"}) << "the one above the usual limits";
  }
}

// The selection reads the candidates and the flagged tables in one scan and
// the database's ages beside its size: the same rows, order and figures as
// the separate calls. All of them in one transaction, so that no age moves
// between the readings.
TEST_F(Wraparound, TheSelectionsReadingGivesTheSeparateCallsAges) {
  // The rows move aged between the two lists: with limits of zero it is a candidate and the group
  // is empty, with the others it falls to the group. Toasty has just 5 deleted rows, fewer than
  // the 100 of the second row, and is still a candidate there.
  struct Case {
    const char* what;
    double threshold;
    std::int64_t minDead;
    bool agedCandidate;               // the flagged table among the candidates
    bool toastyCandidate;             // the unflagged table with dead tuples
    std::vector<std::string> group;   // flagged and not a candidate
  } cases[] = {
      {"every table: the flagged one is a candidate", 0, 0, true, true, {}},
      {"usual limits: a candidate, and the flagged table outside them", 0.01, 100, false, true, {"aged"}},
      {"dead tuples only", 0, 1, false, true, {"aged"}},
      {"limits nothing reaches: the group alone", 0.99, 1000000000, false, false, {"aged"}},
  };
  auto c = Open();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // Repeatable read gives the four calls one snapshot of the catalogue, so a change made by
    // another session cannot come between them.
    ASSERT_TRUE(c.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ"));
    auto reading = Manager().ReadCandidates(c, database()->name(), "plpgsql", cs.threshold, cs.minDead);
    auto listed = Manager().GetTablesNeedingVacuum(c, cs.threshold, cs.minDead);
    auto flagged = Manager().GetWraparoundTables(c);
    const db::DatabaseAge dbAge = Manager().GetDatabaseAge(c);
    // Committing before the asserts also serves a failed query: COMMIT on a failed transaction
    // rolls it back without an error, so the asserts below can report the query's own message.
    ASSERT_TRUE(c.Exec("COMMIT"));
    ASSERT_TRUE(reading) << reading.error().message;
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_TRUE(flagged) << flagged.error().message;

    // The loop indexes both lists by position, so their sizes have to agree first.
    ASSERT_EQ(reading->estimates.size(), listed->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const auto& got = reading->estimates[i].table;
      EXPECT_EQ(got.qualifiedName, (*listed)[i].qualifiedName);
      expectSameAges(got.age, (*listed)[i].age, got.qualifiedName);
    }
    // Membership is looked up in the combined reading, whose candidates were just matched row by
    // row with the separate call's.
    const auto candidate = [&](const std::string& name) {
      return std::any_of(reading->estimates.begin(), reading->estimates.end(),
                         [&](const auto& e) { return e.table.name == name; });
    };
    EXPECT_EQ(candidate("aged"), cs.agedCandidate);
    EXPECT_EQ(candidate("toasty"), cs.toastyCandidate);

    // The expected group is rebuilt from the separate call: the flagged tables minus the
    // candidates, in the order they were listed.
    std::vector<db::TableInfo> outside;
    for (const auto& t : *flagged)
      if (!candidate(t.name)) outside.push_back(t);
    EXPECT_EQ(namesOf(reading->wraparound), cs.group);
    // The line above checks the names written in the case, this one the names derived from the
    // separate call. It is an ASSERT because the loop below indexes both lists.
    ASSERT_EQ(namesOf(reading->wraparound), namesOf(outside));
    for (std::size_t i = 0; i < outside.size(); ++i) {
      const auto& got = reading->wraparound[i];
      const auto& want = outside[i];
      expectSameAges(got.age, want.age, want.name);
      EXPECT_EQ(got.nDeadTup, want.nDeadTup);
      EXPECT_EQ(got.nLiveTup, want.nLiveTup);
      EXPECT_EQ(got.sizeBytes, want.sizeBytes);
      EXPECT_EQ(got.sizePretty, want.sizePretty);
      EXPECT_EQ(got.stats.nColumns, want.stats.nColumns);
      EXPECT_EQ(got.stats.nColumnStats, want.stats.nColumnStats);
    }

    const db::DatabaseAge& got = reading->databaseAge;
    EXPECT_EQ(got.xidAge, dbAge.xidAge);
    EXPECT_EQ(got.mxidAge, dbAge.mxidAge);
    EXPECT_EQ(got.freezeMaxAge, dbAge.freezeMaxAge);
    EXPECT_EQ(got.multixactFreezeMaxAge, dbAge.multixactFreezeMaxAge);
    EXPECT_EQ(got.flaggedTables, dbAge.flaggedTables) << "every flagged table, candidates included";
    // The count does not shrink when the flagged table is a candidate: in the first case the group
    // is empty and this is still 1.
    EXPECT_EQ(got.flaggedTables, 1);

    // No storage, no frozen ID: listed without ages, never flagged.
    for (const auto& e : reading->estimates) {
      if (e.table.name != "parted") continue;
      EXPECT_FALSE(e.table.age.xidAge);
      EXPECT_FALSE(e.table.age.flagged);
    }
  }
}

// Uses a connection that was never opened, so each query fails. The age calls then answer with
// absent figures, while the two list readings give a result that tests false.
TEST_F(Wraparound, FailedQueriesGiveUnknownAges) {
  db::pg::Conn closed;
  const db::DatabaseAge dbAge = Manager().GetDatabaseAge(closed);
  EXPECT_FALSE(dbAge.xidAge);
  // Absent and not zero, since zero would claim that no table is flagged. With the ages missing
  // too, the verdict has to be Unknown.
  EXPECT_FALSE(dbAge.flaggedTables);
  EXPECT_EQ(db::AssessWraparound(dbAge).verdict, db::WrapVerdict::Unknown);
  EXPECT_FALSE(Manager().GetWraparoundTables(closed));
  EXPECT_FALSE(Manager().ReadCandidates(closed, database()->name(), "plpgsql", 0.01, 100))
      << "the candidates and the flagged tables are one statement: its failure is the reading's";
  // A failed reading does not flag the table, the same answer as for a table that does not exist.
  EXPECT_FALSE(Manager().GetTableAge(closed, "public", "aged").flagged);
}

}  // namespace
}  // namespace limpera::dbtest
