// PostgreSQL's own autovacuum workers in the way of a VACUUM FULL, on a
// cluster of the test's own with autovacuum on (the shared clusters run
// without it) and workers slowed down so that they stay long enough to be
// seen: an ordinary worker may be cancelled, and is, with a reason that
// says it is autovacuum; a worker that keeps transaction IDs from wrapping
// around is never cancelled (PostgreSQL never cancels one either): the
// table is given up with the worker named.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/own_cluster.h"
#include "support/pg_fixture.h"
#include "vacuum/safe_to_terminate.h"
#include "vacuum/vacuum_runner.h"
#include "vacuum_env.h"

namespace limpera::vactest {
namespace {

using testsupport::LogCapture;

class AutovacuumInTheWay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = testsupport::OwnCluster::Start();
    ASSERT_TRUE(cluster) << cluster.error();
    cluster_ = std::move(*cluster);
    auto db = testsupport::TestDatabase::Create(cluster_->server(), "limpera_autovac");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    // One statement each: ALTER SYSTEM refuses a transaction block.
    for (const char* sql : {"ALTER SYSTEM SET autovacuum = on", "ALTER SYSTEM SET autovacuum_naptime = '1s'",
                            "SELECT pg_reload_conf()"})
      Run(sql);
    manager_ = std::make_shared<const db::DatabaseManager>(db_->Params());
    auto c = db_->Open();
    ASSERT_TRUE(c) << c.error();
    observer_ = std::move(*c);
  }
  void TearDown() override {
    db_.reset();
    cluster_.reset();
  }

  void Run(const std::string& sql) {
    auto r = db_->Run(sql);
    ASSERT_TRUE(r) << r.error() << " -- in: " << sql;
  }

  std::shared_ptr<db::pg::Conn> OpenShared() {
    auto c = db_->Open();
    EXPECT_TRUE(c) << c.error();
    return std::make_shared<db::pg::Conn>(c ? std::move(*c) : db::pg::Conn());
  }

  db::TableInfo Info(const std::string& name) {
    auto all = manager_->GetTablesNeedingVacuum(observer_, 0, 0);
    EXPECT_TRUE(all) << (all ? "" : all.error().message);
    if (all)
      for (auto& t : *all)
        if (t.name == name) return t;
    ADD_FAILURE() << "no statistics row for " << name;
    return {};
  }

  // The autovacuum worker whose statement names the table and holds the
  // marker (or lacks it); 0 when none comes within the limit.
  std::int32_t WaitForWorker(const std::string& table, bool wraparound) {
    std::int32_t pid = 0;
    WaitFor(
        [&] {
          auto r = observer_.Exec(
              "SELECT pid FROM pg_stat_activity WHERE backend_type = 'autovacuum worker' "
              "AND query LIKE '%' || $1 || '%' AND (query LIKE '%(to prevent wraparound)') = ($2 = 1) LIMIT 1",
              db::pg::Params(table, wraparound ? 1 : 0));
          EXPECT_TRUE(r) << (r ? "" : r.error().message);
          if (!r || r->Rows() != 1) return false;
          pid = r->Value<std::int32_t>(0, 0).value_or(0);
          return pid != 0;
        },
        60s);
    return pid;
  }

  std::string Query(std::int32_t pid) {
    auto r = observer_.Exec("SELECT coalesce(query, '') FROM pg_stat_activity WHERE pid = $1", db::pg::Params(pid));
    if (!r || r->Rows() != 1) return "<gone>";
    return r->Value<std::string>(0, 0).value_or("");
  }

  vacuum::VacuumResult VacuumFull(const std::string& table) {
    auto runner = vacuum::NewRunner({.db = manager_,
                                     .conn = OpenShared(),
                                     .monitorConn = OpenShared(),
                                     .mode = vacuum::VacuumMode::Full,
                                     .canTerminate = true,
                                     .onStatus = [](const std::string&) {},
                                     .timings = FastTimings()});
    return runner.RunVacuum(Info(table));
  }

  std::unique_ptr<testsupport::OwnCluster> cluster_;
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<const db::DatabaseManager> manager_;
  db::pg::Conn observer_;
};

// Each page costs the worker a pause: it holds its lock for minutes.
constexpr const char* kSlowWorker = "autovacuum_vacuum_cost_delay = 100, autovacuum_vacuum_cost_limit = 1";

TEST_F(AutovacuumInTheWay, OrdinaryWorkerIsCancelledAndSaidToBeAutovacuum) {
  Run(std::string("CREATE TABLE churned (id int PRIMARY KEY, v text) WITH (autovacuum_vacuum_threshold = 0, "
                  "autovacuum_vacuum_scale_factor = 0, ") + kSlowWorker + ")");
  Run("INSERT INTO churned SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g");
  Run("DELETE FROM churned WHERE id % 2 = 0");
  const auto worker = WaitForWorker("churned", false);
  ASSERT_NE(worker, 0) << "no autovacuum worker came for the table";
  LogCapture log;
  const auto r = VacuumFull("churned");
  EXPECT_EQ(r.outcome, vacuum::VacuumOutcome::Success);
  bool cancelled = false;
  for (const auto& s : r.sessions) {
    if (s.session.pid != worker) continue;
    EXPECT_EQ(s.reason, vacuum::kAutovacuumReason);
    EXPECT_EQ(s.session.backendType, "autovacuum worker");
    cancelled |= s.action == vacuum::SessionAction::Cancelled;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log.Has(fmt::format("Solicitação de cancelamento para conexão {}: {}", worker, vacuum::kAutovacuumReason)));
}

TEST_F(AutovacuumInTheWay, AntiWraparoundWorkerIsNeverCancelled) {
  // Ordinary autovacuum leaves it alone; past 100,000 transactions its rows
  // must be frozen, which nothing turns off.
  Run(std::string("CREATE TABLE old_rows (id int, v text) WITH (autovacuum_enabled = false, "
                  "autovacuum_freeze_max_age = 100000, ") + kSlowWorker + ")");
  Run("INSERT INTO old_rows SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g");
  Run("DO $$ BEGIN FOR i IN 1..101000 LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$");
  const auto worker = WaitForWorker("old_rows", true);
  ASSERT_NE(worker, 0) << "no anti-wraparound worker came for the table";
  const auto query = Query(worker);
  LogCapture log;
  const auto r = VacuumFull("old_rows");
  EXPECT_EQ(r.outcome, vacuum::VacuumOutcome::Blocked);
  ASSERT_EQ(r.blockedBy.size(), 1u);
  EXPECT_EQ(r.blockedBy[0].session.pid, worker);
  EXPECT_EQ(r.blockedBy[0].action, vacuum::SessionAction::Spared);
  EXPECT_EQ(r.blockedBy[0].reason, vacuum::kAntiWraparoundReason);
  EXPECT_TRUE(log.Starting(fmt::format("Solicitação de cancelamento para conexão {}:", worker)).empty());
  EXPECT_TRUE(log.Starting(fmt::format("Conexão {} encerrada", worker)).empty());
  EXPECT_EQ(log.Starting(fmt::format("Conexão {} preservada: {}", worker, vacuum::kAntiWraparoundReason)).size(), 1u);
  EXPECT_EQ(Query(worker), query) << "the worker goes on with its table";
}

}  // namespace
}  // namespace limpera::vactest
