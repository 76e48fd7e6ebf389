// The tables a selection or a run takes up: above the dead-tuple
// threshold, with enough space to give back, at their freeze limit.
#include <algorithm>
#include <chrono>

#include "db/candidate_rule.h"
#include "db/candidates_sql.h"
#include "db/database_manager.h"
#include "db/estimate_read.h"
#include "db/pg_fields.h"
#include "db/table_estimate.h"

namespace limpera::db {
namespace {

constexpr Oid kInt8Oid = 20;
constexpr Oid kFloat8Oid = 701;

// One row of the candidate statement.
struct ScannedTable {
  TableInfo table;
  bool byDeadTuples = false;
  std::optional<TableShapeRow> shape;  // ordinary tables that still exist
};

std::expected<ScannedTable, pg::Error> readScanned(pg::RowFields f) {
  using OptInt = std::optional<std::int64_t>;
  using OptTime = std::optional<pg::TimePoint>;
  ScannedTable out;
  TableInfo& t = out.table;
  t.schema = f.Get<std::string>("schemaname");
  t.name = f.Get<std::string>("relname");
  const auto relkind = f.Get<std::optional<std::string>>("relkind");  // absent: the relation is gone
  t.nLiveTup = f.Get<OptInt>("n_live_tup").value_or(0);
  t.nDeadTup = f.Get<OptInt>("n_dead_tup").value_or(0);
  t.deadRatio = f.Get<std::optional<double>>("dead_ratio_pct").value_or(0.0);
  t.sizeBytes = f.Get<OptInt>("size_bytes").value_or(0);
  t.sizePretty = f.Get<std::optional<std::string>>("size_pretty").value_or("");
  t.lastVacuum = f.Get<OptTime>("last_vacuum");
  t.lastAutovacuum = f.Get<OptTime>("last_autovacuum");
  t.stats.lastAnalyze = f.Get<OptTime>("last_analyze");
  t.stats.lastAutoanalyze = f.Get<OptTime>("last_autoanalyze");
  t.stats.nModSinceAnalyze = f.Get<OptInt>("n_mod_since_analyze").value_or(0);
  t.stats.nColumns = f.Get<OptInt>("n_columns").value_or(0);
  t.stats.nColumnStats = f.Get<OptInt>("n_column_stats").value_or(0);
  t.stats.statsReadable = f.Get<std::optional<bool>>("columns_readable").value_or(true);
  t.age = {.xidAge = f.Get<OptInt>("xid_age"),
           .mxidAge = f.Get<OptInt>("mxid_age"),
           .freezeMaxAge = f.Get<OptInt>("freeze_max_age"),
           .multixactFreezeMaxAge = f.Get<OptInt>("mxid_freeze_max_age")};
  out.byDeadTuples = f.Get<bool>("by_dead_tuples");
  const bool hasHeap = f.Get<OptInt>("heap_bytes").has_value();
  if (f.Failure()) return std::unexpected(*f.Failure());

  t.isLarge = t.nLiveTup > 100000;
  t.qualifiedName = QualifiedName(t.schema, t.name);
  t.stats.nLiveTup = t.nLiveTup;
  t.stats.vacuumCounted = t.lastVacuum.has_value() || t.lastAutovacuum.has_value();
  t.confidence = ConfidenceOf(t.stats, std::chrono::system_clock::now());
  t.age.flagged = AgeFlagged(t.age);
  if (relkind == "r" && hasHeap) {
    auto shape = ReadTableShape(f);
    if (!shape) return std::unexpected(shape.error());
    out.shape = std::move(*shape);
  }
  return out;
}

// The scan: threshold and minimum as GetTablesNeedingVacuum takes them;
// spaceProbe the size from which a table is read for its free space too
// (absent: not at all).
std::expected<std::vector<ScannedTable>, pg::Error> scanTables(pg::Conn& conn, double threshold,
                                                               std::int64_t minDeadTuples,
                                                               std::optional<std::int64_t> spaceProbe) {
  const bool everyTable = threshold <= 0 && minDeadTuples <= 0;
  pg::Params params;
  params.Add(minDeadTuples).Add(threshold).Add(everyTable ? "true" : "false");
  if (spaceProbe) {
    params.Add(*spaceProbe);
  } else {
    params.AddNull(kInt8Oid);
  }
  auto r = conn.Exec(sql::kCandidates, params);
  if (!r) return std::unexpected(r.error());
  pg::Fields fields(*r);
  std::vector<ScannedTable> out;
  out.reserve(static_cast<std::size_t>(fields.Rows()));
  for (int i = 0; i < fields.Rows(); ++i) {
    auto row = readScanned(fields.Row(i));
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Every scanned table with its estimate and whether (and why) it is a
// candidate. Flagged tables that are not candidates keep CandidateReason::None.
struct Judged {
  ScannedTable scanned;
  TableEstimate estimate;
};

std::vector<Judged> judge(pg::Conn& conn, std::vector<ScannedTable> scanned, double threshold,
                          std::int64_t minDeadTuples, bool freeSpace) {
  const bool everyTable = threshold <= 0 && minDeadTuples <= 0;
  std::vector<std::int64_t> relids;
  for (const auto& s : scanned) {
    if (s.shape) relids.push_back(s.shape->relid);
  }
  const auto indexes = FetchIndexShapes(conn, relids);
  std::vector<Judged> out;
  out.reserve(scanned.size());
  for (auto& s : scanned) {
    TableEstimate e;
    if (s.shape) {
      std::optional<std::span<const IndexShapeRow>> own;
      if (indexes) {
        // Only this table's indexes: the rows are ordered by table.
        const auto from = std::lower_bound(indexes->begin(), indexes->end(), s.shape->relid,
                                           [](const IndexShapeRow& x, std::int64_t id) { return x.relid < id; });
        auto to = from;
        while (to != indexes->end() && to->relid == s.shape->relid) ++to;
        own = std::span<const IndexShapeRow>(from, to);
      }
      e = EstimateTable(*s.shape, own, conn.ServerVersionNum());
    }
    TableInfo& t = s.table;
    if (everyTable || s.byDeadTuples) {
      t.candidateReason = CandidateReason::DeadTuples;
    } else if (freeSpace && e.bloatPct &&
               PassesFreeSpaceRule(e.TotalBytes(), t.sizeBytes, threshold, t.confidence.level)) {
      t.candidateReason = CandidateReason::FreeSpace;
    }
    out.push_back(Judged{std::move(s), e});
  }
  return out;
}

}  // namespace

std::expected<std::vector<TableInfo>, pg::Error> DatabaseManager::GetTablesNeedingVacuum(pg::Conn& conn, double threshold,
                                                                                         std::int64_t minDeadTuples,
                                                                                         bool freeSpace) const {
  if (!freeSpace) {
    auto listed = ListRunCandidates(conn, threshold, minDeadTuples);
    if (!listed) return std::unexpected(listed.error());
    return std::move(listed->tables);
  }
  auto scanned = scanTables(conn, threshold, minDeadTuples, kFreeSpaceMinBytes);
  if (!scanned) return std::unexpected(scanned.error());
  std::vector<TableInfo> out;
  for (auto& j : judge(conn, std::move(*scanned), threshold, minDeadTuples, true)) {
    if (j.scanned.table.candidateReason != CandidateReason::None) out.push_back(std::move(j.scanned.table));
  }
  return out;
}

std::expected<CandidateReading, pg::Error> DatabaseManager::ReadCandidates(pg::Conn& conn, std::string_view dbname,
                                                                          std::string_view extension, double threshold,
                                                                          std::int64_t minDeadTuples) const {
  CandidateReading out;
  if (auto r = conn.Exec(sql::kSelectionDatabase, pg::Params(dbname, extension)); r && r->Rows() == 1) {
    using OptInt = std::optional<std::int64_t>;
    using OptTime = std::optional<pg::TimePoint>;
    const pg::Fields fields(*r);
    auto f = fields.Row(0);
    const auto bytes = f.Get<OptInt>("database_bytes");
    const auto pretty = f.Get<std::optional<std::string>>("database_size_pretty");
    const auto schema = f.Get<std::optional<std::string>>("extension_schema");
    const DatabaseAge age{.xidAge = f.Get<OptInt>("datfrozenxid_age"),
                          .mxidAge = f.Get<OptInt>("datminmxid_age"),
                          .freezeMaxAge = f.Get<OptInt>("autovacuum_freeze_max_age"),
                          .multixactFreezeMaxAge = f.Get<OptInt>("autovacuum_multixact_freeze_max_age"),
                          .flaggedTables = std::nullopt};
    const CountersState counters{.serverStartedAt = f.Get<OptTime>("server_started_at"),
                                 .statsResetAt = f.Get<OptTime>("stats_reset_at"),
                                 .tablesCounted = f.Get<OptInt>("tables_counted").value_or(0),
                                 .anyMaintained = f.Get<std::optional<bool>>("any_maintained").value_or(true)};
    if (!f.Failure()) {
      if (bytes && pretty) out.databaseSize = SizeInfo{*bytes, *pretty};
      out.extensionSchema = schema;
      out.databaseAge = age;
      out.counters = counters;
    }
  }
  auto scanned = scanTables(conn, threshold, minDeadTuples, kFreeSpaceMinBytes);
  if (!scanned) return std::unexpected(scanned.error());
  std::int64_t flagged = 0;
  for (auto& j : judge(conn, std::move(*scanned), threshold, minDeadTuples, true)) {
    TableInfo& t = j.scanned.table;
    if (t.age.flagged) ++flagged;
    if (t.candidateReason != CandidateReason::None) {
      out.estimates.push_back(PotentialOf(std::move(t), j.estimate));
    } else if (t.age.flagged) {
      out.wraparound.push_back(std::move(t));
    }
  }
  // The rows came largest first (a missing size first of all): ordered by
  // age, stably, the group is oldest first and by size within one age.
  std::stable_sort(out.wraparound.begin(), out.wraparound.end(), [](const TableInfo& a, const TableInfo& b) {
    return a.age.xidAge.has_value() && (!b.age.xidAge.has_value() || *a.age.xidAge > *b.age.xidAge);
  });
  out.databaseAge.flaggedTables = flagged;
  return out;
}

std::expected<CandidateList, pg::Error> DatabaseManager::ListRunCandidates(pg::Conn& conn, double threshold,
                                                                         std::int64_t minDeadTuples) const {
  // Every flagged table is a row of the scan, candidate or not.
  auto scanned = scanTables(conn, threshold, minDeadTuples, std::nullopt);
  if (!scanned) return std::unexpected(scanned.error());
  const bool everyTable = threshold <= 0 && minDeadTuples <= 0;
  CandidateList out;
  for (auto& s : *scanned) {
    if (s.table.age.flagged) ++out.flaggedTables;
    if (!everyTable && !s.byDeadTuples) continue;
    s.table.candidateReason = CandidateReason::DeadTuples;
    out.tables.push_back(std::move(s.table));
  }
  return out;
}

std::expected<CandidateList, pg::Error> DatabaseManager::ListWraparoundTables(pg::Conn& conn) const {
  // No threshold: only the flagged rows come (a NULL limit takes no table).
  pg::Params params;
  params.AddNull(kInt8Oid).AddNull(kFloat8Oid).Add("false").AddNull(kInt8Oid);
  auto r = conn.Exec(sql::kCandidates, params);
  if (!r) return std::unexpected(r.error());
  pg::Fields fields(*r);
  CandidateList out;
  for (int i = 0; i < fields.Rows(); ++i) {
    auto row = readScanned(fields.Row(i));
    if (!row) return std::unexpected(row.error());
    if (row->table.age.flagged) out.tables.push_back(std::move(row->table));
  }
  std::stable_sort(out.tables.begin(), out.tables.end(), [](const TableInfo& a, const TableInfo& b) {
    return a.age.xidAge.has_value() && (!b.age.xidAge.has_value() || *a.age.xidAge > *b.age.xidAge);
  });
  out.flaggedTables = static_cast<std::int64_t>(out.tables.size());
  return out;
}

std::expected<std::vector<TableInfo>, pg::Error> DatabaseManager::GetWraparoundTables(pg::Conn& conn) const {
  auto listed = ListWraparoundTables(conn);
  if (!listed) return std::unexpected(listed.error());
  return std::move(listed->tables);
}

}  // namespace limpera::db

namespace limpera::db {
namespace {

// The names of these indexes (by oid), with whether each backs an exclusion
// constraint.
constexpr const char* kIndexNames = R"SQL(
SELECT i.indexrelid::bigint AS indexrelid,
       ic.relname::text AS index_name,
       EXISTS (SELECT 1 FROM pg_catalog.pg_constraint x
               WHERE x.conindid = i.indexrelid AND x.contype = 'x') AS exclusion
FROM pg_catalog.pg_index i
JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
WHERE i.indexrelid = ANY ($1::text[]::oid[])
)SQL";

struct IndexName {
  std::string name;
  bool exclusion = false;
};

}  // namespace

std::expected<std::vector<IndexBloat>, pg::Error> DatabaseManager::EstimateIndexBloat(pg::Conn& conn) const {
  auto scanned = scanTables(conn, 0, 0, std::nullopt);
  if (!scanned) return std::unexpected(scanned.error());
  std::vector<std::int64_t> relids;
  for (const auto& s : *scanned)
    if (s.shape) relids.push_back(s.shape->relid);
  const auto indexes = FetchIndexShapes(conn, relids);
  if (!indexes) return std::unexpected(pg::ClientError("as estimativas dos índices não puderam ser lidas"));

  struct Shrinking {
    const ScannedTable* table;
    const IndexShapeRow* index;
    std::int64_t recoverable;
  };
  std::vector<Shrinking> shrinking;
  for (const auto& s : *scanned) {
    if (!s.shape) continue;
    const auto from = std::lower_bound(indexes->begin(), indexes->end(), s.shape->relid,
                                       [](const IndexShapeRow& x, std::int64_t id) { return x.relid < id; });
    for (auto it = from; it != indexes->end() && it->relid == s.shape->relid; ++it) {
      const auto bytes = EstimateIndex(*s.shape, *it, conn.ServerVersionNum());
      if (bytes && *bytes > 0) shrinking.push_back({&s, &*it, *bytes});
    }
  }
  std::vector<IndexBloat> out;
  if (shrinking.empty()) return out;

  std::vector<std::string> oids;
  for (const auto& x : shrinking) oids.push_back(std::to_string(x.index->indexrelid));
  auto r = conn.Exec(kIndexNames, pg::Params(oids));
  if (!r) return std::unexpected(r.error());
  std::vector<std::pair<std::int64_t, IndexName>> names;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, std::string, bool>(i);
    if (!row) return std::unexpected(row.error());
    auto& [oid, name, exclusion] = *row;
    names.push_back({oid, IndexName{std::move(name), exclusion}});
  }
  for (const auto& x : shrinking) {
    const auto named = std::find_if(names.begin(), names.end(),
                                    [&](const auto& n) { return n.first == x.index->indexrelid; });
    if (named == names.end()) continue;  // dropped since
    out.push_back(IndexBloat{.schema = x.table->table.schema,
                             .table = x.table->table.name,
                             .index = named->second.name,
                             .bytes = x.index->relpages * x.table->shape->blockSize,
                             .recoverableBytes = x.recoverable,
                             .exclusion = named->second.exclusion});
  }
  return out;
}

}  // namespace limpera::db
