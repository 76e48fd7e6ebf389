#pragma once
// The JSON forms of a diagnosis: one record per candidate table, one per
// bloat estimate, one for their sum. The select and state replies, the run
// events and the reports all write tables with these, so the page reads one
// shape everywhere. Pure functions; they never fail.
#include <span>

#include <nlohmann/json.hpp>

#include "db/invalid_index.h"
#include "db/potential.h"
#include "db/table_info.h"
#include "db/wraparound.h"

namespace limpera::session {

// The 11 keys "schema", "name", "qualified_name", "n_live_tup",
// "n_dead_tup", "dead_ratio", "is_large", "size_bytes", "size_pretty",
// "last_vacuum", "last_autovacuum" (time stamps in ISODate form at the
// machine's offset, null when absent); beside them the statistics keys and
// the wraparound keys "xid_age", "mxid_age", "freeze_max_age",
// "multixact_freeze_max_age" (null when unknown) and "wraparound_risk".
nlohmann::json TableJSON(const db::TableInfo& t);

// A database's wraparound record: "datfrozenxid_age", "datminmxid_age",
// "autovacuum_freeze_max_age", "autovacuum_multixact_freeze_max_age",
// "flagged_tables" (each null when unknown), "xid_limit" (2^31),
// "critical_age", "verdict" ("ok", "atenção", "crítico"; null when unknown)
// and "verdict_reason".
nlohmann::json DatabaseAgeJSON(const db::DatabaseAge& age);

// DatabaseAgeJSON with "tables": the TableJSON of the flagged tables that
// are not candidates by the dead-tuple threshold (the group the user runs
// apart), in input order.
nlohmann::json WraparoundJSON(const db::DatabaseAge& age, std::span<const db::TableInfo> group);

// "table" (the qualified name), "bloat_pct" (null when absent),
// "recoverable_bytes", "recoverable_pretty".
nlohmann::json EstimateJSON(const db::EstimatedPotential& e);

// "total_recoverable_pretty", "n_actionable", "avg_bloat_pct" (unrounded;
// null when no estimate has a figure).
nlohmann::json PotentialJSON(const db::AggregatePotential& p);

// A JSON array of TableJSON / EstimateJSON records, in input order.
nlohmann::json TablesJSON(std::span<const db::TableInfo> tables);
nlohmann::json EstimatesJSON(std::span<const db::EstimatedPotential> estimates);

// One invalid index of the database: "schema", "table" and
// "qualified_name" of the table it belongs to (a TOAST index's owner
// table), "index_schema" ("pg_toast" for a TOAST index) and "index",
// "size_bytes", "size_pretty", "leftover" (left by an interrupted rebuild,
// InvalidIndex::Leftover), "building" (another session's concurrent build
// works on the table now) and "drop_sql": the statement that drops a
// leftover ("DROP INDEX CONCURRENTLY …;"), null for any other.
nlohmann::json InvalidIndexJSON(const db::InvalidIndex& i);
// A JSON array of them, in input order.
nlohmann::json InvalidIndexesJSON(std::span<const db::InvalidIndex> indexes);

// Estimate records (an array, or null) as one object keyed by each record's
// "table" text; a record whose "table" is not text is filed under "". A
// later record with the same key replaces an earlier one. Always an object.
nlohmann::json EstimatesByTable(const nlohmann::json& estimateList);

}  // namespace limpera::session
