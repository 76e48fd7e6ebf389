// Stand-in replies of POST /api/select for the table list: any number of
// tables without a database that holds them.
const DAY_MS = 86400000;

// One table of the reply, as the server writes it.
export function table({ schema = "public", name, live = 1000, dead = 100, size = 8192, recoverable = 0,
  lastVacuum = null, lastAutovacuum = null }) {
  const qn = schema + "." + name;
  return {
    table: {
      schema, name, qualified_name: qn, n_live_tup: live, n_dead_tup: dead,
      dead_ratio: live + dead ? (100 * dead) / (live + dead) : 0, is_large: false,
      size_bytes: size, size_pretty: size + " bytes", last_vacuum: lastVacuum, last_autovacuum: lastAutovacuum,
    },
    estimate: { table: qn, bloat_pct: null, recoverable_bytes: recoverable, recoverable_pretty: recoverable + " B" },
  };
}

// `n` tables in 7 schemas with varied figures; table i is "t" + i padded.
export function manyTables(n) {
  const base = Date.UTC(2026, 0, 1);
  return Array.from({ length: n }, (_, i) => table({
    schema: "s" + (i % 7), name: "t" + String(i).padStart(5, "0"),
    live: 1000 + ((i * 7919) % 100000), dead: 100 + ((i * 104729) % 50000),
    size: 8192 * (1 + ((i * 31) % 5000)), recoverable: 4096 * ((i * 17) % 3000),
    lastVacuum: i % 3 === 0 ? null : new Date(base + (i % 300) * DAY_MS).toISOString(),
    lastAutovacuum: i % 5 === 0 ? null : new Date(base + (i % 200) * DAY_MS + 3600000).toISOString(),
  }));
}

// The whole reply for `dbname` with the given tables (from table()).
export function selectReply(dbname, entries) {
  return {
    ok: true, dbname, pg_version: "PostgreSQL 15.0 (test)", db_size_pretty: "1 GB",
    analyzed_at: new Date().toISOString(),
    tables: entries.map((e) => e.table),
    estimates: Object.fromEntries(entries.map((e) => [e.table.qualified_name, e.estimate])),
    potential: { total_recoverable_pretty: "0 B", n_actionable: entries.length, avg_bloat_pct: null },
  };
}

// Answers every /api/select of `page` with `reply`. The request still
// reaches the server, so that it selects the database (the activity panel
// and saving an analysis need that); only its reply is replaced.
export async function stubSelect(page, reply) {
  const body = JSON.stringify(reply);
  await page.route("**/api/select", async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body, contentType: "application/json" });
  });
}
