// GET /api/state: the phases of a session and a consistent reply while
// other threads change it.
#include "api/session.h"
#include "db/libpq_defaults.h"
#include "platform/protect.h"
#include <atomic>
#include <thread>

#include "session/diagnosis_json.h"
#include "session_env.h"

namespace limpera::sessiontest {
namespace {

TEST(State, FreshSession) {
  Api api;
  auto res = api.Raw("GET", "/api/state");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.find("Content-Type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(res.headers.find("Cache-Control")->second, "no-store");
  EXPECT_EQ(json::parse(res.body), (json{{"version", "1.5.2"},
                                          {"analyzed_at", nullptr},
                                          {"connected", false},
                                          {"pg_version", ""},
                                          {"tls", nullptr},
                                          {"databases", nullptr},
                                          {"dbname", ""},
                                          {"db_size_pretty", ""},
                                          {"db_size_bytes", nullptr},
                                          {"diagnosis_serial", 0},
                                          {"tables", nullptr},
                                          {"estimates", json::object()},
                                          {"potential", nullptr},
                                          {"pgstattuple", false},
                                          {"measurements", nullptr},
                                          {"wraparound", nullptr},
                                          {"horizon", nullptr},
                                          {"statistics_reset", nullptr},
                                          {"invalid_indexes", nullptr},
                                          {"running", false},
                                          {"progress", nullptr},
                                          {"run_info", nullptr},
                                          {"saved_settings", false},
                                          {"saved", nullptr},
                                          // What libpq's environment says here, and where the key would go.
                                          {"connect_defaults", api::ConnectDefaults(db::ReadLibpqDefaults())},
                                          {"credential_protection",
                                           platform::KeyStorageText(api.state->Settings().KeyStorage())}}));
  EXPECT_EQ(res.body.rfind("{\"analyzed_at\":null,\"connect_defaults\":{", 0), 0u) << "keys in byte order: " << res.body;
  EXPECT_NE(res.body.find("},\"connected\":false,\"credential_protection\":\""), std::string::npos) << res.body;
}

class StatePhases : public SessionSuite {};

TEST_F(StatePhases, ConnectedSelectedRunningFinished) {
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
  auto st = api.Get("/api/state");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["dbname"], "");
  EXPECT_EQ(st["running"], false);

  // Nothing here creates a table in the suite's database, so the checks below look at the types of
  // the parts and an empty array passes.
  ASSERT_EQ(api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}})["ok"], true);
  st = api.Get("/api/state");
  EXPECT_EQ(st["dbname"], database()->name());
  EXPECT_TRUE(st["tables"].is_array());
  EXPECT_TRUE(st["potential"].is_object());

  // No worker runs here: the handle and the run document are set directly on the state. The
  // running flag follows the handle and run_info follows the document, which is why clearing the
  // handle below ends the run but keeps its events.
  auto handle = session::NewRunHandle();
  api.state->SetRun(handle);
  api.state->ReplaceRunInfo(session::RunInfo(database()->name(), "rápido", false));
  // The cycle label is derived from this event: cycle 1 with max_cycles 3 reads "Ciclo 1/3" in the
  // reply.
  api.state->AppendRunEvent(session::MakeRunEvent("cycle_started", {{"cycle", 1}, {"max_cycles", 3}}));
  st = api.Get("/api/state");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["run_info"]["cycle"], "Ciclo 1/3");
  EXPECT_EQ(st["run_info"]["mode"], "rápido");
  ASSERT_EQ(st["run_info"]["events"].size(), 1u);
  EXPECT_EQ(st["run_info"]["events"][0]["type"], "cycle_started");

  api.state->SetRun(nullptr);
  st = api.Get("/api/state");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["run_info"]["events"].size(), 1u) << "the last run stays visible";
}

// Two whole diagnoses swapped in turn and a run document growing by one
// table_status at a time: every reply shows one diagnosis entirely, and a
// run document whose current status names its own event count.
TEST(StateConsistency, CopiesAreNeverHalfUpdated) {
  Api api;
  // All parts come from the same n and every table name starts with the database name, so a mixed
  // reply can be recognised. diagnosis("a", 3) gives a0, a1 and a2 with three estimates; the first
  // has zero potential and still counts in n_actionable.
  auto diagnosis = [](const std::string& name, int n) {
    std::vector<db::TableInfo> ts;
    std::vector<db::EstimatedPotential> es;
    for (int i = 0; i < n; ++i) {
      db::TableInfo t;
      t.schema = "public";
      t.name = name + std::to_string(i);
      t.qualifiedName = db::QualifiedName(t.schema, t.name);
      ts.push_back(t);
      es.push_back({t, 1.0 * i, i});
    }
    return session::AppState::Diagnosis{
        .dbname = name,
        .tables = std::make_shared<const json>(session::TablesJSON(ts)),
        .estimates = std::make_shared<const json>(session::EstimatesJSON(es)),
        .potential = std::make_shared<const json>(session::PotentialJSON(db::AggregatePotentialFrom(es)))};
  };
  const auto a = diagnosis("a", 3), b = diagnosis("b", 40);
  // The run document must exist before the writer starts, because the writer dereferences its
  // snapshot without a null check.
  api.state->ReplaceRunInfo(session::RunInfo("db", "completo", true));
  ASSERT_TRUE(api.state->SetDiagnosis(nullptr, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The state already holds a, so round 0 swaps in b, round 1 puts a back, and so on: each round
    // is a real change.
    for (int i = 0; !stop.load(); ++i) {
      api.state->SetDiagnosis(nullptr, i % 2 ? a : b);
      // Only this thread appends, so the count cannot change between reading it and appending.
      // With n events present the new message is n + 1, the count after the append. The cap of 400
      // bounds the document while the swaps go on.
      const auto n = api.state->RunInfoSnapshot()->EventCount();
      if (n < 400) api.state->AppendRunEvent(session::MakeRunEvent("table_status", {{"message", std::to_string(n + 1)}}));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto st = api.Get("/api/state");
    const std::string db = st["dbname"];
    if (db.empty()) continue;
    const std::size_t want = db == "a" ? 3 : 40;
    ASSERT_EQ(st["tables"].size(), want);
    ASSERT_EQ(st["estimates"].size(), want);
    ASSERT_EQ(st["potential"]["n_actionable"], want);
    for (const auto& t : st["tables"]) ASSERT_EQ(t["name"].get<std::string>().substr(0, 1), db);
    const auto& events = st["run_info"]["events"];
    // With 7 events in the reply the current status must read "7"; a copy taken halfway through an
    // append would be off by one. Before the first event there is no status to compare.
    if (!events.empty()) {
      ASSERT_EQ(st["run_info"]["current_status"], std::to_string(events.size()));
    }
  }
  // The writer uses this function's locals by reference, so it has to be joined before they are
  // destroyed.
  stop = true;
  writer.join();
}

// A poller names what it holds (the first N events of run S) and whether it
// needs the diagnosis; the reply then carries only the rest. Without those
// parameters the reply is the whole state, as before.
// GET /api/state with `query` ("a=1&b=2") through the front door: the
// decoded reply and its size in bytes.
std::pair<json, std::size_t> stateWith(const Api& api, const std::string& query) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/state";
  r.headers.emplace("Host", "127.0.0.1");
  r.headers.emplace("X-Auth-Token", api.state->Token());
  for (std::size_t at = 0; at < query.size();) {
    auto amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    auto pair = query.substr(at, amp - at);
    auto eq = pair.find('=');
    r.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    at = amp + 1;
  }
  auto res = api::FrontDoor{api.state}(r);
  EXPECT_EQ(res.status, 200) << query;
  return {json::parse(res.body), res.body.size()};
}

// A run's document as a run of `tables` tables leaves it: its candidates
// queued (each a whole table record), a start, a status and an end for
// each table, and its summary.
void fillRun(Api& api, int tables) {
  api.state->ReplaceRunInfo(session::RunInfo("db", "completo", true));
  std::vector<db::TableInfo> ts;
  for (int i = 0; i < tables; ++i) {
    db::TableInfo t;
    t.schema = "public";
    t.name = "t" + std::to_string(i);
    t.qualifiedName = db::QualifiedName(t.schema, t.name);
    ts.push_back(t);
  }
  api.state->AppendRunEvent(session::MakeRunEvent("cycle_started", {{"cycle", 1}, {"max_cycles", 1}}));
  api.state->AppendRunEvent(session::MakeRunEvent("cycle_queued", {{"cycle", 1}, {"count", tables}, {"tables", session::TablesJSON(ts)}}));
  for (const auto& t : ts) {
    api.state->AppendRunEvent(session::MakeRunEvent("table_started", {{"table", t.qualifiedName}, {"index", 1}, {"count", tables}}));
    api.state->AppendRunEvent(session::MakeRunEvent("table_status", {{"message", "Otimizando..."}}));
    api.state->AppendRunEvent(session::MakeRunEvent(
        "table_done", {{"result", {{"table", t.qualifiedName}, {"outcome", t.name == "t1" ? "ERROR" : "SUCCESS"}}}}));
  }
  api.state->AppendRunEvent(session::MakeRunEvent("run_summary", {{"cancelled", false}, {"tables_processed", tables}}));
}

// The statuses a reader is sent are those the events after its cursor
// changed; a reader that holds nothing gets all of them, however few
// events it asks for; a page that lacks nothing gets a reply whose size
// does not grow with the run.
TEST(StatePolling, StatusesTailBriefAndHeldDiagnosis) {
  Api api;
  const auto held = api.state->SetDiagnosis(nullptr, {.dbname = "db", .tables = std::make_shared<const json>(json::array({{{"name", "t"}}}))});
  ASSERT_TRUE(held);
  fillRun(api, 3);  // events: 0 cycle_started, 1 cycle_queued, 2–4 t0, 5–7 t1, 8–10 t2, 11 run_summary
  const auto snap = api.state->RunInfoSnapshot();
  const std::string run = "&run=" + std::to_string(snap->Serial());
  const json ok = {{"label", "ok"}, {"status", "ok"}}, fail = {{"label", "fail"}, {"status", "fail"}};
  const std::string t0 = db::QualifiedName("public", "t0"), t1 = db::QualifiedName("public", "t1"),
                    t2 = db::QualifiedName("public", "t2");
  struct Case {
    std::string query;
    std::size_t from;
    std::size_t events;
    json statuses;
  } cases[] = {
      {"events_from=0" + run, 0, 12, {{t0, ok}, {t1, fail}, {t2, ok}}},
      {"events_from=5" + run, 5, 7, {{t1, fail}, {t2, ok}}},
      {"events_from=9" + run, 9, 3, {{t2, ok}}},
      {"events_from=12" + run, 12, 0, json::object()},
      // the last two events, and the statuses the reader lacks: all of them
      // for one that holds nothing, those since its cursor (t0 ended at 4) otherwise
      {"events_from=0&events_tail=2" + run, 10, 2, {{t0, ok}, {t1, fail}, {t2, ok}}},
      {"events_from=5&events_tail=2" + run, 10, 2, {{t1, fail}, {t2, ok}}},
      {"events_from=11&events_tail=2" + run, 11, 1, json::object()},
      // a cursor into another run: the reader holds nothing
      {"events_from=9&events_tail=1&run=999999", 11, 1, {{t0, ok}, {t1, fail}, {t2, ok}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto [st, size] = stateWith(api, c.query);
    EXPECT_EQ(st["events_from"], c.from);
    EXPECT_EQ(st["run_info"]["events"].size(), c.events);
    EXPECT_EQ(st["run_info"]["statuses"], c.statuses);
    EXPECT_EQ(st["run_info"]["summary"]["tables_processed"], 3) << "the derived keys are always whole";
  }

  // brief=1: nothing of the login; diagnosis_held: the diagnosis only when it changed.
  const auto [whole, wholeSize] = stateWith(api, "");
  const auto [brief, briefSize] = stateWith(api, "brief=1&diagnosis_held=" + std::to_string(*held));
  for (const char* key : {"pg_version", "databases", "saved", "saved_settings", "tables", "estimates", "potential"}) {
    EXPECT_TRUE(whole.contains(key)) << key;
    EXPECT_FALSE(brief.contains(key)) << key;
  }
  for (const char* key : {"version", "connected", "tls", "dbname", "running", "progress", "diagnosis_serial"})
    EXPECT_EQ(brief[key], whole[key]) << key;
  EXPECT_EQ(brief["diagnosis_serial"], *held);
  const auto [other, otherSize] = stateWith(api, "brief=1&diagnosis_held=" + std::to_string(*held + 1));
  EXPECT_EQ(other["tables"], whole["tables"]) << "a reader whose diagnosis is not the session's gets it";
  const auto measured = api.state->AddMeasurement(nullptr, "db", "public.t", {{"bloat_pct", 1.0}});
  ASSERT_TRUE(measured);
  EXPECT_GT(*measured, *held) << "a measurement changes the diagnosis";
  EXPECT_TRUE(stateWith(api, "diagnosis_held=" + std::to_string(*held)).first.contains("measurements"));

  // After a run of ten thousand tables, a page that lacks nothing is sent
  // a reply of the same size as after three.
  auto lean = [&] {
    const auto s = api.state->RunInfoSnapshot();
    return stateWith(api, "brief=1&diagnosis_held=" + std::to_string(*measured) + "&events_from=" +
                              std::to_string(s->EventCount()) + "&run=" + std::to_string(s->Serial()) + "&events_tail=1000");
  };
  const auto [small, smallSize] = lean();
  fillRun(api, 10000);
  const auto [large, largeSize] = lean();
  EXPECT_EQ(large["run_info"]["events"], json::array());
  EXPECT_EQ(large["run_info"]["statuses"], json::object());
  EXPECT_LE(largeSize, smallSize + 16) << "the table names' digits, not the tables";
  EXPECT_LE(largeSize, 2048u) << large.dump();
  // A page opened now gets every status but only the last thousand events.
  const auto [fresh, freshSize] = stateWith(api, "brief=1&diagnosis=0&events_from=0&run=0&events_tail=1000");
  EXPECT_EQ(fresh["run_info"]["events"].size(), 1000u);
  EXPECT_EQ(fresh["run_info"]["statuses"].size(), 10000u);
  EXPECT_EQ(fresh["run_info"]["statuses"][t1], fail);
  EXPECT_LT(freshSize, stateWith(api, "").second / 4) << "a reload pulls far less than the whole run";
}

// A poller names what it holds (the first N events of run S) and whether it
// needs the diagnosis; the reply then carries only the rest. Without those
// parameters the reply is the whole state, as before.
TEST(StatePolling, SendsOnlyWhatTheReaderLacks) {
  Api api;
  std::uint64_t serial = 0;
  // Only tables is filled in. The cases below test whether the estimates and potential keys are
  // present, not what they hold.
  api.state->SetDiagnosis(nullptr, {.dbname = "db", .tables = std::make_shared<const json>(json::array({{{"name", "t"}}}))});
  api.state->ReplaceRunInfo(session::RunInfo("db", "completo", true));
  for (int i = 1; i <= 5; ++i)
    api.state->AppendRunEvent(session::MakeRunEvent("table_status", {{"message", std::to_string(i)}}));
  serial = api.state->RunInfoSnapshot()->Serial();
  // Api::Raw has no way to pass query parameters, so the request is built here. The byte size is
  // returned with the parsed reply to show that a partial reply is really shorter.
  auto get = [&](const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/state";
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", api.state->Token());
    // For "events_from=3&run=7" the first pair ends at index 13 and the next starts at 14; the
    // last pair ends at the string's size, which stops the loop. An empty query adds no
    // parameters.
    for (std::size_t at = 0; at < query.size();) {
      auto amp = query.find('&', at);
      if (amp == std::string::npos) amp = query.size();
      auto pair = query.substr(at, amp - at);
      auto eq = pair.find('=');
      r.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      at = amp + 1;
    }
    auto res = api::FrontDoor{api.state}(r);
    EXPECT_EQ(res.status, 200) << query;
    return std::pair{json::parse(res.body), res.body.size()};
  };
  // Use only on events that carry a message: reading a missing key through a const json is
  // undefined, and the cycle_started event below has none.
  auto messages = [](const json& st) {
    std::vector<std::string> out;
    for (const auto& e : st["run_info"]["events"]) out.push_back(e["message"]);
    return out;
  };
  const auto [full, fullSize] = get("");
  EXPECT_FALSE(full.contains("run_serial"));
  EXPECT_FALSE(full.contains("events_from"));
  EXPECT_EQ(messages(full), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(full["tables"].size(), 1u);

  const std::string run = "&run=" + std::to_string(serial);
  // A cursor equal to the event count is still valid: 5 of 5 gives an empty list starting at 5,
  // while 6 is answered from 0.
  struct Case {
    std::string query;
    std::size_t from;                // expected "events_from"
    std::vector<std::string> events;
    bool diagnosis;
  } cases[] = {
      {"events_from=3" + run + "&diagnosis=0", 3, {"4", "5"}, false},
      {"events_from=5" + run, 5, {}, true},
      {"events_from=0" + run, 0, {"1", "2", "3", "4", "5"}, true},
      // another run than the one held, or a cursor past the end: all of it
      {"events_from=3&run=" + std::to_string(serial + 1000), 0, {"1", "2", "3", "4", "5"}, true},
      {"events_from=3", 0, {"1", "2", "3", "4", "5"}, true},
      {"events_from=6" + run, 0, {"1", "2", "3", "4", "5"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto [st, size] = get(c.query);
    EXPECT_EQ(st["run_serial"], serial);
    EXPECT_EQ(st["events_from"], c.from);
    EXPECT_EQ(messages(st), c.events);
    EXPECT_EQ(st.contains("tables") && st.contains("estimates") && st.contains("potential"), c.diagnosis);
    // Trimming affects only the events and the diagnosis; the other run fields and the flags
    // arrive with every reply.
    EXPECT_EQ(st["run_info"]["cycle"], full["run_info"]["cycle"]);
    EXPECT_EQ(st["running"], full["running"]);
    EXPECT_EQ(st["dbname"], "db");
    // A reply with all five events and the diagnosis is longer than the plain one, since it adds
    // run_serial and events_from.
    if (c.events.size() < 5) {
      EXPECT_LT(size, fullSize);
    }
  }

  // Parameters it cannot read leave the reply whole.
  for (const std::string q : {"events_from=abc", "events_from=-1", "events_from=", "diagnosis=1"}) {
    // Equality with the plain reply also shows that run_serial and events_from are absent.
    EXPECT_EQ(get(q).first, full) << q;
  }

  // The next run is another document: a larger serial, and its own events.
  api.state->ReplaceRunInfo(session::RunInfo("db", "rápido", false));
  api.state->AppendRunEvent(session::MakeRunEvent("cycle_started", {{"cycle", 1}, {"max_cycles", 2}}));
  // The poller still names the old run and its 5 events. The new run has one event, so the old
  // cursor is dropped and the reply starts at 0.
  const auto [next, nextSize] = get("events_from=5" + run);
  EXPECT_GT(next["run_serial"].get<std::uint64_t>(), serial);
  EXPECT_EQ(next["events_from"], 0);
  ASSERT_EQ(next["run_info"]["events"].size(), 1u);
  EXPECT_EQ(next["run_info"]["events"][0]["type"], "cycle_started");

  // No run document at all: nothing held, nothing sent.
  api.state->ReplaceRunInfo(std::nullopt);
  // Without a run document the serial is reported as 0 and run_info is null rather than an empty
  // object.
  const auto [none, noneSize] = get("events_from=0&run=0");
  EXPECT_EQ(none["run_serial"], 0);
  EXPECT_EQ(none["events_from"], 0);
  EXPECT_EQ(none["run_info"], nullptr);
}

}  // namespace
}  // namespace limpera::sessiontest
