// What the page's state poll carries, and what limpera keeps, around a
// maintenance run of many tables: the size of each poll's reply idle before
// the run, during it and idle after it, what a reload pulls once the run is
// over, and limpera's resident memory before and after the run and its
// report. Real cluster, real run, the real page in Chromium.
//
//   cd tests/e2e && npm ci && cd ../..
//   eval "$(scripts/pg start /tmp/bench-pg)"
//   LIMPERA_BIN=build/release/limpera node bench/page/poll.mjs [N ...] [--full] [--reindex]
//
// N: the number of tables (default 1000 10000), each a candidate (300 rows
// of which 150 are dead). The run is quick (VACUUM ANALYZE) without index
// phase unless --full / --reindex; one cycle. The database of each N is
// made once (limpera_bench_poll_N) and its dead tuples made again before
// each run.
import {
  startLimpera, launchBrowser, openPage, login, openWorkspace, psql, answerRunConfirm,
} from "../../tests/e2e/support/limpera.mjs";
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";

const args = process.argv.slice(2);
const full = args.includes("--full");
const reindex = args.includes("--reindex");
const sizes = args.filter((a) => /^\d+$/.test(a)).map(Number);
if (sizes.length === 0) sizes.push(1000, 10000);

const kB = (n) => (n / 1024).toFixed(1) + " kB";
const MiB = (n) => (n / 1048576).toFixed(1) + " MiB";
const median = (xs) => {
  if (xs.length === 0) return 0;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

function rssOf(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) * 1024 : 0;
}

// The database of N tables, made once; its dead tuples made again.
function prepare(n) {
  const db = "limpera_bench_poll_" + n;
  const exists = psql("postgres", `SELECT count(*) FROM pg_database WHERE datname = '${db}'`) === "1";
  const complete = exists && psql("postgres",
    `SELECT coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = '${db}'`) === "complete";
  if (!complete) {
    if (exists) psql("postgres", `DROP DATABASE ${db} WITH (FORCE)`);
    psql("postgres", `CREATE DATABASE ${db}`);
    psql(db, `DO $$ BEGIN
      FOR i IN 1..${n} LOOP
        EXECUTE format('CREATE TABLE %I (id int PRIMARY KEY, pad text)', 't' || lpad(i::text, 5, '0'));
        EXECUTE format('INSERT INTO %I SELECT g, repeat(''x'', 40) FROM generate_series(1, 300) g', 't' || lpad(i::text, 5, '0'));
        IF i % 500 = 0 THEN COMMIT; END IF;
      END LOOP;
    END $$;`);
    psql("postgres", `COMMENT ON DATABASE ${db} IS 'complete'`);
  }
  dirty(db, n);
  return db;
}

// 150 dead rows in every table: each is a candidate again.
function dirty(db, n) {
  psql(db, `DO $$ BEGIN
    FOR i IN 1..${n} LOOP
      EXECUTE format('UPDATE %I SET pad = pad WHERE id <= 150', 't' || lpad(i::text, 5, '0'));
      IF i % 500 = 0 THEN COMMIT; END IF;
    END LOOP;
  END $$;`);
  psql(db, "ANALYZE;");
}

// Every reply of the page's own state poll (not the start-up read), by phase.
function recordPolls(page, phase) {
  const seen = [];
  page.on("response", async (r) => {
    const u = new URL(r.url());
    if (u.pathname !== "/api/state") return;
    const body = await r.body().catch(() => null);
    // The poll asks for nothing of the login; the start-up read does.
    if (body) seen.push({ phase: phase.now, poll: u.searchParams.get("brief") === "1", bytes: body.length, query: u.search });
  });
  return seen;
}

async function benchOne(n) {
  const db = prepare(n);
  const server = await startLimpera();
  const browser = await launchBrowser();
  const phase = { now: "login" };
  try {
    const page = await openPage(browser, server, { viewport: { width: 1366, height: 800 } });
    page.setDefaultTimeout(600000);
    const polls = recordPolls(page, phase);
    await login(page);
    await openWorkspace(page, db);
    const listed = await page.locator("#tables-count-label").textContent();

    phase.now = "idle before";
    const waitPolls = async (k) => {
      const start = polls.filter((p) => p.poll).length;
      while (polls.filter((p) => p.poll).length < start + k) await page.waitForTimeout(200);
    };
    await waitPolls(3);
    const rssBefore = rssOf(server.proc.pid);

    if (!full) await page.locator("#mode-seg button", { hasText: "Rápido" }).click();
    await page.locator("#opt-reindex").setChecked(reindex);
    await page.locator("#opt-cycles").fill("1");
    phase.now = "during";
    const t0 = Date.now();
    // The page's re-analysis may come in the same poll that shows the summary.
    const reanalysed = page.waitForResponse((r) => r.url().endsWith("/api/select"), { timeout: 3600000 }).catch(() => {});
    await page.click("#btn-run");
    await answerRunConfirm(page);
    let rssPeak = rssBefore;
    const sampler = setInterval(() => { rssPeak = Math.max(rssPeak, rssOf(server.proc.pid)); }, 500);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 3600000 });
    const runS = (Date.now() - t0) / 1000;
    clearInterval(sampler);

    // The re-analysis the page makes after a run, then idle polls.
    phase.now = "settling";
    await reanalysed;
    await waitPolls(2);
    phase.now = "idle after";
    await waitPolls(5);
    const rssAfter = rssOf(server.proc.pid);

    // The same diagnosis as before the run (every table a candidate
    // again, analysed again): what the process keeps of the run beside it.
    phase.now = "analysed again";
    dirty(db, n);
    await page.click("#btn-reanalyze");
    await page.locator(".toast.ok", { hasText: /tabela\(s\) acima do limiar/ }).waitFor({ timeout: 600000 });
    await waitPolls(3);
    const rssSameDiagnosis = rssOf(server.proc.pid);

    // A page opened now: its start-up read and its first poll.
    phase.now = "reload";
    await page.reload();
    await waitPolls(2);
    phase.now = "done";

    const sizesOf = (ph, poll = true) => polls.filter((p) => p.phase === ph && p.poll === poll).map((p) => p.bytes);
    const during = sizesOf("during");
    const idleBefore = sizesOf("idle before");
    const idleAfter = sizesOf("idle after");
    const reloadRead = sizesOf("reload", false).concat(sizesOf("reload"));
    return {
      n, listed, runS, idleBefore, during, idleAfter, reloadRead,
      rssBefore, rssPeak, rssAfter, rssSameDiagnosis,
    };
  } finally {
    await browser.close();
    await server.stop();
  }
}

console.log(`bench/page/poll.mjs — ${full ? "full (VACUUM FULL ANALYZE)" : "quick (VACUUM ANALYZE)"}` +
  `${reindex ? " with index phase" : ", no index phase"}, one cycle; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
const results = [];
for (const n of sizes) {
  const r = await benchOne(n);
  results.push(r);
  console.log(`\nN = ${n} (${r.listed}), run ${r.runS.toFixed(0)} s`);
  console.log(`  poll idle before:  median ${kB(median(r.idleBefore))}, max ${kB(Math.max(...r.idleBefore))} (${r.idleBefore.length} polls)`);
  console.log(`  poll during:       median ${kB(median(r.during))}, max ${kB(Math.max(...r.during))} (${r.during.length} polls)`);
  console.log(`  poll idle after:   median ${kB(median(r.idleAfter))}, max ${kB(Math.max(...r.idleAfter))} (${r.idleAfter.length} polls)`);
  console.log(`  reload: start-up read ${kB(r.reloadRead[0] || 0)}, first poll ${kB(r.reloadRead[1] || 0)}`);
  console.log(`  resident memory: before the run ${MiB(r.rssBefore)}, peak ${MiB(r.rssPeak)}, after the run and its report ` +
    `${MiB(r.rssAfter)} (${r.rssAfter >= r.rssBefore ? "+" : ""}${MiB(r.rssAfter - r.rssBefore)}), ` +
    `with as many candidates analysed again ${MiB(r.rssSameDiagnosis)} ` +
    `(${r.rssSameDiagnosis >= r.rssBefore ? "+" : ""}${MiB(r.rssSameDiagnosis - r.rssBefore)})`);
}
console.log("\nGoals: a poll that lacks nothing ≤ 2 kB whatever the run's size; resident memory after a run and its " +
  "report within 20 MiB of before.");
for (const r of results) {
  console.log(`  N = ${r.n}: idle-after poll ${kB(Math.max(...r.idleAfter))} (${(Math.max(...r.idleAfter) / 2048).toFixed(2)} of 2 kB), ` +
    `memory ${MiB(r.rssSameDiagnosis - r.rssBefore)} with the same diagnosis ` +
    `(${((r.rssSameDiagnosis - r.rssBefore) / (20 * 1048576)).toFixed(2)} of 20 MiB)`);
}
console.log(`load average at the end ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
