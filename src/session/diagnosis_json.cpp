#include "session/diagnosis_json.h"

#include <cmath>

#include "fmtutil/fmtutil.h"

namespace limpera::session {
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

json countOrNull(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json TableJSON(const db::TableInfo& t) {
  json j = json::object();
  j["schema"] = t.schema;
  j["name"] = t.name;
  j["qualified_name"] = t.qualifiedName;
  j["n_live_tup"] = t.nLiveTup;
  j["n_dead_tup"] = t.nDeadTup;
  j["dead_ratio"] = std::isfinite(t.deadRatio) ? t.deadRatio : 0.0;
  j["is_large"] = t.isLarge;
  j["size_bytes"] = t.sizeBytes;
  j["size_pretty"] = t.sizePretty;
  j["last_vacuum"] = timeOrNull(t.lastVacuum);
  j["last_autovacuum"] = timeOrNull(t.lastAutovacuum);
  j["last_analyze"] = timeOrNull(t.stats.lastAnalyze);
  j["last_autoanalyze"] = timeOrNull(t.stats.lastAutoanalyze);
  j["n_mod_since_analyze"] = t.stats.nModSinceAnalyze;
  j["estimate_confidence"] = db::ConfidenceText(t.confidence.level);
  j["estimate_reason"] = t.confidence.reason.empty() ? json(nullptr) : json(t.confidence.reason);
  j["xid_age"] = countOrNull(t.age.xidAge);
  j["mxid_age"] = countOrNull(t.age.mxidAge);
  j["freeze_max_age"] = countOrNull(t.age.freezeMaxAge);
  j["multixact_freeze_max_age"] = countOrNull(t.age.multixactFreezeMaxAge);
  j["wraparound_risk"] = t.age.flagged;
  return j;
}

json DatabaseAgeJSON(const db::DatabaseAge& age) {
  const db::WrapAssessment verdict = db::AssessWraparound(age);
  json j = json::object();
  j["datfrozenxid_age"] = countOrNull(age.xidAge);
  j["datminmxid_age"] = countOrNull(age.mxidAge);
  j["autovacuum_freeze_max_age"] = countOrNull(age.freezeMaxAge);
  j["autovacuum_multixact_freeze_max_age"] = countOrNull(age.multixactFreezeMaxAge);
  j["flagged_tables"] = countOrNull(age.flaggedTables);
  j["xid_limit"] = db::kXidHardLimit;
  j["critical_age"] = db::kXidCriticalAge;
  j["verdict"] = verdict.verdict == db::WrapVerdict::Unknown ? json(nullptr) : json(db::VerdictText(verdict.verdict));
  j["verdict_reason"] = verdict.reason;
  return j;
}

json WraparoundJSON(const db::DatabaseAge& age, std::span<const db::TableInfo> group) {
  json j = DatabaseAgeJSON(age);
  j["tables"] = TablesJSON(group);
  return j;
}

json EstimateJSON(const db::EstimatedPotential& e) {
  json j = json::object();
  j["table"] = e.table.qualifiedName;
  j["bloat_pct"] = figureOrNull(e.bloatPct);
  j["recoverable_bytes"] = e.recoverableBytes;
  j["recoverable_pretty"] = e.RecoverablePretty();
  return j;
}

json PotentialJSON(const db::AggregatePotential& p) {
  json j = json::object();
  j["total_recoverable_pretty"] = p.TotalRecoverablePretty();
  j["total_recoverable_bytes"] = p.totalRecoverableBytes;
  j["n_actionable"] = p.nActionable;
  j["avg_bloat_pct"] = figureOrNull(p.avgBloatPct);
  return j;
}

json TablesJSON(std::span<const db::TableInfo> tables) {
  json out = json::array();
  for (const auto& t : tables) out.push_back(TableJSON(t));
  return out;
}

json EstimatesJSON(std::span<const db::EstimatedPotential> estimates) {
  json out = json::array();
  for (const auto& e : estimates) out.push_back(EstimateJSON(e));
  return out;
}

json InvalidIndexJSON(const db::InvalidIndex& i) {
  json j = json::object();
  j["schema"] = i.tableSchema;
  j["table"] = i.tableName;
  j["qualified_name"] = db::QualifiedName(i.tableSchema, i.tableName);
  j["index_schema"] = i.schema;
  j["index"] = i.name;
  j["size_bytes"] = i.sizeBytes;
  j["size_pretty"] = i.sizePretty;
  j["leftover"] = i.Leftover();
  j["building"] = i.building;
  j["drop_sql"] = i.Leftover() ? json(db::DropIndexStatement(i.schema, i.name) + ";") : json(nullptr);
  return j;
}

json InvalidIndexesJSON(std::span<const db::InvalidIndex> indexes) {
  json out = json::array();
  for (const auto& i : indexes) out.push_back(InvalidIndexJSON(i));
  return out;
}

json EstimatesByTable(const json& estimateList) {
  json out = json::object();
  if (!estimateList.is_array()) return out;
  for (const auto& e : estimateList) {
    std::string key;
    if (e.is_object()) {
      auto it = e.find("table");
      if (it != e.end() && it->is_string()) key = it->get<std::string>();
    }
    out[key] = e;
  }
  return out;
}

}  // namespace limpera::session
