// Which indexes the index phase rebuilds: by default those whose estimated
// bloat reaches the run's threshold, alone, on any table whatever its dead
// rows; with reindexAll every table whole. Told from the server's own
// record of each index's file (a rebuild gives it a new one).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "run/index_phase.h"
#include "run/maintenance_run.h"
#include "run_env.h"

namespace limpera::runtest {
namespace {

using run::RunMaintenance;

class IndexScope : public RunTest {
 protected:
  // public.sparse: nine rows in ten deleted, then vacuumed (no dead row
  // left, its primary key as large as before); sparse_fresh made after, so
  // compact. public.compact: never deleted from.
  void MakeTables() {
    Run("DROP TABLE IF EXISTS public.sparse, public.compact; "
        "CREATE TABLE public.sparse (id int PRIMARY KEY, v text); "
        "INSERT INTO public.sparse SELECT g, md5(g::text) FROM generate_series(1, 40000) g; "
        "DELETE FROM public.sparse WHERE id % 10 <> 0");
    Run("VACUUM ANALYZE public.sparse");
    Run("CREATE INDEX sparse_fresh ON public.sparse (v); "
        "CREATE TABLE public.compact (id int PRIMARY KEY, v text); "
        "INSERT INTO public.compact SELECT g, md5(g::text) FROM generate_series(1, 4000) g; ANALYZE public.compact");
  }
  // Each index of the public tables by name, with its file.
  std::map<std::string, long long> Files() {
    auto c = Open();
    auto r = c.Exec(
        "SELECT i.relname::text, i.relfilenode::bigint FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
        "JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = 'public'");
    std::map<std::string, long long> out;
    if (!r) {
      ADD_FAILURE() << "cannot read the indexes";
      return out;
    }
    for (int i = 0; i < r->Rows(); ++i) out[r->Value<std::string>(i, 0).value_or("")] = r->Value<std::int64_t>(i, 1).value_or(-1);
    return out;
  }
  void RunNow(const run::MaintenanceOptions& o) {
    State()->ReplaceRunInfo(std::nullopt);
    InstallHandle();
    RunMaintenance(State(), o, FastTimings());
    EXPECT_FALSE(State()->Run()) << "the run left its handle installed";
  }
};

// No cycle runs (nothing has dead rows anyway): the phase alone decides.
TEST_F(IndexScope, RebuildsWhatIsBloatedOrEverythingOnRequest) {
  struct Case {
    const char* name;
    bool all;
    double threshold;
    std::set<std::string> tables;                          // taken up, in reindex_table events
    std::set<std::string> rebuilt;                         // indexes given a new file
    std::map<std::string, std::set<std::string>> named;    // rebuilt_indexes per table record
  };
  const std::set<std::string> every = {"sparse_pkey", "sparse_fresh", "compact_pkey"};
  const std::vector<Case> cases = {
      {"bloated", false, 1.0, {"\"public\".\"sparse\""}, {"sparse_pkey"}, {{"\"public\".\"sparse\"", {"sparse_pkey"}}}},
      // Nine tenths of the key's pages are to gain: a share above that is not reached.
      {"bloated above its share", false, 95.0, {}, {}, {}},
      {"all", true, 1.0, {"\"public\".\"sparse\"", "\"public\".\"compact\""}, every,
       {{"\"public\".\"sparse\"", {"sparse_pkey", "sparse_fresh"}}, {"\"public\".\"compact\"", {"compact_pkey"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTables();
    const auto before = Files();
    ASSERT_EQ(before.size(), every.size());
    const auto rows = PrintAll();
    run::MaintenanceOptions o;
    o.threshold = c.threshold;
    o.minDead = 10;
    o.maxCycles = 0;
    o.reindexAll = c.all;
    RunNow(o);

    EXPECT_EQ(CheckEventOrder(Events()), "");
    EXPECT_EQ(PrintAll(), rows);
    std::set<std::string> taken;
    for (const auto& e : Of("reindex_table")) {
      EXPECT_FALSE(e.contains("skipped")) << e.dump();
      taken.insert(e["table"]);
      // One by one only where the scope picked them.
      EXPECT_EQ(e.contains("bloated_indexes"), !c.all) << e.dump();
    }
    EXPECT_EQ(taken, c.tables);
    const auto after = Files();
    std::set<std::string> changed;
    for (const auto& [index, file] : after) {
      ASSERT_TRUE(before.contains(index)) << index << " appeared";
      if (before.at(index) != file) changed.insert(index);
    }
    EXPECT_EQ(changed, c.rebuilt);

    const json report = Report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["reindex_scope"], c.all ? "all" : "bloated");
    EXPECT_EQ(Of("run_started").at(0)["reindex_scope"], c.all ? "all" : "bloated");
    std::map<std::string, std::set<std::string>> named;
    for (const auto& rec : report["index_optimizations"]) {
      EXPECT_EQ(rec["outcome"], "SUCCESS") << rec.dump();
      const std::set<std::string> names(rec["rebuilt_indexes"].begin(), rec["rebuilt_indexes"].end());
      EXPECT_EQ(rec["indexes_rebuilt"], names.size());
      named[rec["table"]] = names;
    }
    EXPECT_EQ(named, c.named);
    if (!c.all && !c.rebuilt.empty()) {
      EXPECT_GT(report["reindex_saved_bytes"].get<long long>(), 0);
    }
  }
}

// The single-table target narrows either scope; under the default its
// bloated index still has to be there.
TEST_F(IndexScope, TargetNarrowsTheScope) {
  struct Case {
    std::string target;
    bool all;
    std::set<std::string> rebuilt;
  };
  const std::vector<Case> cases = {
      {"public.compact", false, {}},
      {"public.compact", true, {"compact_pkey"}},
      {"sparse", false, {"sparse_pkey"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.all ? " all" : " bloated"));
    MakeTables();
    const auto before = Files();
    run::MaintenanceOptions o;
    o.maxCycles = 0;
    o.targetTable = c.target;
    o.reindexAll = c.all;
    RunNow(o);
    std::set<std::string> changed;
    for (const auto& [index, file] : Files())
      if (before.at(index) != file) changed.insert(index);
    EXPECT_EQ(changed, c.rebuilt);
    EXPECT_EQ(Report()["index_optimizations"].size(), c.rebuilt.empty() ? 0u : 1u);
  }
}

// The rule itself at its edges: the share is of the index's pages, reached
// or not, and an exclusion constraint's index is never rebuilt alone.
TEST(IndexIsBloated, ComparesRecoverableBytesWithTheIndexPages) {
  struct Case {
    std::int64_t bytes;
    std::int64_t recoverable;
    bool exclusion;
    double threshold;
    bool bloated;
  };
  const Case cases[] = {
      {819200, 8192, false, 1.0, true},     // exactly 1 %
      {819200, 8191, false, 1.0, false},    // just under
      {819200, 0, false, 0.0, false},       // nothing to gain, whatever the threshold
      {819200, 8192, false, 0.0, true},
      {819200, 409600, true, 1.0, false},   // an exclusion constraint's
      {0, 0, false, 0.0, false},
      {819200, 409600, false, 50.0, true},
      {819200, 409600, false, 50.1, false},
  };
  for (const auto& c : cases) {
    const db::IndexBloat b{.schema = "s", .table = "t", .index = "i", .bytes = c.bytes,
                           .recoverableBytes = c.recoverable, .exclusion = c.exclusion};
    EXPECT_EQ(run::IndexIsBloated(b, c.threshold), c.bloated)
        << c.bytes << " " << c.recoverable << " " << c.exclusion << " " << c.threshold;
  }
}

}  // namespace
}  // namespace limpera::runtest
