// The figures the reports list carries for the trend chart, read back from
// report files as a run and an analysis write them, and from files an
// older version wrote without them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "reports/analysis_report.h"
#include "reports/report_store.h"
#include "run/run_records.h"
#include "support/data_folder.h"

namespace limpera::run {
namespace {

using nlohmann::json;
using vacuum::VacuumOutcome;
using vacuum::VacuumResult;

VacuumResult table(const char* name, VacuumOutcome o, std::optional<std::int64_t> before,
                   std::optional<std::int64_t> after, std::int64_t deadBefore, std::optional<std::int64_t> deadAfter) {
  VacuumResult r;
  r.table.schema = "public";
  r.table.name = name;
  r.table.qualifiedName = std::string("\"public\".\"") + name + "\"";
  r.outcome = o;
  r.sizeBefore = before;
  r.sizeAfter = after;
  r.deadBefore = deadBefore;
  r.deadAfter = deadAfter;
  return r;
}

json maintenance(const char* id, std::vector<VacuumResult> rs, std::int64_t savedBytes) {
  MaintenanceReportInput in;
  in.dbname = "loja";
  in.savedBytes = savedBytes;
  for (const auto& r : rs) in.results.push_back(ResultJSON({}, r));
  json doc = BuildMaintenanceReport(in, std::chrono::system_clock::now());
  doc["id"] = id;
  return doc;
}

TEST(ReportTrend, ListCarriesTheFiguresOfEachKindOfReport) {
  testsupport::DataFolder folder;
  const reports::ReportStore store(folder.Path() / "reports");

  // A full run: one table shrank, one failed (nothing measured after it: its
  // figures after are null, and it counts as unchanged), one skipped by the
  // server likewise, one whose figures after could not be read (left out of
  // both sums), and a quick run that estimates nothing.
  auto shrunk = table("orders", VacuumOutcome::Success, 10 << 20, 4 << 20, 500, 20);
  shrunk.bloatBefore = 37.5;
  shrunk.bloatAfter = 1.2;
  auto failed = table("items", VacuumOutcome::Error, 1000, std::nullopt, 300, std::nullopt);
  failed.bloatBefore = 50;
  auto skipped = table("theirs", VacuumOutcome::Skipped, 2000, std::nullopt, 70, std::nullopt);
  skipped.bloatBefore = 10;
  auto unread = table("lost", VacuumOutcome::Success, 3 << 20, std::nullopt, 900, std::nullopt);
  unread.bloatBefore = 60;
  ASSERT_TRUE(store.SaveReport(maintenance("rep_full", {shrunk, failed, skipped, unread}, 6 << 20)));
  ASSERT_TRUE(store.SaveReport(
      maintenance("rep_quick", {table("a", VacuumOutcome::Success, 8192, 8192, 40, 0)}, 0)));

  reports::AnalysisSnapshot snap;
  snap.dbname = "loja";
  snap.tables = json::array({{{"qualified_name", "\"public\".\"a\""}, {"n_dead_tup", 500}},
                             {{"qualified_name", "\"public\".\"b\""}, {"n_dead_tup", 900}}});
  // A table without an estimate records 0 recoverable bytes: it is not counted.
  snap.estimates = json::array({{{"table", "\"public\".\"a\""}, {"bloat_pct", 12.5}, {"recoverable_bytes", 1024}},
                                {{"table", "\"public\".\"b\""}, {"bloat_pct", nullptr}, {"recoverable_bytes", 0}}});
  auto analysisDoc = reports::BuildAnalysisReport(snap, std::chrono::system_clock::now());
  analysisDoc["id"] = "rep_analysis";
  ASSERT_TRUE(store.SaveReport(analysisDoc));
  snap.estimates = json::array({{{"table", "\"public\".\"a\""}, {"bloat_pct", nullptr}, {"recoverable_bytes", 0}}});
  analysisDoc = reports::BuildAnalysisReport(snap, std::chrono::system_clock::now());
  analysisDoc["id"] = "rep_analysis_no_estimate";
  ASSERT_TRUE(store.SaveReport(analysisDoc));

  // Files as an older version left them: no saved_bytes, results without
  // dead tuples or estimates, and values of the wrong kind.
  const std::map<std::string, std::string> old = {
      {"rep_old_bare", R"({"id":"rep_old_bare","type":"maintenance","dbname":"loja","saved_pretty":"1.5 MB",
          "results":[{"table":"t","outcome":"SUCCESS","size_saved_pretty":"1.5 MB"}]})"},
      {"rep_old_sizes", R"({"id":"rep_old_sizes","type":"maintenance","dbname":"loja",
          "results":[{"size_saved":1000,"dead_before":7},{"size_saved":24,"dead_before":"8","dead_after":-1},
                     "not a record",{"size_before":100,"bloat_before":"10"}]})"},
      {"rep_old_analysis", R"({"id":"rep_old_analysis","type":"analysis","dbname":"loja","tables":"none"})"},
  };
  for (const auto& [id, text] : old) std::ofstream(store.Folder() / (id + ".json")) << text;

  std::map<std::string, json> byId;
  for (const auto& s : store.ListReports()) byId[s["id"]] = s;
  ASSERT_EQ(byId.size(), 7u);

  struct Case {
    const char* id;
    json saved, deadBefore, deadAfter, bloatBefore, bloatAfter;
  };
  const Case cases[] = {
      // 37.5% of 10 MiB + 50% of 1000 B + 10% of 2000 B; after: 1.2% of 4 MiB and the failed and
      // skipped tables as they were. The unread table is in neither sum.
      {"rep_full", 6 << 20, 870, 390, 3932160 + 500 + 200, 50331 + 500 + 200},
      {"rep_quick", 0, 40, 0, nullptr, nullptr},
      {"rep_analysis", nullptr, 1400, nullptr, 1024, nullptr},
      {"rep_analysis_no_estimate", nullptr, 1400, nullptr, nullptr, nullptr},
      {"rep_old_bare", nullptr, nullptr, nullptr, nullptr, nullptr},
      // dead tuples before without any after: no pair to add
      {"rep_old_sizes", 1024, nullptr, nullptr, nullptr, nullptr},
      {"rep_old_analysis", nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const json& s = byId[c.id];
    EXPECT_EQ(s["saved_bytes"], c.saved) << c.id;
    EXPECT_EQ(s["dead_before"], c.deadBefore) << c.id;
    EXPECT_EQ(s["dead_after"], c.deadAfter) << c.id;
    EXPECT_EQ(s["bloat_bytes_before"], c.bloatBefore) << c.id;
    EXPECT_EQ(s["bloat_bytes_after"], c.bloatAfter) << c.id;
    // The keys that were there before keep their values.
    EXPECT_EQ(s["dbname"], "loja") << c.id;
  }
  EXPECT_EQ(byId["rep_old_bare"]["saved_pretty"], "1.5 MB");
}

}  // namespace
}  // namespace limpera::run
