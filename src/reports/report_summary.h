#pragma once
// The line a stored report shows in the report list.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace limpera::reports {

// The summary object of one report document (any JSON object, however
// incomplete): id, type, title, dbname, created_at, tables_count,
// saved_pretty, db_size_before, db_size_after, mode, outcome — each with its
// default when the document lacks it. `fileStem` (the file name without
// ".json") stands in for a missing id.
//
// Beside them, the figures the reports view charts over time, each an
// integer or null when the document cannot give it (a report of an older
// version, a quick run without bloat estimates):
//   saved_bytes         a maintenance's space recovered (its "saved_bytes",
//                       else the sum of its results' "size_saved"); null for
//                       an analysis
//   dead_before/after   dead tuples summed over a maintenance's results
//                       before and after their statements, over the results
//                       that have both (a figure after that was not measured,
//                       null, leaves its table out of both sums; a statement
//                       with an outcome other than "SUCCESS" changed nothing,
//                       so its table counts as it was before); an analysis
//                       observes once: the sum of its tables' "n_dead_tup" in
//                       dead_before, dead_after null
//   bloat_bytes_before/after  estimated bloat in bytes: a maintenance's
//                       "bloat_before"/"bloat_after" percentages applied to
//                       each table's "size_before"/"size_after", paired the
//                       same way; an analysis's estimated recoverable bytes in
//                       bloat_bytes_before, bloat_bytes_after null
nlohmann::json ReportSummary(const nlohmann::json& document, std::string_view fileStem);

}  // namespace limpera::reports
