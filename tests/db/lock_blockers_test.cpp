// Who keeps a statement from its table lock, found whether or not the
// statement waits at that moment: real sessions and prepared transactions
// holding each kind of lock, against the two locks the vacuum step takes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db_env.h"

namespace limpera::dbtest {
namespace {

using namespace std::chrono_literals;
using db::TableLockMode;

class LockBlockers : public DbSuite {
 protected:
  // The statement's backend makes its latest attempt, a moment after the
  // holders began: what it finds in the way began before it.
  static void Attempt(db::pg::Conn& work) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(work.Exec("SELECT 1"));
  }

  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    if (auto r = database()->Run("CREATE TABLE target (id int PRIMARY KEY, v text); CREATE TABLE other (id int); "
                                 "INSERT INTO target VALUES (1, repeat('x', 5000)); CREATE SCHEMA \"Q 1\"; "
                                 "CREATE TABLE \"Q 1\".\"t\"\"x\" (id int)");
        !r) {
      SetupError() = r.error();
    }
  }
};

TEST_F(LockBlockers, HoldersOfAConflictingLock) {
  struct Case {
    const char* what;
    std::string setup;  // run on the holder's session
    TableLockMode mode;
    bool found;
  };
  const auto exclusive = TableLockMode::AccessExclusive;
  const auto maintenance = TableLockMode::ShareUpdateExclusive;
  const Case cases[] = {
      {"reader in its transaction, against VACUUM FULL", "BEGIN; SELECT count(*) FROM target", exclusive, true},
      {"reader in its transaction, against VACUUM", "BEGIN; SELECT count(*) FROM target", maintenance, false},
      {"writer, against VACUUM FULL", "BEGIN; INSERT INTO target VALUES (2, 'w')", exclusive, true},
      {"writer, against VACUUM", "BEGIN; INSERT INTO target VALUES (3, 'w')", maintenance, false},
      {"another maintenance lock, against VACUUM", "BEGIN; LOCK TABLE target IN SHARE UPDATE EXCLUSIVE MODE",
       maintenance, true},
      {"a share lock (as CREATE INDEX takes), against VACUUM", "BEGIN; LOCK TABLE target IN SHARE MODE", maintenance,
       true},
      {"a lock on another table", "BEGIN; LOCK TABLE other IN ACCESS EXCLUSIVE MODE", exclusive, false},
      {"no transaction at all", "SELECT count(*) FROM target", exclusive, false},
  };
  auto m = Manager();
  auto monitor = Open();
  auto work = Open();  // the statement's backend, not waiting
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = Open();
    auto r = holder.Exec(c.setup);
    ASSERT_TRUE(r) << r.error().message;
    Attempt(work);
    const auto found = m.GetTableLockBlockers(monitor, work.BackendPID(), "\"public\".\"target\"", c.mode, 0ms);
    EXPECT_TRUE(found.prepared.empty());
    EXPECT_EQ(found.pids, c.found ? std::vector<std::int32_t>{holder.BackendPID()} : std::vector<std::int32_t>{});
    (void)holder.Exec("ROLLBACK");
  }
}

// A transaction younger than the given age is passing traffic, not a
// blocker; the statement's own backend and the caller's session never are.
TEST_F(LockBlockers, YoungTransactionsAndOwnSessionsAreLeftOut) {
  auto m = Manager();
  auto monitor = Open();
  auto work = Open();
  auto holder = Open();
  ASSERT_TRUE(holder.Exec("BEGIN; SELECT count(*) FROM target"));
  const std::string name = "\"public\".\"target\"";
  Attempt(work);
  EXPECT_TRUE(m.GetTableLockBlockers(monitor, work.BackendPID(), name, TableLockMode::AccessExclusive, 60s).Empty());
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(m.GetTableLockBlockers(monitor, work.BackendPID(), name, TableLockMode::AccessExclusive, 200ms).pids,
            std::vector<std::int32_t>{holder.BackendPID()});
  // A transaction that began after the statement's latest attempt queued
  // behind it: passing traffic, however old it grows, until the next attempt.
  auto later = Open();
  ASSERT_TRUE(later.Exec("BEGIN; SELECT count(*) FROM target"));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(m.GetTableLockBlockers(monitor, work.BackendPID(), name, TableLockMode::AccessExclusive, 200ms).pids,
            std::vector<std::int32_t>{holder.BackendPID()});
  Attempt(work);
  auto both = m.GetTableLockBlockers(monitor, work.BackendPID(), name, TableLockMode::AccessExclusive, 200ms).pids;
  std::sort(both.begin(), both.end());
  auto want = std::vector<std::int32_t>{holder.BackendPID(), later.BackendPID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(both, want);
  (void)later.Exec("ROLLBACK");
  // The holder as the statement's own backend, and the monitor's own locks.
  EXPECT_TRUE(m.GetTableLockBlockers(monitor, holder.BackendPID(), name, TableLockMode::AccessExclusive, 0ms).Empty());
  ASSERT_TRUE(monitor.Exec("BEGIN; SELECT count(*) FROM target"));
  EXPECT_EQ(m.GetTableLockBlockers(monitor, work.BackendPID(), name, TableLockMode::AccessExclusive, 0ms).pids,
            std::vector<std::int32_t>{holder.BackendPID()});
  (void)monitor.Exec("ROLLBACK");
  (void)holder.Exec("ROLLBACK");
}

// While the statement waits, who it waits for is found too, also when that
// session's lock is one the statement's mode would not list on its own.
TEST_F(LockBlockers, WhileTheStatementWaits) {
  auto m = Manager();
  auto monitor = Open();
  auto holder = Open();
  ASSERT_TRUE(holder.Exec("BEGIN; LOCK TABLE target IN ACCESS SHARE MODE"));
  auto work = Open();
  const auto workPid = work.BackendPID();
  auto waiting = std::async(std::launch::async, [&] { return work.Exec("BEGIN; LOCK TABLE target IN ACCESS EXCLUSIVE MODE"); });
  bool waits = false;
  for (int i = 0; i < 500 && !waits; ++i) {
    auto w = monitor.QueryValue<bool>("SELECT coalesce(wait_event_type = 'Lock', false) FROM pg_stat_activity WHERE pid = $1",
                                      db::pg::Params(workPid));
    waits = w && *w;
    if (!waits) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waits);
  // Access share does not conflict with VACUUM's lock: only the wait names it.
  EXPECT_EQ(m.GetTableLockBlockers(monitor, workPid, "\"public\".\"target\"", TableLockMode::ShareUpdateExclusive, 0ms).pids,
            std::vector<std::int32_t>{holder.BackendPID()});
  ASSERT_TRUE(holder.Exec("ROLLBACK"));
  EXPECT_TRUE(waiting.get());
  (void)work.Exec("ROLLBACK");
}

// A prepared transaction has no session: it is named by its gid, owner and
// age, and only when its lock conflicts.
TEST_F(LockBlockers, PreparedTransactions) {
  auto m = Manager();
  auto monitor = Open();
  auto work = Open();
  auto owner = Open();
  const std::string gid = "limpera-lock-" + std::to_string(owner.BackendPID());
  ASSERT_TRUE(owner.Exec("BEGIN; INSERT INTO target VALUES (10, 'p')"));
  ASSERT_TRUE(owner.Exec("PREPARE TRANSACTION '" + gid + "'"));
  Attempt(work);
  const auto exclusive = m.GetTableLockBlockers(monitor, work.BackendPID(), "\"public\".\"target\"",
                                                TableLockMode::AccessExclusive, 0ms);
  const auto maintenance = m.GetTableLockBlockers(monitor, work.BackendPID(), "\"public\".\"target\"",
                                                  TableLockMode::ShareUpdateExclusive, 0ms);
  auto xid = monitor.QueryValue<std::string>("SELECT transaction::text FROM pg_prepared_xacts WHERE gid = $1",
                                             db::pg::Params(gid));
  ASSERT_TRUE(monitor.Exec("ROLLBACK PREPARED '" + gid + "'"));
  EXPECT_TRUE(exclusive.pids.empty());
  ASSERT_EQ(exclusive.prepared.size(), 1u);
  EXPECT_EQ(exclusive.prepared[0].gid, gid);
  EXPECT_EQ(exclusive.prepared[0].owner, database()->server().user);
  ASSERT_TRUE(exclusive.prepared[0].ageS);
  EXPECT_GE(*exclusive.prepared[0].ageS, 0);
  ASSERT_TRUE(xid);
  EXPECT_EQ(exclusive.prepared[0].xid, *xid);
  EXPECT_TRUE(maintenance.Empty()) << "a row lock's mode does not conflict with VACUUM";
}

TEST_F(LockBlockers, NamesThatNeedQuotingAndTablesThatAreGone) {
  auto m = Manager();
  auto monitor = Open();
  auto work = Open();
  auto holder = Open();
  ASSERT_TRUE(holder.Exec("BEGIN; SELECT count(*) FROM \"Q 1\".\"t\"\"x\""));
  Attempt(work);
  EXPECT_EQ(m.GetTableLockBlockers(monitor, work.BackendPID(), db::QualifiedName("Q 1", "t\"x"),
                                   TableLockMode::AccessExclusive, 0ms)
                .pids,
            std::vector<std::int32_t>{holder.BackendPID()});
  EXPECT_TRUE(m.GetTableLockBlockers(monitor, work.BackendPID(), "\"public\".\"no_such\"", TableLockMode::AccessExclusive,
                                     0ms)
                  .Empty());
  (void)holder.Exec("ROLLBACK");
}

}  // namespace
}  // namespace limpera::dbtest
