// POST /api/select on a database whose statistics are seeded: candidates,
// estimates, the keyed object, awkward names, and a failing selection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "db/database_manager.h"
#include "fmtutil/fmtutil.h"
#include "support/log_capture.h"
#include "session_env.h"

namespace limpera::sessiontest {
namespace {

using testsupport::LogCapture;

// Runs selections through the session's HTTP calls on one database, seeded once for the suite with
// tables of known dead shares. Most tests log in through Connected, select with some limits and
// compare the reply with the seeded figures, the state or the database layer. Others check that a
// refused or failed selection leaves the state text unchanged, and two use a second thread to drop
// tables or select again while the session is busy. Tests share the tables, so a change one makes
// is seen by those after it.
const char* kSchema = "Sales Q1";
const char* kWeird = "we\"ird <b>x</b>";

// Dead shares: big 25 % (5000), mid 10 % (400), weird 10 % (200),
// "Mixed Case" 10 % (150), small 5 % (50); clean and empty have none.
class Select : public SessionSuite {
 protected:
  // ANALYZE comes last so that the statistics describe the tables as the deletes left them. The
  // statements build on one another, so the first error is stored and the rest are skipped.
  static void SetUpTestSuite() {
    SessionSuite::SetUpTestSuite();
    // Without a database from the base set-up there is nothing to seed, and the pointer must not
    // be used.
    if (!database()) return;
    for (const char* sql : {
             "CREATE TABLE big (id int, pad text); CREATE TABLE mid (id int); CREATE TABLE small (id int); "
             "CREATE TABLE clean (id int); CREATE TABLE empty (id int); CREATE TABLE \"Mixed Case\" (id int); "
             "CREATE SCHEMA \"Sales Q1\"; CREATE TABLE \"Sales Q1\".\"we\"\"ird <b>x</b>\" (id int, code text)",
             "INSERT INTO big SELECT g, repeat('x', 40) FROM generate_series(1, 20000) g; "
             "INSERT INTO mid SELECT generate_series(1, 4000); INSERT INTO small SELECT generate_series(1, 1000); "
             "INSERT INTO clean SELECT generate_series(1, 500); INSERT INTO \"Mixed Case\" SELECT generate_series(1, 1500); "
             "INSERT INTO \"Sales Q1\".\"we\"\"ird <b>x</b>\" SELECT g, 'c' || g FROM generate_series(1, 2000) g",
             "DELETE FROM big WHERE id <= 5000; DELETE FROM mid WHERE id <= 400; DELETE FROM small WHERE id <= 50; "
             "DELETE FROM \"Mixed Case\" WHERE id <= 150; DELETE FROM \"Sales Q1\".\"we\"\"ird <b>x</b>\" WHERE id <= 200",
             "ANALYZE",
         }) {
      if (auto r = database()->Run(sql); !r) {
        SetupError() = r.error();
        return;
      }
    }
  }

  // Logs in and hands back the reply for tests that need the server version from it. It uses
  // EXPECT because a fatal assertion is not possible in a function that returns a value.
  json Connected() {
    auto c = api.Post("/api/connect", LoginBody(server()));
    EXPECT_EQ(c["ok"], true) << c.dump();
    return c;
  }
};

// Keeps the order of the reply; callers that compare sets sort the result themselves.
std::vector<std::string> names(const json& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t["name"].get<std::string>());
  return out;
}

TEST_F(Select, NotConnected) {
  EXPECT_EQ(api.Post("/api/select", {{"dbname", database()->name()}}),
            (json{{"ok", false}, {"error", "Conecte-se primeiro."}}));
}

TEST_F(Select, DatabaseNameMustBeListedExactly) {
  Connected();
  // Differs from the real name in case alone, so it shows that the name is compared exactly and
  // not folded.
  std::string upper = database()->name();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A number and null get the same answer as an unknown name, and so does a body without the key,
  // checked after the loop.
  for (json name : {json("no_such_db"), json(upper), json(""), json("   "), json(7), json(nullptr)}) {
    EXPECT_EQ(api.Post("/api/select", {{"dbname", name}}), (json{{"ok", false}, {"error", "Banco de dados inválido."}}))
        << name;
  }
  EXPECT_EQ(api.Post("/api/select", json::object())["error"], "Banco de dados inválido.");
  // Spaces and tabs around a listed name are trimmed, and the reply names the database without
  // them.
  auto r = api.Post("/api/select", {{"dbname", " \t" + database()->name() + "  "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["dbname"], database()->name());
}

TEST_F(Select, ThresholdAndMinimumAsNumbersOrTexts) {
  Connected();
  const std::vector<std::string> withDead = {"big", "we\"ird <b>x</b>", "mid", "Mixed Case", "small"};
  // A table is taken when it reaches either limit, not both. With the defaults, small has 50 dead
  // rows, fewer than 100, but its 5 % is above 1 %. With 20 % and 10000, big has too few dead rows
  // at 5000 but passes with its 25 %. A limit that is met exactly counts: small is in at 5 and out
  // at 5.5, and at 0 and 0 even clean and empty qualify.
  struct Case {
    const char* name;
    json body;
    std::vector<std::string> want;  // sorted names
  } cases[] = {
      {"defaults 1 % or 100 dead", json::object(), withDead},
      {"20 % or 10000 dead", {{"threshold", 20}, {"min_dead", 10000}}, {"big"}},
      {"the same as texts", {{"threshold", "20"}, {"min_dead", "10000"}}, {"big"}},
      {"5 % as a number", {{"threshold", 5}, {"min_dead", 10000}}, withDead},
      {"5 % as a text", {{"threshold", "5"}, {"min_dead", 10000}}, withDead},
      {"5.5 % leaves the 5 % table out", {{"threshold", "5.5"}, {"min_dead", 10000}}, {"big", "we\"ird <b>x</b>", "mid", "Mixed Case"}},
      {"unusable values fall back to the defaults", {{"threshold", "abc"}, {"min_dead", true}}, withDead},
      {"everything at 0 and 0", {{"threshold", 0}, {"min_dead", 0}}, {"big", "clean", "empty", "we\"ird <b>x</b>", "mid", "Mixed Case", "small"}},
      {"0 and 0 as texts", {{"threshold", "0"}, {"min_dead", "0"}}, {"big", "clean", "empty", "we\"ird <b>x</b>", "mid", "Mixed Case", "small"}},
  };
  // Not const, because the expected names are sorted in place below; the order in which a case
  // lists them has no meaning.
  for (auto& c : cases) {
    json body = c.body;
    body["dbname"] = database()->name();
    auto r = api.Post("/api/select", body);
    ASSERT_EQ(r["ok"], true) << c.name << ": " << r.dump();
    auto got = names(r["tables"]);
    std::sort(got.begin(), got.end());
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want) << c.name;
    // All selected tables count as actionable, including those for which no bloat figure could be
    // worked out.
    EXPECT_EQ(r["potential"]["n_actionable"], c.want.size()) << c.name;
    EXPECT_EQ(r["estimates"].size(), c.want.size()) << c.name;
  }
}

// A negative threshold or minimum would select every table, as 0 does:
// refused with the reason, and the diagnosis in the state stays as it was.
TEST_F(Select, NegativeLimitsAreRefused) {
  Connected();
  ASSERT_EQ(api.Post("/api/select", {{"dbname", database()->name()}})["ok"], true);
  // The whole state text is kept, so a change to any part of the diagnosis would show in the
  // comparison at the end.
  const std::string before = api.StateText();
  const json refused = {{"ok", false},
                        {"error", "Parâmetros inválidos: o limiar e o mínimo de fragmentos não podem ser negativos."}};
  // One negative limit is enough for the refusal. In the last body the text "-0.5" is read as a
  // number first, and the valid 0 beside it does not help.
  for (json body : {json{{"threshold", -1}}, json{{"min_dead", -5}}, json{{"threshold", "-0.5"}, {"min_dead", "0"}}}) {
    body["dbname"] = database()->name();
    EXPECT_EQ(api.Post("/api/select", body), refused) << body;
  }
  EXPECT_EQ(api.StateText(), before);
}

// The figures carry the moment they were read: the reply, the state and a
// report saved a while later all name that moment, not the save's.
TEST_F(Select, DiagnosisCarriesTheMomentItWasTaken) {
  Connected();
  EXPECT_EQ(api.Get("/api/state")["analyzed_at"], nullptr);
  auto first = api.Post("/api/select", {{"dbname", database()->name()}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_TRUE(first["analyzed_at"].is_string()) << first.dump();
  const std::string at = first["analyzed_at"];
  // The fraction of a second is optional, but a zone is required, either as an offset or as Z.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?([+-]\d\d:\d\d|Z))"))) << at;
  EXPECT_EQ(api.Get("/api/state")["analyzed_at"], at);

  // Longer than a second, so that the save and the second selection fall into a later second even
  // if the times carry no fraction.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto saved = api.Post("/api/analysis/save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  auto report = api.Get("/api/reports/" + saved["report_id"].get<std::string>())["report"];
  EXPECT_EQ(report["analyzed_at"], at);
  EXPECT_NE(report["created_at"], at);

  auto second = api.Post("/api/select", {{"dbname", database()->name()}});
  ASSERT_EQ(second["ok"], true);
  // Comparing texts works as a comparison of times here, since the fields run from year down to
  // second with fixed widths and both come from the same session.
  EXPECT_GT(second["analyzed_at"].get<std::string>(), at);
  EXPECT_EQ(api.Get("/api/state")["analyzed_at"], second["analyzed_at"]);

  ASSERT_EQ(api.Post("/api/disconnect")["ok"], true);
  EXPECT_EQ(api.Get("/api/state")["analyzed_at"], nullptr);
}

TEST_F(Select, NoCandidates) {
  Connected();
  auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 30}, {"min_dead", 100000}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["tables"], json::array());
  EXPECT_EQ(r["estimates"], json::object());
  EXPECT_EQ(r["potential"], (json{{"total_recoverable_pretty", "0 B"}, {"n_actionable", 0}, {"avg_bloat_pct", nullptr},
                                   {"total_recoverable_bytes", 0}, {"n_free_space", 0}, {"free_space_bytes", 0},
                                   {"quick_note", nullptr}}));
  auto st = api.Get("/api/state");
  EXPECT_EQ(st["tables"], json::array());
  EXPECT_EQ(st["estimates"], json::object());
  EXPECT_EQ(st["dbname"], database()->name());
}

TEST_F(Select, RecordsMatchTheDatabaseLayerAndRoundTripAwkwardNames) {
  auto c = Connected();
  LogCapture log;
  auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["dbname"], database()->name());
  EXPECT_EQ(r["pg_version"], c["version"]);
  EXPECT_FALSE(r["db_size_pretty"].get<std::string>().empty());
  EXPECT_EQ(r.size(), 16u) << "the seven keys of a selection, the database's size in bytes, the moment it was "
                               "taken, whether the database can measure tables exactly, the measurements taken "
                               "since, the wraparound record, the invalid indexes, what holds back the xmin "
                               "horizon, whether the statistics counters were reset and the diagnosis's serial";
  EXPECT_EQ(r["horizon"]["holders"], json::array()) << "nothing holds the horizon back";
  EXPECT_EQ(r["horizon"]["complete"], true);
  EXPECT_EQ(r["statistics_reset"]["detected"], false) << "the suite's tables were analysed";
  EXPECT_EQ(r["diagnosis_serial"], api.Get("/api/state")["diagnosis_serial"]);
  EXPECT_GT(r["diagnosis_serial"].get<std::uint64_t>(), 0u);
  // The size's text and its bytes are the same figure: the page writes it in its own form.
  ASSERT_TRUE(r["db_size_bytes"].is_number_integer()) << r["db_size_bytes"];
  EXPECT_GT(r["db_size_bytes"].get<std::int64_t>(), 1024 * 1024);
  EXPECT_EQ(api.Get("/api/state")["db_size_bytes"], r["db_size_bytes"]);
  EXPECT_EQ(r["wraparound"]["tables"], json::array()) << "nothing at its freeze limit";
  EXPECT_EQ(r["invalid_indexes"], json::array()) << "the suite's tables have no invalid index";
  EXPECT_EQ(r["pgstattuple"], false) << "the suite's database has no pgstattuple";
  EXPECT_EQ(r["measurements"], json::object());
  EXPECT_TRUE(r["analyzed_at"].is_string());

  const json& tables = r["tables"];
  ASSERT_EQ(tables.size(), 7u);
  for (std::size_t i = 1; i < tables.size(); ++i) {
    EXPECT_GE(tables[i - 1]["size_bytes"].get<std::int64_t>(), tables[i]["size_bytes"].get<std::int64_t>()) << "largest first";
  }
  EXPECT_EQ(tables[0]["name"], "big");

  // The per-table statement of the database layer gives the same figures.
  db::DatabaseManager mgr(database()->Params());
  auto conn = mgr.Connect(database()->name());
  ASSERT_TRUE(conn) << conn.error().message;
  int withFigure = 0;
  for (const auto& t : tables) {
    EXPECT_EQ(t.size(), 22u);
    EXPECT_EQ(t["candidate_reason"], "fragmentos") << "above the dead-tuple threshold";
    const auto schema = t["schema"].get<std::string>(), name = t["name"].get<std::string>();
    const auto q = db::QualifiedName(schema, name);
    EXPECT_EQ(t["qualified_name"], q);
    EXPECT_EQ(t["last_vacuum"], nullptr) << "never vacuumed is null, not empty text";
    EXPECT_EQ(t["last_autovacuum"], nullptr);
    ASSERT_TRUE(r["estimates"].contains(q)) << q;
    const json& e = r["estimates"][q];
    EXPECT_EQ(e["table"], q);
    db::TableInfo one;
    one.schema = schema;
    one.name = name;
    one.qualifiedName = q;
    const auto single = mgr.EstimatePotential(*conn, std::span<const db::TableInfo>(&one, 1)).front();
    if (single.bloatPct) {
      ++withFigure;
      EXPECT_EQ(e["bloat_pct"], *single.bloatPct) << q;
    } else {
      EXPECT_EQ(e["bloat_pct"], nullptr) << q;
    }
    EXPECT_EQ(e["recoverable_bytes"], single.recoverableBytes) << q;
    EXPECT_EQ(e["recoverable_heap_bytes"], single.recoverableHeapBytes) << q;
    EXPECT_EQ(e["recoverable_toast_bytes"], single.recoverableToastBytes) << q;
    EXPECT_EQ(e["recoverable_index_bytes"], single.recoverableIndexBytes) << q;
    EXPECT_EQ(e["recoverable_bytes"].get<std::int64_t>(),
              e["recoverable_heap_bytes"].get<std::int64_t>() + e["recoverable_toast_bytes"].get<std::int64_t>() +
                  e["recoverable_index_bytes"].get<std::int64_t>())
        << q;
  }
  EXPECT_GE(withFigure, 5) << "analysed tables with rows have a figure";
  std::int64_t recoverable = 0;
  for (const auto& [q, e] : r["estimates"].items()) recoverable += e["recoverable_bytes"].get<std::int64_t>();
  EXPECT_EQ(r["potential"]["total_recoverable_bytes"], recoverable) << "the total beside its text is the estimates' sum";
  EXPECT_EQ(r["potential"]["total_recoverable_pretty"], fmtutil::FmtBytes(recoverable));

  const auto weird = std::find_if(tables.begin(), tables.end(), [](const json& t) { return t["schema"] == kSchema; });
  ASSERT_NE(weird, tables.end());
  EXPECT_EQ((*weird)["name"], kWeird);
  EXPECT_EQ((*weird)["qualified_name"], "\"Sales Q1\".\"we\"\"ird <b>x</b>\"");
  EXPECT_EQ((*weird)["n_dead_tup"], 200);
  EXPECT_EQ((*weird)["dead_ratio"], 10.0);
  const auto lines = log.Starting("Análise: db=" + database()->name() + " tabelas_acima_limiar=7 economia_potencial=");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(lines[0], "Análise: db=" + database()->name() + " tabelas_acima_limiar=7 economia_potencial=" +
                          r["potential"]["total_recoverable_pretty"].get<std::string>());

  auto st = api.Get("/api/state");
  EXPECT_EQ(st["dbname"], r["dbname"]);
  EXPECT_EQ(st["db_size_pretty"], r["db_size_pretty"]);
  EXPECT_EQ(st["tables"], r["tables"]);
  EXPECT_EQ(st["estimates"], r["estimates"]);
  EXPECT_EQ(st["potential"], r["potential"]);

  EXPECT_NE(api.Raw("POST", "/api/select", json{{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}}.dump())
                .body.find("<b>x</b>"),
            std::string::npos)
      << "markup is not escaped in the reply";
}

TEST_F(Select, VacuumedTableHasItsTime) {
  // This clears the dead rows of mid and sets its time in the shared database, so the tests that
  // count on its 10 % or on null times have to run before this one.
  Run("VACUUM mid");
  Connected();
  auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  for (const auto& t : r["tables"]) {
    if (t["name"] == "mid") {
      ASSERT_TRUE(t["last_vacuum"].is_string()) << t.dump();
      // Date, T, time and a numeric offset come to 10 + 1 + 8 + 6 = 25 characters; a fraction
      // makes it longer.
      EXPECT_EQ(t["last_vacuum"].get<std::string>().size() >= 25, true) << t["last_vacuum"];
    } else {
      EXPECT_EQ(t["last_vacuum"], nullptr) << t.dump();
    }
  }
}

TEST_F(Select, FailedSelectionLeavesThePreviousDiagnosis) {
  Connected();
  // A diagnosis has to be there first, or an unchanged state would prove little.
  ASSERT_EQ(api.Post("/api/select", {{"dbname", database()->name()}})["ok"], true);
  const std::string before = api.StateText();
  ASSERT_EQ(api.Post("/api/select", {{"dbname", "no_such_db"}})["ok"], false);
  EXPECT_EQ(api.StateText(), before);
}

TEST_F(Select, ListedDatabaseThatCannotBeReachedAnswersTheConnectionError) {
  const std::string gone = testsupport::UniqueName("limpera_gone");
  // The order of these steps is the point: created before the login so that the list holds it,
  // dropped afterwards. The name then passes the check against the list and the selection fails at
  // the connection instead.
  Run("CREATE DATABASE " + gone);
  Connected();  // the list now names it
  Run("DROP DATABASE " + gone);
  ASSERT_EQ(api.Post("/api/select", {{"dbname", database()->name()}})["ok"], true);
  const std::string before = api.StateText();
  LogCapture log;
  const auto failed = api.Post("/api/select", {{"dbname", gone}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "Banco de dados não encontrado.");
  // Beside the friendly words, the server's own.
  EXPECT_NE(failed.value("detail", "").find("database \"" + gone + "\" does not exist"), std::string::npos) << failed;
  // The failure is logged once, under the name that was asked for.
  EXPECT_EQ(log.Starting("Falha ao analisar '" + gone + "': ").size(), 1u);
  EXPECT_EQ(api.StateText(), before);
}

TEST_F(Select, TablesDroppedWhileTheDiagnosisRuns) {
  Connected();
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  // Works on a connection of its own and reuses eight table names, churn_0 to churn_7, so tables
  // vanish and return while selections read the catalog. The forced flush makes the new counts
  // visible at once instead of after a delay.
  std::thread churn([&] {
    auto conn = database()->Open();
    // Ends the thread quietly; the check that churned is above 0 then fails the test.
    if (!conn) return;
    for (int i = 0; !stop.load(); ++i) {
      const std::string t = "churn_" + std::to_string(i % 8);
      (void)conn->Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id int); INSERT INTO " + t +
                       " SELECT generate_series(1, 200); DELETE FROM " + t + " WHERE id <= 100; ANALYZE " + t +
                       "; SELECT pg_stat_force_next_flush();");
      churned.fetch_add(1);
    }
  });
  int ok = 0;
  for (int i = 0; i < 25; ++i) {
    auto r = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 0}, {"min_dead", 0}});
    // Both outcomes are allowed, since a table may disappear between two statements. A success
    // must be complete, with one estimate for each table, and a failure must be the reported
    // analysis error.
    if (r["ok"] == true) {
      ++ok;
      EXPECT_EQ(r["estimates"].size(), r["tables"].size());
      for (const auto& t : r["tables"]) EXPECT_TRUE(r["estimates"].contains(t["qualified_name"].get<std::string>()));
    } else {
      EXPECT_EQ(r["error"].get<std::string>().rfind("Falha na análise: ", 0), 0u) << r.dump();
    }
  }
  // Has to come before the join, which would otherwise wait for a loop that never ends.
  stop = true;
  churn.join();
  EXPECT_GT(churned.load(), 0);
  // At least one selection must have succeeded, or the checks on complete replies would never have
  // run.
  EXPECT_GT(ok, 0);
  EXPECT_EQ(api.Get("/api/state")["connected"], true);
}

TEST_F(Select, DisconnectDuringTheDiagnosisIsNotUndone) {
  // A selection that finishes after a disconnect must not bring back a
  // database into a session that has none.
  Connected();
  std::atomic<bool> stop{false};
  // Selects without a pause and ignores the replies, since those that arrive between a disconnect
  // and the next login are refused.
  std::thread selector([&] {
    while (!stop.load()) {
      auto r = api.Post("/api/select", {{"dbname", database()->name()}});
      (void)r;
    }
  });
  for (int i = 0; i < 10; ++i) {
    Connected();
    // The wait grows from 0 to 135 ms over the ten rounds, so the disconnect meets the selection
    // at different points of its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * i));  // a selection is in flight
    api.Post("/api/disconnect");
    // Whatever selection was running finishes within this time.
    for (int k = 0; k < 40; ++k) {
      // Forty waits of 10 ms watch the state for at least 400 ms in each round, so a late write
      // that shows up for a while is noticed too.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto st = api.Get("/api/state");
      ASSERT_EQ(st["connected"], false);
      ASSERT_EQ(st["dbname"], "") << "iteration " << i;
      // Null, not an empty array: the session has no diagnosis at all.
      ASSERT_EQ(st["tables"], nullptr) << "iteration " << i;
    }
  }
  stop = true;
  selector.join();
}

}  // namespace
}  // namespace limpera::sessiontest
