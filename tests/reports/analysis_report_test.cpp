#include "reports/analysis_report.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fmtutil/fmtutil.h"
#include "support/data_folder.h"
#include "support/log_capture.h"

namespace limpera::reports {
namespace {

using json = nlohmann::json;
using testsupport::LogCapture;
using TempFolder = testsupport::DataFolder;

AnalysisSnapshot diagnosis() {
  AnalysisSnapshot s;
  s.dbname = "vendas";
  s.dbSizePretty = "1.2 GB";
  s.dbSizeBytes = 1288490189;
  s.tables = json::array({{{"qualified_name", "\"public\".\"a\""}, {"n_dead_tup", 500}},
                          {{"qualified_name", "\"public\".\"b\""}, {"n_dead_tup", 900}}});
  s.estimates = json::array({{{"table", "\"public\".\"a\""}, {"bloat_pct", 12.5}, {"recoverable_bytes", 1024}},
                             {{"table", "\"public\".\"b\""}, {"bloat_pct", nullptr}, {"recoverable_bytes", 0}}});
  s.potential = {{"total_recoverable_pretty", "1.0 kB"}, {"n_actionable", 2}, {"avg_bloat_pct", 12.5}};
  s.analyzedAt = "2026-03-07T14:05:09-03:00";
  return s;
}

TEST(AnalysisReport, CarriesTheDiagnosisUnchanged) {
  const auto now = std::chrono::system_clock::now();
  const auto s = diagnosis();
  EXPECT_EQ(BuildAnalysisReport(s, now), (json{{"type", "analysis"},
                                              {"title", "Análise diagnóstica — vendas"},
                                              {"dbname", "vendas"},
                                              {"created_at", fmtutil::ISODate(now)},
                                              {"analyzed_at", "2026-03-07T14:05:09-03:00"},
                                              {"tables_count", 2},
                                              {"db_size_before", "1.2 GB"},
                                              {"db_size_after", "1.2 GB"},
                                              {"db_size_before_bytes", 1288490189},
                                              {"db_size_after_bytes", 1288490189},
                                              {"saved_pretty", "1.0 kB"},
                                              {"potential", s.potential},
                                              {"tables", s.tables},
                                              {"estimates", s.estimates},
                                              {"outcome", "analyzed"}}));
}

// The figures may be older than the report: without the moment they were
// read the report says so (null) instead of passing its own time off as theirs.
TEST(AnalysisReport, UnknownAnalysisMomentIsNull) {
  auto s = diagnosis();
  s.analyzedAt.clear();
  EXPECT_TRUE(BuildAnalysisReport(s, std::chrono::system_clock::now())["analyzed_at"].is_null());
}

TEST(AnalysisReport, SavedSpaceFallsBackToZeroBytes) {
  // Four ways for the text to be unusable: no potential at all, an empty text, a missing key, and
  // a number where a string belongs. The last would throw if it were read as a string without a
  // type check.
  const json potentials[] = {json(nullptr), json{{"total_recoverable_pretty", ""}}, json{{"n_actionable", 1}},
                             json{{"total_recoverable_pretty", 5}}};
  for (const auto& p : potentials) {
    auto s = diagnosis();
    s.potential = p;
    auto doc = BuildAnalysisReport(s, std::chrono::system_clock::now());
    EXPECT_EQ(doc["saved_pretty"], "0 B") << p;
    // The fallback touches saved_pretty alone; the potential is still recorded as it was given.
    EXPECT_EQ(doc["potential"], p) << p;
  }
}

TEST(AnalysisReport, NothingSelectedOrNoTablesIsNothingToSave) {
  TempFolder root;
  ReportStore store(root.Path() / "reports");
  auto noDb = diagnosis();
  noDb.dbname = "";
  auto noTables = diagnosis();
  noTables.tables = json::array();
  auto notAList = diagnosis();
  // Null instead of an array: the check has to cope with a list that was never filled in, not just
  // with an empty one.
  notAList.tables = nullptr;
  LogCapture log;
  for (const auto& s : {noDb, noTables, notAList}) {
    auto r = SaveAnalysisReport(store, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Nenhuma análise recente para salvar.");
  }
  // Having nothing to save is an ordinary answer, so it leaves no log line, and the refusal comes
  // before the store creates its folder.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "reports"));
}

TEST(AnalysisReport, SavingStoresTheReportAndLogsIt) {
  TempFolder root;
  ReportStore store(root.Path() / "reports");
  LogCapture log;
  auto first = SaveAnalysisReport(store, diagnosis());
  auto second = SaveAnalysisReport(store, diagnosis());
  ASSERT_TRUE(first && second);
  // Saving the same diagnosis twice gives two reports; the second must not replace the first.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Análise diagnóstica salva: db=vendas tabelas=2 relatório=" + *first,
                             "Análise diagnóstica salva: db=vendas tabelas=2 relatório=" + *second}));
  auto doc = store.GetReport(*first);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["id"], *first);
  EXPECT_EQ((*doc)["outcome"], "analyzed");
  EXPECT_EQ((*doc)["db_size_before"], (*doc)["db_size_after"]);
  auto list = store.ListReports();
  ASSERT_EQ(list.size(), 2u);
  // Both reports hold the same figures, so looking at the first entry works whichever of them is
  // listed first.
  EXPECT_EQ(list[0]["type"], "analysis");
  EXPECT_EQ(list[0]["saved_pretty"], "1.0 kB");
}

TEST(AnalysisReport, AFailedWriteIsReportedNotPassedOffAsSaved) {
  TempFolder root;
  // A regular file where a parent folder is needed makes the write fail even for root, which
  // permission bits would not.
  std::ofstream(root.Path() / "blocker") << "x";
  ReportStore store(root.Path() / "blocker" / "reports");
  LogCapture log;
  auto r = SaveAnalysisReport(store, diagnosis());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Falha ao salvar relatório.");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The caller gets just the general message, while the log names the report. The id ends in
  // random digits, so the line is compared by its start.
  EXPECT_TRUE(lines[0].starts_with("Falha ao salvar relatório rep_")) << lines[0];
}

}  // namespace
}  // namespace limpera::reports
