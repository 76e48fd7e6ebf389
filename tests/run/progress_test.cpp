// Live progress of a run's statements: the phase words, the percent and the
// time left worked out from the server's readings, and, against a real
// database, a VACUUM FULL and a REINDEX CONCURRENTLY followed through the
// state reply while they run.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <tuple>

#include "api/session.h"
#include "http/request.h"
#include "run/maintenance_run.h"
#include "run/progress_meter.h"
#include "run_env.h"

namespace limpera::runtest {
namespace {

using run::PhaseText;
using run::ProgressMeter;
using Clock = ProgressMeter::Clock;

TEST(ProgressPhase, EveryPhaseTheServerNamesHasPortugueseWords) {
  // The phases of the progress views, as the server spells them.
  const char* phases[] = {
      "initializing", "scanning heap", "vacuuming indexes", "vacuuming heap", "cleaning up indexes",
      "truncating heap", "performing final cleanup", "seq scanning heap", "index scanning heap",
      "sorting tuples", "writing new heap", "swapping relation files", "rebuilding index",
      "acquiring sample rows", "acquiring inherited sample rows", "computing statistics",
      "computing extended statistics", "finalizing analyze", "waiting for writers before build",
      "building index", "waiting for writers before validation", "index validation: scanning index",
      "index validation: sorting tuples", "index validation: scanning table", "waiting for old snapshots",
      "waiting for readers before marking dead", "waiting for readers before dropping", "catch-up",
  };
  std::set<std::string> words;
  for (const char* p : phases) {
    const std::string w = PhaseText(p);
    EXPECT_NE(w, p) << "no words for " << p;
    EXPECT_FALSE(w.empty()) << p;
    words.insert(w);
  }
  // Phases of different commands may share words only where they mean the
  // same step; at least the distinct steps stay distinct.
  EXPECT_GE(words.size(), 24u);

  struct Case {
    const char* server;
    const char* shown;
  };
  const Case cases[] = {
      {"building index: scanning table", "construindo o índice: lendo a tabela"},
      {"building index: loading tuples in tree", "construindo o índice: carregando as linhas na árvore"},
      // Another access method's own step keeps its words.
      {"building index: summarizing ranges", "construindo o índice: summarizing ranges"},
      {"some phase of a newer server", "some phase of a newer server"},
      {"", "em andamento"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhaseText(c.server), c.shown) << c.server;
}

db::ProgressRow row(std::string phase, std::optional<std::int64_t> done, std::optional<std::int64_t> total,
                    db::ProgressUnit unit = db::ProgressUnit::Blocks) {
  return {.command = "VACUUM FULL", .phase = std::move(phase), .unit = unit, .done = done, .total = total};
}

TEST(ProgressMeterTest, PercentIsKnownOnlyWithATotal) {
  struct Case {
    std::optional<std::int64_t> done, total;
    std::optional<double> percent;
  };
  const Case cases[] = {
      {0, 400, 0.0},       {1, 3, 33.3},  {2, 3, 66.7},  {400, 400, 100.0},
      {450, 400, 100.0},  // a total read a moment before the count grew
      {5, std::nullopt, std::nullopt},
      {5, 0, std::nullopt},  // a phase that has not learnt its total yet
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ProgressMeter m;
    const auto p = m.Read("public.t", row("seq scanning heap", c.done, c.total), Clock::now());
    EXPECT_EQ(p.percent, c.percent) << c.done.value_or(-1) << "/" << c.total.value_or(-1);
    EXPECT_EQ(p.table, "public.t");
    EXPECT_EQ(p.operation, "VACUUM FULL");
    EXPECT_EQ(p.phase, "lendo a tabela");
    EXPECT_EQ(p.serverPhase, "seq scanning heap");
    EXPECT_EQ(p.unit, "blocos");
  }
  ProgressMeter m;
  EXPECT_EQ(m.Read("t", row("sorting tuples", std::nullopt, std::nullopt, db::ProgressUnit::None), Clock::now()).unit,
            "");
}

// Readings every `stepMs` milliseconds of `done` values, the time left after the last.
std::optional<std::int64_t> etaAfter(const std::vector<std::int64_t>& dones, int stepMs, std::int64_t total,
                                     const char* lastPhase = "seq scanning heap") {
  ProgressMeter m;
  const auto t0 = Clock::now();
  session::StatementProgress p;
  for (std::size_t i = 0; i < dones.size(); ++i) {
    const char* phase = i + 1 == dones.size() ? lastPhase : "seq scanning heap";
    p = m.Read("t", row(phase, dones[i], total), t0 + std::chrono::milliseconds(stepMs * static_cast<int>(i)));
  }
  return p.etaS;
}

TEST(ProgressMeterTest, TimeLeftOnlyWhileTheRateIsSteady) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> dones;
    int stepMs;
    std::int64_t total;
    const char* lastPhase;
    std::optional<std::int64_t> eta;
  };
  const Case cases[] = {
      // 10 blocks a second for 4 s, 960 left: 96 s.
      {"steady", {0, 10, 20, 30, 40}, 1000, 1000, "seq scanning heap", 96},
      {"steady, rounded up", {0, 10, 20, 30, 40}, 1000, 1001, "seq scanning heap", 97},
      {"measured for less than two seconds", {0, 10, 20, 30}, 500, 1000, "seq scanning heap", std::nullopt},
      {"two readings only", {0, 100}, 3000, 1000, "seq scanning heap", std::nullopt},
      {"stalled in its second half", {0, 100, 200, 200, 200}, 1000, 1000, "seq scanning heap", std::nullopt},
      {"far faster in its second half", {0, 1, 2, 100, 200}, 1000, 1000, "seq scanning heap", std::nullopt},
      {"nothing done yet", {0, 0, 0, 0}, 1000, 1000, "seq scanning heap", std::nullopt},
      // A new phase measures afresh: one reading of it says nothing yet.
      {"a new phase", {0, 10, 20, 30, 40}, 1000, 1000, "writing new heap", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(etaAfter(c.dones, c.stepMs, c.total, c.lastPhase), c.eta) << c.name;
}

TEST(ProgressMeterTest, ANewTotalOrANewStatementStartsTheRateAfresh) {
  ProgressMeter m;
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) (void)m.Read("t", row("scanning heap", i * 10, 1000), t0 + std::chrono::seconds(i));
  EXPECT_TRUE(m.Read("t", row("scanning heap", 50, 1000), t0 + std::chrono::seconds(5)).etaS);
  EXPECT_FALSE(m.Read("t", row("scanning heap", 60, 2000), t0 + std::chrono::seconds(6)).etaS);
  m.Reset();
  EXPECT_FALSE(m.Read("t", row("scanning heap", 70, 2000), t0 + std::chrono::seconds(7)).etaS);
}

TEST(ProgressFeedTest, AStatementsEndAndTheRunsEndEmptyTheSessionsRecord) {
  auto state = session::NewAppState(session::StoresIn(SharedDataFolder()));
  auto feed = std::make_shared<run::ProgressFeed>(state);
  auto listen = run::ListenTo(feed);
  feed->SetTable("public.a");
  listen(row("seq scanning heap", 5, 10));
  ASSERT_TRUE(state->Progress());
  EXPECT_EQ(state->Progress()->table, "public.a");
  EXPECT_EQ(state->Progress()->percent, 50.0);
  listen(std::nullopt);
  EXPECT_FALSE(state->Progress());

  listen(row("seq scanning heap", 5, 10));
  state->SetRun(session::NewRunHandle());  // a run that starts has no progress yet
  EXPECT_FALSE(state->Progress());
  listen(row("seq scanning heap", 6, 10));
  state->SetRun(nullptr);  // nor one that ended
  EXPECT_FALSE(state->Progress());
}

// ---- against the test cluster ----

run::MaintenanceOptions targeted(const std::string& target, bool full) {
  run::MaintenanceOptions o;
  o.threshold = 0;
  o.minDead = 0;
  o.useFull = full;
  o.reindex = full;
  o.maxCycles = 1;
  o.targetTable = target;
  return o;
}

// The state reply as the page polls it during a run: without the diagnosis,
// asking only for the events after the first `eventsFrom`.
json pollState(session::AppState& state, std::size_t eventsFrom, std::uint64_t serial) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/state";
  req.query.emplace("diagnosis", "0");
  req.query.emplace("events_from", std::to_string(eventsFrom));
  req.query.emplace("run", std::to_string(serial));
  const json body = json::object();
  const api::RouteContext ctx{req, body, {}};
  const auto res = api::ApiState(state, ctx);
  EXPECT_EQ(res.status, 200);
  return json::parse(res.body);
}

class LiveProgress : public RunTest {};

// The table's indexes compute their key slowly, so each rebuild of them
// takes about a third of a second whatever the machine; six hundred rows are
// enough. An open snapshot of another session then holds the REINDEX in
// one of its waiting phases until the test lets it go.
TEST_F(LiveProgress, VacuumFullAndReindexAreFollowedThroughTheStateReply) {
  Run("CREATE FUNCTION public.slow_key(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
      "$$BEGIN PERFORM pg_catalog.pg_sleep(0.0005); RETURN $1; END$$");
  MakeTable("slow", 1200, 40, 2);
  Run("CREATE INDEX slow_a ON public.slow (public.slow_key(id)); "
      "CREATE INDEX slow_b ON public.slow (public.slow_key(id + 1))");
  const auto before = PrintAll();

  auto holder = Open();
  Exec(holder, "BEGIN ISOLATION LEVEL REPEATABLE READ");
  Exec(holder, "SELECT 1");
  bool holderOpen = true;

  // The VACUUM FULL rebuilds the indexes itself, so the index phase leaves
  // a table it rewrote alone: the rebuild is followed in a second run, of
  // the index phase alone.
  auto vacuumOnly = targeted("public.slow", true);
  vacuumOnly.reindex = false;
  auto reindexOnly = targeted("public.slow", true);
  reindexOnly.maxCycles = 0;
  reindexOnly.reindexAll = true;  // just rewritten: no index of it is bloated

  // (operation, server phase, done, total) as each reply showed it, in order.
  using Reading = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  std::vector<Reading> readings;
  std::vector<json> shown;
  bool sawPartialWithoutProgressKey = false;
  std::uint64_t serial = 0;
  for (const auto& options : {vacuumOnly, reindexOnly}) {
  InstallHandle();
  auto done = std::async(std::launch::async,
                         [state = State(), options] { run::RunMaintenance(state, options, FastTimings()); });
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (State()->Run() && std::chrono::steady_clock::now() < until) {
    // The page asks for the events after those it holds: the progress comes all the same.
    const json st = pollState(*State(), Events().size(), serial);
    serial = st.value("run_serial", std::uint64_t{0});
    if (!st.contains("progress")) sawPartialWithoutProgressKey = true;
    const json p = st.value("progress", json(nullptr));
    if (p.is_object()) {
      Reading r{p["operation"], p["server_phase"], p["done"].is_number() ? p["done"].get<std::int64_t>() : -1,
                p["total"].is_number() ? p["total"].get<std::int64_t>() : -1};
      if (readings.empty() || readings.back() != r) {
        readings.push_back(r);
        shown.push_back(p);
      }
      if (holderOpen && p["server_phase"] == "waiting for old snapshots") {
        Exec(holder, "COMMIT");
        holderOpen = false;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  }
  if (holderOpen) (void)holder.Exec("COMMIT");
  EXPECT_FALSE(sawPartialWithoutProgressKey);

  std::set<Reading> vacuumFull;
  std::set<std::string> reindexPhases;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const auto& [op, phase, d, t] = readings[i];
    const json& p = shown[i];
    EXPECT_EQ(p["table"], db::QualifiedName("public", "slow")) << p.dump();
    EXPECT_NE(p["phase"], p["server_phase"]) << "untranslated: " << p.dump();
    if (t > 0 && d >= 0) {
      EXPECT_DOUBLE_EQ(p["percent"].get<double>(), std::round(std::min(100.0, d * 100.0 / t) * 10) / 10) << p.dump();
    } else {
      EXPECT_TRUE(p["percent"].is_null()) << p.dump();
    }
    if (op == "VACUUM FULL") vacuumFull.insert(readings[i]);
    if (op == "REINDEX CONCURRENTLY") reindexPhases.insert(phase);
  }
  std::string seen;
  for (const auto& p : shown) seen += p.dump() + "\n";
  EXPECT_GE(vacuumFull.size(), 2u) << seen;
  EXPECT_TRUE(reindexPhases.contains("waiting for old snapshots")) << seen;
  EXPECT_TRUE(std::any_of(reindexPhases.begin(), reindexPhases.end(),
                          [](const std::string& p) { return p.starts_with("building index"); }))
      << seen;
  EXPECT_GE(reindexPhases.size(), 2u) << seen;

  // Gone with the run, and never part of its events or its report.
  EXPECT_TRUE(pollState(*State(), 0, serial)["progress"].is_null());
  for (const auto& ev : Events()) EXPECT_FALSE(ev.dump().find("server_phase") != std::string::npos) << ev.dump();
  EXPECT_EQ(Report().dump().find("server_phase"), std::string::npos);
  EXPECT_EQ(Types().back(), "run_summary");
  EXPECT_EQ(PrintAll(), before);
}

// A plain VACUUM held back by the cost-based delay scans its heap at a
// steady pace: the percent grows reading after reading and, once the phase
// has gone on for two seconds, the time left is given.
TEST_F(LiveProgress, PlainVacuumCountsItsBlocksAndGivesTheTimeLeft) {
  MakeTable("plain", 12000, 100, 1000000);  // no dead rows: the heap scan is the whole vacuum
  Run("ALTER DATABASE " + db::QuoteIdent(Db().name()) + " SET vacuum_cost_delay = '10ms'; ALTER DATABASE " +
      db::QuoteIdent(Db().name()) + " SET vacuum_cost_limit = 1");

  InstallHandle();
  auto done = std::async(std::launch::async,
                         [state = State()] { run::RunMaintenance(state, targeted("public.plain", false), FastTimings()); });
  std::vector<session::StatementProgress> scans;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (State()->Run() && std::chrono::steady_clock::now() < until) {
    if (auto p = State()->Progress(); p && p->operation == "VACUUM" && p->serverPhase == "scanning heap") {
      if (scans.empty() || scans.back().done != p->done) scans.push_back(*p);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(State()->Progress());

  std::string seen;
  for (const auto& p : scans)
    seen += std::to_string(p.done.value_or(-1)) + "/" + std::to_string(p.total.value_or(-1)) + " eta " +
            (p.etaS ? std::to_string(*p.etaS) : "-") + "\n";
  ASSERT_GE(scans.size(), 3u) << seen;
  std::vector<std::int64_t> etas;
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const auto& p = scans[i];
    EXPECT_EQ(p.phase, "varrendo a tabela");
    EXPECT_EQ(p.unit, "blocos");
    ASSERT_TRUE(p.done && p.total && p.percent) << seen;
    EXPECT_GT(*p.total, 0);
    EXPECT_LE(*p.done, *p.total);
    if (i > 0) {
      EXPECT_GE(*p.percent, *scans[i - 1].percent) << seen;
    }
    if (p.etaS) {
      etas.push_back(*p.etaS);
      EXPECT_GE(*p.etaS, 0);
      EXPECT_LT(*p.etaS, 120) << seen;  // the whole scan takes seconds
    }
  }
  ASSERT_FALSE(etas.empty()) << seen;
  EXPECT_LE(etas.back(), etas.front()) << seen;  // counts down as the scan goes on
}

}  // namespace
}  // namespace limpera::runtest
