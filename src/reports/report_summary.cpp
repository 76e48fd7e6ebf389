#include "reports/report_summary.h"

#include <cmath>
#include <cstdint>
#include <optional>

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

// A whole figure from a stored number: nothing for a negative one or one
// past what 64 bits hold.
json wholeOrNull(std::optional<double> v) {
  if (!v || !(*v >= 0) || !(*v < 9.2e18)) return nullptr;
  return static_cast<std::int64_t>(*v);
}

// A figure that may be missing: adding a present value makes it present.
struct Sum {
  std::optional<double> total;
  void add(double v) {
    if (std::isfinite(v) && v >= 0) total = total.value_or(0) + v;
  }
  json value() const { return wholeOrNull(total); }
};

std::optional<double> number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

const json& arrayField(const json& doc, const char* key) {
  static const json kEmpty = json::array();
  const json& v = field(doc, key);
  return v.is_array() ? v : kEmpty;
}

struct Trend {
  json saved = nullptr;
  Sum deadBefore, deadAfter, bloatBefore, bloatAfter;
  // How far the estimate was from what the run freed, table by table, the
  // over- and under-estimates alike: a sum that cancels them would hide both.
  Sum estimateErrorAbs;
};

// A table's estimated bloat in bytes: its percentage of its size; nothing
// when either is unknown.
std::optional<double> bloatBytes(const json& pct, const json& size) {
  auto p = number(pct);
  auto s = number(size);
  if (!p || !s) return std::nullopt;
  return *p * *s / 100.0;
}

// A figure before and after one table's statement, added only in pairs: a
// table whose figure after was not measured would otherwise lower the sum
// after by all it had before.
void addPair(Sum& before, Sum& after, std::optional<double> b, std::optional<double> a) {
  if (!b || !a || !std::isfinite(*b) || !std::isfinite(*a) || *b < 0 || *a < 0) return;
  before.add(*b);
  after.add(*a);
}

Trend maintenanceTrend(const json& doc) {
  Trend t;
  Sum savedSum;
  for (const auto& r : arrayField(doc, "results")) {
    if (!r.is_object()) continue;
    if (auto v = number(field(r, "size_saved"))) savedSum.add(*v);
    if (auto e = number(field(r, "estimate_error"))) t.estimateErrorAbs.add(std::fabs(*e));
    // A statement that did not run to its end (an error, a cancel, a table
    // the server skipped) changed nothing: its table is as it was before,
    // though nothing was measured after it.
    const json& outcome = field(r, "outcome");
    const bool unchanged = outcome.is_string() && outcome.get<std::string>() != "SUCCESS";
    const auto deadBefore = number(field(r, "dead_before"));
    addPair(t.deadBefore, t.deadAfter, deadBefore, unchanged ? deadBefore : number(field(r, "dead_after")));
    const auto bloatBefore = bloatBytes(field(r, "bloat_before"), field(r, "size_before"));
    addPair(t.bloatBefore, t.bloatAfter, bloatBefore,
            unchanged ? bloatBefore : bloatBytes(field(r, "bloat_after"), field(r, "size_after")));
  }
  t.saved = wholeOrNull(number(field(doc, "saved_bytes")));
  if (t.saved.is_null()) t.saved = savedSum.value();
  return t;
}

Trend analysisTrend(const json& doc) {
  Trend t;
  for (const auto& row : arrayField(doc, "tables")) {
    if (!row.is_object()) continue;
    if (auto v = number(field(row, "n_dead_tup"))) t.deadBefore.add(*v);
  }
  for (const auto& e : arrayField(doc, "estimates")) {
    // A table without an estimate has 0 recoverable bytes; it must not turn
    // "unknown" into "none".
    if (!e.is_object() || !number(field(e, "bloat_pct"))) continue;
    if (auto v = number(field(e, "recoverable_bytes"))) t.bloatBefore.add(*v);
  }
  return t;
}

}  // namespace

json ReportSummary(const json& doc, std::string_view fileStem) {
  if (!doc.is_object()) return ReportSummary(json::object(), fileStem);
  const std::string type = textOr(field(doc, "type"), "maintenance");
  const Trend trend = type == "analysis" ? analysisTrend(doc) : maintenanceTrend(doc);
  return json{
      {"id", fmtutil::StrOr(field(doc, "id"), fileStem)},
      {"type", type},
      {"title", fmtutil::ToStr(field(doc, "title"))},
      {"dbname", fmtutil::ToStr(field(doc, "dbname"))},
      {"created_at", fmtutil::ToStr(field(doc, "created_at"))},
      {"tables_count", fmtutil::IntOr(field(doc, "tables_count"), 0)},
      {"saved_pretty", fmtutil::StrOr(field(doc, "saved_pretty"), "0 B")},
      {"db_size_before", fmtutil::StrOr(field(doc, "db_size_before"), "—")},
      {"db_size_after", fmtutil::StrOr(field(doc, "db_size_after"), "—")},
      {"mode", fmtutil::ToStr(field(doc, "mode"))},
      {"outcome", fmtutil::StrOr(field(doc, "outcome"), "completed")},
      {"saved_bytes", trend.saved},
      {"dead_before", trend.deadBefore.value()},
      {"dead_after", trend.deadAfter.value()},
      {"bloat_bytes_before", trend.bloatBefore.value()},
      {"bloat_bytes_after", trend.bloatAfter.value()},
      {"estimate_error_abs_bytes", trend.estimateErrorAbs.value()},
  };
}

}  // namespace limpera::reports
