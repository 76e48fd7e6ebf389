// Every case on a real server of every supported major: connect, diagnosis,
// activity, runs and their live progress, cancels in the middle of each long
// statement, wraparound, exact measurement, and another session's temporary
// table left alone. The server's log is checked after each case (MatrixTest).
#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/database_manager.h"
#include "matrix/matrix_env.h"

namespace limpera::matrix {
namespace {

constexpr const char* kCancelled = "canceling statement due to user request";

// The tables of a reply's "tables", by qualified name.
std::set<std::string> namesOf(const json& tables) {
  std::set<std::string> out;
  if (!tables.is_array()) return out;
  for (const auto& t : tables) out.insert(t.value("qualified_name", ""));
  return out;
}

// A text of a reply, "" where it is null or absent.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string outcomesOf(const json& list) {
  std::string out;
  if (!list.is_array()) return "(none)";
  for (const auto& r : list) out += r.value("table", "?") + "=" + r.value("outcome", "?") + " ";
  return out;
}

}  // namespace

// TLS first; a session without TLS to the same server works as well; the
// version the connect reply shows is the server's.
TEST_P(MatrixTest, ConnectsWithAndWithoutTls) {
  const json reply = App().Connect(Db().Params());
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply.value("version", "").rfind(fmt::format("PostgreSQL {}", Major()), 0), 0u) << reply.dump();
  EXPECT_NE(std::find(reply["databases"].begin(), reply["databases"].end(), Db().name()), reply["databases"].end());

  const auto mgr = db::New(Db().Params());
  auto tls = mgr->Connect(Db().name());
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_TRUE(tls->UsesTLS());
  EXPECT_EQ(tls->ServerVersionNum() / 10000, Major());

  db::pg::ConnectSettings plain;
  plain.host = GetParam().server.host;
  plain.port = static_cast<std::uint16_t>(GetParam().server.port);
  plain.user = GetParam().server.user;
  plain.password = GetParam().server.password;
  plain.dbname = Db().name();
  plain.tls = false;
  auto noTls = db::pg::Conn::Open(plain);
  ASSERT_TRUE(noTls) << noTls.error().message;
  EXPECT_FALSE(noTls->UsesTLS());
  EXPECT_EQ(noTls->ServerVersionNum(), tls->ServerVersionNum());
  EXPECT_TRUE(mgr->IsAlive(*noTls));
}

// Every kind of table a DBA's database holds is listed, the partitioned
// parent on every major (before 14 the statistics view leaves it out), and
// the candidates carry their estimates.
TEST_P(MatrixTest, DiagnosisListsEveryKindOfTable) {
  MakeTable("dead", 4000, 2);
  Sql("CREATE TABLE public.parted (id int PRIMARY KEY, v text) PARTITION BY RANGE (id); "
      "CREATE TABLE public.parted_a PARTITION OF public.parted FOR VALUES FROM (0) TO (5000); "
      "CREATE TABLE public.parted_b PARTITION OF public.parted FOR VALUES FROM (5000) TO (10000); "
      "INSERT INTO public.parted SELECT g, md5(g::text) FROM generate_series(1, 9999) g; "
      "DELETE FROM public.parted WHERE id % 3 = 0; ANALYZE public.parted; "
      "CREATE UNLOGGED TABLE public.loose (id int, v text); "
      "INSERT INTO public.loose SELECT g, md5(g::text) FROM generate_series(1, 3000) g; "
      "DELETE FROM public.loose WHERE id % 2 = 0; ANALYZE public.loose; "
      "CREATE TABLE public.\"Odd \"\"name\"\"\" (id int); INSERT INTO public.\"Odd \"\"name\"\"\" "
      "SELECT generate_series(1, 1000); DELETE FROM public.\"Odd \"\"name\"\"\" WHERE id <= 500; "
      "CREATE MATERIALIZED VIEW public.summary AS SELECT id % 10 AS k, count(*) FROM public.dead GROUP BY 1");
  WaitDeadTuples("public.dead", 2000);
  WaitDeadTuples("public.parted_b", 1000);
  WaitDeadTuples("public.loose", 1500);
  WaitDeadTuples("public.\"Odd \"\"name\"\"\"", 500);

  const json every = ConnectAndSelect(0, 0);
  const auto all = namesOf(every["tables"]);
  for (const char* name : {"\"public\".\"dead\"", "\"public\".\"parted\"", "\"public\".\"parted_a\"",
                           "\"public\".\"parted_b\"", "\"public\".\"loose\"", "\"public\".\"Odd \"\"name\"\"\"",
                           "\"public\".\"summary\""})
    EXPECT_TRUE(all.count(name)) << name << " missing on " << Major() << ": " << every["tables"].dump();

  const json candidates = App().Select(Db().name(), 1, 100);
  ASSERT_EQ(candidates.value("ok", false), true) << candidates.dump();
  const auto chosen = namesOf(candidates["tables"]);
  const std::set<std::string> expected = {"\"public\".\"dead\"", "\"public\".\"parted_a\"", "\"public\".\"parted_b\"",
                                          "\"public\".\"loose\"", "\"public\".\"Odd \"\"name\"\"\""};
  EXPECT_EQ(chosen, expected);
  EXPECT_EQ(candidates["potential"].value("n_actionable", -1), static_cast<int>(expected.size()));
  const json& estimate = candidates["estimates"]["\"public\".\"dead\""];
  ASSERT_TRUE(estimate.is_object()) << candidates["estimates"].dump();
  EXPECT_TRUE(estimate["bloat_pct"].is_number()) << estimate.dump();
  EXPECT_EQ(candidates["wraparound"].value("verdict", ""), "ok") << candidates["wraparound"].dump();
}

// A session idle in a transaction that has written holds the database: the
// panel sees it, names it, and says not to run now.
TEST_P(MatrixTest, ActivitySeesAnIdleWriter) {
  MakeTable("dead", 500, 2);
  ConnectAndSelect(1, 100);
  auto idle = Open();
  Exec(idle, "BEGIN");
  Exec(idle, "UPDATE public.dead SET v = v WHERE id = 1");
  const auto pid = idle.BackendPID();

  json reply;
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    reply = App().Activity();
    ASSERT_EQ(reply.value("available", false), true) << reply.dump();
    for (const auto& s : reply["problem_sessions"]) seen = seen || s.value("pid", 0) == pid;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << reply.dump();
  EXPECT_EQ(reply.value("level", ""), "warning") << reply.dump();
  EXPECT_GE(reply.value("xid_lock_conns", 0), 1);
  EXPECT_EQ(reply.value("restricted", true), false);
  Exec(idle, "ROLLBACK");
}

// A quick run of a slowed table: the state reply shows the VACUUM's phases
// with blocks counted against a total, the indexes it vacuums on 17 and
// later, and the analysis where the server reports one (13 and later).
TEST_P(MatrixTest, QuickRunShowsLiveProgress) {
  MakeDelayedTable("slow", 30000);
  WaitDeadTuples("public.slow", 15000);
  ConnectAndSelect(1, 100);
  const json started = App().StartRun({{"quick", true}, {"reindex", false}, {"max_cycles", 1}, {"threshold", 0},
                                       {"min_dead", 0}, {"table", "public.slow"}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();

  std::set<std::string> operations;
  bool countedBlocks = false, countedIndexes = false;
  std::vector<json> readings;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (App().State().Run() && std::chrono::steady_clock::now() < until) {
    const json p = App().PollState().value("progress", json(nullptr));
    if (p.is_object()) {
      if (readings.empty() || readings.back() != p) readings.push_back(p);
      operations.insert(text(p, "operation"));
      const bool counted = p["done"].is_number() && p["total"].is_number() && p["total"].get<std::int64_t>() > 0;
      if (text(p, "operation") == "VACUUM" && text(p, "unit") == "blocos" && counted) countedBlocks = true;
      if (text(p, "server_phase") == "vacuuming indexes") {
        // The VACUUM's indexes are counted where the server counts them.
        if (Major() >= 17) {
          EXPECT_EQ(text(p, "unit"), "índices") << p.dump();
          EXPECT_EQ(p.value("total", json(nullptr)), json(3)) << p.dump();
          countedIndexes = counted;
        } else {
          EXPECT_TRUE(p["done"].is_null()) << p.dump();
        }
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(App().WaitRunEnd());
  std::string seen;
  for (const auto& r : readings) seen += r.dump() + "\n";
  EXPECT_TRUE(countedBlocks) << seen;
  EXPECT_TRUE(operations.count("VACUUM")) << seen;
  // 12 has no view of an analysis's progress.
  EXPECT_EQ(operations.count("ANALYZE") > 0, Major() >= 13) << seen;
  EXPECT_EQ(countedIndexes, Major() >= 17) << seen;

  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  const json& r = report["results"][0];
  EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << r.dump();
  EXPECT_LT(r.value("dead_after", -1), r.value("dead_before", 0)) << r.dump();
}

// A full run over the whole database with the index phase: every table,
// partitions and the partitioned parent included, rewritten and reindexed
// without an error, and every row where it was.
TEST_P(MatrixTest, FullRunWithIndexPhaseKeepsEveryRow) {
  MakeTable("dead", 20000, 2);
  Sql("CREATE INDEX dead_v ON public.dead (v); "
      "CREATE TABLE public.parted (id int PRIMARY KEY, v text) PARTITION BY RANGE (id); "
      "CREATE TABLE public.parted_a PARTITION OF public.parted FOR VALUES FROM (0) TO (5000); "
      "CREATE TABLE public.parted_b PARTITION OF public.parted FOR VALUES FROM (5000) TO (10000); "
      "INSERT INTO public.parted SELECT g, md5(g::text) FROM generate_series(1, 9999) g; "
      "DELETE FROM public.parted WHERE id % 3 = 0; "
      "CREATE UNLOGGED TABLE public.loose (id int PRIMARY KEY, v text); "
      "INSERT INTO public.loose SELECT g, md5(g::text) FROM generate_series(1, 3000) g; "
      "DELETE FROM public.loose WHERE id % 2 = 0; "
      "CREATE TABLE public.\"Odd \"\"name\"\"\" (id int UNIQUE); INSERT INTO public.\"Odd \"\"name\"\"\" "
      "SELECT generate_series(1, 1000); DELETE FROM public.\"Odd \"\"name\"\"\" WHERE id <= 500; "
      "CREATE MATERIALIZED VIEW public.summary AS SELECT id % 10 AS k, count(*) FROM public.dead GROUP BY 1; "
      "ANALYZE");
  WaitDeadTuples("public.dead", 10000);
  const auto before = Prints();
  ConnectAndSelect(0, 0);
  const json started =
      App().StartRun({{"quick", false}, {"reindex", true}, {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(App().WaitRunEnd());

  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  EXPECT_EQ(report.value("outcome", ""), "completed");
  const auto results = report["results"];
  std::set<std::string> vacuumed;
  for (const auto& r : results) {
    EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << outcomesOf(results);
    vacuumed.insert(r.value("table", ""));
  }
  for (const char* name : {"\"public\".\"dead\"", "\"public\".\"parted\"", "\"public\".\"parted_a\"",
                           "\"public\".\"loose\"", "\"public\".\"Odd \"\"name\"\"\"", "\"public\".\"summary\""})
    EXPECT_TRUE(vacuumed.count(name)) << name << ": " << outcomesOf(results);
  const auto indexes = report["index_optimizations"];
  EXPECT_FALSE(indexes.empty());
  for (const auto& r : indexes) EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << outcomesOf(indexes);
  EXPECT_EQ(Prints(), before);
  EXPECT_EQ(Scalar("SELECT count(*)::bigint FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                   "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND NOT i.indisvalid"),
            0);
}

// A cancel while each long statement runs stops it: the run ends cancelled,
// no row changes, and no invalid index is left on the table. The server logs
// the cancel as an error of the statement, which is what a cancel is: it is
// the only error this case allows.
TEST_P(MatrixTest, CancelInTheMiddleOfEachLongStatement) {
  AllowServerError(kCancelled);
  MakeSlowKeyTable("slow", 3000);
  WaitDeadTuples("public.slow", 1500);
  const auto before = Prints();
  ConnectAndSelect(1, 100);
  struct Case {
    const char* statement;  // how the statement limpera sends starts
    json body;
  };
  const Case cases[] = {
      {"VACUUM FULL", {{"quick", false}, {"reindex", false}}},
      {"VACUUM ANALYZE", {{"quick", true}, {"reindex", false}}},
      {"ANALYZE", {{"analyze_only", true}}},
      {"REINDEX TABLE CONCURRENTLY", {{"quick", true}, {"reindex", true}}},
  };
  for (const auto& c : cases) {
    json body = c.body;
    body["table"] = "public.slow";
    body["max_cycles"] = 1;
    body["threshold"] = 0;
    body["min_dead"] = 0;
    const json started = App().StartRun(body);
    ASSERT_EQ(started.value("ok", false), true) << c.statement << ": " << started.dump();
    ASSERT_TRUE(WaitForStatement(c.statement)) << c.statement << " was never seen running";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(App().Cancel().value("ok", false), true) << c.statement;
    ASSERT_TRUE(App().WaitRunEnd()) << c.statement;
    const json report = App().Report();
    ASSERT_TRUE(report.is_object()) << c.statement << ": no report";
    EXPECT_EQ(report.value("outcome", ""), "cancelled") << c.statement << ": " << report.dump();
    EXPECT_EQ(Prints(), before) << c.statement;
    // A rebuild cancelled in its middle leaves invalid copies on the table
    // and on its TOAST table until they are dropped.
    EXPECT_EQ(Scalar("SELECT count(*)::bigint FROM pg_index i JOIN pg_class t ON i.indrelid IN (t.oid, t.reltoastrelid) "
                     "WHERE t.oid = 'public.slow'::regclass AND NOT i.indisvalid"),
              0)
        << c.statement;
    EXPECT_EQ(Scalar("SELECT count(*)::bigint FROM pg_index i JOIN pg_class t ON i.indrelid IN (t.oid, t.reltoastrelid) "
                     "WHERE t.oid = 'public.slow'::regclass"),
              4)
        << c.statement << ": the table's three indexes and its TOAST table's";
  }
}

// A table at its own freeze limit is in the wraparound group, and a run of
// that group freezes it.
TEST_P(MatrixTest, WraparoundIsFlaggedAndFrozen) {
  Sql("CREATE TABLE public.aged (id int) WITH (autovacuum_freeze_max_age = 100000); "
      "INSERT INTO public.aged SELECT generate_series(1, 500)");
  Sql("DO $$ BEGIN FOR i IN 1..110000 LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$");
  const json selected = ConnectAndSelect(1, 100);
  const json& wrap = selected["wraparound"];
  ASSERT_TRUE(wrap.is_object()) << selected.dump();
  EXPECT_EQ(wrap.value("verdict", ""), "atenção") << wrap.dump();
  EXPECT_GE(wrap.value("flagged_tables", 0), 1) << wrap.dump();
  EXPECT_TRUE(namesOf(wrap["tables"]).count("\"public\".\"aged\"")) << wrap.dump();

  const json started = App().StartRun({{"wraparound_tables", {"public.aged"}}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(App().WaitRunEnd());
  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  const json& r = report["results"][0];
  EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << r.dump();
  EXPECT_EQ(r.value("wraparound_risk", false), true) << r.dump();
  EXPECT_EQ(r.value("wraparound_risk_after", true), false) << r.dump();
  EXPECT_LT(Scalar("SELECT age(relfrozenxid)::bigint FROM pg_class WHERE oid = 'public.aged'::regclass"), 100000);
}

// Where pgstattuple is installed, a table is measured exactly and
// approximately.
TEST_P(MatrixTest, ExactMeasurementWithPgstattuple) {
  MakeTable("dead", 4000, 2);
  Sql("CREATE EXTENSION pgstattuple");
  WaitDeadTuples("public.dead", 2000);
  const json selected = ConnectAndSelect(1, 100);
  ASSERT_EQ(selected.value("pgstattuple", false), true) << selected.dump();
  struct Case {
    bool exact;
    const char* method;
  };
  for (const Case c : {Case{true, "pgstattuple"}, Case{false, "pgstattuple_approx"}}) {
    const auto [status, reply] = App().Measure("public.dead", c.exact);
    ASSERT_EQ(status, 200) << reply.dump();
    const json& m = reply["measurement"];
    EXPECT_EQ(m.value("method", ""), c.method);
    EXPECT_GT(m.value("table_len", 0), 0) << m.dump();
    EXPECT_GT(m.value("live_tuple_count", 0), 1000) << m.dump();
    EXPECT_TRUE(m["bloat_pct"].is_number()) << m.dump();
  }
  const auto [status, reply] = App().Measure("public.no_such_table", true);
  EXPECT_EQ(status, 404) << reply.dump();
}

// Another session's temporary table: the server skips it in a VACUUM,
// refuses to reindex it and lets no one else read it. It is no candidate,
// counts in no potential, is not in the index phase and cannot be measured;
// its dead rows stay where its own session left them.
TEST_P(MatrixTest, AnotherSessionsTemporaryTableIsLeftAlone) {
  MakeTable("dead", 4000, 2);
  Sql("CREATE EXTENSION pgstattuple");
  auto owner = Open();
  Exec(owner, "CREATE TEMP TABLE scratch (id int PRIMARY KEY, v text)");
  Exec(owner, "INSERT INTO scratch SELECT g, md5(g::text) FROM generate_series(1, 5000) g");
  Exec(owner, "DELETE FROM scratch WHERE id % 2 = 0");
  Exec(owner, "ANALYZE scratch");
  auto schema = owner.QueryValue<std::string>("SELECT nspname FROM pg_namespace WHERE oid = pg_my_temp_schema()");
  ASSERT_TRUE(schema);
  const std::string temp = "\"" + *schema + "\".\"scratch\"";
  // The session's counts reach the statistics when it goes idle; before 15
  // at most every half second, so it goes idle once more after that.
  if (Major() >= 15) Exec(owner, "SELECT pg_stat_force_next_flush()");
  else std::this_thread::sleep_for(600ms);
  Exec(owner, "SELECT 1");
  WaitDeadTuples(temp, 2500);
  WaitDeadTuples("public.dead", 2000);

  for (double threshold : {0.0, 1.0}) {
    const json selected = ConnectAndSelect(threshold, threshold > 0 ? 100 : 0);
    EXPECT_FALSE(namesOf(selected["tables"]).count(temp)) << selected["tables"].dump();
    EXPECT_TRUE(namesOf(selected["tables"]).count("\"public\".\"dead\""));
    EXPECT_EQ(selected["potential"].value("n_actionable", -1), 1) << selected["potential"].dump();
    EXPECT_FALSE(selected["estimates"].contains(temp));
    EXPECT_FALSE(namesOf(selected["wraparound"]["tables"]).count(temp));
  }
  const auto [status, reply] = App().Measure(*schema + ".scratch", true);
  EXPECT_EQ(status, 404) << reply.dump();

  const json started =
      App().StartRun({{"quick", false}, {"reindex", true}, {"max_cycles", 3}, {"threshold", 0}, {"min_dead", 0}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(App().WaitRunEnd());
  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  for (const char* list : {"results", "index_optimizations"}) {
    for (const auto& r : report[list]) {
      EXPECT_NE(r.value("table", ""), temp) << list;
      EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << list << ": " << outcomesOf(report[list]);
    }
  }
  auto count = owner.QueryValue<std::int64_t>("SELECT count(*)::bigint FROM scratch");
  EXPECT_EQ(count.value_or(-1), 2500);
}

// A login that owns nothing and has no maintenance rights runs over a
// table of another owner: the run ends, no statement of it fails on the
// server, and the table keeps its rows and its dead tuples. The run says so:
// the table is left alone with its reason, never a SUCCESS, never a saving.
TEST_P(MatrixTest, RestrictedLoginRunLeavesTheTableAsItWas) {
  MakeTable("dead", 4000, 2);
  WaitDeadTuples("public.dead", 2000);
  std::string password;
  auto role = Db().CreateRole("", &password);
  ASSERT_TRUE(role) << role.error();
  Sql(fmt::format("GRANT SELECT ON public.dead TO {}", *role));
  const auto before = Prints();

  const json connected = App().Connect(Db().ParamsAs(*role, password));
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  const json selected = App().Select(Db().name(), 1, 100);
  ASSERT_EQ(selected.value("ok", false), true) << selected.dump();
  const json started = App().StartRun(
      {{"quick", true}, {"reindex", false}, {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}, {"table", "public.dead"}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(App().WaitRunEnd());
  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  EXPECT_EQ(report.value("outcome", ""), "completed") << report.dump();
  for (const auto& r : report["results"]) EXPECT_NE(r.value("outcome", ""), "SUCCESS") << r.dump();
  EXPECT_EQ(report.value("saved_bytes", -1), 0) << report.dump();
  ASSERT_TRUE(report["skipped_tables"].is_array()) << report.dump();
  ASSERT_EQ(report["skipped_tables"].size(), 1u) << report.dump();
  EXPECT_EQ(report["skipped_tables"][0].value("table", ""), "\"public\".\"dead\"");
  EXPECT_FALSE(report["skipped_tables"][0].value("reason", "").empty());
  EXPECT_EQ(Prints(), before);
  auto c = Open();
  (void)c.Exec("SELECT pg_stat_clear_snapshot()");
  auto dead = c.QueryValue<std::int64_t>("SELECT pg_stat_get_dead_tuples('public.dead'::regclass)");
  EXPECT_GE(dead.value_or(0), 2000) << "the server did not skip the VACUUM of a table the login does not own";
}

INSTANTIATE_TEST_SUITE_P(Servers, MatrixTest, ::testing::ValuesIn(ServersFromEnv("LIMPERA_MATRIX_MAJORS")),
                         ServerName);

}  // namespace limpera::matrix
