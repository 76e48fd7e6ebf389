// Starting and cancelling through the endpoints: bad bodies, refusals under
// one hold of the lock, concurrent starts, cancel twice and with nothing
// running, and a run started over HTTP that leaves every row in place.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "http/request.h"
#include "run_env.h"
#include "api/run.h"
#include "api/read_body.h"
#include "run/run_cancel.h"

namespace limpera::runtest {
namespace {

using api::ApiCancel;

json call(api::JsonRoute route, Endpoint at, const std::string& rawBody) {
  http::Request req;
  req.method = "POST";
  req.body = rawBody;
  const json body = api::ReadBody(req);
  api::RouteContext ctx{req, body, {}, at.runs};
  return route(at.state, ctx);
}

http::Response send(api::RawRoute route, Endpoint at, const std::string& rawBody) {
  http::Request req;
  req.method = "POST";
  req.body = rawBody;
  const json body = api::ReadBody(req);
  api::RouteContext ctx{req, body, {}, at.runs};
  return route(at.state, ctx);
}

// The JSON of a reply that must have status 200.
json call(api::RawRoute route, Endpoint at, const std::string& rawBody) {
  const auto res = send(route, at, rawBody);
  EXPECT_EQ(res.status, 200) << rawBody << " → " << res.body;
  return json::parse(res.body, nullptr, false);
}

// Shared replies of the start route. They are compared as whole objects, so an extra field or a
// changed text fails the test.
const json kInvalid = {{"ok", false}, {"error", "Parâmetros inválidos."}};
const json kBusy = {{"ok", false}, {"error", "Manutenção já em execução."}};
const json kNoDb = {{"ok", false}, {"error", "Conecte-se e selecione um banco."}};

// Tests that start real runs on background threads, so the fixture has to see them finished before
// the next test begins.
class ApiRun : public RunTest {
 protected:
  void TearDown() override {
    // A test that stopped at a failed assertion can leave a run behind, perhaps waiting on a lock.
    // It is cancelled and waited for before the base class tears down what the run may still be
    // using.
    if (State()->Run()) run::CancelRun(*State()->Run());
    EXPECT_TRUE(WaitRunEnd());
    RunTest::TearDown();
  }
};

TEST_F(ApiRun, WrongNumbersAreRefusedWithoutStartingAnything) {
  const char* bodies[] = {
      R"({"threshold": null})",     R"({"threshold": true})",   R"({"threshold": [1]})",
      R"({"threshold": {"a":1}})",  R"({"threshold": "abc"})",  R"({"threshold": "1,5"})",
      R"({"min_dead": "1.5"})",     R"({"min_dead": false})",   R"({"min_dead": null})",
      R"({"max_cycles": "abc"})",   R"({"max_cycles": []})",    R"({"max_cycles": "NaN"})",
      R"({"max_cycles": "1e400"})", R"({"threshold": "NaN"})",  R"({"min_dead": 1e300})",
  };
  for (const char* b : bodies) {
    EXPECT_EQ(call(api::ApiRun, At(), b), kInvalid) << b;
    EXPECT_FALSE(State()->Run()) << b;
  }
  EXPECT_FALSE(State()->RunInfoSnapshot());
}

// Whether sessions may be ended is never guessed from a value that is not
// a boolean: the request is refused as malformed, before anything else is
// looked at, and no run starts.
TEST_F(ApiRun, SessionChoicesMustBeBooleans) {
  const std::string never = "never_terminate deve ser true ou false.";
  const std::string writers = "terminate_idle_writers deve ser true ou false.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"never_terminate": "true"})", never},
      {R"({"never_terminate": 1})", never},
      {R"({"never_terminate": null})", never},
      {R"({"never_terminate": []})", never},
      {R"({"never_terminate": "false", "max_cycles": 0})", never},
      {R"({"terminate_idle_writers": "true"})", writers},
      {R"({"terminate_idle_writers": 0})", writers},
      {R"({"terminate_idle_writers": null})", writers},
      {R"({"terminate_idle_writers": {}})", writers},
      {R"({"terminate_idle_writers": "false", "never_terminate": true, "max_cycles": 0})", writers},
  };
  for (const auto& [b, error] : cases) {
    SCOPED_TRACE(b);
    const auto res = send(api::ApiRun, At(), b);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::parse(res.body, nullptr, false), (json{{"error", error}}));
    EXPECT_FALSE(State()->Run());
  }
  EXPECT_FALSE(State()->RunInfoSnapshot());
  // Also while no database is selected: the body is wrong whatever the state.
  ASSERT_TRUE(State()->SetDiagnosis(Manager(), {}));
  EXPECT_EQ(send(api::ApiRun, At(), R"({"never_terminate": "sim"})").status, 400);
  EXPECT_EQ(send(api::ApiRun, At(), R"({"terminate_idle_writers": "sim"})").status, 400);
}

// Which indexes the phase rebuilds is one of two words: anything else is
// refused as malformed and nothing starts; either word reaches the run,
// its start event and its report, "bloated" when it is absent.
TEST_F(ApiRun, ReindexScopeIsOneOfTwoWords) {
  for (const char* b : {R"({"reindex_scope": "none"})", R"({"reindex_scope": ""})", R"({"reindex_scope": "ALL"})",
                        R"({"reindex_scope": " all"})", R"({"reindex_scope": null})", R"({"reindex_scope": true})",
                        R"({"reindex_scope": 1})", R"({"reindex_scope": ["all"]})", R"({"reindex_scope": {}})"}) {
    SCOPED_TRACE(b);
    const auto res = send(api::ApiRun, At(), b);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::parse(res.body, nullptr, false), (json{{"error", "Parâmetros inválidos."}}));
    EXPECT_FALSE(State()->Run());
  }
  EXPECT_FALSE(State()->RunInfoSnapshot());
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {R"({"max_cycles": 0, "reindex_scope": "all"})", "all"},
      {R"({"max_cycles": 0, "reindex_scope": "bloated"})", "bloated"},
      {R"({"max_cycles": 0})", "bloated"},
  };
  for (const auto& [b, scope] : accepted) {
    SCOPED_TRACE(b);
    EXPECT_EQ(call(api::ApiRun, At(), b), (json{{"ok", true}}));
    EXPECT_TRUE(WaitRunEnd());
    const auto started = Of("run_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["reindex_scope"], scope);
    EXPECT_EQ(Report()["reindex_scope"], scope);
  }
}

TEST_F(ApiRun, RefusalsComeInOrder) {
  // no database selected comes first, even while a run is active and the
  // numbers are wrong
  State()->SetRun(session::NewRunHandle());
  ASSERT_TRUE(State()->SetDiagnosis(Manager(), {}));
  EXPECT_EQ(call(api::ApiRun, At(), R"({"max_cycles": "abc"})"), kNoDb);
  ASSERT_TRUE(State()->SetDiagnosis(Manager(), {.dbname = Db().name()}));
  // then the active run (also a cancelled one still finishing)
  State()->Run()->Cancel();
  EXPECT_EQ(call(api::ApiRun, At(), R"({"max_cycles": "abc"})"), kBusy);
  EXPECT_EQ(call(api::ApiRun, At(), "{}"), kBusy);
  State()->SetRun(nullptr);
  State()->Disconnect();
  EXPECT_EQ(call(api::ApiRun, At(), "{}"), kNoDb);
}

TEST_F(ApiRun, ReadsOptionsLikeThePageSendsThem) {
  MakeTable("t", 2000, 40, 2);
  const auto before = PrintAll();
  struct Case {
    std::string body;
    std::string mode;
    bool reindex;
    int maxCycles;
    std::string startLog;  // the options as the run logs them
    bool neverTerminate = false;
    bool terminateIdleWriters = false;
    bool onlineRewrite = false;
  };
  const std::vector<Case> cases = {
      {"not json at all", "completo", true, 10, "limiar=1.0% min_fragmentos=100 tabela_alvo=\"\""},
      {"[1,2]", "completo", true, 10, "limiar=1.0% min_fragmentos=100 tabela_alvo=\"\""},
      {R"({"quick": "true", "reindex": 0, "max_cycles": 0})", "completo", true, 0, "limiar=1.0%"},
      {R"({"quick": true, "reindex": false, "max_cycles": 2.9, "threshold": "0", "min_dead": "0", "table": "  public.t \n"})",
       "rápido", false, 2, "limiar=0.0% min_fragmentos=0 tabela_alvo=\"public.t\""},
      {R"({"max_cycles": "", "threshold": "", "min_dead": "", "quick": true, "reindex": false})", "rápido", false, 10,
       "limiar=1.0% min_fragmentos=100 tabela_alvo=\"\""},
      {R"({"max_cycles": 1, "threshold": 0.5, "min_dead": 1, "quick": true, "reindex": false, "table": 5})", "rápido",
       false, 1, "limiar=0.5% min_fragmentos=1 tabela_alvo=\"\""},
      {R"({"max_cycles": 0, "reindex": false, "never_terminate": true})", "completo", false, 0, "nunca_encerrar=true",
       true},
      {R"({"max_cycles": 0, "reindex": false, "never_terminate": false})", "completo", false, 0, "nunca_encerrar=false",
       false},
      {R"({"max_cycles": 0, "reindex": false, "terminate_idle_writers": true})", "completo", false, 0,
       "nunca_encerrar=false encerrar_ociosas_com_escrita=true", false, true},
      {R"({"max_cycles": 0, "reindex": false, "terminate_idle_writers": false, "never_terminate": true})", "completo",
       false, 0, "nunca_encerrar=true encerrar_ociosas_com_escrita=false", true, false},
      {R"({"max_cycles": 0, "reindex": false})", "completo", false, 0, "encerrar_ociosas_com_escrita=false", false,
       false},
      {R"({"max_cycles": 0, "reindex": false, "online_rewrite": true})", "completo", false, 0, "reescrita_online=true",
       false, false, true},
      // Only true asks for the online rewrite.
      {R"({"max_cycles": 0, "reindex": false, "online_rewrite": "true"})", "completo", false, 0,
       "reescrita_online=false", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogLines::Clear();
    EXPECT_EQ(call(api::ApiRun, At(), c.body), (json{{"ok", true}}));
    EXPECT_TRUE(WaitRunEnd());
    const auto started = Of("run_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["mode"], c.mode);
    EXPECT_EQ(started[0]["reindex"], c.reindex);
    EXPECT_EQ(started[0]["never_terminate"], c.neverTerminate);
    EXPECT_EQ(started[0]["terminate_idle_writers"], c.terminateIdleWriters);
    EXPECT_EQ(started[0]["online_rewrite"], c.onlineRewrite);
    const auto lines = LogLines::Starting("Manutenção iniciada: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("max_ciclos=" + std::to_string(c.maxCycles) + " "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.startLog), std::string::npos) << lines[0];
    EXPECT_EQ(CheckEventOrder(Events()), "");
    EXPECT_EQ(Report()["max_cycles"], c.maxCycles);
    EXPECT_EQ(Report()["never_terminate"], c.neverTerminate);
    EXPECT_EQ(Report()["terminate_idle_writers"], c.terminateIdleWriters);
    EXPECT_EQ(Report()["online_rewrite"], c.onlineRewrite);
  }
  EXPECT_EQ(PrintAll(), before);
}

// A negative threshold or minimum would pick every table, as 0 does: the
// start is refused with the reason and no run begins.
TEST_F(ApiRun, NegativeLimitsAreRefused) {
  const json refused = {{"ok", false},
                        {"error", "Parâmetros inválidos: o limiar e o mínimo de fragmentos não podem ser negativos."}};
  for (const char* body : {R"({"threshold": -5})", R"({"min_dead": -1})", R"({"threshold": "-0.1", "min_dead": "0"})",
                           R"({"threshold": -1, "min_dead": -100})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call(api::ApiRun, At(), body), refused);
    EXPECT_FALSE(State()->Run());
  }
  EXPECT_FALSE(State()->RunInfoSnapshot());
}

TEST_F(ApiRun, TwoStartsAtTheSameMomentStartOneRun) {
  MakeTable("t", 1000, 40, 2);
  for (int round = 0; round < 5; ++round) {
    std::barrier sync(2);
    json replies[2];
    std::thread a([&] { sync.arrive_and_wait(); replies[0] = call(api::ApiRun, At(), R"({"max_cycles": 0, "reindex": false})"); });
    std::thread b([&] { sync.arrive_and_wait(); replies[1] = call(api::ApiRun, At(), R"({"max_cycles": 0, "reindex": false})"); });
    a.join();
    b.join();
    const int ok = (replies[0] == json{{"ok", true}}) + (replies[1] == json{{"ok", true}});
    EXPECT_EQ(ok, 1) << replies[0] << replies[1];
    EXPECT_TRUE(replies[0] == kBusy || replies[1] == kBusy);
    ASSERT_TRUE(WaitRunEnd());
    EXPECT_EQ(Of("run_started").size(), 1u);
  }
}

TEST_F(ApiRun, CancelTwiceAndCancelWithNothingRunning) {
  const json nothing = {{"ok", false}, {"error", "Nada em execução."}};
  EXPECT_EQ(call(ApiCancel, At(), "{}"), nothing);

  MakeTable("t", 3000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  Exec(holder, "BEGIN; UPDATE public.t SET v = v WHERE id = 1");  // the VACUUM FULL waits
  LogLines::Clear();
  ASSERT_EQ(call(api::ApiRun, At(), R"({"max_cycles": 1, "reindex": false})"), (json{{"ok", true}}));
  ASSERT_TRUE(WaitEvent("table_status"));
  auto handle = State()->Run();
  ASSERT_TRUE(handle);
  EXPECT_EQ(call(ApiCancel, At(), "garbage"),
            (json{{"ok", true}, {"statement_cancelled", true}, {"statement_cancel", "delivered"}}));
  // The handle is still there (the statement may have stopped already) or just gone.
  const json again = call(ApiCancel, At(), "{}");
  EXPECT_TRUE(again == (json{{"ok", true}, {"statement_cancelled", true}, {"statement_cancel", "delivered"}}) ||
              again == (json{{"ok", true}, {"statement_cancelled", false}, {"statement_cancel", "none"}}) ||
              again == nothing)
      << again;
  EXPECT_TRUE(handle->IsCancelled());
  ASSERT_TRUE(WaitRunEnd());
  Exec(holder, "ROLLBACK");
  EXPECT_EQ(call(ApiCancel, At(), "{}"), nothing);
  EXPECT_EQ(Of("run_cancelled").size(), 1u);
  EXPECT_EQ(Of("table_done")[0]["result"]["outcome"], "CANCELLED");
  EXPECT_GE(LogLines::Starting("Cancelamento solicitado pelo usuário (backend alvo pid=").size(), 1u);
  EXPECT_EQ(PrintAll(), before);
}

TEST_F(ApiRun, ShutdownCancelsTheRunAndWaitsForItsThread) {
  MakeTable("t", 3000, 40, 2);
  const auto before = PrintAll();
  auto holder = Open();
  Exec(holder, "BEGIN; UPDATE public.t SET v = v WHERE id = 1");
  ASSERT_EQ(call(api::ApiRun, At(), R"({"max_cycles": 3})"), (json{{"ok", true}}));
  ASSERT_TRUE(WaitEvent("table_status"));
  EXPECT_TRUE(Runs().Running());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Runs().Stop());
  // A server that answers stops the statement at once: no cut was needed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, run::kRunStopGrace);
  EXPECT_FALSE(Runs().Running());
  EXPECT_FALSE(State()->Run());
  Exec(holder, "ROLLBACK");
  EXPECT_EQ(Of("run_summary").size(), 1u);
  EXPECT_EQ(PrintAll(), before);
}

}  // namespace
}  // namespace limpera::runtest
