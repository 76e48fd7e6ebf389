// The dead rows a VACUUM (VERBOSE …) report says it could not remove yet,
// read from the INFO notices every supported major sends (the texts below
// are those servers' own, captured from a table with a snapshot held).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vacuum/verbose_report.h"

namespace limpera::vacuum {
namespace {

db::pg::Notice notice(std::string severity, std::string message, std::string detail) {
  return {.severity = std::move(severity), .sqlstate = "00000", .message = std::move(message), .detail = std::move(detail)};
}
db::pg::Notice info(std::string message, std::string detail = "") {
  return notice("INFO", std::move(message), std::move(detail));
}

TEST(VerboseReport, DeadRowsNotYetRemovableInEveryWording) {
  struct Case {
    const char* what;
    std::vector<db::pg::Notice> notices;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"plain VACUUM, 12 and 13: heap and TOAST in the DETAIL lines",
       {info("vacuuming \"public.vt\""),
        info("\"vt\": found 0 removable, 2000 nonremovable row versions in 35 out of 35 pages",
             "1000 dead row versions cannot be removed yet, oldest xmin: 489\nThere were 0 unused item identifiers."),
        info("\"pg_toast_16384\": found 0 removable, 0 nonremovable row versions in 0 out of 0 pages",
             "7 dead row versions cannot be removed yet, oldest xmin: 489")},
       1007},
      {"plain VACUUM, 14",
       {info("table \"vt\": found 0 removable, 2000 nonremovable row versions in 35 out of 35 pages",
             "1000 dead row versions cannot be removed yet, oldest xmin: 736")},
       1000},
      {"plain VACUUM, 15 to 19: one report per relation",
       {info("finished vacuuming \"db.public.vt\": index scans: 0\npages: 0 removed, 35 remain, 35 scanned (100.00% "
             "of total)\ntuples: 0 removed, 2000 remain, 1000 are dead but not yet removable\nremovable cutoff: 727"),
        info("finished vacuuming \"db.pg_toast.pg_toast_16384\": index scans: 0\ntuples: 0 removed, 0 remain, 0 are "
             "dead but not yet removable")},
       1000},
      {"VACUUM FULL, every major",
       {info("vacuuming \"public.vt\""),
        info("\"public.vt\": found 0 removable, 2000 nonremovable row versions in 35 pages",
             "1000 dead row versions cannot be removed yet.\nCPU: user: 0.00 s, system: 0.00 s, elapsed: 0.00 s.")},
       1000},
      {"everything removable", {info("\"public.vt\": found 1000 removable", "0 dead row versions cannot be removed yet.")},
       0},
      // A WARNING with the same words is not the statement's report.
      {"not an INFO", {notice("WARNING", "5 are dead but not yet removable", "")}, std::nullopt},
      {"a server reporting in another language",
       {info("tuplas: 0 removidas, 2000 restantes, 1000 estão mortas mas ainda não são removíveis")},
       std::nullopt},
      {"no notices", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DeadNotRemovable(c.notices), c.want) << c.what;
}

}  // namespace
}  // namespace limpera::vacuum
