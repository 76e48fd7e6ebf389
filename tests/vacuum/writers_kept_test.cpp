// Another application's writes survive a VACUUM FULL that its session
// blocks, whatever that session's current statement looks like: the blocker
// monitor spares it, records why, and the written row is there once the
// writer commits. Real sessions, a tenth of the real monitor timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/log_capture.h"
#include "vacuum/safe_to_terminate.h"
#include "vacuum/vacuum_runner.h"
#include "vacuum_env.h"

namespace limpera::vactest {
namespace {

using testsupport::LogCapture;
using vacuum::SessionAction;

class WritersKept : public VacuumSuite {};

// What happened to one session, from the result's records.
std::vector<vacuum::SessionRecord> recordsOf(const vacuum::VacuumResult& r, std::int32_t pid) {
  std::vector<vacuum::SessionRecord> out;
  for (const auto& s : r.sessions)
    if (s.session.pid == pid) out.push_back(s);
  return out;
}

TEST_F(WritersKept, EveryKindOfWriterKeepsItsRow) {
  Run("CREATE OR REPLACE FUNCTION write_slow(k int) RETURNS int LANGUAGE plpgsql AS $$ "
      "BEGIN EXECUTE format('INSERT INTO %I VALUES ($1, ''f'')', current_setting('test.victim')) USING k; "
      "PERFORM pg_sleep(2.5); RETURN 1; END $$");
  const std::string pastSnippet(250, '-');    // pushes the DELETE past the 200-character snippet
  const std::string pastServerCut(1100, '-');  // … and past what the server keeps of the text (1024 bytes)
  struct Case {
    const char* what;
    // Starts the write on `w` against `victim`; returns the statement still
    // running, if any (it must succeed), after the session holds its lock.
    std::function<std::optional<std::future<ExecResult>>(db::pg::Conn& w, const std::string& victim)> start;
    std::function<void(db::pg::Conn& w)> finish;  // after the vacuum: commit
    std::string kept;    // counts 1 when the write survived
    std::string reason;  // why the monitor spared the writer (its start, when it counts seconds)
    std::string reasonEnd = "";
  };
  auto sleeping = [this](db::pg::Conn& w, std::string sql) {
    auto f = StartAsync(w, std::move(sql));
    EXPECT_TRUE(WaitFor([&] { return Sleeping(w.BackendPID()); }));
    return std::optional<std::future<ExecResult>>(std::move(f));
  };
  auto commit = [this](db::pg::Conn& w) { Exec(w, "COMMIT"); };
  auto nothing = [](db::pg::Conn&) {};
  const Case cases[] = {
      {"insert, then a read in the same transaction",
       [&](db::pg::Conn& w, const std::string& v) {
         Exec(w, "BEGIN");
         Exec(w, "INSERT INTO " + v + " VALUES (900001, 'x')");
         return sleeping(w, "SELECT pg_sleep(2.5)");
       },
       commit, "SELECT count(*) FROM {} WHERE id = 900001", vacuum::kWroteInTransactionReason},
      {"the same as one string",
       [&](db::pg::Conn& w, const std::string& v) {
         return sleeping(w, "BEGIN; INSERT INTO " + v + " VALUES (900002, 'x'); SELECT pg_sleep(2.5); COMMIT;");
       },
       nothing, "SELECT count(*) FROM {} WHERE id = 900002", vacuum::kWroteInTransactionReason},
      {"a read that calls a writing function",
       [&](db::pg::Conn& w, const std::string& v) {
         Exec(w, "SET test.victim = '" + v + "'");
         return sleeping(w, "SELECT count(*) FROM (SELECT write_slow(900003)) s");
       },
       nothing, "SELECT count(*) FROM {} WHERE id = 900003", vacuum::kWroteInTransactionReason},
      {"WITH … DELETE starting past the snippet",
       [&](db::pg::Conn& w, const std::string& v) {
         return sleeping(w, "WITH pad AS (SELECT pg_sleep(2.5) AS s /* " + pastSnippet + " */) DELETE FROM " + v +
                                   " WHERE id = (SELECT 1 FROM pad)");
       },
       nothing, "SELECT 1 - count(*) FROM {} WHERE id = 1", "operação de escrita em andamento"},
      {"WITH … DELETE starting past the server's cut",
       [&](db::pg::Conn& w, const std::string& v) {
         return sleeping(w, "WITH pad AS (SELECT pg_sleep(2.5) AS s /* " + pastServerCut + " */) DELETE FROM " +
                                   v + " WHERE id = (SELECT 3 FROM pad)");
       },
       nothing, "SELECT 1 - count(*) FROM {} WHERE id = 3", vacuum::kCutQueryReason},
      {"insert, then a pool's clean-up statement, then idle",
       [&](db::pg::Conn& w, const std::string& v) {
         Exec(w, "BEGIN");
         Exec(w, "INSERT INTO " + v + " VALUES (900006, 'x')");
         Exec(w, "SET application_name = 'pool'");
         return std::optional<std::future<ExecResult>>();
       },
       commit, "SELECT count(*) FROM {} WHERE id = 900006", "conexão inativa há ", "s (pode estar em uso)"},
  };
  auto db = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto victim = MakeTable(200, 64, 2);  // odd ids 1…199 remain
    auto writer = Open();
    const auto pid = writer.BackendPID();
    auto running = c.start(writer, victim);

    auto work = OpenShared();
    auto runner = vacuum::NewRunner({.db = db,
                                     .conn = work,
                                     .monitorConn = OpenShared(),
                                     .mode = vacuum::VacuumMode::Full,
                                     .canTerminate = true,
                                     .onStatus = [](const std::string&) {},
                                     .timings = FastTimings()});
    LogCapture log;
    const auto r = runner.RunVacuum(Info(victim));
    // Spared past the time limit: the table was given up, the writer went on.
    EXPECT_EQ(r.outcome, vacuum::VacuumOutcome::Blocked);
    ASSERT_EQ(r.blockedBy.size(), 1u);
    EXPECT_EQ(r.blockedBy[0].session.pid, pid);
    EXPECT_EQ(r.blockedBy[0].action, SessionAction::Spared);
    if (running) {
      auto w = running->get();
      EXPECT_TRUE(w) << (w ? "" : w.error().message);
    }
    c.finish(writer);
    auto kept = observer_.QueryValue<std::int64_t>(fmt::format(fmt::runtime(c.kept), victim));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, 1) << "the write was rolled back";
    EXPECT_TRUE(writer.Exec("SELECT 1")) << "the writer's session was ended";

    // Once, however many polls and attempts saw it.
    const auto records = recordsOf(r, pid);
    EXPECT_EQ(records.size(), 1u);
    for (const auto& s : records) {
      EXPECT_EQ(s.action, SessionAction::Spared);
      EXPECT_TRUE(s.reason.starts_with(c.reason) && s.reason.ends_with(c.reasonEnd)) << s.reason;
      if (c.reasonEnd.empty()) {
        EXPECT_EQ(s.reason, c.reason);
      }
    }
    EXPECT_EQ(r.skippedPIDs.count(pid), 1u);
    EXPECT_TRUE(log.Starting(fmt::format("Solicitação de cancelamento para conexão {}:", pid)).empty());
    EXPECT_TRUE(log.Starting(fmt::format("Conexão {} encerrada", pid)).empty());
    EXPECT_FALSE(log.Starting(fmt::format("Conexão {} preservada: {}", pid, c.reason)).empty());
  }
}

// Sessions the monitor acts on are recorded with what they looked like:
// the reader in an aborted transaction is cancelled, then terminated; a
// writer beside it on the same table is spared; each appears once per
// action, however many polls saw it.
TEST_F(WritersKept, RecordsNameEverySessionActedOn) {
  const auto victim = MakeTable(200, 64, 2);
  auto reader = Open();
  Exec(reader, "SET application_name = 'relatorios'");
  Exec(reader, "BEGIN");
  Exec(reader, "SELECT count(*) FROM " + victim);
  Exec(reader, "SAVEPOINT s");
  EXPECT_FALSE(reader.Exec("SELECT 1/0"));  // aborted subtransaction; the table lock stays
  auto writer = Open();
  Exec(writer, "SET application_name = 'pedidos'");
  Exec(writer, "BEGIN");
  Exec(writer, "INSERT INTO " + victim + " VALUES (900010, 'x')");
  auto writing = StartAsync(writer, "SELECT pg_sleep(2)");
  ASSERT_TRUE(WaitFor([&] { return Sleeping(writer.BackendPID()); }));

  std::vector<vacuum::SessionRecord> live;
  std::mutex liveMu;
  auto runner = vacuum::NewRunner({.db = Manager(),
                                   .conn = OpenShared(),
                                   .monitorConn = OpenShared(),
                                   .mode = vacuum::VacuumMode::Full,
                                   .canTerminate = true,
                                   .onStatus = [](const std::string&) {},
                                   .timings = FastTimings(),
                                   .onSession =
                                       [&](const vacuum::SessionRecord& s) {
                                         std::lock_guard lock(liveMu);
                                         live.push_back(s);
                                       }});
  const auto r = runner.RunVacuum(Info(victim));
  ASSERT_TRUE(writing.get());
  Exec(writer, "COMMIT");

  const auto fromReader = recordsOf(r, reader.BackendPID());
  ASSERT_EQ(fromReader.size(), 2u);
  EXPECT_EQ(fromReader[0].action, SessionAction::Cancelled);
  EXPECT_EQ(fromReader[1].action, SessionAction::Terminated);
  for (const auto& s : fromReader) {
    EXPECT_EQ(s.reason, "conexão inativa (abandonada)");
    EXPECT_TRUE(s.accepted);
    EXPECT_EQ(s.session.usename, database()->server().user);
    EXPECT_EQ(s.session.applicationName, "relatorios");
    EXPECT_EQ(s.session.clientAddr, "127.0.0.1/32");
    EXPECT_EQ(s.session.state, "idle in transaction (aborted)");
    EXPECT_EQ(s.session.querySnippet, "SELECT 1/0");
  }
  const auto fromWriter = recordsOf(r, writer.BackendPID());
  ASSERT_EQ(fromWriter.size(), 1u);
  EXPECT_EQ(fromWriter[0].action, SessionAction::Spared);
  EXPECT_EQ(fromWriter[0].reason, vacuum::kWroteInTransactionReason);
  EXPECT_EQ(fromWriter[0].session.applicationName, "pedidos");
  EXPECT_EQ(fromWriter[0].session.state, "active");
  EXPECT_EQ(fromWriter[0].session.querySnippet, "SELECT pg_sleep(2)");
  {
    std::lock_guard lock(liveMu);
    ASSERT_EQ(live.size(), r.sessions.size()) << "every record was also heard as it happened";
    for (std::size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i].session.pid, r.sessions[i].session.pid);
      EXPECT_EQ(live[i].action, r.sessions[i].action);
    }
  }
  auto kept = observer_.QueryValue<std::int64_t>("SELECT count(*) FROM " + victim + " WHERE id = 900010");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1);
}

}  // namespace
}  // namespace limpera::vactest
