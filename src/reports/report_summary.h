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
nlohmann::json ReportSummary(const nlohmann::json& document, std::string_view fileStem);

}  // namespace limpera::reports
