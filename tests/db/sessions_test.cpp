// Other sessions on real backends: blockers, lock holders, cancel and
// terminate, rights, and the activity measurement.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db_env.h"
#include "support/log_capture.h"

namespace limpera::dbtest {
namespace {

using testsupport::LogCapture;
using namespace std::chrono_literals;

// Puts several live backends of one test database into known states, with open transactions, table
// locks and failed statements, and checks what the manager reports about them and does to them
// from a separate session. Where a statement has to block, it runs through std::async while the
// test polls pg_stat_activity until the lock wait shows; the lock wait must then end, by cancel or
// rollback, before the future is read. The fixture's two tables are created once and shared by the
// tests, so a transaction left open or committed by one test can change what the next one sees.
class Sessions : public DbSuite {
 protected:
  // The base setup comes first because it provides the database the SQL runs on. Without one there
  // is nothing to create.
  static void SetUpTestSuite() {
    DbSuite::SetUpTestSuite();
    if (!database()) return;
    // The space, the quote and the markup in the names put identifier quoting to the test. Inside
    // a quoted SQL identifier a doubled quote stands for one, so the catalogue holds we"ird
    // <b>x</b>.
    if (auto r = database()->Run("CREATE SCHEMA \"Sales Q1\"; CREATE TABLE \"Sales Q1\".\"we\"\"ird <b>x</b>\" (id int);"
                                 "CREATE TABLE scratch (id int); INSERT INTO \"Sales Q1\".\"we\"\"ird <b>x</b>\" VALUES (1)");
        !r) {
      SetupError() = r.error();
    }
  }

  // Waits until the backend's wait event type is Lock (or 10 s pass).
  static bool waitUntilWaiting(db::pg::Conn& watcher, std::int32_t pid) {
    // 500 sleeps of 20 ms make up the 10 s; the time the queries take comes on top.
    for (int i = 0; i < 500; ++i) {
      // A backend that waits for nothing has a null wait_event_type, which coalesce turns into
      // false. An empty result also leads to another round, so a query that keeps failing shows up
      // as a timeout.
      auto w = watcher.QueryValue<bool>("SELECT coalesce(wait_event_type = 'Lock', false) FROM pg_stat_activity WHERE pid = $1",
                                        db::pg::Params(pid));
      if (w && *w) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Runs the same check under three logins and compares both the answer and the log lines, then once
// more on a connection that was never opened.
TEST_F(Sessions, RightsToSignalOtherBackends) {
  std::string pw1, pw2;
  // The role's password is written to the string passed in; the cases below need it to log in as
  // that role.
  auto signaller = database()->CreateRole("IN ROLE pg_signal_backend", &pw1);
  auto nobody = database()->CreateRole("", &pw2);
  ASSERT_TRUE(signaller && nobody);
  struct Case {
    std::string name, user, password;
    bool want;
    std::vector<std::string> lines;
  } cases[] = {
      {"member of pg_signal_backend", *signaller, pw1, true,
       {"Verificando permissões de gerenciamento de conexões...", "Permissão de gerenciamento concedida"}},
      // A superuser counts as a member of every role.
      {"superuser", database()->server().user, database()->server().password, true,
       {"Verificando permissões de gerenciamento de conexões...", "Permissão de gerenciamento concedida"}},
      {"neither", *nobody, pw2, false, {"Verificando permissões de gerenciamento de conexões...", "Acesso administrativo: false"}},
  };
  for (const auto& c : cases) {
    db::DatabaseManager m(database()->ParamsAs(c.user, c.password));
    auto conn = m.Connect("");
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message;
    // Capturing starts after the connect, so the lines gathered belong to the rights check.
    LogCapture log;
    EXPECT_EQ(m.CanTerminateBackends(*conn), c.want) << c.name;
    std::vector<std::string> got;
    // Lines are collected prefix by prefix, so their order in got follows this list and not the
    // time of logging. The expected lines of a case have to be written in the same order.
    for (const char* prefix : {"Verificando", "Permissão", "Acesso", "Sem permissão"}) {
      for (auto& l : log.Starting(prefix)) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
  // A connection that was never opened gives false as well, but with a different line from the one
  // for a role that lacks the right.
  db::pg::Conn none;
  LogCapture log;
  EXPECT_FALSE(Manager().CanTerminateBackends(none));
  EXPECT_EQ(log.Starting("Sem permissão"), std::vector<std::string>{"Sem permissão de gerenciamento de conexões"});
}

// What the monitor judges a blocker by: whether its transaction has
// written, and how much of its statement the server kept.
TEST_F(Sessions, ActivityTellsWritesAndCutTexts) {
  auto m = Manager();
  auto monitor = Open();
  auto reader = Open(), writer = Open(), longText = Open(), tooLong = Open();
  // Reader and writer start with the same read. PostgreSQL assigns a transaction ID at the first
  // write, so the INSERT that follows is what sets them apart.
  ASSERT_TRUE(reader.Exec("BEGIN; SELECT count(*) FROM scratch"));
  ASSERT_TRUE(writer.Exec("BEGIN; SELECT count(*) FROM scratch"));
  // Sent on its own, the INSERT replaces the earlier text in pg_stat_activity, which is why the
  // writer's queryText is expected to be this statement alone.
  ASSERT_TRUE(writer.Exec("INSERT INTO scratch VALUES (1)"));
  const std::string pad300 = "SELECT 1 /* " + std::string(300, 'x') + " */";
  // With the 15 characters around the padding the two texts have 315 and 2015 characters: the
  // first is past the snippet's 200 but fits the server's buffer, the second does not fit.
  const std::string pad2000 = "SELECT 1 /* " + std::string(2000, 'y') + " */";
  ASSERT_TRUE(longText.Exec(pad300));
  ASSERT_TRUE(tooLong.Exec(pad2000));
  std::vector<std::int32_t> pids{reader.BackendPID(), writer.BackendPID(), longText.BackendPID(), tooLong.BackendPID()};
  auto infos = m.GetActivityForPIDs(monitor, pids);
  ASSERT_EQ(infos.size(), 4u);
  auto setting = monitor.QueryValue<std::int32_t>("SELECT setting::int FROM pg_settings WHERE name = 'track_activity_query_size'");
  ASSERT_TRUE(setting);
  // Rows are told apart by PID, so the order in which they come back does not matter.
  for (const auto& a : infos) {
    ASSERT_TRUE(a.queryText);
    ASSERT_TRUE(a.querySnippet);
    // The texts are plain ASCII, so bytes and characters agree: the 30-character INSERT gives a
    // snippet of 30, the 315-character SELECT one of 200.
    EXPECT_EQ(a.querySnippet->size(), std::min<std::size_t>(a.queryText->size(), 200));
    if (a.pid == reader.BackendPID()) {
      EXPECT_FALSE(a.holdsXid) << "a reading transaction has no transaction ID";
      EXPECT_FALSE(a.queryCut);
    } else if (a.pid == writer.BackendPID()) {
      EXPECT_TRUE(a.holdsXid);
      EXPECT_EQ(a.queryText, "INSERT INTO scratch VALUES (1)");
      EXPECT_FALSE(a.queryCut);
    } else if (a.pid == longText.BackendPID()) {
      EXPECT_EQ(a.queryText, pad300) << "the whole statement, past the 200-character snippet";
      EXPECT_FALSE(a.queryCut);
    } else {
      EXPECT_TRUE(a.queryCut) << "the server kept only the start";
      // The server's buffer also holds a terminating zero, so at most one byte less than the
      // setting is kept, 1023 of 1024 for example.
      EXPECT_LT(static_cast<int>(a.queryText->size()), *setting);
      EXPECT_TRUE(pad2000.starts_with(*a.queryText));
    }
  }
  // Rolling back keeps the inserted row out of the shared table.
  ASSERT_TRUE(reader.Exec("ROLLBACK"));
  ASSERT_TRUE(writer.Exec("ROLLBACK"));
}

// One session holds a table lock and a second queues behind it. The monitor reads who blocks whom,
// cancels the waiter, which frees the future, and then terminates the holder.
TEST_F(Sessions, BlockersLockHoldersCancelAndTerminate) {
  auto m = Manager();
  auto monitor = Open();
  auto holder = Open();
  auto waiter = Open();
  // The PIDs are read before the waiter blocks: from then on its connection is in use by the other
  // thread until the future is read.
  const auto holderPID = holder.BackendPID(), waiterPID = waiter.BackendPID();
  // ACCESS EXCLUSIVE conflicts even with the lock of a plain SELECT. The transaction stays open,
  // so the holder sits idle and keeps the lock.
  ASSERT_TRUE(holder.Exec("BEGIN; LOCK TABLE \"Sales Q1\".\"we\"\"ird <b>x</b>\" IN ACCESS EXCLUSIVE MODE"));
  auto blocked = std::async(std::launch::async, [&] { return waiter.Exec("SELECT count(*) FROM \"Sales Q1\".\"we\"\"ird <b>x</b>\""); });
  // Without this wait the queries below could run before the waiter has queued for the lock, and
  // would find no blocker.
  ASSERT_TRUE(waitUntilWaiting(monitor, waiterPID));

  EXPECT_EQ(m.GetBlockingPIDs(monitor, waiterPID), std::vector<std::int32_t>{holderPID});
  EXPECT_TRUE(m.GetBlockingPIDs(monitor, holderPID).empty()) << "blocks nobody's way";
  EXPECT_TRUE(m.GetActivityForPIDs(monitor, {}).empty());

  // The last PID is the largest 32-bit integer and stands for a backend that does not exist.
  std::vector<std::int32_t> pids{holderPID, waiterPID, 2147483647};
  auto infos = m.GetActivityForPIDs(monitor, pids);
  ASSERT_EQ(infos.size(), 2u) << "a PID without a backend is simply missing";
  for (const auto& a : infos) {
    EXPECT_EQ(a.usename, database()->server().user);
    // This query gives the address with its network mask; GetActivityLevel gives the same address
    // without it.
    EXPECT_EQ(a.clientAddr, "127.0.0.1/32");
    ASSERT_TRUE(a.queryAgeS);
    EXPECT_GE(*a.queryAgeS, 0);
    if (a.pid == holderPID) {
      EXPECT_EQ(a.state, "idle in transaction");
    } else {
      EXPECT_EQ(a.state, "active");
      EXPECT_EQ(a.waitEventType, "Lock");
      EXPECT_EQ(a.querySnippet, "SELECT count(*) FROM \"Sales Q1\".\"we\"\"ird <b>x</b>\"");
    }
  }

  // Schema and table are passed as the catalogue stores them, with a single quote mark and no
  // quoting around them.
  auto holders = m.GetTableLockHolders(monitor, "Sales Q1", "we\"ird <b>x</b>");
  ASSERT_FALSE(holders.empty());
  for (const auto& h : holders) {
    // The waiter is listed although its lock has not been granted: asking for the table is enough.
    EXPECT_EQ(h.pid, waiterPID) << "only active sessions count; the idle holder is not listed";
    EXPECT_EQ(h.state, "active");
  }
  EXPECT_TRUE(m.GetTableLockHolders(monitor, "public", "no_such_table").empty());

  {
    LogCapture log;
    // True means that the signal was sent. That the statement really stopped shows in the future's
    // error below.
    EXPECT_TRUE(m.CancelBackend(monitor, waiterPID));
    EXPECT_EQ(log.Starting("Cancelamento"), std::vector<std::string>{fmt::format("Cancelamento da conexão {}: true", waiterPID)});
  }
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsQueryCanceled()) << result.error().message;

  {
    LogCapture log;
    EXPECT_TRUE(m.TerminateBackend(monitor, holderPID));
    EXPECT_EQ(log.Starting("Encerramento"), std::vector<std::string>{fmt::format("Encerramento da conexão {}: true", holderPID)});
  }
  // Terminating also just sends a signal and the backend ends a little later, so the check is
  // repeated for up to 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && m.IsAlive(holder); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m.IsAlive(holder));

  {
    // Not a backend: the server says false (with a warning), and the line is logged.
    LogCapture log;
    EXPECT_FALSE(m.CancelBackend(monitor, 1));
    EXPECT_EQ(log.Starting("Cancelamento"), std::vector<std::string>{"Cancelamento da conexão 1: false"});
  }
  {
    // Refused for lack of rights: false without a line.
    std::string pw;
    auto nobody = database()->CreateRole("", &pw);
    ASSERT_TRUE(nobody);
    db::DatabaseManager weak(database()->ParamsAs(*nobody, pw));
    auto wc = weak.Connect("");
    ASSERT_TRUE(wc);
    LogCapture log;
    // The server raises an error for a missing right instead of answering false, and no result
    // line is logged for it.
    EXPECT_FALSE(weak.CancelBackend(*wc, monitor.BackendPID()));
    EXPECT_FALSE(weak.TerminateBackend(*wc, monitor.BackendPID()));
    EXPECT_TRUE(log.Starting("Cancelamento").empty());
    EXPECT_TRUE(log.Starting("Encerramento").empty());
  }
}

// Five sessions, each in a different state, make the counts exact. Another session left open on
// this database would change them.
TEST_F(Sessions, ActivityOfRealSessions) {
  auto m = Manager();
  auto idle = Open(), aborted = Open(), writer = Open(), locker = Open(), waiter = Open();
  // A statement longer than the server keeps (track_activity_query_size, 1 kB here).
  const std::string longSelect = "BEGIN; SELECT '" + std::string(3000, 'q') + "'";
  ASSERT_TRUE(idle.Exec(longSelect));
  ASSERT_TRUE(aborted.Exec("BEGIN"));
  // The division by zero fails inside the open transaction, which leaves the session in the
  // aborted state until it rolls back.
  ASSERT_FALSE(aborted.Exec("SELECT 1/0"));
  // The writer uses the other table, so it gets a transaction ID without getting in the way of the
  // locker or the waiter.
  ASSERT_TRUE(writer.Exec("BEGIN; INSERT INTO \"Sales Q1\".\"we\"\"ird <b>x</b>\" VALUES (2)"));
  // SHARE mode takes no transaction id (ACCESS EXCLUSIVE would) yet holds writers back.
  ASSERT_TRUE(locker.Exec("BEGIN; LOCK TABLE scratch IN SHARE MODE"));
  // An INSERT needs a ROW EXCLUSIVE lock, which conflicts with SHARE. The waiter stops there,
  // before it has written anything, and so has no transaction ID yet.
  auto blocked = std::async(std::launch::async, [&] { return waiter.Exec("INSERT INTO scratch VALUES (1)"); });
  auto measuring = m.Connect("");
  ASSERT_TRUE(measuring);
  ASSERT_TRUE(waitUntilWaiting(*measuring, waiter.BackendPID()));

  auto a = m.GetActivityLevel(*measuring, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->totalConns, 5) << "the measuring session is left out";
  EXPECT_EQ(a->hiddenConns, 0);
  EXPECT_FALSE(a->restricted);
  EXPECT_EQ(a->activeQueries, 1);
  // The server clears xact_start of a transaction once it has failed.
  EXPECT_EQ(a->openTx, 4);
  // The same number as openTx but not the same sessions: the aborted one counts here, while the
  // waiter does not because its statement is active.
  EXPECT_EQ(a->idleInTx, 4);
  EXPECT_EQ(a->idleInTxAborted, 1);
  EXPECT_EQ(a->xidLockConns, 1);
  EXPECT_EQ(a->blockedConns, 1);
  EXPECT_EQ(a->maxConnections, 400);
  EXPECT_GE(a->longestXactSec, 0);
  EXPECT_LT(a->longestXactSec, 60);
  // The aborted transaction outranks the blocked connection as the reason, as the second
  // measurement below shows.
  EXPECT_EQ(a->level, "warning");
  EXPECT_NE(a->message.find("Há transações abandonadas no banco — evite a manutenção."), std::string::npos);
  ASSERT_EQ(a->sessions.size(), 5u);
  // Oldest transaction first; equal ages may stand in either order.
  for (std::size_t i = 1; i < a->sessions.size(); ++i) EXPECT_GE(a->sessions[i - 1].xactAgeS, a->sessions[i].xactAgeS);
  for (const auto& s : a->sessions) {
    EXPECT_EQ(s.holdsXid, s.pid == writer.BackendPID()) << s.pid;
    if (s.pid == aborted.BackendPID()) {
      EXPECT_EQ(s.state, "idle in transaction (aborted)");
    }
    EXPECT_EQ(s.user, database()->server().user) << s.pid;
    EXPECT_EQ(s.clientAddr, "127.0.0.1") << s.pid;
    if (s.pid == waiter.BackendPID()) {
      EXPECT_EQ(s.state, "active");
      EXPECT_EQ(s.lastQuery, "INSERT INTO scratch VALUES (1)");
      EXPECT_EQ(s.query, "INSERT INTO scratch VALUES (1)");
      EXPECT_FALSE(s.queryCut);
      EXPECT_EQ(s.waitEventType, "Lock");
      EXPECT_EQ(s.waitEvent, "relation");
      EXPECT_EQ(s.blockedBy, std::vector<std::int32_t>{locker.BackendPID()});
    } else {
      EXPECT_TRUE(s.blockedBy.empty()) << s.pid << " waits for nobody";
    }
    if (s.pid == idle.BackendPID()) {
      EXPECT_TRUE(s.queryCut);
      // The statement has 3016 characters. The lower bound shows that nearly the whole kept buffer
      // is read, not a short snippet.
      EXPECT_GT(s.query.size(), 900u);
      EXPECT_LT(s.query.size(), 1024u);
      EXPECT_EQ(s.query, longSelect.substr(0, s.query.size()));
    }
    if (s.pid == writer.BackendPID()) {
      // An idle session still shows the last string it sent, with both statements since they went
      // out in one call.
      EXPECT_EQ(s.query, "BEGIN; INSERT INTO \"Sales Q1\".\"we\"\"ird <b>x</b>\" VALUES (2)");
    }
  }

  // Without the abandoned transaction the next reason in line decides.
  ASSERT_TRUE(aborted.Exec("ROLLBACK"));
  auto b = m.GetActivityLevel(*measuring, database()->name());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->idleInTxAborted, 0);
  EXPECT_NE(b->message.find("Há conexões esperando liberação no banco"), std::string::npos) << b->message;

  // A login that may not see other sessions' states never gets "safe".
  std::string pw;
  auto nobody = database()->CreateRole("", &pw);
  ASSERT_TRUE(nobody);
  db::DatabaseManager weak(database()->ParamsAs(*nobody, pw));
  auto wc = weak.Connect("");
  ASSERT_TRUE(wc);
  auto hidden = weak.GetActivityLevel(*wc, "");
  ASSERT_TRUE(hidden);
  // PostgreSQL hides the state of other users' sessions from a role without the right to read it;
  // those sessions are counted as hidden.
  EXPECT_GT(hidden->hiddenConns, 0);
  EXPECT_TRUE(hidden->restricted);
  EXPECT_EQ(hidden->level, "unknown");
  EXPECT_EQ(hidden->label, "Sem permissão");
  EXPECT_TRUE(hidden->sessions.empty()) << "sessions it may not read are not listed";

  // Releasing the SHARE lock lets the waiter's INSERT through. Reading the future before the next
  // measurement makes sure that statement is over.
  ASSERT_TRUE(locker.Exec("ROLLBACK"));
  EXPECT_TRUE(blocked.get());
  for (auto* c : {&idle, &writer}) ASSERT_TRUE(c->Exec("ROLLBACK"));
  auto calm = m.GetActivityLevel(*measuring, "");
  ASSERT_TRUE(calm);
  EXPECT_EQ(calm->level, "safe") << calm->message;
  // The connections are still open, but idle sessions without a transaction are not listed.
  EXPECT_TRUE(calm->sessions.empty());
}

// The connection object outlives its backend here, so each call meets a dead session and has to
// fail in its own quiet way.
TEST_F(Sessions, DatabaseDroppedWhileMeasured) {
  // A session cannot drop the database it is connected to, so the drop is issued from another one.
  auto admin = testsupport::OpenSession(database()->server(), "postgres");
  ASSERT_TRUE(admin);
  const std::string doomed = testsupport::UniqueName("limpera_doomed");
  ASSERT_TRUE(admin->Exec(fmt::format("CREATE DATABASE {}", doomed)));
  auto p = database()->Params();
  p.dbname = doomed;
  db::DatabaseManager m(p);
  auto c = m.Connect("");
  ASSERT_TRUE(c);
  // FORCE ends the sessions still connected to the database; without it the open connection c
  // would make the drop fail.
  ASSERT_TRUE(admin->Exec(fmt::format("DROP DATABASE {} WITH (FORCE)", doomed)));
  LogCapture log;
  EXPECT_FALSE(m.GetActivityLevel(*c, ""));
  auto lines = log.Starting("Falha ao medir atividade do banco " + doomed + ": ");
  EXPECT_EQ(lines.size(), 1u);
  // On failure the list calls return an empty list, just as when nothing matches, while the last
  // two calls return a result that tests false.
  EXPECT_TRUE(m.GetTableLockHolders(*c, "public", "x").empty());
  EXPECT_TRUE(m.GetBlockingPIDs(*c, 1).empty());
  EXPECT_FALSE(m.CancelBackend(*c, 1));
  EXPECT_FALSE(m.GetTablesNeedingVacuum(*c, 0, 0));
  EXPECT_FALSE(m.ListUserTables(*c));
}

}  // namespace
}  // namespace limpera::dbtest
