#pragma once
// The statement that names what holds back the xmin horizon of the
// connection's database, whole, as a reader can paste it into psql.
//
// Only what holds back this database's tables: its own sessions (other
// databases' snapshots hold back only the shared catalogue), its prepared
// transactions, every slot with an xmin (a physical slot fed by a
// standby's feedback holds back every database) and, for this database's
// logical slots, the catalog_xmin that holds back its catalogue alone;
// WAL senders that feed a standby's xmin without a slot. Autovacuum's
// workers and plain VACUUMs are not holders: the server leaves their
// snapshots out of everyone's horizon.
//
// The dead rows a holder keeps are estimated per table: all of them when
// the table was vacuumed since the holder began (that VACUUM could not
// remove them, and whatever died since is younger still); otherwise the
// share of the time since the table's last vacuum that the holder has
// lasted. A table never vacuumed does not tell when its rows died, and a
// holder whose start is not known (a slot, a standby) does not tell what
// it keeps: NULL for such a holder, and the never vacuumed tables' dead
// rows apart (dead_rows_unknown).
//
// $1: the least age in seconds of a session's transaction to count.
// sees_all: the login sees every session's transaction (superuser or
// pg_read_all_stats). One row with only sees_all when nothing holds (and
// then no table is looked at).

namespace limpera::db::sql {

inline constexpr const char* kHorizon = R"SQL(
WITH dead AS MATERIALIZED (
  SELECT t.n_dead_tup, greatest(t.last_vacuum, t.last_autovacuum) AS vacuumed
  FROM pg_catalog.pg_stat_user_tables t
  WHERE t.n_dead_tup > 0
), holder AS (
  SELECT 'session' AS kind, a.pid, a.usename::text AS user_name, a.application_name AS application,
         host(a.client_addr) AS client, a.state, NULL::text AS name,
         age(a.backend_xmin)::bigint AS xmin_age, age(a.backend_xid)::bigint AS xid_age,
         NULL::bigint AS catalog_xmin_age, a.xact_start AS since, NULL::boolean AS active, false AS catalog_only
  FROM pg_catalog.pg_stat_activity a
  WHERE a.datname = pg_catalog.current_database() AND a.pid <> pg_catalog.pg_backend_pid()
    AND (a.backend_xmin IS NOT NULL OR a.backend_xid IS NOT NULL)
    AND a.backend_type NOT IN ('autovacuum worker', 'walsender')
    AND NOT (a.query ~* E'^\\s*vacuum\\M' AND a.query !~* E'\\mfull\\M')
    AND (a.xact_start IS NULL OR a.xact_start <= now() - $1::float8 * interval '1 second')
  UNION ALL
  SELECT 'slot', NULL, NULL, NULL, NULL, NULL, s.slot_name::text,
         age(s.xmin)::bigint, NULL, age(s.catalog_xmin)::bigint, NULL, s.active, s.xmin IS NULL
  FROM pg_catalog.pg_replication_slots s
  WHERE s.xmin IS NOT NULL OR (s.catalog_xmin IS NOT NULL AND s.database = pg_catalog.current_database())
  UNION ALL
  SELECT 'prepared', NULL, p.owner::text, NULL, NULL, NULL, p.gid,
         age(p.transaction)::bigint, NULL, NULL, p.prepared, NULL, false
  FROM pg_catalog.pg_prepared_xacts p
  WHERE p.database = pg_catalog.current_database()
  UNION ALL
  SELECT 'standby', r.pid, r.usename::text, r.application_name, host(r.client_addr), r.state, NULL,
         age(r.backend_xmin)::bigint, NULL, NULL, NULL, NULL, false
  FROM pg_catalog.pg_stat_replication r
  WHERE r.backend_xmin IS NOT NULL
)
SELECT v.sees_all, h.*,
       CASE WHEN h.catalog_only THEN 0
            WHEN h.since IS NOT NULL THEN
              (SELECT COALESCE(sum(CASE
                        WHEN d.vacuumed >= h.since THEN d.n_dead_tup
                        ELSE d.n_dead_tup * least(1.0, extract(epoch FROM now() - h.since)
                                                       / NULLIF(extract(epoch FROM now() - d.vacuumed), 0))
                      END), 0)::bigint
               FROM dead d WHERE d.vacuumed IS NOT NULL)
       END AS dead_rows_held,
       CASE WHEN h.kind IS NOT NULL THEN
         (SELECT COALESCE(sum(d.n_dead_tup), 0)::bigint FROM dead d WHERE d.vacuumed IS NULL) END AS dead_rows_unknown
FROM (SELECT (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname = current_user)
             OR pg_catalog.pg_has_role(current_user, 'pg_read_all_stats', 'USAGE') AS sees_all) v
LEFT JOIN holder h ON true
ORDER BY greatest(h.xmin_age, h.xid_age) DESC NULLS LAST, h.kind, h.pid, h.name
)SQL";

}  // namespace limpera::db::sql
