#include "reports/report_summary.h"

#include "fmtutil/json_read.h"

namespace limpera::reports {
namespace {

using json = nlohmann::json;

// A missing key reads as null, so absence and a wrong kind share one path.
const json& field(const json& doc, const char* key) {
  static const json kAbsent;
  auto it = doc.find(key);
  return it == doc.end() ? kAbsent : *it;
}

std::string textOr(const json& v, std::string_view def) { return v.is_string() ? v.get<std::string>() : std::string(def); }

}  // namespace

json ReportSummary(const json& doc, std::string_view fileStem) {
  if (!doc.is_object()) return ReportSummary(json::object(), fileStem);
  return json{
      {"id", fmtutil::StrOr(field(doc, "id"), fileStem)},
      {"type", textOr(field(doc, "type"), "maintenance")},
      {"title", fmtutil::ToStr(field(doc, "title"))},
      {"dbname", fmtutil::ToStr(field(doc, "dbname"))},
      {"created_at", fmtutil::ToStr(field(doc, "created_at"))},
      {"tables_count", fmtutil::IntOr(field(doc, "tables_count"), 0)},
      {"saved_pretty", fmtutil::StrOr(field(doc, "saved_pretty"), "0 B")},
      {"db_size_before", fmtutil::StrOr(field(doc, "db_size_before"), "—")},
      {"db_size_after", fmtutil::StrOr(field(doc, "db_size_after"), "—")},
      {"mode", fmtutil::ToStr(field(doc, "mode"))},
      {"outcome", fmtutil::StrOr(field(doc, "outcome"), "completed")},
  };
}

}  // namespace limpera::reports
