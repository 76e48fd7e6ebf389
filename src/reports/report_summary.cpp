#include "reports/report_summary.h"

#include "http/body.h"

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

std::string ToStr(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string StrOr(const json& value, std::string_view def) {
  std::string s = ToStr(value);
  return s.empty() ? std::string(def) : s;
}

json ReportSummary(const json& doc, std::string_view fileStem) {
  if (!doc.is_object()) return ReportSummary(json::object(), fileStem);
  return json{
      {"id", StrOr(field(doc, "id"), fileStem)},
      {"type", textOr(field(doc, "type"), "maintenance")},
      {"title", ToStr(field(doc, "title"))},
      {"dbname", ToStr(field(doc, "dbname"))},
      {"created_at", ToStr(field(doc, "created_at"))},
      {"tables_count", http::IntOr(field(doc, "tables_count"), 0)},
      {"saved_pretty", StrOr(field(doc, "saved_pretty"), "0 B")},
      {"db_size_before", StrOr(field(doc, "db_size_before"), "—")},
      {"db_size_after", StrOr(field(doc, "db_size_after"), "—")},
      {"mode", ToStr(field(doc, "mode"))},
      {"outcome", StrOr(field(doc, "outcome"), "completed")},
  };
}

}  // namespace limpera::reports
