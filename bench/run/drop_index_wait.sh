#!/usr/bin/env bash
# What a waiting DROP INDEX CONCURRENTLY does to the table's readers and
# writers. A reader (SELECT by key) and a writer (UPDATE by key), 20
# transactions a second each (pgbench -R), run on a 100,000-row table for
# 12 s; 3 s in, DROP INDEX CONCURRENTLY of an invalid index of the table is
# sent while a session holds the table:
#   idle  — a transaction that read the table and sits idle (the drop waits
#           for it after taking its SHARE UPDATE EXCLUSIVE lock)
#   lock  — a transaction holding SHARE UPDATE EXCLUSIVE itself (the drop
#           waits in the table's lock queue)
# 8 s in the session commits. Prints, per case, when the drop ended and the
# readers' and writers' latencies while it waited and outside that time.
#
#   eval "$(scripts/pg start /tmp/bench-pg)"; bench/run/drop_index_wait.sh; scripts/pg stop /tmp/bench-pg
set -euo pipefail
export PGHOST=$LIMPERA_PG_HOST PGPORT=$LIMPERA_PG_PORT PGUSER=$LIMPERA_PG_USER PGPASSWORD=$LIMPERA_PG_PASSWORD
export PGDATABASE=${PGDATABASE:-postgres}
work=$(mktemp -d /tmp/limpera-dropwait.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '\\set id random(1, 100000)\nSELECT v FROM dropwait WHERE id = :id;\n' > read.sql
printf '\\set id random(1, 100000)\nUPDATE dropwait SET b = b + 1 WHERE id = :id;\n' > write.sql

run_case() {
  local hold=$1
  psql -qX -v ON_ERROR_STOP=0 >/dev/null 2>&1 <<'SQL'
DROP TABLE IF EXISTS dropwait;
CREATE TABLE dropwait (id int PRIMARY KEY, b int, v text) WITH (autovacuum_enabled = off);
INSERT INTO dropwait SELECT n, 0, md5(n::text) FROM generate_series(1, 100000) n;
CREATE UNIQUE INDEX CONCURRENTLY dropwait_pkey_ccnew ON dropwait ((id % 2));
SQL
  rm -f rd.* wr.* hold.fifo; mkfifo hold.fifo
  ( psql -qX < hold.fifo > /dev/null 2>&1 ) &
  exec 7> hold.fifo
  if [ "$hold" = idle ]; then echo "BEGIN; SELECT count(*) FROM dropwait;" >&7
  else echo "BEGIN; LOCK TABLE dropwait IN SHARE UPDATE EXCLUSIVE MODE;" >&7; fi
  sleep 0.5
  pgbench -n -c 1 -R 20 -T 12 -l --log-prefix=rd -f read.sql >/dev/null 2>&1 &
  pgbench -n -c 1 -R 20 -T 12 -l --log-prefix=wr -f write.sql >/dev/null 2>&1 &
  local t0 tdrop trel
  t0=$(date +%s.%N)
  sleep 3
  tdrop=$(date +%s.%N)
  ( psql -qX -c "DROP INDEX CONCURRENTLY dropwait_pkey_ccnew" >/dev/null 2>&1; date +%s.%N > drop.end ) &
  sleep 5
  trel=$(date +%s.%N)
  echo "COMMIT;" >&7
  exec 7>&-
  wait
  printf '%s: drop sent at %.1f s, session committed at %.1f s, drop ended at %.1f s\n' "$hold" \
    "$(echo "$tdrop - $t0" | bc)" "$(echo "$trel - $t0" | bc)" "$(echo "$(cat drop.end) - $t0" | bc)"
  local f
  for f in rd wr; do
    cat $f.* | awk -v td="$tdrop" -v tr="$trel" -v name="$([ $f = rd ] && echo readers || echo writers)" '
      { t = $5 + $6 / 1e6; lat = $3 / 1000;
        if (t >= td && t <= tr) { n++; if (lat > max) max = lat; sum += lat }
        else { m++; if (lat > omax) omax = lat; osum += lat } }
      END { printf "  %s: while the drop waited %d tx, max %.1f ms, mean %.2f ms; outside %d tx, max %.1f ms, mean %.2f ms\n",
                   name, n, max, (n ? sum / n : 0), m, omax, (m ? osum / m : 0) }'
  done
}

run_case idle
run_case lock
psql -qX -c "DROP TABLE IF EXISTS dropwait" >/dev/null
