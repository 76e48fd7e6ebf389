#include "session/diagnosis_json.h"

#include <algorithm>
#include <cmath>

#include "db/candidate_rule.h"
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

// Both arms are made json because the conditional operator needs one common type. A count of 0
// stays 0; null means the count is absent.
json countOrNull(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The counter the estimate took its live rows from.
json rowsFrom(db::RowsBasis rows) {
  switch (rows) {
    case db::RowsBasis::Counters: return "n_live_tup";
    case db::RowsBasis::LastCount: return "reltuples";
    case db::RowsBasis::None: break;
  }
  return nullptr;
}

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
  j["candidate_reason"] = t.candidateReason == db::CandidateReason::None
                              ? json(nullptr)
                              : json(db::CandidateReasonText(t.candidateReason));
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
  // Unknown is written as null instead of a text, while the reason is still copied as it stands.
  j["verdict"] = verdict.verdict == db::WrapVerdict::Unknown ? json(nullptr) : json(db::VerdictText(verdict.verdict));
  j["verdict_reason"] = verdict.reason;
  return j;
}

json WraparoundJSON(const db::DatabaseAge& age, std::span<const db::TableInfo> group) {
  json j = DatabaseAgeJSON(age);
  // An empty group gives an empty array, not null.
  j["tables"] = TablesJSON(group);
  return j;
}

json EstimateJSON(const db::EstimatedPotential& e) {
  json j = json::object();
  j["table"] = e.table.qualifiedName;
  j["bloat_pct"] = figureOrNull(e.bloatPct);
  j["recoverable_bytes"] = e.recoverableBytes;
  j["recoverable_pretty"] = e.RecoverablePretty();
  j["recoverable_heap_bytes"] = e.recoverableHeapBytes;
  j["recoverable_toast_bytes"] = e.recoverableToastBytes;
  j["recoverable_index_bytes"] = e.recoverableIndexBytes;
  j["estimate_rows_from"] = rowsFrom(e.rows);
  return j;
}

json PotentialJSON(const db::AggregatePotential& p) {
  json j = json::object();
  j["total_recoverable_pretty"] = p.TotalRecoverablePretty();
  j["total_recoverable_bytes"] = p.totalRecoverableBytes;
  j["n_actionable"] = p.nActionable;
  j["avg_bloat_pct"] = figureOrNull(p.avgBloatPct);
  j["total_recoverable_bytes"] = p.totalRecoverableBytes;
  j["n_free_space"] = p.nFreeSpace;
  j["free_space_bytes"] = p.freeSpaceBytes;
  // What a quick run would leave of that, said only when there is some.
  j["quick_note"] = p.nFreeSpace > 0 ? json(db::kQuickSkipsFreeSpace) : json(nullptr);
  return j;
}

json HorizonJSON(const db::Horizon& h, std::chrono::system_clock::time_point now) {
  json holders = json::array();
  for (const auto& x : h.holders) {
    json j = json::object();
    j["kind"] = db::HolderKindKey(x.kind);
    j["kind_text"] = db::HolderKindText(x.kind);
    j["pid"] = x.pid ? json(*x.pid) : json(nullptr);
    const auto textOrNull = [](const std::string& v) { return v.empty() ? json(nullptr) : json(v); };
    j["user"] = textOrNull(x.user);
    j["application"] = textOrNull(x.application);
    j["client"] = textOrNull(x.client);
    j["state"] = textOrNull(x.state);
    j["name"] = textOrNull(x.name);
    j["xmin_age"] = countOrNull(x.xminAge);
    j["xid_age"] = countOrNull(x.xidAge);
    j["catalog_xmin_age"] = countOrNull(x.catalogXminAge);
    j["since"] = timeOrNull(x.since);
    j["age_s"] = x.since ? json(std::max<std::int64_t>(
                               0, std::chrono::duration_cast<std::chrono::seconds>(now - *x.since).count()))
                         : json(nullptr);
    j["active"] = x.active ? json(*x.active) : json(nullptr);
    j["catalog_only"] = x.catalogOnly;
    j["dead_rows_held"] = countOrNull(x.deadRowsHeld);
    holders.push_back(std::move(j));
  }
  const std::string summary = db::HorizonSummary(h);
  json j = json::object();
  j["holders"] = std::move(holders);
  j["xmin_age"] = countOrNull(h.xminAge);
  j["dead_rows_held"] = h.deadRowsHeld;
  j["dead_rows_unknown"] = h.deadRowsUnknown;
  j["complete"] = h.complete;
  j["summary"] = summary.empty() ? json(nullptr) : json(summary);
  return j;
}

json CountersJSON(const db::CountersState& c, bool measurable) {
  const std::string message = db::CountersResetMessage(c, measurable);
  json remedies = json::array({"analyze_only"});
  if (measurable) remedies.push_back("measure");
  json j = json::object();
  j["detected"] = db::CountersReset(c);
  j["tables_counted"] = c.tablesCounted;
  j["any_maintained"] = c.anyMaintained;
  j["server_started_at"] = timeOrNull(c.serverStartedAt);
  j["stats_reset_at"] = timeOrNull(c.statsResetAt);
  j["message"] = message.empty() ? json(nullptr) : json(message);
  j["remedies"] = db::CountersReset(c) ? remedies : json::array();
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
    // Starts empty for each record: one that is not an object, or has no text under "table", keeps
    // the empty key.
    std::string key;
    if (e.is_object()) {
      auto it = e.find("table");
      if (it != e.end() && it->is_string()) key = it->get<std::string>();
    }
    // Assignment overwrites: two records for "public.a" leave just the second, and several without
    // a usable name leave the last of them.
    out[key] = e;
  }
  return out;
}

}  // namespace limpera::session
