// The path to the server goes silent mid-run: a relay of the test's own
// stops passing bytes but keeps every connection open, as a stuck proxy or
// tunnel does (no FIN, no RST, and the relay's end still acknowledges what
// it is sent, so no TCP probe notices). The cancel endpoint answers within
// its deadline with what it knows; the run ends on its own with a report of
// what it did; the run's owner ends it within its limit.
#include <gtest/gtest.h>

#include <future>

#include "api/read_body.h"
#include "api/run.h"
#include "db/pg_conn.h"
#include "http/request.h"
#include "run/run_owner.h"
#include "run_env.h"
#include "support/pg_relay.h"

namespace limpera::runtest {
namespace {

json cancelThroughTheEndpoint(session::AppState& state) {
  http::Request req;
  req.method = "POST";
  const json body = api::ReadBody(req);
  api::RouteContext ctx{req, body, {}};
  return api::ApiCancel(state, ctx);
}

// Short enough for the test, long enough for a monitor poll on a quiet
// cluster.
constexpr auto kSilence = 2s;

class SilentNetwork : public RunTest {
 protected:
  void TearDown() override {
    if (relay_) relay_->Thaw();
    if (holder_.IsOpen()) Exec(holder_, "ROLLBACK");
    RunTest::TearDown();
    relay_.reset();
  }

  // Everything of the run goes through the relay; the test's own sessions
  // do not. The run's VACUUM FULL of public.t waits for a transaction the
  // test holds (the blocker monitor never touches it, and does not give up
  // on its own statement within the test). Started on `owner`.
  void StartBlockedRunThroughRelay(run::RunOwner& owner) {
    relay_ = testsupport::PgRelay::Start(Db().server().host, Db().server().port);
    ASSERT_TRUE(relay_);
    ReachDatabaseThrough(relay_->Port());
    MakeTable("t", 3000, 40, 2);
    holder_ = Open();
    Exec(holder_, "BEGIN; UPDATE public.t SET v = v WHERE id = 1");
    auto handle = session::NewRunHandle();
    ASSERT_EQ(State()->ClaimRun(handle), session::AppState::RunSlot::Free);
    run::MaintenanceOptions o;
    o.threshold = 0;
    o.minDead = 0;
    o.maxCycles = 1;
    o.reindex = false;
    auto t = FastTimings();
    t.monitor.cancelTimeout = 120s;
    t.serverSilence = kSilence;
    ASSERT_TRUE(owner.Start(State(), handle, o, t));
    ASSERT_TRUE(WaitEvent("table_status", 20s)) << "the VACUUM FULL never started";
  }

  void ExpectOneTableReported(const json& report) {
    ASSERT_TRUE(report.is_object()) << "no report was stored";
    ASSERT_EQ(report["results"].size(), 1u) << report.dump();
    EXPECT_EQ(report["results"][0]["table"], "\"public\".\"t\"");
    EXPECT_EQ(report["results"][0]["outcome"], "ERROR") << report.dump();
  }

  std::unique_ptr<testsupport::PgRelay> relay_;
  db::pg::Conn holder_;
};

// The user cancels once the path is silent: the reply comes within the
// cancel's deadline saying the request is pending; the run is cancelled
// all the same and ends within a minute.
TEST_F(SilentNetwork, CancelAnswersWithinItsDeadlineAndTheRunEndsWithAReport) {
  StartBlockedRunThroughRelay(Runs());
  relay_->Freeze();
  const auto frozenAt = std::chrono::steady_clock::now();

  auto reply = std::async(std::launch::async, [state = State()] { return cancelThroughTheEndpoint(*state); });
  ASSERT_EQ(reply.wait_for(db::pg::kCancelDeadline + 1s), std::future_status::ready)
      << "the cancel endpoint waited on the network";
  EXPECT_LE(std::chrono::steady_clock::now() - frozenAt, db::pg::kCancelDeadline + 500ms);
  EXPECT_EQ(reply.get(), (json{{"ok", true}, {"statement_cancelled", false}, {"statement_cancel", "pending"}}));

  ASSERT_TRUE(WaitRunEnd(60s)) << "the run went on waiting for a server it could not reach";
  EXPECT_LE(std::chrono::steady_clock::now() - frozenAt, 60s);
  const auto types = Types();
  EXPECT_EQ(CheckEventOrder(Events()), "") << json(types).dump();
  EXPECT_EQ(Of("run_cancelled").size(), 1u) << json(types).dump();
  const json report = Report();
  ExpectOneTableReported(report);
  EXPECT_EQ(report["outcome"], "cancelled");
}

// Nobody cancels: the silence is noticed, the run tries once to reach the
// server again and ends with run_error, then its report and run_summary.
TEST_F(SilentNetwork, UnansweredRunEndsWithinAMinuteAndReportsItsFailure) {
  StartBlockedRunThroughRelay(Runs());
  relay_->Freeze();
  const auto frozenAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitRunEnd(60s)) << "the run went on waiting for a server it could not reach";
  const auto took = std::chrono::steady_clock::now() - frozenAt;
  // The silence, the cancel tried for it, one connection time-out.
  EXPECT_LE(took, kSilence + 2 * db::pg::kCancelDeadline + 10s + 3s);
  const auto types = Types();
  EXPECT_EQ(CheckEventOrder(Events()), "") << json(types).dump();
  ASSERT_EQ(Of("run_error").size(), 1u) << json(types).dump();
  EXPECT_EQ(std::count(types.begin(), types.end(), "table_done"), 1) << json(types).dump();
  const json report = Report();
  ExpectOneTableReported(report);
  EXPECT_EQ(report["outcome"], "failed");
  EXPECT_EQ(report["error"], Of("run_error")[0]["message"]);
  EXPECT_TRUE(report["error"].get<std::string>().starts_with("Falha na execução: ")) << report["error"];
  EXPECT_EQ(Of("run_summary")[0]["outcome"], "failed");
}

// The run's owner goes (the program ends) while the path is silent: its
// destructor asks the run to stop, cuts the run's sessions after its grace
// and joins the thread within its limit; the run still stores its report.
TEST_F(SilentNetwork, OwnerEndsAndJoinsTheRunWithinItsLimit) {
  constexpr auto grace = 1s, limit = 4s;
  auto owner = std::make_unique<run::RunOwner>(grace, limit);
  StartBlockedRunThroughRelay(*owner);
  relay_->Freeze();
  ASSERT_TRUE(owner->Running());
  const auto t0 = std::chrono::steady_clock::now();
  owner.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, grace) << "the run ended before its sessions were cut: the path was not silent";
  EXPECT_LT(took, limit);
  // Joined, not left behind: the run's last step (clearing its handle) is done.
  EXPECT_FALSE(State()->Run());
  const json report = Report();
  ExpectOneTableReported(report);
  EXPECT_EQ(report["outcome"], "cancelled");
}

}  // namespace
}  // namespace limpera::runtest
