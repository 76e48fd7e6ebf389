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

std::string toStr(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string strOr(const json& value, std::string_view def) {
  std::string s = toStr(value);
  return s.empty() ? std::string(def) : s;
}

json reportSummary(const json& doc, std::string_view fileStem) {
  if (!doc.is_object()) return reportSummary(json::object(), fileStem);
  return json{
      {"id", strOr(field(doc, "id"), fileStem)},
      {"type", textOr(field(doc, "type"), "maintenance")},
      {"title", toStr(field(doc, "title"))},
      {"dbname", toStr(field(doc, "dbname"))},
      {"created_at", toStr(field(doc, "created_at"))},
      {"tables_count", http::intOr(field(doc, "tables_count"), 0)},
      {"saved_pretty", strOr(field(doc, "saved_pretty"), "0 B")},
      {"db_size_before", strOr(field(doc, "db_size_before"), "—")},
      {"db_size_after", strOr(field(doc, "db_size_after"), "—")},
      {"mode", toStr(field(doc, "mode"))},
      {"outcome", strOr(field(doc, "outcome"), "completed")},
  };
}

}  // namespace limpera::reports
