/*
 * Converts the diagnosis structs of the database layer into JSON, field by field, without keeping
 * state; the list builders call the single-record ones. estimatesByTable works on an estimate list
 * that is already JSON and keys it by the "table" value that estimateJSON writes, so the two must
 * keep using the same key.
 */
#include "server/diagnosis_json.h"

#include <cmath>

#include "fmtutil/fmtutil.h"

namespace limpera::server {
namespace {

using nlohmann::json;

json timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return fmtutil::ISODate(*t);
}

// JSON has no form for NaN or infinity; one such figure must not turn the
// whole reply into a failure.
json figureOrNull(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

json tableJSON(const db::TableInfo& t) {
  json j = json::object();
  j["schema"] = t.Schema;
  j["name"] = t.Name;
  j["qualified_name"] = t.QualifiedName;
  j["n_live_tup"] = t.NLiveTup;
  j["n_dead_tup"] = t.NDeadTup;
  // A ratio that is not finite becomes 0.0 rather than null, so this field is always a number,
  // unlike the bloat figures.
  j["dead_ratio"] = std::isfinite(t.DeadRatio) ? t.DeadRatio : 0.0;
  j["is_large"] = t.IsLarge;
  j["size_bytes"] = t.SizeBytes;
  j["size_pretty"] = t.SizePretty;
  j["last_vacuum"] = timeOrNull(t.LastVacuum);
  j["last_autovacuum"] = timeOrNull(t.LastAutovacuum);
  return j;
}

json estimateJSON(const db::EstimatedPotential& e) {
  json j = json::object();
  // Holds the same text as "qualified_name" in tableJSON, which lets an estimate be matched to its
  // table.
  j["table"] = e.Table.QualifiedName;
  j["bloat_pct"] = figureOrNull(e.BloatPct);
  j["recoverable_bytes"] = e.RecoverableBytes;
  j["recoverable_pretty"] = e.RecoverablePretty();
  return j;
}

json potentialJSON(const db::AggregatePotential& p) {
  json j = json::object();
  j["total_recoverable_pretty"] = p.TotalRecoverablePretty();
  j["n_actionable"] = p.NActionable;
  j["avg_bloat_pct"] = figureOrNull(p.AvgBloatPct);
  return j;
}

json tablesJSON(std::span<const db::TableInfo> tables) {
  json out = json::array();
  for (const auto& t : tables) out.push_back(tableJSON(t));
  return out;
}

json estimatesJSON(std::span<const db::EstimatedPotential> estimates) {
  json out = json::array();
  for (const auto& e : estimates) out.push_back(estimateJSON(e));
  return out;
}

json estimatesByTable(const json& estimateList) {
  json out = json::object();
  // Null or any other value that is not an array gives an empty object.
  if (!estimateList.is_array()) return out;
  for (const auto& e : estimateList) {
    std::string key;
    if (e.is_object()) {
      auto it = e.find("table");
      if (it != e.end() && it->is_string()) key = it->get<std::string>();
    }
    // Later records replace earlier ones under the same key: two for "a.b" leave the second.
    // Records without a text "table" all share the key "", so only the last of them remains.
    out[key] = e;
  }
  return out;
}

}  // namespace limpera::server
