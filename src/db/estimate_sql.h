#pragma once
// The statements the bloat estimate reads, whole, as a reader can paste
// them into psql. Their columns are the names table_shape.h reads; the
// candidate statement of a selection (candidates_sql.h) carries the same
// columns, computed the same way, so a table's figure is the same whether
// it is read alone or with the others.
//
// The columns of each attribute come as arrays side by side, with the
// attnum of each (the reader puts them in attnum order: ordering every
// array in the statement costs a sort each), dropped attributes included
// (they take a bit in the null bitmap of every row a rewrite writes). A column's statistics are those of the table itself,
// not of its inheritance tree; pg_stats shows only the columns the login
// may read.

namespace limpera::db::sql {

// One ordinary table named by $1 (schema) and $2 (name); no row when there
// is none. Sized as the candidate statement sizes it.
inline constexpr const char* kTableShape = R"SQL(
SELECT t.*,
       CASE WHEN t.heap_bytes > t.block_size
            THEN pg_catalog.pg_relation_size(t.relid::oid, 'fsm') + pg_catalog.pg_relation_size(t.relid::oid, 'vm') END
         AS heap_map_bytes,
       CASE WHEN t.toast_holds THEN pg_catalog.pg_relation_size(t.toast_oid) END AS toast_bytes,
       CASE WHEN t.toast_holds THEN pg_catalog.pg_indexes_size(t.toast_oid) END AS toast_index_bytes
FROM (
  SELECT c.oid::bigint AS relid,
         current_setting('block_size')::int AS block_size,
         CASE WHEN c.reloptions IS NULL THEN 100
              ELSE COALESCE((SELECT o.option_value FROM pg_catalog.pg_options_to_table(c.reloptions) o
                             WHERE o.option_name = 'fillfactor')::int, 100) END AS fillfactor,
         c.reltuples::float8 AS reltuples,
         pg_catalog.pg_relation_size(c.oid) AS heap_bytes,
         pg_catalog.pg_stat_get_live_tuples(c.oid) AS n_live_tup,
         pg_catalog.pg_stat_get_dead_tuples(c.oid) AS n_dead_tup,
         pg_catalog.pg_stat_get_mod_since_analyze(c.oid) AS n_mod_since_analyze,
         (pg_catalog.pg_stat_get_last_vacuum_time(c.oid) IS NOT NULL
          OR pg_catalog.pg_stat_get_last_autovacuum_time(c.oid) IS NOT NULL
          OR pg_catalog.pg_stat_get_last_analyze_time(c.oid) IS NOT NULL
          OR pg_catalog.pg_stat_get_last_autoanalyze_time(c.oid) IS NOT NULL) AS counters_seen_maintenance,
         tc.oid AS toast_oid,
         COALESCE(tc.relpages > 0 OR pg_catalog.pg_stat_get_live_tuples(tc.oid) > 0
                  OR pg_catalog.pg_stat_get_dead_tuples(tc.oid) > 0, false) AS toast_holds,
         pg_catalog.pg_stat_get_live_tuples(tc.oid) AS toast_live_tup,
         pg_catalog.pg_stat_get_dead_tuples(tc.oid) AS toast_dead_tup,
         tc.reltuples::float8 AS toast_reltuples,
         sh.col_attnum, sh.col_align, sh.col_len, sh.col_storage, sh.col_dropped,
         sh.col_width, sh.col_null_frac, sh.col_n_distinct, sh.n_columns, sh.n_column_stats,
         CASE WHEN sh.n_column_stats = 0 THEN pg_catalog.has_any_column_privilege(c.oid, 'SELECT') END
           AS columns_readable
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid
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
      ON x.schemaname = n.nspname AND x.tablename = c.relname AND x.attname = a.attname AND NOT x.inherited
    WHERE a.attrelid = c.oid AND a.attnum > 0) sh
  WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'r'
) t
)SQL";

// The indexes of the tables whose oids $1 (text[]) lists, by table (an
// invalid one too: a rewrite rebuilds it as well), leaving out those of
// at most a metapage and a root at their last count, which a rebuild
// cannot make smaller (most indexes of a database of many small tables).
// An index's pages are those of its last count (VACUUM, ANALYZE, CREATE
// INDEX): it does not shrink without a rebuild, so that figure is at or
// below its size now and what it could give back at or below what it
// gives — and it costs no look at its file. equal_image: every key
// column's operator class says equal keys may be merged (the B-tree support function 4 of 13 and later; a text key only
// under a deterministic collation), without which a rebuild keeps every
// entry apart.
inline constexpr const char* kIndexShapes = R"SQL(
SELECT i.indrelid::bigint AS relid,
       i.indexrelid::bigint AS indexrelid,
       am.amname::text AS am_name,
       i.indisunique AS is_unique,
       i.indisvalid AS is_valid,
       i.indnatts::int AS n_attributes,
       i.indnkeyatts::int AS n_key_attributes,
       i.indkey::int2[] AS attnums,
       (i.indpred IS NOT NULL) AS is_partial,
       ic.reltuples::float8 AS reltuples,
       ic.relpages::bigint AS relpages,
       CASE WHEN ic.reloptions IS NULL THEN 90
            ELSE COALESCE((SELECT o.option_value FROM pg_catalog.pg_options_to_table(ic.reloptions) o
                           WHERE o.option_name = 'fillfactor')::int, 90) END AS fillfactor,
       CASE WHEN ic.reloptions IS NULL THEN true
            ELSE COALESCE((SELECT o.option_value FROM pg_catalog.pg_options_to_table(ic.reloptions) o
                           WHERE o.option_name = 'deduplicate_items')::bool, true) END AS deduplicate_items,
       NOT i.indisunique AND NOT EXISTS (
         SELECT 1
         FROM pg_catalog.generate_series(0, i.indnkeyatts - 1) k
         JOIN pg_catalog.pg_opclass oc ON oc.oid = i.indclass[k]
         LEFT JOIN pg_catalog.pg_amproc p
           ON p.amprocfamily = oc.opcfamily AND p.amproclefttype = oc.opcintype
          AND p.amprocrighttype = oc.opcintype AND p.amprocnum = 4
         LEFT JOIN pg_catalog.pg_collation co ON co.oid = i.indcollation[k]
         WHERE p.amproc IS NULL
            OR p.amproc::text NOT IN ('btequalimage', 'btvarstrequalimage')
            OR (p.amproc::text = 'btvarstrequalimage' AND co.collisdeterministic IS NOT TRUE)) AS equal_image
FROM pg_catalog.pg_index i
JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
JOIN pg_catalog.pg_am am ON am.oid = ic.relam
WHERE i.indrelid = ANY ($1::text[]::oid[]) AND ic.relpages > 2
ORDER BY i.indrelid, i.indexrelid
)SQL";

}  // namespace limpera::db::sql
