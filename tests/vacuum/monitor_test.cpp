// The blocker monitor against real sessions, at a tenth of the real timings.
#include <gtest/gtest.h>

#include <algorithm>

#include "status_recorder.h"
#include "support/log_capture.h"
#include "support/pg_relay.h"
#include "vacuum/blocker_monitor.h"
#include "vacuum/monitored_sql.h"
#include "vacuum_env.h"

namespace limpera::vactest {
namespace {

using testsupport::LogCapture;
using vacuum::MonitorState;
using vacuum::NewBlockerMonitor;
using vacuum::RunMonitoredSQL;

// A line that starts with prefix, the PID and ":" or " ".
bool mentions(const std::vector<std::string>& lines, const std::string& prefix, std::int32_t pid) {
  std::string want = fmt::format("{}{}", prefix, pid);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(want, 0) == 0 && l.size() > want.size() && (l[want.size()] == ':' || l[want.size()] == ' ');
  });
}

// Lines that start with prefix; their remainder.
std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

class MonitorTest : public VacuumSuite {
 protected:
  // A monitor that may signal blockers and gives up once the blocking has
  // lasted, watching who the backend waits for; on a monitor connection of
  // its own unless one is given.
  static std::unique_ptr<vacuum::BlockerMonitor> VacuumStepMonitor(
      std::int32_t pid, std::shared_ptr<MonitorState> state, vacuum::StatusFn onStatus,
      vacuum::MonitorTimings timings = FastTimings(), std::shared_ptr<db::pg::Conn> monitorConn = nullptr) {
    return NewBlockerMonitor({.db = Manager(),
                              .monitorConn = monitorConn ? std::move(monitorConn) : OpenShared(),
                              .vacuumPID = pid,
                              .canTerminate = true,
                              .timeLimit = vacuum::TimeLimit::GiveUp,
                              .state = std::move(state),
                              .onStatus = std::move(onStatus),
                              .timings = timings});
  }
};

TEST_F(MonitorTest, NothingBlocksNothingRecorded) {
  auto idle = Open();
  auto state = std::make_shared<MonitorState>();
  StatusRecorder statuses;
  auto m = VacuumStepMonitor(idle.BackendPID(), state, statuses.Fn());
  ASSERT_TRUE(m);
  ASSERT_TRUE(WaitFor([&] { return statuses.Count() >= 4; }, 5s));
  m->Stop();
  EXPECT_TRUE(m->Ended());
  for (auto& s : statuses.Texts()) EXPECT_EQ(s, "Processando...");
  EXPECT_TRUE(state->SnapshotActivity().empty());
  EXPECT_TRUE(state->CopyPIDs().empty());
  EXPECT_TRUE(state->CopyCancelled().empty());
  EXPECT_TRUE(state->CopySkipped().empty());
  EXPECT_FALSE(state->GaveUp());
  EXPECT_FALSE(state->FirstBlockedAt());
  // No status after Stop; a second Stop is harmless.
  auto n = statuses.Count();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(statuses.Count(), n);
  m->Stop();
}

TEST_F(MonitorTest, StopWakesAWaitingMonitorAtOnce) {
  auto idle = Open();
  auto timings = FastTimings();
  timings.pollInterval = 30s;
  StatusRecorder statuses;
  auto m = VacuumStepMonitor(idle.BackendPID(), std::make_shared<MonitorState>(), statuses.Fn(), timings);
  ASSERT_TRUE(m);
  auto start = std::chrono::steady_clock::now();
  m->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(m->Ended());
  EXPECT_EQ(statuses.Count(), 0u);  // the first poll is one period away
}

// A poll asked for comes at once, not at the next tick (30 s away here),
// once for each ask; none comes after Stop.
TEST_F(MonitorTest, PollNowPollsBeforeTheNextTick) {
  auto idle = Open();
  auto timings = FastTimings();
  timings.pollInterval = 30s;
  StatusRecorder statuses;
  auto m = VacuumStepMonitor(idle.BackendPID(), std::make_shared<MonitorState>(), statuses.Fn(), timings);
  ASSERT_TRUE(m);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(statuses.Count(), 0u);
  for (std::size_t asked = 1; asked <= 2; ++asked) {
    m->PollNow();
    EXPECT_TRUE(WaitFor([&] { return statuses.Count() >= asked; }, 5s)) << "ask " << asked;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(statuses.Count(), asked);
  }
  EXPECT_EQ(statuses.Texts().back(), "Processando...");
  m->Stop();
  m->PollNow();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(statuses.Count(), 2u);
}

// Stops that land between polls and stops that land inside one, back to
// back on one monitor connection: once Stop returns the connection is the
// owner's (never found busy) and no status comes any more.
TEST_F(MonitorTest, StoppedMonitorsLeaveTheConnectionToTheirOwner) {
  auto idle = Open();
  auto conn = OpenShared();
  auto timings = FastTimings();
  timings.pollInterval = 1ms;
  std::vector<std::pair<StatusRecorder, std::size_t>> stopped;
  for (int i = 0; i < 200; ++i) {
    StatusRecorder statuses;
    auto m = VacuumStepMonitor(idle.BackendPID(), std::make_shared<MonitorState>(), statuses.Fn(), timings, conn);
    ASSERT_TRUE(m);
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 8)));
    m->Stop();
    EXPECT_TRUE(m->Ended());
    stopped.emplace_back(statuses, statuses.Count());
    auto r = conn->Exec("SELECT 1");
    ASSERT_TRUE(r) << "stop " << i << ": " << r.error().message;
  }
  std::size_t polled = 0;
  for (const auto& [statuses, seen] : stopped) polled += seen > 0;
  EXPECT_GT(polled, 0u) << "some monitors polled before their stop";
  std::this_thread::sleep_for(100ms);
  for (const auto& [statuses, seen] : stopped) EXPECT_EQ(statuses.Count(), seen);
}

// A writing session is preserved however long it blocks; the statement it
// blocks completes once the writer has, and the writer's own work succeeds.
TEST_F(MonitorTest, WritersAreNeverSignalled) {
  struct Case {
    const char* what;
    const char* writer;  // {0} is the table; holds its lock for about 1.2 s
    int rowDelta;
  };
  const Case cases[] = {
      {"insert", "INSERT INTO {0} SELECT -g, 'w' FROM generate_series(1, 2) g, pg_sleep(1.2)", 2},
      {"lower-case update with blanks", "   update {0} set v = v where id = (select 1 from pg_sleep(1.2))", 0},
      {"delete", "DELETE FROM {0} WHERE id = (SELECT -1000 FROM pg_sleep(1.2))", 0},
      {"WITH … UPDATE", "WITH s AS (SELECT pg_sleep(1.2)) UPDATE {0} SET v = v WHERE id = (SELECT 2 FROM s)", 0},
      {"multi-line WITH … DELETE", "with s as (\n  select pg_sleep(1.2)\n)\ndelete from {0}\nwhere id = (select -5 from s)", 0},
      {"commented update", "/* job=sync */ UPDATE {0} SET v = v WHERE id = (SELECT 3 FROM pg_sleep(1.2))", 0},
  };
  auto db = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = MakeTable(50, 40);
    auto before = Fingerprint(table);
    auto writer = Open();
    auto work = OpenShared();
    LogCapture log;
    auto writing = StartAsync(writer, fmt::format(fmt::runtime(c.writer), table));
    ASSERT_TRUE(WaitFor([&] { return Sleeping(writer.BackendPID()); }));
    bool ok = RunMonitoredSQL(db, work, OpenShared(), "VACUUM FULL " + table, true, [](const std::string&) {},
                              FastTimings());
    auto w = writing.get();
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    EXPECT_TRUE(ok);
    auto lines = log.Lines();
    // The writer blocks for some twenty polls: the log says so once, not per poll.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         fmt::format("Conexão {} preservada: operação de escrita em andamento", writer.BackendPID())),
              1);
    EXPECT_EQ(log.Starting("Contenção detectada: 1 conexão(ões) (").size(), 1u);
    // Between the blocker query and the activity query the writer may have
    // committed: an idle session that still showed as blocking may get a
    // cancel request, which an idle backend ignores. While it writes, never.
    for (const auto& reason :
         after(lines, fmt::format("Solicitação de cancelamento para conexão {}: ", writer.BackendPID())))
      EXPECT_EQ(reason, "conexão inativa com contenção");
    EXPECT_TRUE(log.Starting(fmt::format("Conexão {} encerrada", writer.BackendPID())).empty());
    EXPECT_FALSE(mentions(lines, "Encerramento da conexão ", writer.BackendPID()));
    if (c.rowDelta == 0) {
      EXPECT_EQ(Fingerprint(table), before);
    }
    auto count = observer_.QueryValue<std::int64_t>("SELECT count(*) FROM " + table);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 50 + c.rowDelta);
  }
}

// A transaction that was busy within the idle limit is kept even past the
// self-cancel time of a monitor that may not cancel its statement.
TEST_F(MonitorTest, YoungIdleTransactionIsKept) {
  auto table = MakeTable(20, 40);
  auto before = Fingerprint(table);
  auto holder = Open();
  Exec(holder, "BEGIN");
  Exec(holder, "SELECT count(*) FROM " + table);
  auto work = OpenShared();
  LogCapture log;
  StatusRecorder statuses;
  auto db = Manager();
  auto vacuuming = std::async(std::launch::async, [&] {
    return RunMonitoredSQL(db, work, OpenShared(), "VACUUM FULL " + table, true, statuses.Fn(), FastTimings());
  });
  ASSERT_NE(WaitForLockWaiter("VACUUM FULL"), 0);
  std::this_thread::sleep_for(1500ms);  // beyond escalation and the self-cancel time
  EXPECT_EQ(Activity(holder.BackendPID(), "state"), "idle in transaction");
  Exec(holder, "COMMIT");
  EXPECT_TRUE(vacuuming.get());
  auto lines = log.Lines();
  EXPECT_TRUE(mentions(lines, "Conexão ", holder.BackendPID()));
  for (auto& l : log.Starting(fmt::format("Conexão {} preservada: ", holder.BackendPID())))
    EXPECT_TRUE(l.find("s (pode estar em uso)") != std::string::npos) << l;
  // Only once it has committed may it draw a (harmless) request as an idle session.
  for (const auto& reason :
       after(lines, fmt::format("Solicitação de cancelamento para conexão {}: ", holder.BackendPID())))
    EXPECT_EQ(reason, "conexão inativa com contenção");
  EXPECT_FALSE(mentions(lines, "Encerramento da conexão ", holder.BackendPID()));
  EXPECT_FALSE(statuses.Has(vacuum::kGaveUpStatus));
  EXPECT_FALSE(log.Starting("Contenção detectada: 1 conexão(ões) (").empty());
  EXPECT_EQ(Fingerprint(table), before);
}

// Beyond the idle limit (1 s here) an idle transaction counts as abandoned:
// cancelled first, then terminated, and the statement completes.
TEST_F(MonitorTest, OldIdleTransactionIsTerminated) {
  auto table = MakeTable(20, 40);
  auto before = Fingerprint(table);
  auto holder = Open();
  Exec(holder, "BEGIN");
  Exec(holder, "SELECT count(*) FROM " + table);
  std::this_thread::sleep_for(2100ms);
  auto timings = FastTimings();
  timings.idleInTransactionLimitS = 1;
  auto work = OpenShared();
  auto state = std::make_shared<MonitorState>();
  auto m = VacuumStepMonitor(work->BackendPID(), state, [](const std::string&) {}, timings);
  auto r = work->Exec("VACUUM FULL " + table);
  m->Stop();
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  std::vector<std::int32_t> expect{holder.BackendPID()};
  EXPECT_EQ(state->CopyCancelled(), expect);
  EXPECT_EQ(state->CopyPIDs(), expect);
  EXPECT_FALSE(state->GaveUp());
  EXPECT_TRUE(state->SnapshotActivity().contains(holder.BackendPID()));
  EXPECT_TRUE(WaitFor([&] { return Gone(holder.BackendPID()); }));
  EXPECT_EQ(Fingerprint(table), before);
}

// An aborted transaction is safe: one cancel request, one termination.
TEST_F(MonitorTest, AbortedTransactionIsCancelledThenTerminatedOnce) {
  auto table = MakeTable(20, 40);
  auto holder = Open();
  Exec(holder, "BEGIN");
  Exec(holder, "SELECT count(*) FROM " + table);
  Exec(holder, "SAVEPOINT s");  // the failure aborts the subtransaction; the table lock stays
  EXPECT_FALSE(holder.Exec("SELECT 1/0"));
  auto work = OpenShared();
  auto state = std::make_shared<MonitorState>();
  LogCapture log;
  auto m = VacuumStepMonitor(work->BackendPID(), state, [](const std::string&) {});
  auto r = work->Exec("VACUUM FULL " + table);
  m->Stop();
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  std::vector<std::int32_t> expect{holder.BackendPID()};
  EXPECT_EQ(state->CopyCancelled(), expect);
  EXPECT_EQ(state->CopyPIDs(), expect);
  EXPECT_TRUE(log.Has(fmt::format("Solicitação de cancelamento para conexão {}: conexão inativa (abandonada)",
                                  holder.BackendPID())));
  EXPECT_TRUE(log.Has(fmt::format("Conexão {} encerrada: conexão inativa (abandonada)", holder.BackendPID())));
}

// A login that may not signal other backends leaves the blocker alone, also
// when told it may (the server refuses the signals).
TEST_F(MonitorTest, LoginWithoutSignalRightSignalsNothing) {
  std::string password;
  auto role = database()->CreateRole("", &password);
  ASSERT_TRUE(role) << role.error();
  auto params = database()->ParamsAs(*role, password);
  auto roleDb = std::make_shared<const db::DatabaseManager>(params);
  Run(fmt::format("GRANT CREATE ON SCHEMA public TO {}", *role));
  for (bool forceTrue : {false, true}) {
    SCOPED_TRACE(forceTrue ? "canTerminate forced" : "canTerminate as asked");
    auto roleConn = roleDb->Connect(params.dbname);
    ASSERT_TRUE(roleConn) << roleConn.error().message;
    auto work = std::make_shared<db::pg::Conn>(std::move(*roleConn));
    auto mon = roleDb->Connect(params.dbname);
    ASSERT_TRUE(mon);
    auto monitorConn = std::make_shared<db::pg::Conn>(std::move(*mon));
    bool canTerminate = roleDb->CanTerminateBackends(*monitorConn);
    EXPECT_FALSE(canTerminate);
    std::string table = testsupport::UniqueName("own");
    Exec(*work, fmt::format("CREATE TABLE {} (id int PRIMARY KEY, v text); INSERT INTO {} VALUES (1, 'a')", table, table));

    auto holder = Open();  // superuser session in an aborted transaction: safe if it were signalable
    Exec(holder, "BEGIN");
    Exec(holder, "SELECT count(*) FROM " + table);
    Exec(holder, "SAVEPOINT s");
    EXPECT_FALSE(holder.Exec("SELECT 1/0"));
    LogCapture log;
    auto vacuuming = std::async(std::launch::async, [&] {
      return RunMonitoredSQL(roleDb, work, monitorConn, "VACUUM FULL " + table, forceTrue || canTerminate,
                             [](const std::string&) {}, FastTimings());
    });
    ASSERT_NE(WaitForLockWaiter("VACUUM FULL"), 0);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(Activity(holder.BackendPID(), "state"), "idle in transaction (aborted)");
    Exec(holder, "ROLLBACK");
    EXPECT_TRUE(vacuuming.get());
    EXPECT_FALSE(log.Starting("Contenção detectada: 1 conexão(ões) (").empty());
    EXPECT_TRUE(log.Starting("Conexão " + std::to_string(holder.BackendPID()) + " encerrada").empty());
    EXPECT_TRUE(log.Starting("Cancelamento da conexão").empty());
    EXPECT_TRUE(log.Starting("Encerramento da conexão").empty());
    Exec(holder, "SELECT 1");  // the session survived
  }
}

// A monitor whose only blocker is terminated in the poll that reaches the
// time limit does not give up: its statement finishes.
TEST_F(MonitorTest, NoGiveUpWhenEveryBlockerWasTerminated) {
  auto table = MakeTable(20, 40);
  auto holder = Open();
  Exec(holder, "BEGIN");
  Exec(holder, "SELECT count(*) FROM " + table);
  Exec(holder, "SAVEPOINT s");  // the failure aborts the subtransaction; the table lock stays
  EXPECT_FALSE(holder.Exec("SELECT 1/0"));
  auto timings = FastTimings();
  timings.escalateAfter = 400ms;
  timings.cancelTimeout = 400ms;
  auto work = OpenShared();
  auto state = std::make_shared<MonitorState>();
  StatusRecorder statuses;
  auto m = VacuumStepMonitor(work->BackendPID(), state, statuses.Fn(), timings);
  auto r = work->Exec("VACUUM FULL " + table);
  m->Stop();
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  EXPECT_FALSE(state->GaveUp());
  EXPECT_EQ(state->CopyPIDs(), std::vector<std::int32_t>{holder.BackendPID()});
  EXPECT_TRUE(state->BlockedBy().empty());
  EXPECT_FALSE(statuses.Has(vacuum::kGaveUpStatus));
}

// A monitor stuck in a query: Stop gives up after its 2 s wait, the caller
// finds the connection busy instead of sharing it, and once the query
// returns the thread ends quietly without touching what its owner dropped.
TEST_F(MonitorTest, StopGivesUpOnAStuckPollAndStaysSound) {
  auto server = database()->server();
  auto proxy = testsupport::PgRelay::Start(server.host, server.port);
  ASSERT_TRUE(proxy);
  auto viaProxy = server;
  viaProxy.port = proxy->Port();
  auto c = testsupport::OpenSession(viaProxy, database()->name());
  ASSERT_TRUE(c) << c.error();
  auto monitorConn = std::make_shared<db::pg::Conn>(std::move(*c));
  auto idle = Open();
  StatusRecorder statuses;
  auto state = std::make_shared<MonitorState>();
  auto m = VacuumStepMonitor(idle.BackendPID(), state, statuses.Fn(), FastTimings(), monitorConn);
  ASSERT_TRUE(WaitFor([&] { return statuses.Count() >= 2; }));
  proxy->Freeze();
  std::this_thread::sleep_for(300ms);  // the next poll is now waiting for an answer
  auto start = std::chrono::steady_clock::now();
  m->Stop();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
  EXPECT_FALSE(m->Ended());
  auto busy = monitorConn->Exec("SELECT 1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, db::pg::ErrorKind::Busy);
  auto seen = statuses.Count();
  state.reset();  // the thread keeps its own share
  proxy->Thaw();
  EXPECT_TRUE(WaitFor([&] { return m->Ended(); }, 10s));
  EXPECT_EQ(statuses.Count(), seen);
  EXPECT_TRUE(monitorConn->Exec("SELECT 1"));
  m.reset();
  monitorConn.reset();
}

TEST_F(MonitorTest, MonitoredStatementFailures) {
  auto db = Manager();
  auto work = OpenShared();
  auto mon = OpenShared();
  auto quiet = [](const std::string&) {};
  {
    LogCapture log;
    EXPECT_TRUE(RunMonitoredSQL(db, work, mon, "SELECT 1", true, quiet, FastTimings()));
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    LogCapture log;
    EXPECT_FALSE(RunMonitoredSQL(db, work, mon, "REINDEX TABLE nao_existe", true, quiet, FastTimings()));
    EXPECT_EQ(log.Starting("Operação falhou: REINDEX TABLE nao_existe — "),
              std::vector<std::string>{"Operação falhou: REINDEX TABLE nao_existe — ERROR:  relation \"nao_existe\" does not exist"});
  }
  {
    // Cancelled from outside, as the run's cancel does; the log shows at most 80 bytes.
    std::string sql = "SELECT pg_sleep(30) /* " + std::string(100, 'x') + " */";
    LogCapture log;
    auto running = std::async(std::launch::async, [&] { return RunMonitoredSQL(db, work, mon, sql, true, quiet, FastTimings()); });
    ASSERT_TRUE(WaitFor([&] { return Sleeping(work->BackendPID()); }));
    ASSERT_TRUE(work->CancelRequest().Delivered());
    EXPECT_FALSE(running.get());
    EXPECT_TRUE(log.Has("Operação cancelada: " + sql.substr(0, 80)));
  }
  {
    // A real deadlock, detected on the work side.
    auto t1 = MakeTable(1, 10), t2 = MakeTable(1, 10);
    auto other = Open();
    Exec(other, "SET deadlock_timeout = '60s'");
    Exec(other, "BEGIN");
    Exec(other, "LOCK TABLE " + t1);
    std::string sql = fmt::format("BEGIN; LOCK TABLE {1}; SELECT pg_sleep(0.5); LOCK TABLE {0}; COMMIT;", t1, t2);
    LogCapture log;
    auto running = std::async(std::launch::async, [&] { return RunMonitoredSQL(db, work, mon, sql, true, quiet, FastTimings()); });
    ASSERT_TRUE(WaitFor([&] { return Sleeping(work->BackendPID()); }));
    auto otherWait = StartAsync(other, "LOCK TABLE " + t2);
    EXPECT_FALSE(running.get());
    EXPECT_TRUE(log.Has("Deadlock detectado, operação cancelada: " + sql.substr(0, 80)));
    EXPECT_TRUE(otherWait.get());
    Exec(other, "ROLLBACK");
    (void)work->Exec("ROLLBACK");
  }
}

}  // namespace
}  // namespace limpera::vactest
