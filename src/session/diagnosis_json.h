#pragma once
// The JSON forms of a diagnosis: one record per candidate table, one per
// bloat estimate, one for their sum. The select and state replies, the run
// events and the reports all write tables with these, so the page reads one
// shape everywhere. Pure functions; they never fail.
#include <span>

#include <nlohmann/json.hpp>

#include "db/potential.h"
#include "db/table_info.h"

namespace limpera::session {

// The 11 keys "schema", "name", "qualified_name", "n_live_tup",
// "n_dead_tup", "dead_ratio", "is_large", "size_bytes", "size_pretty",
// "last_vacuum", "last_autovacuum" (time stamps in ISODate form at the
// machine's offset, null when absent).
nlohmann::json TableJSON(const db::TableInfo& t);

// "table" (the qualified name), "bloat_pct" (null when absent),
// "recoverable_bytes", "recoverable_pretty".
nlohmann::json EstimateJSON(const db::EstimatedPotential& e);

// "total_recoverable_pretty", "n_actionable", "avg_bloat_pct" (unrounded;
// null when no estimate has a figure).
nlohmann::json PotentialJSON(const db::AggregatePotential& p);

// A JSON array of TableJSON / EstimateJSON records, in input order.
nlohmann::json TablesJSON(std::span<const db::TableInfo> tables);
nlohmann::json EstimatesJSON(std::span<const db::EstimatedPotential> estimates);

// Estimate records (an array, or null) as one object keyed by each record's
// "table" text; a record whose "table" is not text is filed under "". A
// later record with the same key replaces an earlier one. Always an object.
nlohmann::json EstimatesByTable(const nlohmann::json& estimateList);

}  // namespace limpera::session
