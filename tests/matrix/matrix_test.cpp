// Every case on a real server of every supported major: connect, diagnosis,
// activity, runs and their live progress, cancels in the middle of each long
// statement, wraparound, exact measurement, and another session's temporary
// table left alone, the estimate part by part and what holds back the
// horizon. The server's log is checked after each case (MatrixTest).
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/database_manager.h"
#include "db/horizon.h"
#include "db/online_rewrite.h"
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

  // Which candidates a full run rewrites online: a table with a primary key
  // (a partition's inherited one as well) from 19 on; the unlogged table and
  // the one without any index offline, each saying why. Older servers are
  // not asked and say nothing.
  struct Online {
    const char* table;
    bool online;
    const char* reasonHas;  // a word of the reason when offline
  };
  const Online online[] = {
      {"\"public\".\"dead\"", true, ""},
      {"\"public\".\"parted_a\"", true, ""},
      {"\"public\".\"parted_b\"", true, ""},
      {"\"public\".\"loose\"", false, "UNLOGGED"},
      {"\"public\".\"Odd \"\"name\"\"\"", false, "chave primária"},
  };
  for (const auto& o : online) {
    const auto t = std::find_if(candidates["tables"].begin(), candidates["tables"].end(),
                                [&](const json& r) { return r.value("qualified_name", "") == o.table; });
    ASSERT_NE(t, candidates["tables"].end()) << o.table;
    if (VersionNum() < 190000) {
      EXPECT_FALSE(t->contains("online_rewrite")) << t->dump();
      EXPECT_FALSE(t->contains("online_rewrite_reason")) << t->dump();
      continue;
    }
    EXPECT_EQ(t->value("online_rewrite", !o.online), o.online) << t->dump();
    if (o.online) {
      EXPECT_FALSE(t->contains("online_rewrite_reason")) << t->dump();
    } else {
      EXPECT_NE(text(*t, "online_rewrite_reason").find(o.reasonHas), std::string::npos) << t->dump();
    }
  }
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
      App().StartRun({{"quick", false}, {"reindex", true}, {"reindex_scope", "all"}, {"max_cycles", 1},
                      {"threshold", 0}, {"min_dead", 0}, {"online_rewrite", true}});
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
  // Which statement rewrote each table: from 19 the ones with a primary key
  // online, the others by VACUUM FULL with the reason; before 19 VACUUM FULL
  // alone, with no reason to give. The table_done events say the same.
  const bool rewritesOnline = VersionNum() >= 190000;
  struct Rewrite {
    const char* table;
    bool online;  // from 19
  };
  const Rewrite rewrites[] = {
      {"\"public\".\"dead\"", true},      {"\"public\".\"parted_a\"", true},
      {"\"public\".\"parted\"", false},   {"\"public\".\"loose\"", false},
      {"\"public\".\"Odd \"\"name\"\"\"", false}, {"\"public\".\"summary\"", false},
  };
  std::map<std::string, json> doneEvents;
  for (const auto& e : App().Events())
    if (e.value("type", "") == "table_done") doneEvents[e["result"].value("table", "")] = e["result"];
  for (const auto& w : rewrites) {
    const bool online = rewritesOnline && w.online;
    for (const auto& r : results) {
      if (r.value("table", "") != w.table) continue;
      EXPECT_EQ(text(r, "statement"), online ? "REPACK (CONCURRENTLY)" : "VACUUM FULL") << r.dump();
      EXPECT_EQ(text(doneEvents[w.table], "statement"), text(r, "statement")) << w.table;
      if (online || !rewritesOnline) {
        EXPECT_TRUE(r["online_rewrite_reason"].is_null()) << r.dump();
      } else {
        EXPECT_FALSE(text(r, "online_rewrite_reason").empty()) << r.dump();
      }
    }
  }
  // Half its rows were deleted: whichever statement rewrote it, it shrank.
  for (const auto& r : results)
    if (r.value("table", "") == "\"public\".\"dead\"") {
      const auto sizeBefore = r.value("size_before", std::int64_t{0});
      EXPECT_GT(sizeBefore, 0) << r.dump();
      EXPECT_LT(r.value("size_after", sizeBefore), sizeBefore * 3 / 4) << r.dump();
    }
  // Every table was rewritten: the phase names each and rebuilds none again.
  const auto indexes = report["index_optimizations"];
  EXPECT_FALSE(indexes.empty());
  for (const auto& r : indexes) {
    EXPECT_EQ(r.value("outcome", ""), "SKIPPED") << outcomesOf(indexes);
    EXPECT_EQ(r.value("reason", ""), "índices recriados pela otimização completa") << r.dump();
  }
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
  // From 19 the full rewrite of a table with a primary key is the online one.
  const Case cases[] = {
      {VersionNum() >= 190000 ? "REPACK (CONCURRENTLY" : "VACUUM (FULL, VERBOSE, ANALYZE)",
       {{"quick", false}, {"reindex", false}, {"online_rewrite", true}}},
      {"VACUUM (VERBOSE, ANALYZE)", {{"quick", true}, {"reindex", false}}},
      {"ANALYZE", {{"analyze_only", true}}},
      {"REINDEX TABLE CONCURRENTLY", {{"quick", true}, {"reindex", true}, {"reindex_scope", "all"}}},
  };
  const auto relations = Scalar("SELECT count(*)::bigint FROM pg_catalog.pg_class");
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
    // An online rewrite decodes the changes made meanwhile through a
    // temporary replication slot and builds a new heap: neither outlives
    // the cancel.
    EXPECT_EQ(Scalar("SELECT count(*)::bigint FROM pg_catalog.pg_replication_slots WHERE database = current_database()"), 0) << c.statement;
    EXPECT_EQ(Scalar("SELECT count(*)::bigint FROM pg_catalog.pg_class"), relations) << c.statement;
  }
}

// A reader polling the table all through a full run is never held on a
// server that rewrites online: the copy and the index builds run beside it
// and only the swap at the end takes the table, for a moment. VACUUM FULL
// would hold it for the whole rewrite, the slow index's 1.5 s rebuild
// included. The reader's own waits are what is measured.
TEST_P(MatrixTest, OnlineRewriteNeverHoldsAReader) {
  if (VersionNum() < 190000) GTEST_SKIP() << "no online rewrite before PostgreSQL 19";
  MakeSlowKeyTable("busy", 3000);
  WaitDeadTuples("public.busy", 1500);
  const auto before = Prints();
  ConnectAndSelect(1, 100);

  std::atomic<bool> stop = false;
  std::vector<double> waitsMs;
  std::string readerError;
  std::thread reader([&] {
    auto c = Open();
    while (!stop) {
      const auto t0 = std::chrono::steady_clock::now();
      auto n = c.QueryValue<std::int64_t>("SELECT count(*)::bigint FROM public.busy WHERE id = 1");
      if (!n) {
        readerError = n.error().message;
        return;
      }
      waitsMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(5ms);
    }
  });
  const json started = App().StartRun({{"quick", false}, {"reindex", false}, {"table", "public.busy"},
                                       {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0},
                                       {"online_rewrite", true}});
  const bool ended = started.value("ok", false) && App().WaitRunEnd();
  stop = true;
  reader.join();
  ASSERT_TRUE(ended) << started.dump();
  ASSERT_TRUE(readerError.empty()) << readerError;

  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  const json& result = report["results"][0];
  EXPECT_EQ(result.value("outcome", ""), "SUCCESS") << result.dump();
  EXPECT_EQ(text(result, "statement"), "REPACK (CONCURRENTLY)") << result.dump();
  // The rewrite takes over a second: the reader went on all through it.
  ASSERT_GT(waitsMs.size(), 50u);
  EXPECT_LT(*std::max_element(waitsMs.begin(), waitsMs.end()), 1000.0);
  EXPECT_EQ(Prints(), before);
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

// A snapshot held by another session while rows are deleted keeps them:
// each server's VERBOSE report, in its own wording, gives the count the
// run's result carries, for the quick and the full statement alike.
// A transaction's snapshot keeps the rows deleted after it: every rewrite
// leaves them, says how many, and keeps them for that snapshot. On 19 a run
// that asks for online rewrites still rewrites offline while such a
// snapshot is held, since REPACK (CONCURRENTLY) would make the table read
// empty for it; one that does not ask rewrites offline and says why.
TEST_P(MatrixTest, HeldSnapshotLeavesDeadRowsNotYetRemovable) {
  struct Case {
    const char* name;
    bool quick, online;
  };
  const bool v19 = VersionNum() >= 190000;
  for (const Case c : {Case{"held_q", true, false}, Case{"held_f", false, false}, Case{"held_o", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Sql("CREATE TABLE public." + name + " (id int PRIMARY KEY, v text); INSERT INTO public." + name +
        " SELECT g, md5(g::text) FROM generate_series(1, 2000) g; "
        "CREATE TABLE IF NOT EXISTS public.elsewhere (id int); ANALYZE");
    auto holder = Open();
    Exec(holder, "BEGIN ISOLATION LEVEL REPEATABLE READ");
    Exec(holder, "SELECT count(*) FROM public.elsewhere");
    Sql("DELETE FROM public." + name + " WHERE id % 4 = 0");
    ConnectAndSelect(0, 0);
    const json started = App().StartRun({{"quick", c.quick}, {"reindex", false}, {"max_cycles", 1},
                                         {"table", "public." + name}, {"online_rewrite", c.online}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();
    ASSERT_TRUE(App().WaitRunEnd());
    const json report = App().Report();
    ASSERT_TRUE(report.is_object()) << "no report";
    EXPECT_EQ(report["online_rewrite"], c.online);
    ASSERT_EQ(report["results"].size(), 1u) << report.dump();
    const json& r = report["results"][0];
    EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << r.dump();
    EXPECT_EQ(r["dead_not_removable"], 500) << r.dump();
    if (!c.quick) {
      EXPECT_EQ(text(r, "statement"), "VACUUM FULL") << r.dump();
      if (!v19) {
        EXPECT_TRUE(r["online_rewrite_reason"].is_null()) << r.dump();
      } else if (c.online) {
        EXPECT_NE(text(r, "online_rewrite_reason").find("snapshot aberto (PID " + std::to_string(holder.BackendPID())),
                  std::string::npos)
            << r.dump();
      } else {
        EXPECT_EQ(text(r, "online_rewrite_reason"), db::kOnlineRewriteNotAsked) << r.dump();
      }
    }
    // The snapshot taken before the delete still reads every row.
    auto seen = holder.QueryValue<std::int64_t>("SELECT count(*) FROM public." + name);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, 2000);
    Exec(holder, "COMMIT");
  }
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
      App().StartRun({{"quick", false}, {"reindex", true}, {"reindex_scope", "all"}, {"max_cycles", 3},
                      {"threshold", 0}, {"min_dead", 0}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(App().WaitRunEnd());
  const json report = App().Report();
  ASSERT_TRUE(report.is_object()) << "no report";
  for (const char* list : {"results", "index_optimizations"}) {
    for (const auto& r : report[list]) {
      EXPECT_NE(r.value("table", ""), temp) << list;
      // A table the run rewrote has new indexes: its rebuild is skipped.
      const bool rewritten = r.value("reason", "") == "índices recriados pela otimização completa";
      EXPECT_EQ(r.value("outcome", ""), rewritten ? "SKIPPED" : "SUCCESS") << list << ": " << outcomesOf(report[list]);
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

// A table with an index and out-of-line values, half of it deleted: each
// part of the estimate (heap, TOAST, indexes), built from this major's own
// pg_stats and catalogue, is within reach of what VACUUM FULL gives back of
// that part, and the parts add up to the table's figure.
TEST_P(MatrixTest, EstimatePartsMatchWhatTheRewriteGivesBack) {
  Sql("CREATE TABLE public.parts (id int PRIMARY KEY, k int, v text); "
      "ALTER TABLE public.parts ALTER COLUMN v SET STORAGE EXTERNAL; "
      "CREATE INDEX parts_k ON public.parts (k); "
      "INSERT INTO public.parts SELECT g, g % 100, CASE WHEN g % 5 = 0 THEN repeat(md5(g::text), 100) END "
      "FROM generate_series(1, 20000) g; "
      "DELETE FROM public.parts WHERE id % 2 = 0; ANALYZE public.parts");
  WaitDeadTuples("public.parts", 10000);
  const json selected = ConnectAndSelect(1, 100);
  const json& e = selected["estimates"]["\"public\".\"parts\""];
  ASSERT_TRUE(e.is_object()) << selected["estimates"].dump();

  const auto partBytes = [this](const char* size) {
    return Scalar(fmt::format("SELECT {} FROM pg_class c WHERE c.oid = 'public.parts'::regclass", size));
  };
  struct Part {
    const char* key;
    const char* size;  // the part's bytes now, over its pg_class row c
  } parts[] = {
      {"recoverable_heap_bytes",
       "pg_relation_size(c.oid) + pg_relation_size(c.oid, 'fsm') + pg_relation_size(c.oid, 'vm')"},
      {"recoverable_toast_bytes", "pg_relation_size(c.reltoastrelid) + pg_indexes_size(c.reltoastrelid)"},
      {"recoverable_index_bytes", "pg_indexes_size(c.oid)"},
  };
  std::vector<std::int64_t> before;
  for (const auto& p : parts) before.push_back(partBytes(p.size));
  Sql("VACUUM FULL public.parts");
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    SCOPED_TRACE(parts[i].key);
    const std::int64_t truth = before[i] - partBytes(parts[i].size);
    ASSERT_TRUE(e[parts[i].key].is_number_integer()) << e.dump();
    const auto estimate = e[parts[i].key].get<std::int64_t>();
    sum += estimate;
    EXPECT_GT(truth, 8192) << "the case gives back something of every part";
    EXPECT_LE(std::abs(estimate - truth), truth / 4 + 2 * 8192)
        << "estimated " << estimate << ", the rewrite gave back " << truth << " on PostgreSQL " << Major();
  }
  EXPECT_EQ(e["recoverable_bytes"], sum) << e.dump();
}

// What holds back this database's xmin horizon, read from this major's
// views (pg_stat_activity, pg_prepared_xacts, pg_replication_slots and
// pg_stat_replication differ across majors): a held snapshot and a prepared
// transaction are each named with the dead rows a VACUUM after them could
// not remove; a slot that holds no xmin is not named.
TEST_P(MatrixTest, HorizonNamesWhatKeepsDeadRows) {
  Sql("CREATE TABLE public.kept (id int, v text); "
      "INSERT INTO public.kept SELECT g, md5(g::text) FROM generate_series(1, 3000) g; ANALYZE public.kept");
  auto snapshot = Open();
  auto prepared = Open();
  // Ended whatever the case's outcome: a prepared transaction would keep
  // the database from being dropped, a slot the server's WAL.
  struct Release {
    db::pg::Conn c;
    ~Release() {
      (void)c.Exec("ROLLBACK PREPARED 'limpera_matrix_gid'");
      (void)c.Exec("SELECT pg_drop_replication_slot('limpera_matrix_slot')");
    }
  } release{Open()};
  Exec(snapshot, "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM public.kept");
  Exec(prepared, "CREATE TABLE public.scratch (id int)");
  Exec(prepared, "BEGIN; INSERT INTO public.scratch VALUES (1); PREPARE TRANSACTION 'limpera_matrix_gid'");
  Sql("SELECT pg_create_physical_replication_slot('limpera_matrix_slot', true)");
  Sql("DELETE FROM public.kept WHERE id <= 700");
  Sql("VACUUM public.kept");
  // Before 15 the statistics process takes the VACUUM's report in a moment
  // after: the dead rows it kept count against a holder once it has.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       Scalar("SELECT count(*) FROM pg_stat_user_tables WHERE relid = 'public.kept'::regclass "
              "AND last_vacuum IS NOT NULL AND n_dead_tup >= 700") == 0 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }

  const auto mgr = db::New(Db().Params());
  auto c = mgr->Connect(Db().name());
  ASSERT_TRUE(c) << c.error().message;
  const auto horizon = mgr->GetHorizon(*c, std::chrono::seconds(0));
  ASSERT_TRUE(horizon) << "the horizon statement failed on PostgreSQL " << Major();
  EXPECT_TRUE(horizon->complete);
  std::map<db::HolderKind, const db::HorizonHolder*> byKind;
  for (const auto& h : horizon->holders) {
    EXPECT_NE(h.name, "limpera_matrix_slot") << "a slot without an xmin holds nothing";
    byKind.emplace(h.kind, &h);
  }
  ASSERT_TRUE(byKind.count(db::HolderKind::Session)) << "the snapshot is not named";
  ASSERT_TRUE(byKind.count(db::HolderKind::Prepared)) << "the prepared transaction is not named";
  const auto& session = *byKind[db::HolderKind::Session];
  EXPECT_EQ(session.pid, snapshot.BackendPID());
  EXPECT_EQ(session.state, "idle in transaction");
  EXPECT_EQ(session.deadRowsHeld, 700);
  const auto& xact = *byKind[db::HolderKind::Prepared];
  EXPECT_EQ(xact.name, "limpera_matrix_gid");
  EXPECT_EQ(xact.deadRowsHeld, 700);
  EXPECT_EQ(horizon->deadRowsHeld, 700);

  const json selected = ConnectAndSelect(1, 100);
  ASSERT_TRUE(selected["horizon"].is_object()) << selected.dump();
  EXPECT_EQ(selected["horizon"]["dead_rows_held"], 700) << selected["horizon"].dump();
}

INSTANTIATE_TEST_SUITE_P(Servers, MatrixTest, ::testing::ValuesIn(ServersFromEnv("LIMPERA_MATRIX_MAJORS")),
                         ServerName);

}  // namespace limpera::matrix
