// The progress views: which counters measure the phase a statement is in.
#include "db/database_manager.h"
#include "db/server_version.h"

namespace limpera::db {
namespace {

// At most one of the views has a row for a backend: a backend runs one
// command that reports progress at a time (VACUUM FULL ANALYZE reports the
// rebuild, then the analysis). Each branch names the counters of the phase
// it is in, or none where the phase counts nothing; a rebuild's index count
// comes from the catalogue, the view gives only the number done.
//
// One text per server: 12 has no pg_stat_progress_analyze (an ANALYZE
// reports nothing there), 17 counts the indexes a VACUUM has vacuumed
// (indexes_processed of indexes_total). pg_stat_progress_cluster is on 19 a
// view over pg_stat_progress_repack, under its old names.
constexpr const char* kProgressSQL12 = R"SQL(
SELECT 'VACUUM' AS command, v.phase,
       CASE WHEN v.phase IN ('scanning heap', 'vacuuming heap') THEN 'blocks' END AS unit,
       CASE v.phase WHEN 'scanning heap' THEN v.heap_blks_scanned
                    WHEN 'vacuuming heap' THEN v.heap_blks_vacuumed END AS done,
       CASE WHEN v.phase IN ('scanning heap', 'vacuuming heap') THEN v.heap_blks_total END AS total
  FROM pg_catalog.pg_stat_progress_vacuum v WHERE v.pid = $1
UNION ALL
SELECT c.command, c.phase,
       CASE c.phase WHEN 'seq scanning heap' THEN 'blocks' WHEN 'index scanning heap' THEN 'tuples'
                    WHEN 'writing new heap' THEN 'tuples' WHEN 'rebuilding index' THEN 'indexes' END,
       CASE c.phase WHEN 'seq scanning heap' THEN c.heap_blks_scanned
                    WHEN 'index scanning heap' THEN c.heap_tuples_scanned
                    WHEN 'writing new heap' THEN c.heap_tuples_written
                    WHEN 'rebuilding index' THEN c.index_rebuild_count END,
       CASE c.phase WHEN 'seq scanning heap' THEN c.heap_blks_total
                    WHEN 'writing new heap' THEN c.heap_tuples_scanned
                    WHEN 'rebuilding index' THEN
                      (SELECT count(*) FROM pg_catalog.pg_index i WHERE i.indrelid = c.relid) END
  FROM pg_catalog.pg_stat_progress_cluster c WHERE c.pid = $1
UNION ALL
SELECT x.command, x.phase,
       CASE WHEN x.phase LIKE 'waiting for%' THEN 'lockers' WHEN x.blocks_total > 0 THEN 'blocks'
            WHEN x.tuples_total > 0 THEN 'tuples' END,
       CASE WHEN x.phase LIKE 'waiting for%' THEN x.lockers_done WHEN x.blocks_total > 0 THEN x.blocks_done
            WHEN x.tuples_total > 0 THEN x.tuples_done END,
       CASE WHEN x.phase LIKE 'waiting for%' THEN x.lockers_total WHEN x.blocks_total > 0 THEN x.blocks_total
            WHEN x.tuples_total > 0 THEN x.tuples_total END
  FROM pg_catalog.pg_stat_progress_create_index x WHERE x.pid = $1
LIMIT 1;
)SQL";

constexpr const char* kProgressSQL13 = R"SQL(
SELECT 'VACUUM' AS command, v.phase,
       CASE WHEN v.phase IN ('scanning heap', 'vacuuming heap') THEN 'blocks' END AS unit,
       CASE v.phase WHEN 'scanning heap' THEN v.heap_blks_scanned
                    WHEN 'vacuuming heap' THEN v.heap_blks_vacuumed END AS done,
       CASE WHEN v.phase IN ('scanning heap', 'vacuuming heap') THEN v.heap_blks_total END AS total
  FROM pg_catalog.pg_stat_progress_vacuum v WHERE v.pid = $1
UNION ALL
SELECT c.command, c.phase,
       CASE c.phase WHEN 'seq scanning heap' THEN 'blocks' WHEN 'index scanning heap' THEN 'tuples'
                    WHEN 'writing new heap' THEN 'tuples' WHEN 'rebuilding index' THEN 'indexes' END,
       CASE c.phase WHEN 'seq scanning heap' THEN c.heap_blks_scanned
                    WHEN 'index scanning heap' THEN c.heap_tuples_scanned
                    WHEN 'writing new heap' THEN c.heap_tuples_written
                    WHEN 'rebuilding index' THEN c.index_rebuild_count END,
       CASE c.phase WHEN 'seq scanning heap' THEN c.heap_blks_total
                    WHEN 'writing new heap' THEN c.heap_tuples_scanned
                    WHEN 'rebuilding index' THEN
                      (SELECT count(*) FROM pg_catalog.pg_index i WHERE i.indrelid = c.relid) END
  FROM pg_catalog.pg_stat_progress_cluster c WHERE c.pid = $1
UNION ALL
SELECT 'ANALYZE', a.phase,
       CASE a.phase WHEN 'acquiring sample rows' THEN 'blocks' WHEN 'acquiring inherited sample rows' THEN 'tables' END,
       CASE a.phase WHEN 'acquiring sample rows' THEN a.sample_blks_scanned
                    WHEN 'acquiring inherited sample rows' THEN a.child_tables_done END,
       CASE a.phase WHEN 'acquiring sample rows' THEN a.sample_blks_total
                    WHEN 'acquiring inherited sample rows' THEN a.child_tables_total END
  FROM pg_catalog.pg_stat_progress_analyze a WHERE a.pid = $1
UNION ALL
SELECT x.command, x.phase,
       CASE WHEN x.phase LIKE 'waiting for%' THEN 'lockers' WHEN x.blocks_total > 0 THEN 'blocks'
            WHEN x.tuples_total > 0 THEN 'tuples' END,
       CASE WHEN x.phase LIKE 'waiting for%' THEN x.lockers_done WHEN x.blocks_total > 0 THEN x.blocks_done
            WHEN x.tuples_total > 0 THEN x.tuples_done END,
       CASE WHEN x.phase LIKE 'waiting for%' THEN x.lockers_total WHEN x.blocks_total > 0 THEN x.blocks_total
            WHEN x.tuples_total > 0 THEN x.tuples_total END
  FROM pg_catalog.pg_stat_progress_create_index x WHERE x.pid = $1
LIMIT 1;
)SQL";

constexpr const char* kProgressSQL17 = R"SQL(
SELECT 'VACUUM' AS command, v.phase,
       CASE WHEN v.phase IN ('scanning heap', 'vacuuming heap') THEN 'blocks'
            WHEN v.phase IN ('vacuuming indexes', 'cleaning up indexes') THEN 'indexes' END AS unit,
       CASE v.phase WHEN 'scanning heap' THEN v.heap_blks_scanned
                    WHEN 'vacuuming heap' THEN v.heap_blks_vacuumed
                    WHEN 'vacuuming indexes' THEN v.indexes_processed
                    WHEN 'cleaning up indexes' THEN v.indexes_processed END AS done,
       CASE WHEN v.phase IN ('scanning heap', 'vacuuming heap') THEN v.heap_blks_total
            WHEN v.phase IN ('vacuuming indexes', 'cleaning up indexes') THEN v.indexes_total END AS total
  FROM pg_catalog.pg_stat_progress_vacuum v WHERE v.pid = $1
UNION ALL
SELECT c.command, c.phase,
       CASE c.phase WHEN 'seq scanning heap' THEN 'blocks' WHEN 'index scanning heap' THEN 'tuples'
                    WHEN 'writing new heap' THEN 'tuples' WHEN 'rebuilding index' THEN 'indexes' END,
       CASE c.phase WHEN 'seq scanning heap' THEN c.heap_blks_scanned
                    WHEN 'index scanning heap' THEN c.heap_tuples_scanned
                    WHEN 'writing new heap' THEN c.heap_tuples_written
                    WHEN 'rebuilding index' THEN c.index_rebuild_count END,
       CASE c.phase WHEN 'seq scanning heap' THEN c.heap_blks_total
                    WHEN 'writing new heap' THEN c.heap_tuples_scanned
                    WHEN 'rebuilding index' THEN
                      (SELECT count(*) FROM pg_catalog.pg_index i WHERE i.indrelid = c.relid) END
  FROM pg_catalog.pg_stat_progress_cluster c WHERE c.pid = $1
UNION ALL
SELECT 'ANALYZE', a.phase,
       CASE a.phase WHEN 'acquiring sample rows' THEN 'blocks' WHEN 'acquiring inherited sample rows' THEN 'tables' END,
       CASE a.phase WHEN 'acquiring sample rows' THEN a.sample_blks_scanned
                    WHEN 'acquiring inherited sample rows' THEN a.child_tables_done END,
       CASE a.phase WHEN 'acquiring sample rows' THEN a.sample_blks_total
                    WHEN 'acquiring inherited sample rows' THEN a.child_tables_total END
  FROM pg_catalog.pg_stat_progress_analyze a WHERE a.pid = $1
UNION ALL
SELECT x.command, x.phase,
       CASE WHEN x.phase LIKE 'waiting for%' THEN 'lockers' WHEN x.blocks_total > 0 THEN 'blocks'
            WHEN x.tuples_total > 0 THEN 'tuples' END,
       CASE WHEN x.phase LIKE 'waiting for%' THEN x.lockers_done WHEN x.blocks_total > 0 THEN x.blocks_done
            WHEN x.tuples_total > 0 THEN x.tuples_done END,
       CASE WHEN x.phase LIKE 'waiting for%' THEN x.lockers_total WHEN x.blocks_total > 0 THEN x.blocks_total
            WHEN x.tuples_total > 0 THEN x.tuples_total END
  FROM pg_catalog.pg_stat_progress_create_index x WHERE x.pid = $1
LIMIT 1;
)SQL";

const char* progressSQLFor(int serverVersionNum) {
  if (serverVersionNum >= kVersion17) return kProgressSQL17;
  if (serverVersionNum >= kVersion13) return kProgressSQL13;
  return kProgressSQL12;
}

ProgressUnit unitOf(const std::optional<std::string>& text) {
  if (!text) return ProgressUnit::None;
  if (*text == "blocks") return ProgressUnit::Blocks;
  if (*text == "tuples") return ProgressUnit::Tuples;
  if (*text == "indexes") return ProgressUnit::Indexes;
  if (*text == "lockers") return ProgressUnit::Lockers;
  if (*text == "tables") return ProgressUnit::Tables;
  return ProgressUnit::None;
}

}  // namespace

std::optional<ProgressRow> DatabaseManager::GetStatementProgress(pg::Conn& conn, std::int32_t pid) const {
  auto r = conn.Exec(progressSQLFor(conn.ServerVersionNum()), pg::Params(pid));
  if (!r || r->Rows() < 1) return std::nullopt;
  auto row = r->Row<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                    std::optional<std::int64_t>, std::optional<std::int64_t>>(0);
  if (!row) return std::nullopt;
  auto& [command, phase, unit, done, total] = *row;
  ProgressRow out;
  out.command = command.value_or("");
  out.phase = phase.value_or("");
  out.unit = unitOf(unit);
  if (out.unit != ProgressUnit::None) {
    out.done = done;
    out.total = total;
  }
  return out;
}

}  // namespace limpera::db
