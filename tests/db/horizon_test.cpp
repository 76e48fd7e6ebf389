// What holds back the xmin horizon, named with the dead rows it keeps, and
// the reset of the statistics counters a crash leaves: on a cluster of the
// test's own (prepared transactions and logical slots need a restart with
// other settings, a crash must not touch the shared clusters, and a held
// horizon would hold back every other test's VACUUM).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "db/database_manager.h"
#include "support/fake_standby.h"
#include "support/own_cluster.h"

namespace limpera::dbtest {
namespace {

constexpr const char* kDb = "horizon";
constexpr int kDeleted = 1000;

class Horizon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testsupport::OwnCluster::Start();
    if (!c) {
      setupError() = c.error();
      return;
    }
    cluster() = std::move(*c);
    const auto step = [](std::expected<void, std::string> r) {
      if (!r && setupError().empty()) setupError() = r.error();
    };
    step(admin("ALTER SYSTEM SET max_prepared_transactions = 10"));
    step(admin("ALTER SYSTEM SET wal_level = logical"));
    step(cluster()->Halt("fast"));
    step(cluster()->Resume());
    step(admin(fmt::format("CREATE DATABASE {}", kDb)));
    step(testsupport::AllowReplication(cluster()->server()));
  }
  static void TearDownTestSuite() { cluster().reset(); }
  void SetUp() override { ASSERT_TRUE(cluster() && setupError().empty()) << setupError(); }

  static std::unique_ptr<testsupport::OwnCluster>& cluster() {
    static std::unique_ptr<testsupport::OwnCluster> c;
    return c;
  }
  static std::string& setupError() {
    static std::string e;
    return e;
  }
  static std::expected<void, std::string> admin(const std::string& sql, const char* db = "postgres") {
    auto c = testsupport::OpenSession(cluster()->server(), db);
    if (!c) return std::unexpected(c.error());
    if (auto r = c->Exec(sql); !r) return std::unexpected(r.error().message + " -- in: " + sql);
    return {};
  }
  // admin() that fails the test with the server's words.
  static bool Admin(const std::string& sql, const char* db = "postgres") {
    auto r = admin(sql, db);
    if (!r) ADD_FAILURE() << r.error();
    return r.has_value();
  }
  static db::pg::Conn Session() {
    auto c = testsupport::OpenSession(cluster()->server(), kDb);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : db::pg::Conn();
  }
  static db::DatabaseManager Manager() {
    const auto& s = cluster()->server();
    db::ConnectionParams p{s.host, s.port, s.user, s.password, kDb};
    return db::DatabaseManager(p);
  }
  static std::uint64_t TxidNow(db::pg::Conn& c) {
    return static_cast<std::uint64_t>(c.QueryValue<std::int64_t>("SELECT txid_current()").value_or(0));
  }
};

// Each kind of holder, made, then rows deleted and VACUUMed after it: the
// VACUUM cannot remove them, and the horizon names the holder with them.
TEST_F(Horizon, EachHolderIsNamedWithTheDeadRowsItKeeps) {
  struct Case {
    const char* what;
    db::HolderKind kind;
    // Makes the holder; gives back what ends it. `held` is its session.
    std::function<std::function<void()>(db::pg::Conn& held)> make;
    std::string name;             // slot or gid
    bool startKnown;              // whether its dead rows can be estimated
    bool catalogOnly = false;
  };
  std::vector<std::unique_ptr<testsupport::FakeStandby>> standbys;
  const Case cases[] = {
      {"a snapshot held by an open transaction", db::HolderKind::Session,
       [](db::pg::Conn& held) {
         EXPECT_TRUE(held.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM pg_class"));
         return [&held] { (void)held.Exec("COMMIT"); };
       },
       "", true},
      {"a prepared transaction", db::HolderKind::Prepared,
       [](db::pg::Conn& held) {
         EXPECT_TRUE(held.Exec("CREATE TABLE IF NOT EXISTS scratch (id int)"));
         EXPECT_TRUE(held.Exec("BEGIN; INSERT INTO scratch VALUES (1); PREPARE TRANSACTION 'limpera_test_gid'"));
         return [&held] { (void)held.Exec("ROLLBACK PREPARED 'limpera_test_gid'"); };
       },
       "limpera_test_gid", true},
      {"a physical slot fed by a standby that has gone", db::HolderKind::Slot,
       [&standbys](db::pg::Conn& held) {
         EXPECT_TRUE(held.Exec("SELECT pg_create_physical_replication_slot('limpera_test_slot', true)"));
         auto s = testsupport::FakeStandby::Start(cluster()->server(), "limpera_test_slot", TxidNow(held));
         EXPECT_TRUE(s) << s.error();
         standbys.clear();  // the standby goes; the slot keeps its xmin
         return [&held] { (void)held.Exec("SELECT pg_drop_replication_slot('limpera_test_slot')"); };
       },
       "limpera_test_slot", false},
      {"a standby's feedback without a slot", db::HolderKind::Standby,
       [&standbys](db::pg::Conn& held) {
         auto s = testsupport::FakeStandby::Start(cluster()->server(), "", TxidNow(held));
         EXPECT_TRUE(s) << s.error();
         if (s) standbys.push_back(std::move(*s));
         return [&standbys] { standbys.clear(); };
       },
       "", false},
      {"a logical slot holds back the catalogue only", db::HolderKind::Slot,
       [](db::pg::Conn& held) {
         EXPECT_TRUE(held.Exec("SELECT pg_create_logical_replication_slot('limpera_test_logical', 'test_decoding')"));
         return [&held] { (void)held.Exec("SELECT pg_drop_replication_slot('limpera_test_logical')"); };
       },
       "limpera_test_logical", false, true},
  };
  auto m = Manager();
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string table = fmt::format("t{}", round++);
    ASSERT_TRUE(Admin(fmt::format("CREATE TABLE {0} (id int, v text); "
                                  "INSERT INTO {0} SELECT g, md5(g::text) FROM generate_series(1, 5000) g",
                                  table),
                      kDb));
    auto held = Session();
    const auto release = k.make(held);
    ASSERT_TRUE(Admin(fmt::format("DELETE FROM {} WHERE id <= {}", table, kDeleted), kDb));
    ASSERT_TRUE(Admin(fmt::format("VACUUM {}", table), kDb));
    auto c = Session();
    const auto dead = c.QueryValue<std::int64_t>(
        "SELECT n_dead_tup FROM pg_stat_user_tables WHERE relname = $1", db::pg::Params(table));
    if (!k.catalogOnly) {
      EXPECT_EQ(dead.value_or(-1), kDeleted) << "the VACUUM could not remove them";
    } else {
      EXPECT_EQ(dead.value_or(-1), 0) << "a logical slot does not hold back a user table";
    }

    auto horizon = m.GetHorizon(c, std::chrono::seconds(0));
    ASSERT_TRUE(horizon);
    EXPECT_TRUE(horizon->complete) << "a superuser sees every session";
    const auto holder = std::find_if(horizon->holders.begin(), horizon->holders.end(),
                                     [&](const db::HorizonHolder& h) { return h.kind == k.kind; });
    ASSERT_NE(holder, horizon->holders.end());
    EXPECT_EQ(holder->name, k.name);
    EXPECT_EQ(holder->catalogOnly, k.catalogOnly);
    if (k.catalogOnly) {
      EXPECT_TRUE(holder->catalogXminAge.has_value());
      EXPECT_EQ(holder->deadRowsHeld, 0);
    } else {
      EXPECT_GE(holder->xminAge.value_or(0), 1) << "older than the delete";
    }
    if (k.startKnown) {
      ASSERT_TRUE(holder->since);
      EXPECT_EQ(holder->deadRowsHeld, kDeleted) << "vacuumed since it began: every dead row is its";
      EXPECT_EQ(horizon->deadRowsHeld, kDeleted);
    } else if (!k.catalogOnly) {
      EXPECT_FALSE(holder->deadRowsHeld) << "no start known, no estimate";
    }
    if (k.kind == db::HolderKind::Session) {
      EXPECT_EQ(holder->pid, held.BackendPID());
      EXPECT_EQ(holder->state, "idle in transaction");
      EXPECT_EQ(holder->client, "127.0.0.1");
      auto young = m.GetHorizon(c, std::chrono::hours(1));
      ASSERT_TRUE(young);
      EXPECT_TRUE(std::none_of(young->holders.begin(), young->holders.end(),
                               [](const auto& h) { return h.kind == db::HolderKind::Session; }))
          << "a transaction younger than the least age is not a holder";
    }
    if (k.kind == db::HolderKind::Slot && !k.catalogOnly) {
      EXPECT_EQ(holder->active, false) << "the standby has gone";
    }
    const std::string summary = db::HorizonSummary(*horizon);
    EXPECT_NE(summary.find(db::HolderKindText(k.kind)), std::string::npos) << summary;

    release();
    ASSERT_TRUE(Admin(fmt::format("VACUUM {}", table), kDb));
    auto after = m.GetHorizon(c, std::chrono::seconds(0));
    ASSERT_TRUE(after);
    EXPECT_TRUE(std::none_of(after->holders.begin(), after->holders.end(),
                             [&](const auto& h) { return h.kind == k.kind && h.name == k.name; }))
        << "released";
    EXPECT_EQ(c.QueryValue<std::int64_t>("SELECT n_dead_tup FROM pg_stat_user_tables WHERE relname = $1",
                                         db::pg::Params(table))
                  .value_or(-1),
              0)
        << "once released, the VACUUM removes them";
  }
}

// A login without pg_read_all_stats does not see other users' snapshots:
// the horizon says it may be incomplete rather than that nothing holds.
TEST_F(Horizon, ALoginThatCannotSeeOtherSessionsIsToldSo) {
  ASSERT_TRUE(Admin("CREATE ROLE limpera_lowly LOGIN PASSWORD 'lowly'"));
  auto held = Session();
  ASSERT_TRUE(held.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1"));
  ASSERT_TRUE(Admin("CREATE TABLE moved (id int); INSERT INTO moved VALUES (1)", kDb));
  const auto& s = cluster()->server();
  db::DatabaseManager lowly(db::ConnectionParams{s.host, s.port, "limpera_lowly", "lowly", kDb});
  auto c = lowly.Connect(kDb);
  ASSERT_TRUE(c) << c.error().message;
  auto horizon = lowly.GetHorizon(*c, std::chrono::seconds(0));
  ASSERT_TRUE(horizon);
  EXPECT_FALSE(horizon->complete);
  EXPECT_TRUE(std::none_of(horizon->holders.begin(), horizon->holders.end(),
                           [&](const auto& h) { return h.pid == held.BackendPID(); }));
  EXPECT_NE(db::HorizonSummary(*horizon).find("pg_read_all_stats"), std::string::npos);
  auto admin = Session();
  auto full = Manager().GetHorizon(admin, std::chrono::seconds(0));
  ASSERT_TRUE(full);
  EXPECT_TRUE(std::any_of(full->holders.begin(), full->holders.end(),
                          [&](const auto& h) { return h.pid == held.BackendPID(); }));
  ASSERT_TRUE(held.Exec("COMMIT"));
}

// A crash resets every counter: the dead rows read 0 and no ANALYZE is
// remembered. The selection says so, and the estimate rests on the last
// count of the rows.
TEST_F(Horizon, ACrashResetsTheCountersAndTheSelectionSaysSo) {
  ASSERT_TRUE(Admin("CREATE TABLE crashed (id int, v text); "
                    "INSERT INTO crashed SELECT g, md5(g::text) FROM generate_series(1, 20000) g",
                    kDb));
  ASSERT_TRUE(Admin("ANALYZE crashed", kDb));
  ASSERT_TRUE(Admin("DELETE FROM crashed WHERE id % 2 = 0", kDb));
  ASSERT_TRUE(Admin("ANALYZE crashed; SELECT pg_stat_force_next_flush()", kDb));
  auto m = Manager();
  const auto find = [](const db::CandidateReading& r, const char* name) {
    return std::find_if(r.estimates.begin(), r.estimates.end(), [&](auto& e) { return e.table.name == name; });
  };
  {
    auto c = m.Connect(kDb);
    ASSERT_TRUE(c);
    auto before = m.ReadCandidates(*c, kDb, "pgstattuple", 0, 0);
    ASSERT_TRUE(before);
    EXPECT_FALSE(db::CountersReset(before->counters));
    const auto at = find(*before, "crashed");
    ASSERT_NE(at, before->estimates.end());
    EXPECT_EQ(at->table.nDeadTup, 10000);
  }
  // A checkpoint first, so the table's pages and statistics are on disk
  // whatever the crash leaves.
  ASSERT_TRUE(Admin("CHECKPOINT"));
  ASSERT_TRUE(cluster()->Halt("immediate"));
  ASSERT_TRUE(cluster()->Resume());
  auto c = m.Connect(kDb);
  ASSERT_TRUE(c) << c.error().message;
  auto after = m.ReadCandidates(*c, kDb, "pgstattuple", 0, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(db::CountersReset(after->counters));
  EXPECT_GE(after->counters.tablesCounted, 1);
  EXPECT_FALSE(after->counters.anyMaintained);
  ASSERT_TRUE(after->counters.serverStartedAt);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *after->counters.serverStartedAt),
            std::chrono::minutes(5));
  const std::string message = db::CountersResetMessage(after->counters, false);
  EXPECT_NE(message.find("zeradas"), std::string::npos) << message;
  EXPECT_NE(message.find("ANALYZE"), std::string::npos) << message;
  EXPECT_EQ(db::CountersResetMessage(after->counters, true).find("pgstattuple") == std::string::npos, false);
  const auto at = find(*after, "crashed");
  ASSERT_NE(at, after->estimates.end());
  EXPECT_EQ(at->table.nDeadTup, 0) << "the crash forgot them";
  EXPECT_EQ(at->table.confidence.level, db::Confidence::Stale);
  EXPECT_EQ(at->rows, db::RowsBasis::LastCount);
  ASSERT_TRUE(at->bloatPct);
  EXPECT_GT(*at->bloatPct, 40.0) << "half the rows are dead, as the last ANALYZE counted";
}

}  // namespace
}  // namespace limpera::dbtest
