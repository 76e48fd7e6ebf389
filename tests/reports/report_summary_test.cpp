#include "reports/report_summary.h"

#include <gtest/gtest.h>

namespace limpera::reports {
namespace {

using json = nlohmann::json;

TEST(ReportSummary, FillsEveryKeyFromTheDocumentOrItsDefault) {
  const json full = {{"id", "rep_1"},           {"type", "analysis"},       {"title", "T"},
                     {"dbname", "app"},         {"created_at", "2026-03-07T14:05:09-03:00"},
                     {"tables_count", 7},       {"saved_pretty", "6.0 MB"}, {"db_size_before", "10 MB"},
                     {"db_size_after", "4 MB"}, {"mode", "rápido"},         {"outcome", "cancelled"},
                     {"results", json::array()}};
  EXPECT_EQ(ReportSummary(full, "file-stem"),
            (json{{"id", "rep_1"}, {"type", "analysis"}, {"title", "T"}, {"dbname", "app"},
                  {"created_at", "2026-03-07T14:05:09-03:00"}, {"tables_count", 7}, {"saved_pretty", "6.0 MB"},
                  {"db_size_before", "10 MB"}, {"db_size_after", "4 MB"}, {"mode", "rápido"},
                  {"outcome", "cancelled"}, {"saved_bytes", nullptr}, {"dead_before", nullptr},
                  {"dead_after", nullptr}, {"bloat_bytes_before", nullptr}, {"bloat_bytes_after", nullptr},
                  {"estimate_error_abs_bytes", nullptr}}));

  const json defaults = {{"id", "x"},           {"type", "maintenance"}, {"title", ""},
                         {"dbname", ""},         {"created_at", ""},      {"tables_count", 0},
                         {"saved_pretty", "0 B"}, {"db_size_before", "—"}, {"db_size_after", "—"},
                         {"mode", ""},           {"outcome", "completed"},
                         {"saved_bytes", nullptr}, {"dead_before", nullptr}, {"dead_after", nullptr},
                         {"bloat_bytes_before", nullptr}, {"bloat_bytes_after", nullptr},
                         {"estimate_error_abs_bytes", nullptr}};
  EXPECT_EQ(ReportSummary(json::object(), "x"), defaults);
}

TEST(ReportSummary, ReadsOddValuesLeniently) {
  struct Case {
    const char* name;
    json doc;
    const char* key;
    json want;
  };
  const Case cases[] = {
      {"empty id uses the file name", {{"id", ""}}, "id", "stem"},
      {"numeric id uses the file name", {{"id", 5}}, "id", "stem"},
      {"empty type stays empty", {{"type", ""}}, "type", ""},
      {"non-text type", {{"type", 3}}, "type", "maintenance"},
      {"fractional count truncates", {{"tables_count", 12.9}}, "tables_count", 12},
      {"negative fraction truncates toward zero", {{"tables_count", -2.7}}, "tables_count", -2},
      {"count as a list", {{"tables_count", json::array({1})}}, "tables_count", 0},
      {"null count", {{"tables_count", nullptr}}, "tables_count", 0},
      {"empty saved text", {{"saved_pretty", ""}}, "saved_pretty", "0 B"},
      {"empty size", {{"db_size_after", ""}}, "db_size_after", "—"},
      {"non-text size", {{"db_size_before", 100}}, "db_size_before", "—"},
      {"empty outcome", {{"outcome", ""}}, "outcome", "completed"},
      {"a failed run's outcome", {{"outcome", "failed"}}, "outcome", "failed"},
      {"non-text title", {{"title", json::object()}}, "title", ""},
      {"fractional saved bytes truncate", {{"saved_bytes", 10.9}}, "saved_bytes", 10},
      {"negative saved bytes", {{"saved_bytes", -5}}, "saved_bytes", nullptr},
      {"saved bytes past 64 bits", {{"saved_bytes", 1e300}}, "saved_bytes", nullptr},
      {"saved bytes as text", {{"saved_bytes", "10"}}, "saved_bytes", nullptr},
      {"results not a list", {{"results", json::object({{"dead_before", 3}})}}, "dead_before", nullptr},
      {"analysis tables not a list", {{"type", "analysis"}, {"tables", 3}}, "dead_before", nullptr},
      // An over- and an under-estimate add up as they are off, never cancel out;
      // a table without an estimate (null) or with an unreadable one is left out.
      {"estimate errors add up in magnitude",
       {{"results", json::array({{{"estimate_error", 3000}}, {{"estimate_error", -1000}}, {{"estimate_error", nullptr}},
                                 {{"estimate_error", "5"}}})}},
       "estimate_error_abs_bytes", 4000},
      {"no estimate in any table", {{"results", json::array({{{"estimate_error", nullptr}}})}}, "estimate_error_abs_bytes",
       nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportSummary(c.doc, "stem")[c.key], c.want) << c.name;
}

}  // namespace
}  // namespace limpera::reports
