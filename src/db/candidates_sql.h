#pragma once
// The statements of a selection, whole, as a reader can paste them into
// psql: the database's own figures, then one scan of the user tables with
// everything a table's record and its estimate need. The shape columns are
// named and computed as in estimate_sql.h's kTableShape.

namespace limpera::db::sql {

// The database's size (read once: each call walks every file of the
// database), the schema of the extension named $2 (NULL when it is not
// installed), its wraparound ages with the server's freeze limits, and what
// the statistics counters still know: $1 the database's name.
// tables_counted: ordinary user tables that a VACUUM, ANALYZE or CREATE
// INDEX has counted (reltuples > 0); any_maintained: the counters know a
// VACUUM or ANALYZE of one of them (found at the first, as a rule). A reset
// of the counters (a crash, pg_stat_reset) leaves the first and clears the
// second.
inline constexpr const char* kSelectionDatabase = R"SQL(
SELECT z.bytes AS database_bytes,
       pg_catalog.pg_size_pretty(z.bytes) AS database_size_pretty,
       (SELECT n.nspname FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = $2) AS extension_schema,
       age(d.datfrozenxid)::bigint AS datfrozenxid_age,
       mxid_age(d.datminmxid)::bigint AS datminmxid_age,
       current_setting('autovacuum_freeze_max_age')::bigint AS autovacuum_freeze_max_age,
       current_setting('autovacuum_multixact_freeze_max_age')::bigint AS autovacuum_multixact_freeze_max_age,
       pg_catalog.pg_postmaster_start_time() AS server_started_at,
       (SELECT sd.stats_reset FROM pg_catalog.pg_stat_database sd WHERE sd.datname = pg_catalog.current_database())
         AS stats_reset_at,
       (SELECT count(*)
        FROM pg_catalog.pg_class c
        JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        WHERE c.relkind = 'r' AND c.relpersistence <> 't' AND c.reltuples > 0
          AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_toast') AS tables_counted,
       EXISTS (
         SELECT 1
         FROM pg_catalog.pg_class c
         JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
         WHERE c.relkind = 'r' AND c.relpersistence <> 't' AND c.reltuples > 0
           AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_toast'
           AND (pg_catalog.pg_stat_get_last_vacuum_time(c.oid) IS NOT NULL
                OR pg_catalog.pg_stat_get_last_autovacuum_time(c.oid) IS NOT NULL
                OR pg_catalog.pg_stat_get_last_analyze_time(c.oid) IS NOT NULL
                OR pg_catalog.pg_stat_get_last_autoanalyze_time(c.oid) IS NOT NULL)) AS any_maintained
FROM (SELECT pg_catalog.pg_database_size($1) AS bytes) z
LEFT JOIN pg_catalog.pg_database d ON d.datname = pg_catalog.current_database()
)SQL";

// The user tables a selection or a run looks at, with every figure of
// their records, the wraparound ages, and the estimate's inputs (for
// ordinary tables; NULL for the other kinds). Temporary tables are left
// out: each is another session's (no session of limpera's makes one), and
// the server passes over it in a VACUUM and refuses to REINDEX it. Before
// 14 the statistics view lists no partitioned table: their rows are made
// here as the view makes its own. The view is the one the session's
// search path names (pg_catalog's unless a schema before it has one); a
// row whose relation is not found keeps its place, without ages or shape.
//
// A row is listed when $3 (every table) is true, or the table is above the
// dead-tuple threshold ($1 dead tuples or the dead share $2; NULL for
// neither) — by_dead_tuples says which —, or it is at or past a freeze
// limit, or its heap and TOAST table held at least $4 bytes at their last
// count (NULL: no such row), so that a table whose space could be given
// back is estimated even without a dead tuple.
//
// Each relation is sized once, by oid, in a subquery of its own (a
// volatile call there is not folded into the query above it); a table
// dropped meanwhile has no size rather than failing the statement. Each
// size is a look at files on disk, most of what this statement costs: the
// TOAST table is sized apart only when its counters or its last count show
// it holds anything, the heap's free-space and visibility maps only beyond
// its first page (a table of one page keeps them: nothing to give back).
// The column statistics are read once per column the table has. Largest
// total size first.
inline constexpr const char* kCandidates = R"SQL(
SELECT s.relid::bigint AS relid, s.schemaname, s.relname, s.relkind::text AS relkind,
       s.n_live_tup, s.n_dead_tup, s.dead_ratio_pct, s.size_bytes,
       pg_catalog.pg_size_pretty(s.size_bytes) AS size_pretty,
       s.last_vacuum, s.last_autovacuum, s.last_analyze, s.last_autoanalyze, s.n_mod_since_analyze,
       s.xid_age, s.mxid_age, s.freeze_max_age, s.mxid_freeze_max_age,
       s.by_dead_tuples,
       s.block_size, s.fillfactor, s.reltuples, s.heap_bytes, s.heap_map_bytes,
       (s.last_vacuum IS NOT NULL OR s.last_autovacuum IS NOT NULL
        OR s.last_analyze IS NOT NULL OR s.last_autoanalyze IS NOT NULL) AS counters_seen_maintenance,
       s.toast_bytes, s.toast_index_bytes, s.toast_live_tup, s.toast_dead_tup, s.toast_reltuples,
       sh.col_attnum, sh.col_align, sh.col_len, sh.col_storage, sh.col_dropped,
       sh.col_width, sh.col_null_frac, sh.col_n_distinct, sh.n_columns, sh.n_column_stats,
       CASE WHEN sh.n_column_stats = 0 THEN pg_catalog.has_any_column_privilege(s.relid, 'SELECT') END
         AS columns_readable
FROM (
  SELECT t.*,
         CASE WHEN t.heap_bytes > t.block_size
              THEN pg_catalog.pg_relation_size(t.relid, 'fsm') + pg_catalog.pg_relation_size(t.relid, 'vm') END
           AS heap_map_bytes,
         CASE WHEN t.toast_holds THEN pg_catalog.pg_relation_size(t.toast_oid) END AS toast_bytes,
         CASE WHEN t.toast_holds THEN pg_catalog.pg_indexes_size(t.toast_oid) END AS toast_index_bytes
  FROM (
    SELECT u.relid, u.schemaname, u.relname, c.relkind,
           COALESCE(u.n_live_tup, 0) AS n_live_tup,
           COALESCE(u.n_dead_tup, 0) AS n_dead_tup,
           ROUND(u.n_dead_tup::numeric / NULLIF(u.n_live_tup + u.n_dead_tup, 0) * 100, 2) AS dead_ratio_pct,
           pg_catalog.pg_total_relation_size(u.relid) AS size_bytes,
           u.last_vacuum, u.last_autovacuum, u.last_analyze, u.last_autoanalyze,
           COALESCE(u.n_mod_since_analyze, 0) AS n_mod_since_analyze,
           w.xid_age, w.mxid_age, w.freeze_max_age, w.mxid_freeze_max_age,
           COALESCE(COALESCE(u.n_dead_tup, 0) > 0 AND (u.n_dead_tup >= $1
             OR u.n_dead_tup::numeric / NULLIF(u.n_live_tup + u.n_dead_tup, 0) >= $2), false) AS by_dead_tuples,
           current_setting('block_size')::int AS block_size,
           CASE WHEN c.relkind <> 'r' THEN NULL
                WHEN c.reloptions IS NULL THEN 100
                ELSE COALESCE((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o
                               WHERE o.option_name = 'fillfactor')::int, 100) END AS fillfactor,
           CASE WHEN c.relkind = 'r' THEN c.reltuples::float8 END AS reltuples,
           CASE WHEN c.relkind = 'r' THEN pg_catalog.pg_relation_size(u.relid) END AS heap_bytes,
           tc.oid AS toast_oid,
           COALESCE(c.relkind = 'r' AND (tc.relpages > 0 OR pg_catalog.pg_stat_get_live_tuples(tc.oid) > 0
                                         OR pg_catalog.pg_stat_get_dead_tuples(tc.oid) > 0), false) AS toast_holds,
           CASE WHEN c.relkind = 'r' THEN pg_catalog.pg_stat_get_live_tuples(tc.oid) END AS toast_live_tup,
           CASE WHEN c.relkind = 'r' THEN pg_catalog.pg_stat_get_dead_tuples(tc.oid) END AS toast_dead_tup,
           CASE WHEN c.relkind = 'r' THEN tc.reltuples::float8 END AS toast_reltuples
    FROM (
      SELECT v.relid, v.schemaname, v.relname, v.n_live_tup, v.n_dead_tup, v.n_mod_since_analyze,
             v.last_vacuum, v.last_autovacuum, v.last_analyze, v.last_autoanalyze
      FROM pg_stat_user_tables v
      UNION ALL
      SELECT p.oid, pn.nspname, p.relname, pg_catalog.pg_stat_get_live_tuples(p.oid),
             pg_catalog.pg_stat_get_dead_tuples(p.oid), pg_catalog.pg_stat_get_mod_since_analyze(p.oid),
             pg_catalog.pg_stat_get_last_vacuum_time(p.oid), pg_catalog.pg_stat_get_last_autovacuum_time(p.oid),
             pg_catalog.pg_stat_get_last_analyze_time(p.oid), pg_catalog.pg_stat_get_last_autoanalyze_time(p.oid)
      FROM pg_catalog.pg_class p
      JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace
      WHERE current_setting('server_version_num')::int < 140000
        AND p.relkind = 'p' AND pn.nspname NOT IN ('pg_catalog', 'information_schema') AND pn.nspname !~ '^pg_toast'
    ) u
    LEFT JOIN pg_catalog.pg_class c ON c.oid = u.relid
    LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid
    CROSS JOIN LATERAL (
      SELECT CASE WHEN c.relkind IN ('r', 'm')
                  THEN greatest(age(c.relfrozenxid), age(tc.relfrozenxid))::bigint END AS xid_age,
             CASE WHEN c.relkind IN ('r', 'm')
                  THEN greatest(mxid_age(c.relminmxid), mxid_age(tc.relminmxid))::bigint END AS mxid_age,
             CASE WHEN c.reloptions IS NULL THEN current_setting('autovacuum_freeze_max_age')::bigint
                  ELSE least((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o
                              WHERE o.option_name = 'autovacuum_freeze_max_age')::bigint,
                             current_setting('autovacuum_freeze_max_age')::bigint) END AS freeze_max_age,
             CASE WHEN c.reloptions IS NULL THEN current_setting('autovacuum_multixact_freeze_max_age')::bigint
                  ELSE least((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o
                              WHERE o.option_name = 'autovacuum_multixact_freeze_max_age')::bigint,
                             current_setting('autovacuum_multixact_freeze_max_age')::bigint) END
               AS mxid_freeze_max_age) w
    WHERE (c.relpersistence IS NULL OR c.relpersistence <> 't')
      AND ($3::boolean
           OR (COALESCE(u.n_dead_tup, 0) > 0 AND (u.n_dead_tup >= $1
               OR u.n_dead_tup::numeric / NULLIF(u.n_live_tup + u.n_dead_tup, 0) >= $2))
           OR w.xid_age >= w.freeze_max_age OR w.mxid_age >= w.mxid_freeze_max_age
           OR (c.relkind = 'r'
               AND (c.relpages::bigint + COALESCE(tc.relpages, 0)) * current_setting('block_size')::int >= $4))
  ) t
) s
CROSS JOIN LATERAL (
  SELECT array_agg(a.attnum) AS col_attnum,
         array_agg(a.attalign) AS col_align,
         array_agg(a.attlen) AS col_len,
         array_agg(a.attstorage) AS col_storage,
         array_agg(a.attisdropped) AS col_dropped,
         array_agg(x.avg_width) AS col_width,
         array_agg(x.null_frac) AS col_null_frac,
         array_agg(x.n_distinct) AS col_n_distinct,
         count(*) FILTER (WHERE NOT a.attisdropped) AS n_columns,
         count(x.attname) AS n_column_stats
  FROM pg_catalog.pg_attribute a
  LEFT JOIN pg_catalog.pg_stats x
    ON x.schemaname = s.schemaname AND x.tablename = s.relname AND x.attname = a.attname
   AND x.inherited = (s.relkind = 'p')
  WHERE a.attrelid = s.relid AND a.attnum > 0) sh
ORDER BY s.size_bytes DESC
)SQL";

}  // namespace limpera::db::sql
