// The exit status of `limpera run` from the report it stored: today's
// engine's keys and those of the engine that defers blocked tables.
#include "app/run_status.h"

#include <gtest/gtest.h>

namespace limpera::app {
namespace {

using nlohmann::json;

TEST(RunExitStatus, FromTheReport) {
  const json ok = {{"outcome", "SUCCESS"}, {"table", "\"public\".\"a\""}};
  struct Case {
    const char* what;
    json report;
    int status;
  } cases[] = {
      {"no report (the run failed at the start)", nullptr, 1},
      {"not an object", json::array(), 1},
      {"completed, every table done", {{"outcome", "completed"}, {"results", {ok, ok}}}, 0},
      {"completed with nothing to do", {{"outcome", "completed"}, {"results", json::array()}}, 0},
      {"a table that failed is still a completed run",
       {{"outcome", "completed"}, {"results", {ok, {{"outcome", "ERROR"}}}}}, 0},
      {"cancelled by the user", {{"outcome", "cancelled"}, {"cancel_reason", "user"}}, 1},
      {"cancelled without a reason", {{"outcome", "cancelled"}, {"cancel_reason", nullptr}}, 1},
      {"failed", {{"outcome", "failed"}, {"error", "Falha na execução: x"}}, 1},
      {"failed beats a blocked table", {{"outcome", "failed"}, {"blocked_tables", {{{"table", "t"}}}}}, 1},
      {"today: a table blocked past the limit", {{"outcome", "cancelled"}, {"cancel_reason", "blocked"}}, 3},
      {"a result blocked", {{"outcome", "completed"}, {"results", {ok, {{"outcome", "BLOCKED"}}}}}, 3},
      {"a result skipped", {{"outcome", "completed"}, {"results", {{{"outcome", "SKIPPED"}}}}}, 3},
      {"a rebuild skipped", {{"outcome", "completed"}, {"index_optimizations", {{{"outcome", "SKIPPED"}}}}}, 3},
      {"blocked tables listed",
       {{"outcome", "completed"}, {"blocked_tables", {{{"table", "t"}, {"blocked_by", {123}}}}}}, 3},
      {"skipped tables listed", {{"outcome", "completed"}, {"skipped_tables", {{{"table", "t"}, {"reason", "r"}}}}}, 3},
      {"empty lists", {{"outcome", "completed"}, {"blocked_tables", json::array()}, {"skipped_tables", json::array()}}, 0},
      {"odd entries are ignored", {{"outcome", "completed"}, {"results", {1, "x", nullptr}}, {"blocked_tables", "t"}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RunExitStatus(c.report), c.status) << c.what;
}

}  // namespace
}  // namespace limpera::app
