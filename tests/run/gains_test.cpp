// What a run gained, measured against what the test reads itself: the
// sizes of each table split into heap, TOAST and indexes before and after,
// the estimate beside the bytes freed, the estimate after a rewrite taken
// afresh, the index phase's savings in the totals, no index rebuilt twice
// (nor every index of a database in which nothing qualified), a targeted
// table rewritten once, and the dead rows a held snapshot keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "fmtutil/fmtutil.h"
#include "run/index_phase.h"
#include "run/maintenance_run.h"
#include "run_env.h"

namespace limpera::runtest {
namespace {

using run::RunMaintenance;

run::MaintenanceOptions Options(int maxCycles, bool full, bool reindex, std::string target = "") {
  run::MaintenanceOptions o;
  o.threshold = 1.0;
  o.minDead = 10;
  o.useFull = full;
  o.reindex = reindex;
  o.maxCycles = maxCycles;
  o.targetTable = std::move(target);
  return o;
}

// Where a table's bytes sit now, read the test's own way.
struct Sizes {
  long long total = -1;
  long long toast = -1;
  long long indexes = -1;
  long long heap() const { return total - toast - indexes; }
};

class RunGains : public RunTest {
 protected:
  void RunNow(const run::MaintenanceOptions& o) {
    InstallHandle();
    RunMaintenance(State(), o, FastTimings());
    EXPECT_FALSE(State()->Run()) << "the run left its handle installed";
  }
  Sizes Read(const std::string& table) {
    auto c = Open();
    auto r = c.Exec(
        "SELECT pg_total_relation_size(c.oid), COALESCE(pg_total_relation_size(NULLIF(c.reltoastrelid, 0)), 0), "
        "pg_indexes_size(c.oid) FROM pg_class c WHERE c.oid = $1::regclass",
        db::pg::Params(table));
    if (!r || r->Rows() != 1) {
      ADD_FAILURE() << "cannot size " << table;
      return {};
    }
    return {r->Value<std::int64_t>(0, 0).value_or(-1), r->Value<std::int64_t>(0, 1).value_or(-1),
            r->Value<std::int64_t>(0, 2).value_or(-1)};
  }
  // The result record of one table in the report.
  static json ResultOf(const json& report, const std::string& table) {
    for (const auto& r : report["results"])
      if (r["table"] == table) return r;
    return nullptr;
  }
  static void ExpectParts(const json& parts, const Sizes& s) {
    ASSERT_TRUE(parts.is_object()) << parts;
    EXPECT_EQ(parts["heap"], s.heap());
    EXPECT_EQ(parts["toast"], s.toast);
    EXPECT_EQ(parts["indexes"], s.indexes);
  }
  static long long Sum(const json& parts) {
    return parts["heap"].get<long long>() + parts["toast"].get<long long>() + parts["indexes"].get<long long>();
  }
};

// A full run of a table whose bytes are mostly TOAST and of one that falls
// from over 1 MiB to well under it: the parts add up to the sizes, the
// figures after are the sizes the table has now, the freed bytes per part
// are the differences, the estimate is set beside them, the estimate after
// the rewrite is a new one, and the index phase, asked for every index,
// leaves both tables alone.
TEST_F(RunGains, FullRunReportsWhereTheBytesWereFreedAndSkipsFreshIndexes) {
  Run("CREATE TABLE public.toasty (id int PRIMARY KEY, doc text); "
      "ALTER TABLE public.toasty ALTER COLUMN doc SET STORAGE EXTERNAL; "
      "INSERT INTO public.toasty SELECT g, repeat(md5(g::text), 200) FROM generate_series(1, 600) g; "
      "DELETE FROM public.toasty WHERE id % 4 <> 0; "
      "CREATE TABLE public.shrinks (id int PRIMARY KEY, v text); "
      "INSERT INTO public.shrinks SELECT g, repeat(md5(g::text), 4) FROM generate_series(1, 12000) g; "
      "DELETE FROM public.shrinks WHERE id % 10 <> 0; ANALYZE public.toasty; ANALYZE public.shrinks");
  const auto before = PrintAll();
  const Sizes shrinksBefore = Read("public.shrinks");
  ASSERT_GE(shrinksBefore.total, 1048576);
  LogLines::Clear();

  auto every = Options(1, true, true);
  every.reindexAll = true;
  RunNow(every);
  EXPECT_EQ(PrintAll(), before);
  const json report = Report();
  ASSERT_TRUE(report.is_object());

  long long savedSum = 0;
  for (const std::string name : {"toasty", "shrinks"}) {
    SCOPED_TRACE(name);
    const json r = ResultOf(report, "\"public\".\"" + name + "\"");
    ASSERT_TRUE(r.is_object()) << report["results"].dump();
    ASSERT_EQ(r["outcome"], "SUCCESS");
    EXPECT_EQ(r["action"], "Otimização completa de tabela");
    // After: exactly what the table holds now (the index phase left it).
    ExpectParts(r["size_parts_after"], Read("public." + name));
    EXPECT_EQ(Sum(r["size_parts_before"]), r["size_before"]);
    EXPECT_EQ(Sum(r["size_parts_after"]), r["size_after"]);
    for (const char* part : {"heap", "toast", "indexes"})
      EXPECT_EQ(r["space_freed"][part],
                r["size_parts_before"][part].get<long long>() - r["size_parts_after"][part].get<long long>())
          << part;
    EXPECT_EQ(Sum(r["space_freed"]), r["size_saved"]);
    savedSum += r["size_saved"].get<long long>();
    // The estimate before, in bytes, and how far it was from the truth.
    ASSERT_TRUE(r["bloat_before"].is_number()) << r.dump();
    const auto estimated = std::llround(r["bloat_before"].get<double>() / 100.0 * r["size_before"].get<double>());
    EXPECT_EQ(r["estimated_recoverable"], estimated);
    EXPECT_EQ(r["estimate_error"], estimated - r["size_saved"].get<long long>());
    // Nothing held the horizon: every dead row could go.
    EXPECT_EQ(r["dead_not_removable"], 0);
    EXPECT_EQ(r["dead_after"], 0);
  }
  const json toasty = ResultOf(report, "\"public\".\"toasty\"");
  EXPECT_GT(toasty["space_freed"]["toast"].get<long long>(), toasty["space_freed"]["heap"].get<long long>());
  const json shrinks = ResultOf(report, "\"public\".\"shrinks\"");
  EXPECT_GT(shrinks["space_freed"]["heap"].get<long long>(), 0);
  EXPECT_GT(shrinks["space_freed"]["indexes"].get<long long>(), 0);
  // Under 1 MiB after: its estimate is still taken afresh, and nine rows in
  // ten gone is a different table.
  EXPECT_LT(shrinks["size_after"].get<long long>(), 1048576);
  ASSERT_TRUE(shrinks["bloat_after"].is_number()) << shrinks.dump();
  EXPECT_LT(shrinks["bloat_after"].get<double>(), shrinks["bloat_before"].get<double>());

  EXPECT_EQ(report["saved_bytes"], savedSum);
  EXPECT_EQ(report["reindex_saved_bytes"], 0);

  // Both were rewritten: their indexes are new, none is rebuilt again.
  EXPECT_TRUE(Of("reindex_table_done").empty());
  const auto skipped = Of("reindex_table");
  ASSERT_EQ(skipped.size(), 2u);
  for (const auto& e : skipped) {
    EXPECT_EQ(e["skipped"], true);
    EXPECT_EQ(e["reason"], "índices recriados pela otimização completa");
  }
  ASSERT_EQ(report["index_optimizations"].size(), 2u);
  for (const auto& rec : report["index_optimizations"]) {
    EXPECT_EQ(rec["outcome"], "SKIPPED");
    EXPECT_EQ(rec["reason"], "índices recriados pela otimização completa");
    EXPECT_FALSE(rec["indexes"].empty());
  }
  EXPECT_TRUE(LogLines::Has("Reindexação \"public\".\"shrinks\" IGNORADA: índices recriados pela otimização completa"));
  EXPECT_TRUE(LogLines::Starting("Reindexação \"public\".\"shrinks\" SUCCESS").empty());
}

// A quick run leaves a table's indexes as large as its rows made them; the
// index phase rebuilds them and what that freed is in the table's record,
// its event, the report's total and the summary. A clean table did not
// qualify: its indexes are not touched. A second run finds nothing to do
// and rebuilds nothing.
TEST_F(RunGains, QuickRunCreditsTheIndexPhaseAndRebuildsOnlyWhatQualified) {
  Run("CREATE TABLE public.idxbloat (id int PRIMARY KEY, v text); CREATE INDEX idxbloat_v ON public.idxbloat (v); "
      "INSERT INTO public.idxbloat SELECT g, md5(g::text) FROM generate_series(1, 30000) g; "
      "DELETE FROM public.idxbloat WHERE id % 10 <> 0; "
      "CREATE TABLE public.clean (id int PRIMARY KEY, v text); "
      "INSERT INTO public.clean SELECT g, md5(g::text) FROM generate_series(1, 3000) g; ANALYZE");
  const auto before = PrintAll();
  const Sizes cleanBefore = Read("public.clean");
  LogLines::Clear();

  RunNow(Options(1, false, true));
  EXPECT_EQ(PrintAll(), before);
  const json report = Report();
  ASSERT_TRUE(report.is_object());

  std::set<std::string> rebuilt;
  for (const auto& e : Of("reindex_table")) rebuilt.insert(e["table"]);
  EXPECT_EQ(rebuilt, (std::set<std::string>{"\"public\".\"idxbloat\""}));
  const auto done = Of("reindex_table_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true);
  ASSERT_EQ(report["index_optimizations"].size(), 1u);
  const json rec = report["index_optimizations"][0];
  ASSERT_EQ(rec["outcome"], "SUCCESS");
  const Sizes now = Read("public.idxbloat");
  EXPECT_EQ(rec["size_after"], now.total);
  ExpectParts(rec["size_parts_after"], now);
  EXPECT_EQ(rec["size_saved"], rec["size_before"].get<long long>() - rec["size_after"].get<long long>());
  EXPECT_EQ(rec["size_parts_before"]["heap"], rec["size_parts_after"]["heap"]) << "a rebuild leaves the heap";
  EXPECT_GT(rec["size_saved"].get<long long>(), 0);
  EXPECT_EQ(rec["size_saved_pretty"], fmtutil::FmtBytes(rec["size_saved"]));
  EXPECT_EQ(done[0]["size_saved"], rec["size_saved"]);

  long long tables = 0;
  for (const auto& r : report["results"]) tables += r["size_saved"].get<long long>();
  EXPECT_EQ(report["reindex_saved_bytes"], rec["size_saved"]);
  EXPECT_EQ(report["saved_bytes"], tables + rec["size_saved"].get<long long>());
  const json summary = Of("run_summary")[0];
  EXPECT_EQ(summary["saved_bytes"], report["saved_bytes"]);
  EXPECT_EQ(summary["saved_pretty"], fmtutil::FmtBytes(report["saved_bytes"]));
  EXPECT_EQ(summary["reindex_saved_bytes"], rec["size_saved"]);
  EXPECT_EQ(Read("public.clean").total, cleanBefore.total);

  // Nothing qualifies any more: the phase runs and rebuilds nothing.
  State()->ReplaceRunInfo(std::nullopt);
  LogLines::Clear();
  RunNow(Options(1, false, true));
  EXPECT_EQ(Of("reindex_started").size(), 1u);
  EXPECT_EQ(Of("reindex_done").size(), 1u);
  EXPECT_TRUE(Of("reindex_table").empty());
  EXPECT_EQ(Report()["index_optimizations"], json::array());
  EXPECT_EQ(Report()["reindex_saved_bytes"], 0);
  EXPECT_TRUE(LogLines::Has("Otimização de índices: nenhuma tabela qualificada nesta execução"));
  EXPECT_EQ(Read("public.idxbloat").total, now.total);
}

// A single-table run whose table is clean after its first statement takes
// it up once; the next cycle finds it within the limits and the run ends
// there, in either mode.
TEST_F(RunGains, TargetedTableIsMaintainedOnceWhenItComesOutClean) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "quick");
    const std::string name = full ? "target_full" : "target_quick";
    MakeTable(name, 3000, 40, 2);
    MakeTable(name + "_other", 2000, 40, 2);
    State()->ReplaceRunInfo(std::nullopt);
    RunNow(Options(10, full, false, "public." + name));
    const auto started = Of("table_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(Of("table_done")[0]["result"]["table"], "\"public\".\"" + name + "\"");
    EXPECT_EQ(Of("run_done")[0]["reason"], "clean");
    const json report = Report();
    EXPECT_EQ(report["cycles_executed"], 2);
    ASSERT_EQ(report["results"].size(), 1u);
    EXPECT_EQ(report["results"][0]["outcome"], "SUCCESS");
  }
}

// A snapshot held by another session while the rows are deleted keeps
// them: the run says per table how many the server could not remove yet,
// and logs one line about it instead of the statement's whole report. Once
// the snapshot is gone the count is 0 and nothing is said.
TEST_F(RunGains, HeldSnapshotShowsDeadRowsNotYetRemovable) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "quick");
    const std::string name = full ? "held_full" : "held_quick";
    Run("CREATE TABLE public." + name + " (id int PRIMARY KEY, v text); INSERT INTO public." + name +
        " SELECT g, md5(g::text) FROM generate_series(1, 2000) g; "
        "CREATE TABLE IF NOT EXISTS public.elsewhere (id int); ANALYZE");
    auto holder = Open();
    // The snapshot is taken on another table: a lock on this one would only
    // make the run's monitor end the holder.
    Exec(holder, "BEGIN ISOLATION LEVEL REPEATABLE READ");
    Exec(holder, "SELECT count(*) FROM public.elsewhere");
    Run("DELETE FROM public." + name + " WHERE id % 2 = 0");
    LogLines::Clear();
    State()->ReplaceRunInfo(std::nullopt);
    RunNow(Options(1, full, false, "public." + name));
    const json held = Of("table_done")[0]["result"];
    ASSERT_EQ(held["outcome"], "SUCCESS") << held.dump();
    EXPECT_EQ(held["dead_not_removable"], 1000);
    EXPECT_EQ(LogLines::Starting("\"public\".\"" + name + "\": 1000 linhas mortas ainda não removíveis").size(), 1u);
    for (const auto& line : LogLines::All()) EXPECT_EQ(line.find("[INFO"), std::string::npos) << line;
    EXPECT_EQ(ResultOf(Report(), "\"public\".\"" + name + "\"")["dead_not_removable"], 1000);

    Exec(holder, "COMMIT");
    LogLines::Clear();
    State()->ReplaceRunInfo(std::nullopt);
    RunNow(Options(1, full, false, "public." + name));
    const json freed = Of("table_done")[0]["result"];
    EXPECT_EQ(freed["dead_not_removable"], 0);
    EXPECT_EQ(freed["dead_after"], 0);
    EXPECT_TRUE(LogLines::Starting("\"public\".\"" + name + "\": ").empty());
  }
}

}  // namespace
}  // namespace limpera::runtest
