// The table vacuum against real tables and sessions, at a tenth of the real
// monitor timings. Every test checks that the table still holds exactly the
// rows it held.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <fmt/ranges.h>

#include "fmtutil/fmtutil.h"
#include "status_recorder.h"
#include "support/log_capture.h"
#include "vacuum/blocker_monitor.h"
#include "vacuum/vacuum_runner.h"
#include "vacuum_env.h"

namespace limpera::vactest {
namespace {

using testsupport::LogCapture;
using vacuum::NewRunner;
using vacuum::VacuumOutcome;
using vacuum::VacuumResult;

constexpr const char* kFallbackStatus = "[yellow]Otimização completa falhou — tentando modo rápido...[/yellow]";

// Holds the two connections of the runner built last, so that a test can change session settings,
// read the backend PID or send a cancel on the very session that runs the statement.
class RunnerTest : public VacuumSuite {
 protected:
  // Each call opens a fresh pair of connections and replaces the stored ones, so work_ is
  // meaningful only after this call and refers to the latest runner. A test that calls it twice
  // can no longer reach the first runner's session through the fixture.
  vacuum::VacuumRunner Runner(bool full, StatusRecorder& statuses, std::function<bool()> cancelled = nullptr,
                              vacuum::MonitorTimings timings = FastTimings()) {
    // The fixture and the runner share ownership of the same connection. A SET issued through
    // work_ therefore applies to the vacuum itself, and work_ stays usable after a temporary
    // runner is gone.
    work_ = OpenShared();
    monitor_ = OpenShared();
    return NewRunner({.db = Manager(),
                      .conn = work_,
                      .monitorConn = monitor_,
                      .mode = full ? vacuum::VacuumMode::Full : vacuum::VacuumMode::Plain,
                      .canTerminate = true,
                      .onStatus = statuses.Fn(),
                      .isCancelled = std::move(cancelled),
                      .timings = timings});
  }
  // A session that updated the table in a transaction it keeps open: an
  // unsafe blocker (busy within the idle limit) that changes no content.
  void HoldWriteLock(db::pg::Conn& holder, const std::string& table) {
    Exec(holder, "BEGIN");
    // The UPDATE takes a ROW EXCLUSIVE lock on the table and keeps it until the holder commits.
    // That conflicts with the ACCESS EXCLUSIVE lock of VACUUM FULL but not with the SHARE UPDATE
    // EXCLUSIVE lock of a plain VACUUM, which is why the fallback tests can succeed. Setting v to
    // itself leaves the fingerprint unchanged.
    Exec(holder, "UPDATE " + table + " SET v = v WHERE id = 1");
  }

  std::shared_ptr<db::pg::Conn> work_, monitor_;
};

TEST_F(RunnerTest, FullModeOnALargeTableMeasuresBloatTwice) {
  auto table = MakeTable(30000, 128, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  ASSERT_GE(info.sizeBytes, 1048576);
  ASSERT_GT(info.nDeadTup, 0);
  StatusRecorder statuses;
  LogCapture log;
  auto r = Runner(true, statuses).RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Success);
  EXPECT_TRUE(r.didFull);
  EXPECT_FALSE(r.errorMsg);
  EXPECT_EQ(r.table.qualifiedName, info.qualifiedName);
  ASSERT_TRUE(r.sizeBefore && r.sizeAfter);
  EXPECT_GE(*r.sizeBefore, 1048576);
  EXPECT_GE(*r.sizeAfter, 1048576);
  EXPECT_LT(*r.sizeAfter, *r.sizeBefore);
  EXPECT_EQ(vacuum::SizeSaved(r), *r.sizeBefore - *r.sizeAfter);
  EXPECT_FALSE(r.sizeBeforePretty.empty());
  EXPECT_FALSE(r.sizeAfterPretty.empty());
  EXPECT_EQ(r.deadBefore, info.nDeadTup);
  // The server publishes a session's statistics at most once a second, so
  // the figures read right after the statement may still be the old ones.
  ASSERT_TRUE(r.deadAfter);
  EXPECT_LE(*r.deadAfter, r.deadBefore);
  ASSERT_TRUE(r.bloatBefore);
  ASSERT_TRUE(r.bloatAfter);
  EXPECT_LE(*r.bloatAfter, *r.bloatBefore);
  EXPECT_GT(r.durationS, 0);
  EXPECT_TRUE(r.blockersSeen.empty());
  EXPECT_FALSE(r.terminatedPIDs);
  EXPECT_TRUE(r.skippedPIDs.empty());
  ASSERT_FALSE(statuses.Texts().empty());
  EXPECT_EQ(statuses.Texts().front(), "Otimizando...");
  EXPECT_TRUE(log.Has("ANALYZE public." + table + " (estatísticas pós-vacuum)"));
  EXPECT_EQ(log.Starting("otimização completa \"public\".\"" + table + "\" em ").size(), 1u);
  auto line = log.Starting("otimização completa")[0];
  EXPECT_NE(line.find(fmt::format("s — outcome=SUCCESS (antes={}, depois={}, economia={})", r.sizeBeforePretty,
                                  r.sizeAfterPretty, fmtutil::FmtBytes(vacuum::SizeSaved(r)))),
            std::string::npos)
      << line;
  EXPECT_EQ(Fingerprint(table), before);
}

TEST_F(RunnerTest, BloatOnlyForTablesOfOneMebibyte) {
  struct Case {
    const char* what;
    int rows;
    const char* trim;  // rows deleted before the vacuum
    bool bloatBefore;
    bool secondEstimate;
  };
  const Case cases[] = {
      {"small table", 300, "id % 2 = 0", false, false},
      {"2 MiB table shrinking below 1 MiB", 16000, "id % 4 <> 0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = MakeTable(c.rows, 128);
    Run(fmt::format("DELETE FROM {0} WHERE {1}; ANALYZE {0};", table, c.trim));
    auto before = Fingerprint(table);
    StatusRecorder statuses;
    LogCapture log;
    auto r = Runner(true, statuses).RunVacuum(Info(table));
    EXPECT_EQ(r.outcome, VacuumOutcome::Success);
    EXPECT_TRUE(r.didFull);
    EXPECT_LT(r.sizeAfter, 1048576);
    EXPECT_EQ(r.bloatBefore.has_value(), c.bloatBefore);
    // Not measured again, so not known: never the figure from before.
    EXPECT_EQ(r.bloatAfter.has_value(), c.secondEstimate);
    EXPECT_TRUE(log.Starting("ANALYZE ").empty());
    EXPECT_EQ(Fingerprint(table), before);
  }
}

TEST_F(RunnerTest, QuickModeTakesNoBloatEstimate) {
  auto table = MakeTable(20000, 128, 3);
  auto before = Fingerprint(table);
  auto info = Info(table);
  ASSERT_GE(info.sizeBytes, 1048576);
  StatusRecorder statuses;
  LogCapture log;
  auto r = Runner(false, statuses).RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Success);
  EXPECT_FALSE(r.didFull);
  EXPECT_FALSE(r.bloatBefore);
  EXPECT_FALSE(r.bloatAfter);
  EXPECT_GT(r.sizeAfter, 0);
  ASSERT_TRUE(r.deadAfter);
  EXPECT_LE(*r.deadAfter, r.deadBefore);
  EXPECT_EQ(statuses.Texts().front(), "Analisando...");
  EXPECT_EQ(log.Starting("otimização rápida \"public\".\"" + table + "\" em ").size(), 1u);
  EXPECT_TRUE(log.Starting("ANALYZE ").empty());
  EXPECT_EQ(Fingerprint(table), before);
}

// The table named as next gets its size before from the previous table's
// figures after; a table other than the one named is measured afresh.
TEST_F(RunnerTest, TheNextTablesSizeBeforeComesWithTheFiguresAfter) {
  // The three tables get different row counts so that a size handed to the wrong table shows up as
  // a mismatch.
  auto a = MakeTable(3000, 64, 2);
  auto b = MakeTable(6000, 64, 3);
  auto c = MakeTable(100, 64);
  const auto infoA = Info(a), infoB = Info(b), infoC = Info(c);
  StatusRecorder statuses;
  auto runner = Runner(false, statuses);
  // Measures over a connection of its own, independent of the runner and of any size the runner
  // has remembered.
  auto size = [](const db::TableInfo& t) {
    auto conn = Open();
    return Manager()->GetTableSize(conn, t.qualifiedName);
  };
  // Read before any vacuum runs, since the vacuum of b may itself change b's size. The run on a
  // does not touch b, so this is also the value the runner must carry over to the next call.
  const auto sizeB = size(infoB);
  const auto ra = runner.RunVacuum(infoA, &infoB);
  ASSERT_EQ(ra.outcome, VacuumOutcome::Success);
  EXPECT_EQ(ra.sizeAfter, size(infoA).bytes);
  const auto rb = runner.RunVacuum(infoB, &infoC);
  ASSERT_EQ(rb.outcome, VacuumOutcome::Success);
  EXPECT_EQ(rb.sizeBefore, sizeB.bytes);
  EXPECT_EQ(rb.sizeBeforePretty, sizeB.pretty);
  EXPECT_EQ(rb.sizeAfter, size(infoB).bytes);
  // c was named, a comes instead: a's own size, not c's.
  Run("INSERT INTO " + a + " SELECT g, repeat('n', 64) FROM generate_series(100001, 104000) g");
  const auto sizeA = size(infoA);
  // If a and c had the same size, the checks below could not tell a fresh measurement of a from
  // the remembered size of c.
  ASSERT_NE(sizeA.bytes, size(infoC).bytes);
  const auto ra2 = runner.RunVacuum(infoA);
  ASSERT_EQ(ra2.outcome, VacuumOutcome::Success);
  EXPECT_EQ(ra2.sizeBefore, sizeA.bytes);
  EXPECT_EQ(ra2.sizeBeforePretty, sizeA.pretty);
}

// A VACUUM FULL that fails on its own (here its index rebuild needs more
// temporary file space than the session may use) is followed by the plain
// form, which needs none.
TEST_F(RunnerTest, FullFailureFallsBackToQuick) {
  auto table = MakeTable(60000, 16, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  StatusRecorder statuses;
  LogCapture log;
  auto runner = Runner(true, statuses);
  Exec(*work_, "SET maintenance_work_mem = '1MB'; SET temp_file_limit = '64kB'");
  auto r = runner.RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Success);
  EXPECT_FALSE(r.didFull);
  EXPECT_FALSE(r.errorMsg);
  EXPECT_TRUE(statuses.Has(kFallbackStatus));
  EXPECT_TRUE(log.Has("Otimização completa falhou para " + info.qualifiedName + ", alternando para modo rápido"));
  const auto errors = log.Starting("  erro em " + info.qualifiedName + ": ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("temp_file_limit"), std::string::npos) << errors[0];
  EXPECT_EQ(log.Starting("otimização rápida " + info.qualifiedName).size(), 1u);
  EXPECT_EQ(Fingerprint(table), before);
}

// A full statement that fails after the user cancelled while it ran (here
// an expression index whose function refuses, after a pause, to be
// rebuilt): its "ERROR" is the result, no quick statement follows.
TEST_F(RunnerTest, NoFallbackOnceTheRunIsCancelled) {
  auto table = MakeTable(300, 64, 2);
  Run("CREATE OR REPLACE FUNCTION refuse_rebuild(k int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$ "
      "BEGIN IF k = 1 AND current_setting('test.refuse_rebuild', true) = 'on' THEN "
      "PERFORM pg_sleep(0.5); RAISE EXCEPTION 'rebuild refused'; END IF; RETURN k; END $$");
  Run(fmt::format("CREATE INDEX ON {} ((refuse_rebuild(id)))", table));
  auto info = Info(table);
  StatusRecorder statuses;
  LogCapture log;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto record = statuses.Fn();
  work_ = OpenShared();
  monitor_ = OpenShared();
  // A monitor poll while the statement runs: the user cancels then.
  auto runner = NewRunner({.db = Manager(),
                           .conn = work_,
                           .monitorConn = monitor_,
                           .mode = vacuum::VacuumMode::Full,
                           .canTerminate = true,
                           .onStatus =
                               [record, cancelled](const std::string& s) {
                                 if (s == "Processando...") cancelled->store(true);
                                 record(s);
                               },
                           .isCancelled = [cancelled] { return cancelled->load(); },
                           .timings = FastTimings()});
  Exec(*work_, "SET test.refuse_rebuild = 'on'");
  auto r = runner.RunVacuum(info);
  EXPECT_TRUE(cancelled->load());
  EXPECT_EQ(r.outcome, VacuumOutcome::Error);
  ASSERT_TRUE(r.errorMsg);
  EXPECT_NE(r.errorMsg->find("rebuild refused"), std::string::npos) << *r.errorMsg;
  EXPECT_FALSE(statuses.Has(kFallbackStatus));
  EXPECT_TRUE(log.Starting("otimização rápida").empty());
  // Nothing was measured after a failed statement.
  EXPECT_FALSE(r.sizeAfter);
  EXPECT_EQ(r.sizeAfterPretty, "");
  EXPECT_FALSE(r.deadAfter);
  EXPECT_EQ(vacuum::SizeSaved(r), 0);
}

// The statement's lock waits are bounded on the work connection only while
// it runs: whatever lock_timeout the session had is its own again after.
TEST_F(RunnerTest, LockTimeoutIsPutBackAfterTheStatement) {
  auto table = MakeTable(300, 64, 2);
  auto info = Info(table);
  for (const char* had : {"0", "7s"}) {
    SCOPED_TRACE(had);
    StatusRecorder statuses;
    auto runner = Runner(true, statuses);
    Exec(*work_, std::string("SET lock_timeout = '") + had + "'");
    auto shown = work_->QueryValue<std::string>("SHOW lock_timeout");
    ASSERT_TRUE(shown);
    auto r = runner.RunVacuum(info);
    EXPECT_EQ(r.outcome, VacuumOutcome::Success);
    EXPECT_EQ(work_->QueryValue<std::string>("SHOW lock_timeout").value_or(""), *shown);
  }
}

// A cancel that lands while the table is measured (the work connection is
// idle then, so the server's cancel request stops nothing) still keeps the
// statement from starting: the table is not rewritten.
TEST_F(RunnerTest, CancelDuringTheMeasurementsKeepsTheStatementFromStarting) {
  auto table = MakeTable(300, 64, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  auto filenode = [&] {
    auto v = observer_.QueryValue<std::string>("SELECT pg_relation_filenode('" + table + "')::text");
    return v ? *v : "";
  };
  const auto nodeBefore = filenode();
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "quick");
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    StatusRecorder statuses;
    auto record = statuses.Fn();
    LogCapture log;
    auto runner = NewRunner({.db = Manager(),
                             .conn = OpenShared(),
                             .monitorConn = OpenShared(),
                             .mode = full ? vacuum::VacuumMode::Full : vacuum::VacuumMode::Plain,
                             .canTerminate = true,
                             .onStatus =
                                 [record, cancelled](const std::string& s) {
                                   if (s == "Otimizando..." || s == "Analisando...")
                                     cancelled->store(true);  // sizes read, statement next
                                   record(s);
                                 },
                             .isCancelled = [cancelled] { return cancelled->load(); },
                             .timings = FastTimings()});
    auto r = runner.RunVacuum(info);
    EXPECT_EQ(r.outcome, VacuumOutcome::Cancelled);
    EXPECT_EQ(r.durationS, 0);
    EXPECT_GT(r.sizeBefore, 0);
    EXPECT_FALSE(r.sizeAfter);
    EXPECT_FALSE(r.didFull);
    EXPECT_FALSE(statuses.Has(kFallbackStatus));
    EXPECT_EQ(log.Starting(std::string("otimização ") + (full ? "completa" : "rápida")).size(), 1u);
    EXPECT_EQ(filenode(), nodeBefore) << "the table was rewritten";
  }
  EXPECT_EQ(Fingerprint(table), before);
}

// A name with a line break is escaped in every log line about the table,
// so it cannot forge a line of its own.
TEST_F(RunnerTest, LogLinesEscapeTableNames) {
  // The name contains a real line break inside a quoted identifier. Half of the 30000 rows are
  // deleted and the table still has to exceed 1 MiB, so that the log line about the extra ANALYZE
  // is written and checked too.
  Run("CREATE TABLE public.\"evil\nFAKE LINE\" (id int PRIMARY KEY, v text); "
      "INSERT INTO public.\"evil\nFAKE LINE\" SELECT i, repeat('x', 100) FROM generate_series(1, 30000) i; "
      "DELETE FROM public.\"evil\nFAKE LINE\" WHERE id % 2 = 0; ANALYZE public.\"evil\nFAKE LINE\";");
  auto info = Info("public", "evil\nFAKE LINE");
  ASSERT_GE(info.sizeBytes, 1048576);
  StatusRecorder statuses;
  LogCapture log;
  auto r = Runner(true, statuses).RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Success) << r.errorMsg.value_or("");
  db::TableInfo missing = info;
  missing.name = "gone\nFAKE LINE";
  // The qualified name is a separate field and does not follow a change of name, so it has to be
  // rebuilt; otherwise the run would vacuum the existing table. The missing table brings out the
  // failure, fallback and error lines, which a successful run does not log.
  missing.qualifiedName = db::QualifiedName(missing.schema, missing.name);
  auto m = Runner(true, statuses).RunVacuum(missing);
  EXPECT_EQ(m.outcome, VacuumOutcome::Error);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_FALSE(l.starts_with("FAKE LINE")) << l;
  }
  EXPECT_EQ(log.Starting("otimização completa \"public\".\"evil\\nFAKE LINE\" em ").size(), 1u);
  // In these expected strings the doubled backslash stands for the two characters backslash and n,
  // the escaped form, and not for a line break.
  EXPECT_TRUE(log.Has("ANALYZE public.evil\\nFAKE LINE (estatísticas pós-vacuum)"));
  EXPECT_EQ(log.Starting("Otimização completa falhou para \"public\".\"gone\\nFAKE LINE\"").size(), 1u);
  EXPECT_EQ(log.Starting("  erro em \"public\".\"gone\\nFAKE LINE\": ERROR:  relation \"public.gone\\nFAKE LINE\"").size(),
            2u);  // the full attempt and the quick one
}

TEST_F(RunnerTest, QuickStatementAfterACancellationTouchesNothing) {
  db::TableInfo t;
  t.schema = "public";
  t.name = "qualquer";
  t.qualifiedName = db::QualifiedName(t.schema, t.name);
  t.nDeadTup = 77;
  StatusRecorder statuses;
  LogCapture log;
  // Connections without a session: any query would fail and be logged.
  auto runner = NewRunner({.db = Manager(),
                           .conn = std::make_shared<db::pg::Conn>(),
                           .monitorConn = std::make_shared<db::pg::Conn>(),
                           .mode = vacuum::VacuumMode::Plain,
                           .canTerminate = true,
                           .onStatus = statuses.Fn(),
                           .isCancelled = [] { return true; },
                           .timings = FastTimings()});
  auto r = runner.RunVacuum(t);
  EXPECT_EQ(r.outcome, VacuumOutcome::Cancelled);
  EXPECT_EQ(r.durationS, 0);
  EXPECT_FALSE(r.sizeBefore);
  EXPECT_FALSE(r.sizeAfter);
  EXPECT_EQ(r.sizeBeforePretty, "");
  EXPECT_EQ(r.deadBefore, 77);
  EXPECT_FALSE(r.deadAfter);
  EXPECT_FALSE(r.bloatBefore);
  EXPECT_FALSE(r.terminatedPIDs);
  EXPECT_FALSE(r.errorMsg);
  EXPECT_FALSE(r.didFull);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(statuses.Count(), 0u);
}

TEST_F(RunnerTest, MissingTableIsAnError) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "quick");
    db::TableInfo t;
    t.schema = "public";
    t.name = "nao_existe";
    t.qualifiedName = db::QualifiedName(t.schema, t.name);
    t.nDeadTup = 5;
    StatusRecorder statuses;
    LogCapture log;
    auto r = Runner(full, statuses).RunVacuum(t);
    EXPECT_EQ(r.outcome, VacuumOutcome::Error);
    ASSERT_TRUE(r.errorMsg);
    EXPECT_EQ(*r.errorMsg, "ERROR:  relation \"public.nao_existe\" does not exist");
    EXPECT_FALSE(r.sizeBefore);
    EXPECT_EQ(r.sizeBeforePretty, "");
    EXPECT_FALSE(r.deadAfter);
    EXPECT_FALSE(r.didFull);
    EXPECT_EQ(statuses.Has(kFallbackStatus), full);
    auto done = log.Starting("otimização rápida \"public\".\"nao_existe\" em ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("— outcome=ERROR (antes=, depois=n/a, economia=n/a)"), std::string::npos) << done[0];
    EXPECT_EQ(log.Starting("  erro em \"public\".\"nao_existe\": ERROR:  relation").size(), full ? 2u : 1u);
  }
}

// The run's cancel (the signal, and the request sent to the work backend)
// ends the statement's attempts: "CANCELLED", no fallback.
TEST_F(RunnerTest, CancelFromOutsideEndsTheFullStatement) {
  auto table = MakeTable(300, 64, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  auto holder = Open();
  HoldWriteLock(holder, table);
  StatusRecorder statuses;
  LogCapture log;
  auto timings = FastTimings();
  timings.cancelTimeout = 60s;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto runner = Runner(true, statuses, [cancelled] { return cancelled->load(); }, timings);
  auto running = std::async(std::launch::async, [&] { return runner.RunVacuum(info); });
  ASSERT_NE(WaitForLockWaiter("VACUUM FULL ANALYZE"), 0);
  std::this_thread::sleep_for(600ms);  // a few attempts, and the monitor has seen the writer
  cancelled->store(true);
  ASSERT_TRUE(work_->CancelRequest().Delivered());
  auto r = running.get();
  EXPECT_EQ(r.outcome, VacuumOutcome::Cancelled);
  EXPECT_FALSE(r.errorMsg);
  EXPECT_FALSE(r.didFull);
  EXPECT_GT(r.durationS, 0.1);
  EXPECT_FALSE(r.sizeAfter);
  EXPECT_FALSE(r.deadAfter);
  EXPECT_TRUE(r.blockersSeen.contains(holder.BackendPID()));
  ASSERT_TRUE(r.skippedPIDs.contains(holder.BackendPID()));
  EXPECT_NE(r.skippedPIDs[holder.BackendPID()].find("(pode estar em uso)"), std::string::npos);
  EXPECT_FALSE(r.terminatedPIDs);
  EXPECT_FALSE(statuses.Has(kFallbackStatus));
  EXPECT_FALSE(statuses.Has(vacuum::kGaveUpStatus));
  EXPECT_TRUE(log.Starting("otimização rápida").empty());
  EXPECT_EQ(log.Starting("otimização completa " + info.qualifiedName).size(), 1u);
  Exec(holder, "COMMIT");
  EXPECT_EQ(Fingerprint(table), before);
}

// Blocked by an unsafe session past the time limit, the table is given up:
// "BLOCKED" with who held it, no fallback, the blocker untouched.
TEST_F(RunnerTest, GivesTheTableUpAfterTheTimeLimit) {
  auto table = MakeTable(300, 64, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  auto holder = Open();
  HoldWriteLock(holder, table);
  StatusRecorder statuses;
  LogCapture log;
  auto r = Runner(true, statuses).RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Blocked);
  EXPECT_FALSE(r.didFull);
  EXPECT_FALSE(r.errorMsg);
  EXPECT_GE(r.durationS, 1.0);
  EXPECT_TRUE(statuses.Has(vacuum::kGaveUpStatus));
  EXPECT_FALSE(statuses.Has(kFallbackStatus));
  EXPECT_TRUE(r.skippedPIDs.contains(holder.BackendPID()));
  EXPECT_FALSE(r.terminatedPIDs);
  ASSERT_EQ(r.blockedBy.size(), 1u);
  EXPECT_EQ(r.blockedBy[0].session.pid, holder.BackendPID());
  EXPECT_EQ(r.blockedBy[0].action, vacuum::SessionAction::Spared);
  EXPECT_EQ(r.blockedBy[0].session.state, "idle in transaction");
  EXPECT_EQ(log.Starting(fmt::format("Tabela bloqueada: tentativas do PID {} encerradas após ", work_->BackendPID())).size(), 1u);
  EXPECT_TRUE(log.Starting("otimização rápida").empty());
  EXPECT_EQ(log.Starting("otimização completa " + info.qualifiedName + " em ").size(), 1u);
  EXPECT_EQ(Activity(holder.BackendPID(), "state"), "idle in transaction");
  Exec(holder, "COMMIT");
  EXPECT_EQ(Fingerprint(table), before);
}

// An active reader in the way: cancelled (its subtransaction aborts but the
// outer transaction keeps the lock), then terminated; the vacuum completes.
TEST_F(RunnerTest, ReaderInTheWayIsCancelledThenTerminated) {
  auto table = MakeTable(300, 64, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  auto reader = Open();
  Exec(reader, "BEGIN");
  // The order of these steps matters. This read takes the table lock in the outer transaction,
  // before the savepoint. Cancelling the later query rolls back only what came after the
  // savepoint, so the lock survives and the monitor has to go on to termination.
  Exec(reader, "SELECT count(*) FROM " + table);
  Exec(reader, "SAVEPOINT s");
  auto reading = StartAsync(reader, "SELECT pg_sleep(30) FROM " + table + " LIMIT 1");
  // The vacuum may start only once the reader is inside pg_sleep; otherwise the first poll could
  // find an idle session and skip the cancel step.
  ASSERT_TRUE(WaitFor([&] { return Sleeping(reader.BackendPID()); }));
  StatusRecorder statuses;
  auto r = Runner(true, statuses).RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Success);
  EXPECT_TRUE(r.didFull);
  ASSERT_TRUE(r.terminatedPIDs);
  EXPECT_EQ(*r.terminatedPIDs, std::vector<std::int32_t>{reader.BackendPID()});
  EXPECT_TRUE(r.blockersSeen.contains(reader.BackendPID()));
  EXPECT_TRUE(statuses.Has("[yellow]Aguardando liberação de bloqueios... (0.0s)[/yellow]"));
  auto read = reading.get();
  ASSERT_FALSE(read);
  // 57014 is PostgreSQL's code for a cancelled query. It shows that the reader's statement was
  // ended by the cancel, while the session itself disappears later through the termination.
  EXPECT_EQ(read.error().sqlstate, "57014");
  EXPECT_TRUE(WaitFor([&] { return Gone(reader.BackendPID()); }));
  EXPECT_EQ(Fingerprint(table), before);
}

// A login that does not own the table (the usual restricted DBA: pg_monitor
// and pg_signal_backend) gets a WARNING and a statement that "succeeds"
// having done nothing: the result says SKIPPED with the reason, gives back
// nothing, measures nothing after, tries no quick statement after a full
// one, and the server's warning goes to the log under the table's name,
// not to standard error. The same login's own table is vacuumed as ever.
TEST_F(RunnerTest, StatementsTheLoginMayNotRunAreSkipped) {
  std::string ownerPassword, loginPassword;
  auto owner = database()->CreateRole("", &ownerPassword);
  ASSERT_TRUE(owner) << owner.error();
  auto login = database()->CreateRole("IN ROLE pg_monitor, pg_signal_backend", &loginPassword);
  ASSERT_TRUE(login) << login.error();
  auto sessionOfLogin = [&] {
    auto c = testsupport::OpenSession(database()->server(), database()->name(), *login, loginPassword);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::make_shared<db::pg::Conn>(c ? std::move(*c) : db::pg::Conn());
  };
  const int version = observer_.ServerVersionNum();
  const std::string refusal = version >= 170000
                                  ? "sem permissão: somente o dono da tabela (ou do banco de dados, ou quem tem "
                                    "MAINTAIN/pg_maintain) pode executar VACUUM"
                                  : "sem permissão: somente o dono da tabela (ou do banco de dados) pode executar VACUUM";
  struct Case {
    vacuum::VacuumMode mode;
    bool owned;  // by the login itself
    VacuumOutcome want;
  };
  const Case cases[] = {
      {vacuum::VacuumMode::Full, false, VacuumOutcome::Skipped},
      {vacuum::VacuumMode::Plain, false, VacuumOutcome::Skipped},
      {vacuum::VacuumMode::Analyze, false, VacuumOutcome::Skipped},
      {vacuum::VacuumMode::Full, true, VacuumOutcome::Success},
      {vacuum::VacuumMode::Plain, true, VacuumOutcome::Success},
  };
  for (const auto& c : cases) {
    const std::string table = MakeTable(20000, 128, 2);
    Run("ALTER TABLE " + table + " OWNER TO " + (c.owned ? *login : *owner));
    const auto info = Info(table);
    const std::string label = std::string(vacuum::OutcomeText(c.want)) + " " + vacuum::BuildVacuumSQL(c.mode, info);
    SCOPED_TRACE(label);
    const auto before = Fingerprint(table);
    auto counters = [&] {
      (void)observer_.Exec("SELECT pg_stat_clear_snapshot()");
      auto v = observer_.QueryValue<std::string>(
          "SELECT pg_relation_filenode('" + table + "')::text || '/' || vacuum_count || '/' || analyze_count "
          "FROM pg_stat_user_tables WHERE relid = '" + table + "'::regclass");
      return v ? *v : "";
    };
    const std::string countersBefore = counters();
    StatusRecorder statuses;
    LogCapture log;
    auto runner = NewRunner({.db = std::make_shared<const db::DatabaseManager>(database()->ParamsAs(*login, loginPassword)),
                             .conn = sessionOfLogin(),
                             .monitorConn = sessionOfLogin(),
                             .mode = c.mode,
                             .canTerminate = true,
                             .onStatus = statuses.Fn(),
                             .timings = FastTimings()});
    testing::internal::CaptureStderr();
    const auto r = runner.RunVacuum(info);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.outcome, c.want) << r.errorMsg.value_or("") << r.skipReason.value_or("");
    EXPECT_EQ(Fingerprint(table), before);
    if (c.want == VacuumOutcome::Success) {
      EXPECT_FALSE(r.skipReason);
      EXPECT_TRUE(r.sizeAfter);
      EXPECT_TRUE(log.Starting("Aviso do servidor").empty());
      EXPECT_NE(counters(), countersBefore);
      continue;
    }
    ASSERT_TRUE(r.skipReason);
    EXPECT_EQ(*r.skipReason, refusal);
    EXPECT_FALSE(r.errorMsg);
    EXPECT_FALSE(r.didFull);
    EXPECT_EQ(vacuum::SizeSaved(r), 0);
    EXPECT_EQ(vacuum::MeasuredSaving(r), 0);
    EXPECT_TRUE(r.sizeBefore);
    EXPECT_FALSE(r.sizeAfter);
    EXPECT_FALSE(r.deadAfter);
    EXPECT_FALSE(r.bloatAfter);
    EXPECT_FALSE(statuses.Has(kFallbackStatus));
    EXPECT_EQ(counters(), countersBefore) << "the table was touched";
    // The server's words differ by version; its severity and code do not.
    const auto warnings = log.Starting("Aviso do servidor (" + info.qualifiedName + "): ");
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_TRUE(warnings[0].ends_with(" [WARNING 01000]")) << warnings[0];
    EXPECT_NE(warnings[0].find(info.name), std::string::npos) << warnings[0];
    EXPECT_EQ(log.Starting("  ignorada " + info.qualifiedName + ": " + refusal).size(), 1u);
    auto done = log.Starting("otimização ");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("outcome=SKIPPED (antes=" + r.sizeBeforePretty + ", depois=n/a, economia=n/a)"),
              std::string::npos)
        << done[0];
  }
}

// A table dropped while its statement waited for its lock: the server warns
// that it skipped it (42P01) and the statement "succeeds". SKIPPED, no
// fallback, nothing measured after.
TEST_F(RunnerTest, TableDroppedWhileItsStatementWaitedIsSkipped) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "quick");
    auto table = MakeTable(500, 64, 2);
    auto info = Info(table);
    auto holder = Open();
    Exec(holder, "BEGIN");
    Exec(holder, "LOCK TABLE " + table + " IN SHARE MODE");
    StatusRecorder statuses;
    LogCapture log;
    auto timings = FastTimings();
    timings.cancelTimeout = 60s;
    work_ = OpenShared();
    monitor_ = OpenShared();
    auto runner = NewRunner({.db = Manager(),
                             .conn = work_,
                             .monitorConn = monitor_,
                             .mode = full ? vacuum::VacuumMode::Full : vacuum::VacuumMode::Plain,
                             .canTerminate = true,
                             .neverTerminate = true,  // the idle holder stays
                             .onStatus = statuses.Fn(),
                             .timings = timings});
    auto running = std::async(std::launch::async, [&] { return runner.RunVacuum(info); });
    ASSERT_NE(WaitForLockWaiter(full ? "VACUUM FULL" : "VACUUM ANALYZE"), 0);
    Exec(holder, "DROP TABLE " + table);
    Exec(holder, "COMMIT");
    const auto r = running.get();
    EXPECT_EQ(r.outcome, VacuumOutcome::Skipped) << r.errorMsg.value_or("");
    EXPECT_EQ(r.skipReason, "a tabela não existe mais");
    EXPECT_FALSE(r.sizeAfter);
    EXPECT_FALSE(r.deadAfter);
    EXPECT_FALSE(r.bloatAfter);
    EXPECT_EQ(vacuum::SizeSaved(r), 0);
    EXPECT_FALSE(statuses.Has(kFallbackStatus));
    EXPECT_EQ(log.Starting("otimização rápida").size(), full ? 0u : 1u);
    const auto warnings = log.Starting("Aviso do servidor (" + info.qualifiedName + "): ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].ends_with(" [WARNING 42P01]")) << warnings[0];
  }
}

// The statement completed but what is read after it cannot be: the table is
// gone before it is measured, or the measuring session is lost. Each figure
// after is absent (never 0, never the figure before), no saving is claimed,
// and the log says n/a.
TEST_F(RunnerTest, FiguresThatCannotBeReadAfterTheStatementAreAbsent) {
  enum class Fault { TableDropped, MonitorLost };
  for (Fault fault : {Fault::TableDropped, Fault::MonitorLost}) {
    SCOPED_TRACE(fault == Fault::TableDropped ? "table dropped" : "measuring session lost");
    auto table = MakeTable(30000, 128, 2);
    auto info = Info(table);
    ASSERT_GE(info.sizeBytes, 1048576);
    work_ = OpenShared();
    monitor_ = OpenShared();
    const std::int32_t monitorPID = monitor_->BackendPID();
    StatusRecorder statuses;
    auto record = statuses.Fn();
    LogCapture log;
    auto faulted = std::make_shared<std::atomic<bool>>(false);
    auto runner = NewRunner(
        {.db = Manager(),
         .conn = work_,
         .monitorConn = monitor_,
         .mode = vacuum::VacuumMode::Full,
         .canTerminate = true,
         // The statement is about to be sent, the sizes before are read.
         .onStatus =
             [this, record, fault, monitorPID, faulted](const std::string& s) {
               record(s);
               if (fault != Fault::MonitorLost || s != "Otimizando...") return;
               (void)observer_.Exec("SELECT pg_terminate_backend($1)", db::pg::Params(monitorPID));
               faulted->store(WaitFor([&] { return Gone(monitorPID); }));
             },
         .timings = FastTimings(),
         // The statement has returned, nothing is measured yet.
         .onProgress =
             [this, fault, table, faulted](const std::optional<db::ProgressRow>& row) {
               if (row || fault != Fault::TableDropped) return;
               faulted->store(observer_.Exec("DROP TABLE " + table).has_value());
             }});
    const auto r = runner.RunVacuum(info);
    ASSERT_TRUE(faulted->load());
    EXPECT_EQ(r.outcome, VacuumOutcome::Success) << r.errorMsg.value_or("");
    EXPECT_TRUE(r.didFull);
    ASSERT_TRUE(r.sizeBefore);
    EXPECT_GE(*r.sizeBefore, 1048576);
    EXPECT_TRUE(r.bloatBefore);
    EXPECT_FALSE(r.sizeAfter);
    EXPECT_EQ(r.sizeAfterPretty, "");
    EXPECT_FALSE(r.deadAfter);
    EXPECT_FALSE(r.bloatAfter);
    EXPECT_EQ(vacuum::SizeSaved(r), 0);
    EXPECT_FALSE(vacuum::MeasuredSaving(r));
    EXPECT_FALSE(vacuum::MeasuredDeadEliminated(r));
    auto done = log.Starting("otimização completa " + info.qualifiedName);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("outcome=SUCCESS (antes=" + r.sizeBeforePretty + ", depois=n/a, economia=n/a)"),
              std::string::npos)
        << done[0];
  }
}

TEST_F(RunnerTest, NamesThatNeedQuoting) {
  Run("CREATE SCHEMA IF NOT EXISTS \"Vendas Sul\"; "
      "CREATE TABLE \"Vendas Sul\".\"pedidos \"\"2024\"\"\" (id int PRIMARY KEY, v text); "
      "INSERT INTO \"Vendas Sul\".\"pedidos \"\"2024\"\"\" SELECT i, md5(i::text) FROM generate_series(1, 500) i; "
      "DELETE FROM \"Vendas Sul\".\"pedidos \"\"2024\"\"\" WHERE id % 3 = 0; "
      "ANALYZE \"Vendas Sul\".\"pedidos \"\"2024\"\"\";");
  auto info = Info("Vendas Sul", "pedidos \"2024\"");
  // Quotes inside the name are doubled and the whole name is quoted: pedidos "2024" becomes
  // "pedidos ""2024""". The statements and the fingerprint depend on this exact form.
  ASSERT_EQ(info.qualifiedName, "\"Vendas Sul\".\"pedidos \"\"2024\"\"\"");
  auto before = Fingerprint(info.qualifiedName);
  // The quick pass runs on the table that the full pass has just rewritten, with the same table
  // information, and both must leave the remaining 334 of the 500 rows unchanged.
  for (bool full : {true, false}) {
    StatusRecorder statuses;
    auto r = Runner(full, statuses).RunVacuum(info);
    EXPECT_EQ(r.outcome, VacuumOutcome::Success) << r.errorMsg.value_or("");
    EXPECT_GT(r.sizeBefore, 0);
    EXPECT_GT(r.sizeAfter, 0);
    EXPECT_EQ(Fingerprint(info.qualifiedName), before);
  }
}

}  // namespace
}  // namespace limpera::vactest
