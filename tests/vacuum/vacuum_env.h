#pragma once
// Shared by the suites that need PostgreSQL: one fresh database per suite,
// tables with known contents, sessions that block, and waits with limits.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/database_manager.h"
#include "support/database_suite.h"
#include "vacuum/monitor_timings.h"

namespace limpera::vactest {

using namespace std::chrono_literals;
using ExecResult = std::expected<db::pg::Result, db::pg::Error>;

// Timings a tenth of the real ones; the stop wait stays real.
inline vacuum::MonitorTimings FastTimings() {
  vacuum::MonitorTimings t;
  t.pollInterval = 50ms;
  t.escalateAfter = 300ms;
  t.cancelTimeout = 1000ms;
  return t;
}

// Polls pred every 20 ms until it holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Runs one statement on a session in a thread of its own; the session must
// outlive the future.
inline std::future<ExecResult> StartAsync(db::pg::Conn& c, std::string sql) {
  return std::async(std::launch::async, [&c, sql = std::move(sql)] { return c.Exec(sql); });
}

class VacuumSuite : public testsupport::DatabaseSuite<"limpera_vactest"> {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (HasFatalFailure()) return;
    observer_ = Open();
  }

  static std::shared_ptr<db::pg::Conn> OpenShared() { return std::make_shared<db::pg::Conn>(Open()); }
  static std::shared_ptr<const db::DatabaseManager> Manager() {
    return std::make_shared<const db::DatabaseManager>(database()->Params());
  }

  // A table "public".name with rows (id, v) of about pad bytes each; when
  // deleteEvery > 0, every deleteEvery-th row is deleted again (dead tuples).
  static std::string MakeTable(int rows, int pad, int deleteEvery = 0) {
    std::string name = testsupport::UniqueName("t");
    std::string sql = fmt::format(
        "CREATE TABLE {0} (id int PRIMARY KEY, v text); "
        "INSERT INTO {0} SELECT i, repeat(md5(i::text), {1}) FROM generate_series(1, {2}) i;",
        name, (pad + 31) / 32, rows);
    if (deleteEvery > 0) sql += fmt::format(" DELETE FROM {} WHERE id % {} = 0;", name, deleteEvery);
    sql += fmt::format(" ANALYZE {};", name);
    Run(sql);
    return name;
  }

  // Row count and a checksum over every row in id order.
  std::string Fingerprint(const std::string& table) {
    auto v = observer_.QueryValue<std::string>(fmt::format(
        "SELECT count(*)::text || ':' || coalesce(md5(string_agg(t::text, ',' ORDER BY id)), '') FROM {} t", table));
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : "";
  }

  // The table as the candidate query describes it.
  db::TableInfo Info(const std::string& schema, const std::string& name) {
    auto all = Manager()->GetTablesNeedingVacuum(observer_, 0, 0);
    EXPECT_TRUE(all) << (all ? "" : all.error().message);
    if (all)
      for (auto& t : *all)
        if (t.schema == schema && t.name == name) return t;
    ADD_FAILURE() << "no statistics row for " << schema << "." << name;
    db::TableInfo t;
    t.schema = schema;
    t.name = name;
    t.qualifiedName = db::QualifiedName(schema, name);
    return t;
  }
  db::TableInfo Info(const std::string& name) { return Info("public", name); }

  // What pg_stat_activity says about one backend right now.
  std::string Activity(std::int32_t pid, const char* column) {
    auto v = observer_.Exec(fmt::format("SELECT coalesce({}::text, '') FROM pg_stat_activity WHERE pid = $1", column),
                            db::pg::Params(pid));
    if (!v || v->Rows() != 1) return "<gone>";
    return v->Value<std::string>(0, 0).value_or("");
  }
  bool WaitingOnLock(std::int32_t pid) { return Activity(pid, "wait_event_type") == "Lock"; }
  bool Sleeping(std::int32_t pid) { return Activity(pid, "wait_event") == "PgSleep"; }
  bool Gone(std::int32_t pid) { return Activity(pid, "state") == "<gone>"; }
  // Waits until some backend runs a statement that starts with prefix and waits on a lock.
  std::int32_t WaitForLockWaiter(const std::string& prefix) {
    std::int32_t pid = 0;
    WaitFor([&] {
      auto r = observer_.Exec(
          "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE $1 || '%' LIMIT 1",
          db::pg::Params(prefix));
      if (!r || r->Rows() != 1) return false;
      pid = r->Value<std::int32_t>(0, 0).value_or(0);
      return pid != 0;
    });
    return pid;
  }

  void Exec(db::pg::Conn& c, std::string_view sql) {
    auto r = c.Exec(sql);
    ASSERT_TRUE(r) << r.error().message << " -- in: " << sql;
  }

  db::pg::Conn observer_;
};

}  // namespace limpera::vactest
