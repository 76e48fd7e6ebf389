// Where a cancel goes and what the reply says: always to the run's own work
// connection (its backend, on its server), whatever the session has
// connected to since; a disconnect stops the statement in flight at once;
// the reply tells whether a statement was stopped.
#include <gtest/gtest.h>

#include <algorithm>

#include "http/request.h"
#include "run_env.h"
#include "api/run.h"
#include "api/session.h"
#include "api/read_body.h"
#include "run/run_cancel.h"
#include "session/subscriber_queue.h"
#include "support/pg_relay.h"

namespace limpera::runtest {
namespace {

json call(api::JsonRoute route, Endpoint at, const json& body) {
  http::Request req;
  req.method = "POST";
  req.body = body.dump();
  const json parsed = api::ReadBody(req);
  api::RouteContext ctx{req, parsed, {}, at.runs};
  return route(at.state, ctx);
}

// The JSON of a route that writes its own reply (the start).
json call(api::RawRoute route, Endpoint at, const json& body) {
  http::Request req;
  req.method = "POST";
  req.body = body.dump();
  const json parsed = api::ReadBody(req);
  api::RouteContext ctx{req, parsed, {}, at.runs};
  const auto res = route(at.state, ctx);
  EXPECT_EQ(res.status, 200) << res.body;
  return json::parse(res.body, nullptr, false);
}

const json kStopped = {{"ok", true}, {"statement_cancelled", true}, {"statement_cancel", "delivered"}};
const json kNothing = {{"ok", false}, {"error", "Nada em execução."}};

class RunCancel : public RunTest {
 protected:
  void TearDown() override {
    if (State()->Run()) run::CancelRun(*State()->Run());
    EXPECT_TRUE(WaitRunEnd());
    RunTest::TearDown();
  }
  // A transaction that updated public.t and stays open: the run's
  // VACUUM FULL waits for it, and the monitor never touches it.
  void HoldTable(db::pg::Conn& holder) { Exec(holder, "BEGIN; UPDATE public.t SET v = v WHERE id = 1"); }
  // Starts a run through the endpoint (production timings: the monitor
  // gives up on its own statement only after 10 s).
  void StartBlockedRun() {
    ASSERT_EQ(call(api::ApiRun, At(), {{"max_cycles", 1}, {"reindex", false}}), (json{{"ok", true}}));
    ASSERT_TRUE(WaitEvent("table_status", 20s));
    ASSERT_TRUE(State()->Run());
    ASSERT_NE(State()->Run()->GetPID(), 0);
  }
};

// The session connects to another server mid-run: the cancel still reaches
// the run's statement, on the run's server, at once.
TEST_F(RunCancel, AfterConnectingElsewhereTheCancelReachesTheRunsOwnServer) {
  auto other = testsupport::PlainServer();
  ASSERT_TRUE(other) << other.error();
  MakeTable("t", 3000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  HoldTable(holder);
  StartBlockedRun();
  const json login = {{"host", other->host}, {"port", other->port}, {"user", other->user}, {"password", other->password}};
  ASSERT_EQ(call(api::ApiConnect, At(), login)["ok"], true);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(api::ApiCancel, At(), json::object()), kStopped);
  const auto done = WaitEvent("table_done", 3s);
  ASSERT_TRUE(done) << "the VACUUM FULL went on";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ((*done)["result"]["outcome"], "CANCELLED");
  ASSERT_TRUE(WaitRunEnd(30s));
  EXPECT_EQ(Of("run_summary").at(0)["cancelled"], true);
  Exec(holder, "ROLLBACK");
  EXPECT_EQ(PrintAll(), before);
}

// The cancel goes through the work connection's own cancel handle: the
// server receives one cancel request and no new session.
TEST_F(RunCancel, CancelOpensNoSessionOfItsOwn) {
  auto relay = testsupport::PgRelay::Start(Db().server().host, Db().server().port);
  ASSERT_TRUE(relay);
  ReachDatabaseThrough(relay->Port());
  MakeTable("t", 3000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  HoldTable(holder);
  StartBlockedRun();
  auto openings = relay->Openings();
  ASSERT_GE(std::count(openings.begin(), openings.end(), testsupport::Opening::Session), 2)
      << "the run's work and monitor connections go through the relay";

  EXPECT_EQ(call(api::ApiCancel, At(), json::object()), kStopped);
  openings.push_back(testsupport::Opening::Cancel);
  EXPECT_EQ(relay->Openings(), openings);
  const auto done = WaitEvent("table_done", 3s);
  ASSERT_TRUE(done) << "the VACUUM FULL went on";
  EXPECT_EQ((*done)["result"]["outcome"], "CANCELLED");
  ASSERT_TRUE(WaitRunEnd(30s));
  Exec(holder, "ROLLBACK");
  EXPECT_EQ(PrintAll(), before);
}

// Disconnecting stops the statement in flight; the run ends without
// waiting for the table's lock, and a new run may start.
TEST_F(RunCancel, DisconnectStopsTheStatementInFlight) {
  MakeTable("t", 3000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  HoldTable(holder);
  auto queue = State()->Subscribe();
  StartBlockedRun();
  EXPECT_EQ(call(api::ApiDisconnect, At(), json::object()), (json{{"ok", true}}));
  EXPECT_TRUE(WaitRunEnd(3s)) << "the run waited for its statement to end by itself";
  EXPECT_EQ(call(api::ApiCancel, At(), json::object()), kNothing);
  std::vector<json> events;
  while (queue->Size() > 0) {
    auto got = queue->Pop(10ms);
    if (got.result == session::SubscriberQueue::Wait::Got) events.push_back(*got.envelope);
  }
  State()->Unsubscribe(queue);
  std::vector<json> done;
  for (const auto& e : events)
    if (e["type"] == "table_done") done.push_back(e);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["result"]["outcome"], "CANCELLED");
  Exec(holder, "ROLLBACK");
  EXPECT_EQ(PrintAll(), before);
}

// Between statements there is nothing to stop: the reply says so, and the
// run ends at its next step.
TEST_F(RunCancel, BetweenStatementsNothingWasInFlight) {
  MakeTable("t", 2000, 40, 2);
  ASSERT_EQ(call(api::ApiRun, At(), {{"max_cycles", 2}, {"reindex", false}, {"quick", true}}),
            (json{{"ok", true}}));
  ASSERT_TRUE(WaitEvent("cycle_done", 20s));  // the 2 s pause between the cycles follows
  EXPECT_EQ(call(api::ApiCancel, At(), json::object()),
            (json{{"ok", true}, {"statement_cancelled", false}, {"statement_cancel", "none"}}));
  ASSERT_TRUE(WaitRunEnd(10s));
  EXPECT_EQ(Of("run_cancelled").size(), 1u);
  EXPECT_EQ(Of("cycle_started").size(), 1u);
}

}  // namespace
}  // namespace limpera::runtest
