// The two behaviours checked at the production timings (500 ms poll, 3 s
// escalation, 10 s limit, 200 ms lock waits): the ladder against a reader,
// and the table given up behind an unsafe session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "status_recorder.h"
#include "support/log_capture.h"
#include "vacuum/blocker_monitor.h"
#include "vacuum/vacuum_runner.h"
#include "vacuum_env.h"

namespace limpera::vactest {
namespace {

using testsupport::LogCapture;
using vacuum::VacuumOutcome;

// Every status text also goes to the log, so that each poll's waiting time
// stands in order among the monitor's own lines (which speak only when
// something changes).
constexpr const char* kPollLine = "status: [yellow]Aguardando liberação de bloqueios... (";

vacuum::StatusFn statusesAndLog(StatusRecorder& statuses) {
  return [record = statuses.Fn()](const std::string& s) {
    record(s);
    spdlog::info("status: {}", s);
  };
}

// Seconds in "status: [yellow]Aguardando liberação de bloqueios... (3.0s)[/yellow]"; -1 for other lines.
double pollElapsed(const std::string& line) {
  if (line.rfind(kPollLine, 0) != 0) return -1;
  return std::strtod(line.c_str() + std::string_view(kPollLine).size(), nullptr);
}

class RealTimingsTest : public VacuumSuite {};

TEST_F(RealTimingsTest, ReaderIsCancelledAtOnceAndTerminatedAtThreeSeconds) {
  auto table = MakeTable(300, 64, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  auto reader = Open();
  const auto rpid = reader.BackendPID();
  Exec(reader, "BEGIN");
  Exec(reader, "SELECT count(*) FROM " + table);
  Exec(reader, "SAVEPOINT s");
  auto reading = StartAsync(reader, "SELECT pg_sleep(60) FROM " + table + " LIMIT 1");
  ASSERT_TRUE(WaitFor([&] { return Sleeping(rpid); }));

  StatusRecorder statuses;
  LogCapture log;
  auto runner = vacuum::NewRunner({.db = Manager(),
                                   .conn = OpenShared(),
                                   .monitorConn = OpenShared(),
                                   .mode = vacuum::VacuumMode::Full,
                                   .canTerminate = true,
                                   .onStatus = statusesAndLog(statuses)});
  auto r = runner.RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Success);
  EXPECT_TRUE(r.didFull);
  ASSERT_TRUE(r.terminatedPIDs);
  EXPECT_EQ(*r.terminatedPIDs, std::vector<std::int32_t>{rpid});
  EXPECT_GE(r.durationS, 3.0);

  // Walk the log in order: the first poll sees 0.0 s and cancels; no signal
  // until the first poll at 3 s or more, which terminates.
  auto lines = log.Lines();
  const std::string cancelLine = fmt::format("Solicitação de cancelamento para conexão {}: operação de leitura em andamento", rpid);
  const std::string endLine = fmt::format("Conexão {} encerrada: conexão inativa (abandonada)", rpid);
  std::vector<double> polls;
  int cancelAfterPoll = -1, endAfterPoll = -1;
  for (const auto& l : lines) {
    if (double e = pollElapsed(l); e >= 0) polls.push_back(e);
    if (l == cancelLine) {
      EXPECT_EQ(cancelAfterPoll, -1) << "cancelled twice";
      cancelAfterPoll = static_cast<int>(polls.size());
    }
    if (l == endLine) {
      EXPECT_EQ(endAfterPoll, -1) << "terminated twice";
      endAfterPoll = static_cast<int>(polls.size());
    }
  }
  ASSERT_EQ(cancelAfterPoll, 1);
  EXPECT_EQ(polls[0], 0.0);
  ASSERT_GT(endAfterPoll, 1);
  EXPECT_GE(polls[endAfterPoll - 1], 3.0);
  EXPECT_LE(polls[endAfterPoll - 2], 3.0);  // printed with one decimal: 2.96 reads 3.0
  EXPECT_EQ(polls.size(), static_cast<std::size_t>(endAfterPoll)) << "polls after the termination";
  // One reader blocked all along: one contention line for the whole wait.
  EXPECT_EQ(log.Starting("Contenção detectada: ").size(), 1u);
  // A poll at least every 500 ms (a late one may skip a tick), and one more
  // right after each attempt that found the table locked: attempts come at
  // least 300 ms apart (200 ms waiting, then a pause), so never more than two
  // polls a tick.
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_LE(polls[i] - polls[i - 1], 1.1) << "poll " << i;
  EXPECT_LE(static_cast<double>(polls.size()), 2 * (polls.back() / 0.5 + 1));
  EXPECT_TRUE(statuses.Has("[yellow]Aguardando liberação de bloqueios... (0.0s)[/yellow]"));

  auto read = reading.get();
  EXPECT_FALSE(read);
  EXPECT_TRUE(WaitFor([&] { return Gone(rpid); }));
  EXPECT_EQ(Fingerprint(table), before);
}

TEST_F(RealTimingsTest, UnsafeBlockerForTenSecondsGivesTheTableUp) {
  auto table = MakeTable(300, 64, 2);
  auto before = Fingerprint(table);
  auto info = Info(table);
  auto holder = Open();
  Exec(holder, "BEGIN");
  Exec(holder, "UPDATE " + table + " SET v = v WHERE id = 1");

  StatusRecorder statuses;
  LogCapture log;
  auto work = OpenShared();
  auto runner = vacuum::NewRunner({.db = Manager(),
                                   .conn = work,
                                   .monitorConn = OpenShared(),
                                   .mode = vacuum::VacuumMode::Full,
                                   .canTerminate = true,
                                   .onStatus = statuses.Fn()});
  auto r = runner.RunVacuum(info);
  EXPECT_EQ(r.outcome, VacuumOutcome::Blocked);
  EXPECT_FALSE(r.didFull);
  EXPECT_GE(r.durationS, 10.0);
  EXPECT_LT(r.durationS, 12.0);
  EXPECT_FALSE(r.terminatedPIDs);
  ASSERT_TRUE(r.skippedPIDs.contains(holder.BackendPID()));
  EXPECT_NE(r.skippedPIDs[holder.BackendPID()].find("s (pode estar em uso)"), std::string::npos);
  ASSERT_EQ(r.blockedBy.size(), 1u);
  EXPECT_EQ(r.blockedBy[0].session.pid, holder.BackendPID());
  EXPECT_TRUE(statuses.Has(vacuum::kGaveUpStatus));
  EXPECT_TRUE(log.Starting("Otimização completa falhou").empty());
  EXPECT_TRUE(log.Starting("otimização rápida").empty());
  auto gaveUp = log.Starting(fmt::format("Tabela bloqueada: tentativas do PID {} encerradas após ", work->BackendPID()));
  ASSERT_EQ(gaveUp.size(), 1u);
  double at = std::strtod(gaveUp[0].c_str() + gaveUp[0].rfind(' ') + 1, nullptr);
  EXPECT_GE(at, 10.0);
  EXPECT_LT(at, 11.1);
  auto polls = log.Starting("Contenção detectada: 1 conexão(ões) (");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().substr(polls.back().rfind('/')), "/10s)");
  // Spared for the whole wait, and reported once although its idle time grew.
  EXPECT_EQ(log.Starting(fmt::format("Conexão {} preservada: ", holder.BackendPID())).size(), 1u);

  EXPECT_EQ(Activity(holder.BackendPID(), "state"), "idle in transaction");
  Exec(holder, "COMMIT");
  EXPECT_EQ(Fingerprint(table), before);
}

// Two transactions insert a row each and then sit idle for 35 s, past the
// 30 s limit, each holding a table that a VACUUM FULL wants. By default the
// writer is spared however long it stays idle: the table is given up and
// the row is there once the writer commits. Told it may end such
// transactions, the monitor cancels the writer and terminates it at 3 s:
// its insert is rolled back and the table vacuumed.
TEST_F(RealTimingsTest, WriterIdleFor35SecondsKeepsItsRowUnlessTheRunAllowsEndingIt) {
  struct Case {
    const char* what;
    bool terminateIdleWriters;
    VacuumOutcome outcome;
    bool kept;
  };
  const Case cases[] = {
      {"default", false, VacuumOutcome::Blocked, true},
      {"terminate_idle_writers", true, VacuumOutcome::Success, false},
  };
  std::vector<std::string> tables;
  std::vector<db::pg::Conn> writers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    tables.push_back(MakeTable(300, 64, 2));
    writers.push_back(Open());
    Exec(writers.back(), "BEGIN");
    Exec(writers.back(), "INSERT INTO " + tables.back() + " VALUES (900001, 'pendente')");
  }
  std::this_thread::sleep_for(35s);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    auto& writer = writers[i];
    const auto pid = writer.BackendPID();
    ASSERT_EQ(Activity(pid, "state"), "idle in transaction");
    LogCapture log;
    auto runner = vacuum::NewRunner({.db = Manager(),
                                     .conn = OpenShared(),
                                     .monitorConn = OpenShared(),
                                     .mode = vacuum::VacuumMode::Full,
                                     .canTerminate = true,
                                     .terminateIdleWriters = c.terminateIdleWriters,
                                     .onStatus = [](const std::string&) {}});
    auto r = runner.RunVacuum(Info(tables[i]));
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.kept) {
      EXPECT_FALSE(r.terminatedPIDs);
      EXPECT_EQ(log.Starting(fmt::format("Conexão {} preservada: conexão inativa há ", pid)).size(), 1u);
      EXPECT_TRUE(log.Starting(fmt::format("Solicitação de cancelamento para conexão {}:", pid)).empty());
      EXPECT_EQ(Activity(pid, "state"), "idle in transaction");
      Exec(writer, "COMMIT");
    } else {
      ASSERT_TRUE(r.terminatedPIDs);
      EXPECT_EQ(*r.terminatedPIDs, std::vector<std::int32_t>{pid});
      EXPECT_TRUE(WaitFor([&] { return Gone(pid); }));
    }
    auto rows = observer_.QueryValue<std::int64_t>("SELECT count(*) FROM " + tables[i] + " WHERE id = 900001");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, c.kept ? 1 : 0);
  }
}

}  // namespace
}  // namespace limpera::vactest
