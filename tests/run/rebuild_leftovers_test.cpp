// A REINDEX TABLE CONCURRENTLY stopped in each of its phases leaves invalid
// "_ccnew"/"_ccold" indexes on the table and its TOAST table; the run drops
// exactly those and never an invalid index that was there before it. Each
// phase is held by sessions of the test's own (a lock, an advisory lock the
// index expression waits on, an old snapshot), which the monitor leaves
// alone because they are recent idle transactions.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "run_env.h"
#include "run/maintenance_run.h"
#include "run/rebuild_leftovers.h"
#include "run/quoted_text.h"
#include "run/run_cancel.h"

namespace limpera::runtest {
namespace {

using namespace std::chrono_literals;

TEST(RebuildLeftoverName, WhatARebuildNamesItsIndexes) {
  struct Case {
    const char* name;
    bool leftover;
  };
  const Case cases[] = {
      {"orders_pkey_ccnew", true},      {"orders_pkey_ccnew1", true},  {"orders_pkey_ccnew27", true},
      {"orders_pkey_ccold", true},      {"pg_toast_16384_index_ccold3", true},
      {"_ccnew", true},                 {"orders_pkey", false},       {"orders_ccnew_idx", false},
      {"orders_pkey_ccnewx", false},    {"orders_pkey_CCNEW", false}, {"ccnew", false},
      {"orders_pkey_ccne1", false},     {"", false},                  {"123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run::IsRebuildLeftoverName(c.name), c.leftover) << c.name;
}

TEST(RebuildLeftoverName, DropStatementQuotesBothNames) {
  EXPECT_EQ(run::DropIndexStatement("pg_toast", "pg_toast_1_index_ccnew"),
            "DROP INDEX CONCURRENTLY \"pg_toast\".\"pg_toast_1_index_ccnew\"");
  EXPECT_EQ(run::DropIndexStatement("Sales \"EU\"", "x; DROP TABLE t_ccnew"),
            "DROP INDEX CONCURRENTLY \"Sales \"\"EU\"\"\".\"x; DROP TABLE t_ccnew\"");
}

TEST(RebuildLeftoverName, RecordLeavesOutWhatDidNotHappen) {
  run::RebuildLeftovers l;
  l.dropped = {"\"public\".\"t_pkey_ccnew\""};
  l.notDropped = {{"\"pg_toast\".\"pg_toast_9_index_ccnew\"", "DROP INDEX CONCURRENTLY \"pg_toast\".\"pg_toast_9_index_ccnew\";",
                   run::kDropFailedReason}};
  EXPECT_EQ(run::LeftoversJSON(l),
            (json{{"dropped", {"\"public\".\"t_pkey_ccnew\""}},
                  {"not_dropped",
                   {{{"index", "\"pg_toast\".\"pg_toast_9_index_ccnew\""},
                     {"sql", "DROP INDEX CONCURRENTLY \"pg_toast\".\"pg_toast_9_index_ccnew\";"},
                     {"reason", "a remoção falhou"}}}}}));
  l.foundBefore = {"\"public\".\"t_pkey_ccold\""};
  EXPECT_EQ(run::LeftoversJSON(l)["found_before"], json::array({"\"public\".\"t_pkey_ccold\""}));
  l.uncheckedError = "no connection";
  l.uncheckedSql = "SELECT 1";
  const json j = run::LeftoversJSON(l);
  EXPECT_EQ(j["error"], "no connection");
  EXPECT_EQ(j["sql"], "SELECT 1");
}

class RebuildLeftovers : public RunTest {
 protected:
  // public.g: a primary key, an index whose expression waits on advisory
  // lock 4242 while another session holds it, a TOAST table, and two
  // invalid indexes of the user's own made before any run, one of them
  // named like a rebuild's copy of an index that does not exist.
  void MakeGatedTable() {
    Run("DROP TABLE IF EXISTS public.g; "
        "CREATE OR REPLACE FUNCTION public.gate(i int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(4242); RETURN i; END $$; "
        "CREATE TABLE public.g (id int PRIMARY KEY, v text); "
        "INSERT INTO public.g SELECT n, repeat(md5(n::text), 3) FROM generate_series(1, 2000) n; "
        "CREATE INDEX g_gate ON public.g ((public.gate(id)))");
    auto c = Open();
    for (const char* sql : {"CREATE UNIQUE INDEX CONCURRENTLY g_other_ccnew ON public.g ((id % 2))",
                            "CREATE UNIQUE INDEX CONCURRENTLY pre_bad ON public.g (left(v, 1))"}) {
      auto r = c.Exec(sql);
      ASSERT_FALSE(r) << "duplicates should make this fail: " << sql;
    }
    preexisting_ = Invalid();
    ASSERT_EQ(preexisting_.size(), 2u);
  }

  // (schema.name, oid) of every invalid index of g and its TOAST table.
  std::set<std::pair<std::string, long long>> Invalid(const std::string& table = "g") {
    auto c = Open();
    auto r = Manager()->ListInvalidIndexes(c, "public", table);
    EXPECT_TRUE(r) << r.error().message;
    std::set<std::pair<std::string, long long>> out;
    if (r)
      for (const auto& i : *r) out.insert({i.schema + "." + i.name, i.oid});
    return out;
  }

  // Valid index names of g, and the number of valid indexes of its TOAST table.
  std::pair<std::set<std::string>, int> ValidIndexes() {
    auto c = Open();
    auto r = c.Exec(
        "SELECT x.relname, i.indrelid = t.oid FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
        "JOIN pg_class t ON i.indrelid IN (t.oid, t.reltoastrelid) WHERE t.oid = 'public.g'::regclass AND i.indisvalid");
    std::pair<std::set<std::string>, int> out{{}, 0};
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return out;
    }
    for (int i = 0; i < r->Rows(); ++i) {
      if (r->Value<bool>(i, 1).value_or(false)) out.first.insert(r->Value<std::string>(i, 0).value_or(""));
      else ++out.second;
    }
    return out;
  }

  // The rebuild's progress phase, "" while it is not running.
  std::string Phase(db::pg::Conn& c, std::int32_t pid) {
    auto r = c.Exec("SELECT phase FROM pg_stat_progress_create_index WHERE pid = " + std::to_string(pid));
    if (!r || r->Rows() != 1) return "";
    return r->Value<std::string>(0, 0).value_or("");
  }

  // Waits until the run's rebuild sits in `phase`; its backend PID.
  std::int32_t WaitPhase(const std::string& phase) {
    auto c = Open();
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      auto handle = State()->Run();
      const std::int32_t pid = handle ? handle->GetPID() : 0;
      if (pid != 0) {
        seen = Phase(c, pid);
        if (seen == phase) return pid;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the rebuild never reached \"" << phase << "\" (last seen \"" << seen << "\")";
    return 0;
  }

  // Starts a run of the index phase alone over `table`, on a thread of its
  // own, with the run handle installed.
  std::future<void> StartRebuild(const std::string& table = "g") {
    InstallHandle();
    run::MaintenanceOptions o;
    o.maxCycles = 0;
    o.reindex = true;
    o.reindexAll = true;  // the table's rebuild whole, whatever its estimate
    o.targetTable = table;
    return std::async(std::launch::async, [state = State(), o] { RunMaintenance(state, o, FastTimings()); });
  }

  // What another session's REINDEX TABLE CONCURRENTLY of g leaves when it
  // stops mid-build, as a crash or another tool would leave it: its copies
  // of g_pkey, g_gate and the TOAST table's index. Their labels, as the
  // run's records write them.
  std::set<std::string> LeaveAnotherSessionsLeftovers() {
    auto gate = Open();
    Exec(gate, "BEGIN; SELECT pg_advisory_xact_lock(4242)");
    auto other = Open();
    const std::int32_t pid = other.BackendPID();
    auto rebuild = std::async(std::launch::async, [&other] { return other.Exec("REINDEX TABLE CONCURRENTLY public.g"); });
    auto admin = Open();
    for (int i = 0; i < 3000 && Phase(admin, pid) != "building index: scanning table"; ++i)
      std::this_thread::sleep_for(10ms);
    Exec(admin, "SELECT pg_cancel_backend(" + std::to_string(pid) + ")");
    EXPECT_EQ(rebuild.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(rebuild.get()) << "the other session's rebuild was meant to be stopped";
    Exec(gate, "COMMIT");
    std::set<std::string> out;
    for (const auto& [name, oid] : Invalid())
      if (!preexisting_.contains({name, oid})) {
        const auto dot = name.find('.');
        out.insert(run::EscapedTableLabel(name.substr(0, dot), name.substr(dot + 1)));
      }
    EXPECT_EQ(out.size(), 3u);
    return out;
  }

  std::set<std::pair<std::string, long long>> preexisting_;
};

std::set<std::string> textSet(const json& list) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// The sessions that hold a phase.
struct Holders {
  db::pg::Conn gate, writer, snapshot, reader, reader2;
};

TEST_F(RebuildLeftovers, StoppedInEachPhaseLeavesOnlyWhatWasThereBefore) {
  enum class Stop { Cancel, Terminate };
  struct Case {
    const char* phase;
    Stop stop;
    // Takes the phase's hold before the run starts, and may move the
    // rebuild on to the phase once it is running.
    std::function<void(Holders&)> before;
    std::function<void(Holders&)> during;
  };
  const auto exec = [](db::pg::Conn& c, const std::string& sql) {
    auto r = c.Exec(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  };
  const auto holdGate = [&, this](Holders& h) {
    h.gate = Open();
    exec(h.gate, "BEGIN; SELECT pg_advisory_xact_lock(4242)");
  };
  const auto holdReader = [&, this](Holders& h) {
    h.reader = Open();
    exec(h.reader, "BEGIN; SELECT count(*) FROM public.g");
  };
  const Case cases[] = {
      {"waiting for writers before build", Stop::Cancel,
       [&, this](Holders& h) {
         h.writer = Open();
         exec(h.writer, "BEGIN; LOCK TABLE public.g IN ROW EXCLUSIVE MODE");
       },
       nullptr},
      {"building index: scanning table", Stop::Cancel, holdGate, nullptr},
      // A lost connection instead of a cancel: the clean-up needs a new one.
      {"building index: scanning table", Stop::Terminate, holdGate, nullptr},
      {"waiting for writers before validation", Stop::Cancel, holdGate,
       [&, this](Holders& h) {
         WaitPhase("building index: scanning table");
         h.writer = Open();
         exec(h.writer, "BEGIN; LOCK TABLE public.g IN ROW EXCLUSIVE MODE");
         exec(h.gate, "COMMIT");
       }},
      {"waiting for old snapshots", Stop::Cancel, holdGate,
       [&, this](Holders& h) {
         WaitPhase("building index: scanning table");
         h.snapshot = Open();
         exec(h.snapshot, "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1");
         auto c = Open();
         exec(c, "SELECT txid_current()");  // a later transaction: the snapshot is older than the validation's
         exec(h.gate, "COMMIT");
       }},
      {"waiting for readers before marking dead", Stop::Cancel, holdReader, nullptr},
      {"waiting for readers before dropping", Stop::Cancel, holdReader,
       [&, this](Holders& h) {
         WaitPhase("waiting for readers before marking dead");
         h.reader2 = Open();
         exec(h.reader2, "BEGIN; SELECT count(*) FROM public.g");
         exec(h.reader, "COMMIT");
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.stop == Stop::Terminate ? " (connection lost)" : ""));
    MakeGatedTable();
    const auto before = PrintAll();
    Holders h;
    c.before(h);
    LogLines::Clear();
    State()->ReplaceRunInfo(std::nullopt);
    auto run = StartRebuild();
    if (c.during) c.during(h);
    const std::int32_t pid = WaitPhase(c.phase);
    if (pid != 0) {
      if (c.stop == Stop::Cancel) {
        run::CancelRun(*State()->Run());
      } else {
        auto killer = Open();
        exec(killer, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
      }
    }
    // The drops wait for every transaction on the table, as any DROP INDEX
    // CONCURRENTLY does: the holders go once the rebuild has stopped.
    auto admin = Open();
    for (int i = 0; i < 500 && pid != 0 && !Phase(admin, pid).empty(); ++i) std::this_thread::sleep_for(10ms);
    h = Holders{};
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run did not end";
    run.get();

    EXPECT_EQ(Invalid(), preexisting_) << "an invalid index was left behind or one made before was touched";
    EXPECT_EQ(ValidIndexes(), (std::pair<std::set<std::string>, int>{{"g_gate", "g_pkey"}, 1}));
    const json report = Report();
    ASSERT_EQ(report["index_optimizations"].size(), 1u) << report.dump();
    const json& record = report["index_optimizations"][0];
    EXPECT_EQ(record["outcome"], "ERROR");
    ASSERT_TRUE(record.contains("leftover_indexes")) << record.dump();
    const json& leftovers = record["leftover_indexes"];
    EXPECT_EQ(leftovers["not_dropped"], json::array());
    EXPECT_FALSE(leftovers.contains("error"));
    // every index of the table had a copy, so each phase leaves three:
    // the primary key's, the gate index's and the TOAST table's
    ASSERT_EQ(leftovers["dropped"].size(), 3u) << leftovers.dump();
    int toast = 0;
    for (const auto& d : leftovers["dropped"]) {
      const std::string name = d;
      toast += name.starts_with("\"pg_toast\".");
      EXPECT_TRUE(LogLines::Has("Índice inválido removido: " + name + " (reindexação de \"public\".\"g\" interrompida)"))
          << name;
    }
    EXPECT_EQ(toast, 1);
    EXPECT_EQ(PrintAll(), before) << "table contents changed";
    EXPECT_FALSE(State()->Run());
  }
}

// A drop that cannot be made (here: cancelled by someone else while a
// writer holds it up) is reported with the statement to run by hand, and
// that statement does the job; the clean-up goes on with the next one.
TEST_F(RebuildLeftovers, DropThatFailsIsReportedWithItsStatement) {
  MakeGatedTable();
  auto writer = Open();
  Exec(writer, "BEGIN; LOCK TABLE public.g IN ROW EXCLUSIVE MODE");
  LogLines::Clear();
  auto run = StartRebuild();
  ASSERT_NE(WaitPhase("waiting for writers before build"), 0);
  run::CancelRun(*State()->Run());

  // the first drop now waits for the writer, which the monitor spares
  auto admin = Open();
  bool dropWaits = false;
  for (int i = 0; i < 1000 && !dropWaits; ++i) {
    auto handle = State()->Run();
    const std::int32_t pid = handle ? handle->GetPID() : 0;
    auto r = admin.Exec("SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                        " AND query LIKE 'DROP INDEX CONCURRENTLY %' AND wait_event_type = 'Lock'");
    dropWaits = r && r->Rows() == 1;
    if (!dropWaits) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dropWaits) << "no drop waiting on the writer";
  // every drop still to come is stopped the same way while the writer stays
  while (run.wait_for(50ms) != std::future_status::ready)
    if (auto handle = State()->Run(); handle && handle->GetPID() != 0)
      Exec(admin, "SELECT pg_cancel_backend(" + std::to_string(handle->GetPID()) + ")");
  run.get();

  const json record = Report()["index_optimizations"][0];
  ASSERT_TRUE(record.contains("leftover_indexes")) << record.dump();
  const json& notDropped = record["leftover_indexes"]["not_dropped"];
  ASSERT_FALSE(notDropped.empty()) << record.dump();
  EXPECT_EQ(record["leftover_indexes"]["dropped"].size() + notDropped.size(), 3u);
  for (const auto& n : notDropped) {
    const std::string index = n["index"];
    EXPECT_TRUE(LogLines::Has("Falha ao remover índice inválido " + index +
                              " (reindexação de \"public\".\"g\" interrompida)"))
        << index;
    EXPECT_TRUE(LogLines::Has("Para remover à mão: " + n["sql"].get<std::string>())) << index;
    EXPECT_EQ(n["reason"], "a remoção falhou");
  }
  EXPECT_NE(Invalid(), preexisting_);

  Exec(writer, "ROLLBACK");
  for (const auto& n : notDropped) {
    auto c = Open();
    Exec(c, n["sql"].get<std::string>());
  }
  EXPECT_EQ(Invalid(), preexisting_);
}

// Names that need quoting everywhere: the drops name the leftovers
// correctly, on the table and in pg_toast.
TEST_F(RebuildLeftovers, TableWithANameThatNeedsQuoting) {
  const std::string name = "Mixed \"Q\"; ção";
  Run("CREATE TABLE public.\"Mixed \"\"Q\"\"; ção\" (id int PRIMARY KEY, v text); "
      "INSERT INTO public.\"Mixed \"\"Q\"\"; ção\" SELECT n, md5(n::text) FROM generate_series(1, 500) n");
  const auto before = PrintAll();
  auto writer = Open();
  Exec(writer, "BEGIN; LOCK TABLE public.\"Mixed \"\"Q\"\"; ção\" IN ROW EXCLUSIVE MODE");
  LogLines::Clear();
  auto run = StartRebuild(name);
  ASSERT_NE(WaitPhase("waiting for writers before build"), 0);
  run::CancelRun(*State()->Run());
  auto admin = Open();
  for (int i = 0; i < 500 && !Phase(admin, State()->Run() ? State()->Run()->GetPID() : 0).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  Exec(writer, "ROLLBACK");
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  run.get();

  EXPECT_EQ(Invalid(name), (std::set<std::pair<std::string, long long>>{}));
  const json leftovers = Report()["index_optimizations"][0]["leftover_indexes"];
  EXPECT_EQ(leftovers["not_dropped"], json::array()) << leftovers.dump();
  ASSERT_EQ(leftovers["dropped"].size(), 2u) << leftovers.dump();
  std::set<std::string> dropped(leftovers["dropped"].begin(), leftovers["dropped"].end());
  EXPECT_TRUE(dropped.contains("\"public\".\"Mixed \\\"Q\\\"; ção_pkey_ccnew\"")) << leftovers.dump();
  EXPECT_EQ(PrintAll(), before);
}

// A rebuild's own monitor never cancels it: blocked past the monitor's time
// limit by a writer (which it must spare), the rebuild waits, the writer
// keeps its session and its row, and the rebuild completes once the writer
// commits, so there is nothing to clean up.
TEST_F(RebuildLeftovers, ItsMonitorOutwaitsABlockerInsteadOfCancellingTheRebuild) {
  MakeGatedTable();
  auto writer = Open();
  // The last statement is a read, so the table is not skipped as busy; the
  // insert makes the session a writer, which the monitor never signals.
  Exec(writer, "BEGIN; INSERT INTO public.g VALUES (100000, 'w'); SELECT 1");
  LogLines::Clear();
  const auto timings = FastTimings();  // what StartRebuild runs with
  auto run = StartRebuild();
  const std::int32_t pid = WaitPhase("waiting for writers before build");
  ASSERT_NE(pid, 0);
  std::this_thread::sleep_for(timings.monitor.cancelTimeout * 5 / 2);

  auto admin = Open();
  EXPECT_EQ(Phase(admin, pid), "waiting for writers before build") << "the rebuild was stopped";
  EXPECT_NE(run.wait_for(0s), std::future_status::ready);
  Exec(writer, "SELECT 1");  // the writer's session survived
  Exec(writer, "COMMIT");
  const auto before = PrintAll();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run did not end";
  run.get();

  const json report = Report();
  const json record = report["index_optimizations"][0];
  EXPECT_EQ(record["outcome"], "SUCCESS") << record.dump();
  EXPECT_FALSE(record.contains("leftover_indexes")) << record.dump();
  EXPECT_EQ(Invalid(), preexisting_);
  EXPECT_EQ(ValidIndexes(), (std::pair<std::set<std::string>, int>{{"g_gate", "g_pkey"}, 1}));
  EXPECT_EQ(PrintAll(), before) << "table contents changed";
}

// A rebuild that completes drops nothing and its record says nothing about
// leftovers; the invalid indexes made before stay.
TEST_F(RebuildLeftovers, CompletedRebuildTouchesNoInvalidIndex) {
  MakeGatedTable();
  InstallHandle();
  run::MaintenanceOptions o;
  o.maxCycles = 0;
  o.reindex = true;
  o.reindexAll = true;  // the table's rebuild whole, whatever its estimate
  o.targetTable = "g";
  RunMaintenance(State(), o, FastTimings());
  const json record = Report()["index_optimizations"][0];
  EXPECT_EQ(record["outcome"], "SUCCESS");
  EXPECT_FALSE(record.contains("leftover_indexes"));
  EXPECT_EQ(Invalid(), preexisting_);
}


// Leftovers another session's interrupted rebuild left (a crash, another
// tool) are dropped by the next run before it rebuilds the table: before
// the cycles when they rewrite it with VACUUM FULL (which would otherwise
// make the copy of an ordinary index valid, a duplicate every write pays
// for), and before the rebuild of the index phase. The user's own invalid
// indexes stay.
TEST_F(RebuildLeftovers, LeftoversOfAnotherSessionAreDroppedBeforeTheTableIsRebuilt) {
  enum class Where { IndexRecord, Report };
  struct Case {
    const char* name;
    bool full, reindex;
    int cycles;
    Where where;
  };
  const Case cases[] = {
      {"index phase alone", false, true, 0, Where::IndexRecord},
      {"VACUUM FULL cycles alone", true, false, 1, Where::Report},
      {"VACUUM FULL cycles, then the index phase", true, true, 1, Where::Report},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeGatedTable();
    const auto leftovers = LeaveAnotherSessionsLeftovers();
    const auto before = PrintAll();
    LogLines::Clear();
    State()->ReplaceRunInfo(std::nullopt);
    InstallHandle();
    run::MaintenanceOptions o;
    o.useFull = c.full;
    o.reindex = c.reindex;
    o.reindexAll = true;
    o.maxCycles = c.cycles;
    o.targetTable = "g";
    RunMaintenance(State(), o, FastTimings());

    EXPECT_EQ(Invalid(), preexisting_) << "a leftover stayed, or the user's own invalid index went";
    EXPECT_EQ(ValidIndexes(), (std::pair<std::set<std::string>, int>{{"g_gate", "g_pkey"}, 1}))
        << "a leftover became a valid duplicate";
    EXPECT_EQ(PrintAll(), before) << "table contents changed";
    const json report = Report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["outcome"], "completed") << report.dump();
    const json* record = nullptr;
    if (c.where == Where::Report) {
      ASSERT_TRUE(report.contains("leftover_indexes")) << report.dump();
      record = &report["leftover_indexes"];
      EXPECT_EQ(textSet((*record)["found_before"]), leftovers) << record->dump();
      const auto events = Of("leftover_indexes");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(textSet(events[0]["dropped"]), leftovers);
    } else {
      ASSERT_EQ(report["index_optimizations"].size(), 1u) << report.dump();
      const json& opt = report["index_optimizations"][0];
      EXPECT_EQ(opt["outcome"], "SUCCESS");
      ASSERT_TRUE(opt.contains("leftover_indexes")) << opt.dump();
      record = &opt["leftover_indexes"];
      EXPECT_EQ(textSet((*record)["found_before"]), leftovers) << record->dump();
      for (const auto& i : opt["indexes"])
        EXPECT_FALSE(leftovers.contains(run::EscapedTableLabel("public", i["name"].get<std::string>())))
            << "listed as an index: " << i.dump();
      const auto done = Of("reindex_table_done");
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0]["leftover_indexes"], *record);
    }
    EXPECT_EQ(textSet((*record)["dropped"]), leftovers) << record->dump();
    EXPECT_EQ((*record)["not_dropped"], json::array());
    if (c.reindex && c.where == Where::Report) {
      EXPECT_FALSE(report["index_optimizations"][0].contains("leftover_indexes")) << "nothing was left for the phase";
    }
    for (const auto& name : leftovers)
      EXPECT_TRUE(LogLines::Has("Índice inválido removido: " + name +
                                " (deixado por uma reindexação interrompida de \"public\".\"g\")"))
          << name;
    EXPECT_EQ(CheckEventOrder(Events()), "") << json(Types()).dump();
  }
}

// The copies a rebuild in progress in another session is building look
// like leftovers (invalid, named "_ccnew" beside their bases) but are that
// session's work: the run leaves them alone, and that rebuild completes.
TEST_F(RebuildLeftovers, CopiesAnotherSessionIsBuildingAreLeftAlone) {
  MakeGatedTable();
  auto gate = Open();
  Exec(gate, "BEGIN; SELECT pg_advisory_xact_lock(4242)");
  auto other = Open();
  const std::int32_t pid = other.BackendPID();
  auto rebuild = std::async(std::launch::async, [&other] { return other.Exec("REINDEX TABLE CONCURRENTLY public.g"); });
  auto admin = Open();
  for (int i = 0; i < 3000 && Phase(admin, pid) != "building index: scanning table"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Phase(admin, pid), "building index: scanning table");
  ASSERT_EQ(Invalid().size(), preexisting_.size() + 3);

  // The VACUUM FULL then waits for the rebuild (a writer the monitor
  // spares) until its monitor gives it up.
  InstallHandle();
  run::MaintenanceOptions o;
  o.useFull = true;
  o.reindex = false;
  o.maxCycles = 1;
  o.targetTable = "g";
  auto run = std::async(std::launch::async, [state = State(), o] { RunMaintenance(state, o, FastTimings()); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the run waited on the other session's copies";
  run.get();
  EXPECT_EQ(Phase(admin, pid), "building index: scanning table") << "the other session's rebuild was disturbed";
  EXPECT_FALSE(Report().contains("leftover_indexes")) << Report().dump();

  Exec(gate, "COMMIT");
  ASSERT_EQ(rebuild.wait_for(60s), std::future_status::ready);
  const auto done = rebuild.get();
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_EQ(Invalid(), preexisting_);
  EXPECT_EQ(ValidIndexes(), (std::pair<std::set<std::string>, int>{{"g_gate", "g_pkey"}, 1}));
}

// The first cancel stops the rebuild and lets its clean-up run; a second
// one stops the clean-up too: the drop waiting for a writer at once, and
// no other begins. What is left is said with the statement to run by hand,
// in the log, the events and the report, and those statements work.
TEST_F(RebuildLeftovers, ASecondCancelStopsTheCleanUpAndSaysWhatItLeft) {
  MakeGatedTable();
  auto writer = Open();
  Exec(writer, "BEGIN; LOCK TABLE public.g IN ROW EXCLUSIVE MODE");
  LogLines::Clear();
  auto run = StartRebuild();
  ASSERT_NE(WaitPhase("waiting for writers before build"), 0);
  run::CancelRun(*State()->Run());

  auto admin = Open();
  bool dropWaits = false;
  for (int i = 0; i < 1000 && !dropWaits; ++i) {
    auto handle = State()->Run();
    const std::int32_t pid = handle ? handle->GetPID() : 0;
    auto r = admin.Exec("SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                        " AND query LIKE 'DROP INDEX CONCURRENTLY %' AND wait_event_type = 'Lock'");
    dropWaits = r && r->Rows() == 1;
    if (!dropWaits) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dropWaits) << "no drop waiting on the writer";
  const auto handle = State()->Run();
  ASSERT_TRUE(handle);
  run::CancelRun(*handle);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "the clean-up went on after the second cancel";
  run.get();
  EXPECT_EQ(LogLines::Starting("Cancelamento solicitado novamente pelo usuário: a limpeza dos índices também é "
                               "interrompida (backend alvo pid=")
                .size(),
            1u);

  const json report = Report();
  EXPECT_EQ(report["outcome"], "cancelled");
  const json record = report["index_optimizations"][0];
  ASSERT_TRUE(record.contains("leftover_indexes")) << record.dump();
  const json& left = record["leftover_indexes"];
  // The TOAST table's copy goes first and waits for nobody (the writer
  // holds g only); the drop of the next one waited for the writer until
  // the second cancel, and the last one never began.
  ASSERT_EQ(left["dropped"].size(), 1u) << left.dump();
  EXPECT_TRUE(left["dropped"][0].get<std::string>().starts_with("\"pg_toast\".")) << left.dump();
  ASSERT_EQ(left["not_dropped"].size(), 2u) << left.dump();
  const auto done = Of("reindex_table_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["leftover_indexes"], left);
  for (const auto& n : left["not_dropped"]) {
    const std::string index = n["index"], sql = n["sql"];
    EXPECT_EQ(sql, "DROP INDEX CONCURRENTLY " + index + ";");
    EXPECT_EQ(n["reason"], "interrompida pelo segundo cancelamento");
    EXPECT_TRUE(LogLines::Has("Índice inválido não removido: " + index + " (interrompida pelo segundo cancelamento)"))
        << index;
    EXPECT_TRUE(LogLines::Has("Para remover à mão: " + sql)) << sql;
  }

  Exec(writer, "ROLLBACK");
  for (const auto& n : left["not_dropped"]) {
    auto c = Open();
    Exec(c, n["sql"].get<std::string>());
  }
  EXPECT_EQ(Invalid(), preexisting_);
}


// A table the phase skips because a session is writing to it keeps its
// leftovers (a drop would wait for the writer): the record and the event
// say which they are, with the statements to run by hand.
TEST_F(RebuildLeftovers, ABusyTableKeepsItsLeftoversAndSaysWhichTheyAre) {
  MakeGatedTable();
  const auto leftovers = LeaveAnotherSessionsLeftovers();
  auto writer = Open();
  auto w = std::async(std::launch::async, [&writer] {
    return writer.Exec("UPDATE public.g SET v = v WHERE id = 1 AND pg_sleep(2) IS NOT NULL").has_value();
  });
  auto admin = Open();
  for (int i = 0; i < 200; ++i) {
    auto n = admin.QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'UPDATE public.g%'");
    if (n && *n == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  LogLines::Clear();
  InstallHandle();
  run::MaintenanceOptions o;
  o.useFull = false;
  o.maxCycles = 0;
  o.reindex = true;
  o.reindexAll = true;  // the table's rebuild whole, whatever its estimate
  o.targetTable = "g";
  RunMaintenance(State(), o, FastTimings());
  EXPECT_TRUE(w.get());

  const json record = Report()["index_optimizations"][0];
  EXPECT_EQ(record["outcome"], "SKIPPED") << record.dump();
  ASSERT_TRUE(record.contains("leftover_indexes")) << record.dump();
  const json& left = record["leftover_indexes"];
  EXPECT_EQ(textSet(left["found_before"]), leftovers);
  EXPECT_EQ(left["dropped"], json::array());
  std::set<std::string> notDropped;
  for (const auto& n : left["not_dropped"]) {
    notDropped.insert(n["index"].get<std::string>());
    EXPECT_EQ(n["reason"], "operação em andamento na tabela");
    EXPECT_TRUE(LogLines::Has("Para remover à mão: " + n["sql"].get<std::string>())) << n.dump();
  }
  EXPECT_EQ(notDropped, leftovers);
  const auto skipped = Of("reindex_table");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["skipped"], true);
  EXPECT_EQ(skipped[0]["leftover_indexes"], left);
  EXPECT_EQ(Invalid().size(), preexisting_.size() + 3) << "nothing was dropped";
}

}  // namespace
}  // namespace limpera::runtest
