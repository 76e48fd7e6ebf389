// On PostgreSQL 19 full mode rewrites online where the server can: the
// confirmation says which tables get REPACK (CONCURRENTLY) and which get
// VACUUM FULL with the reason, and the run's log and report name each
// table's statement, with what the estimate promised and each part freed,
// and the index phase's tables already rebuilt by the rewrite. Starts a
// cluster of major 19 of its own (scripts/pg --major 19).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshotWidths, login, openWorkspace, psql, answerRunConfirm, escapeRe,
  startCluster,
} from "./support/limpera.mjs";

let pg;
let server;
let browser;
const db = "limpera_e2e_online";

before(async () => {
  pg = startCluster({ major: 19 });
  psql("postgres", `CREATE DATABASE ${db};`, { server: pg });
  // Large enough (over 1 MiB) for the estimate and its error to be measured.
  psql(db, `CREATE TABLE t_pk (id int PRIMARY KEY, pad text);
    INSERT INTO t_pk SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g;
    CREATE TABLE t_nopk (id int, pad text);
    INSERT INTO t_nopk SELECT g, repeat('y', 200) FROM generate_series(1, 20000) g;`, { server: pg });
  psql(db, "DELETE FROM t_pk WHERE id % 2 = 0; DELETE FROM t_nopk WHERE id % 2 = 0;", { server: pg });
  psql(db, "ANALYZE;", { server: pg });
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  pg?.stop();
});

test("full mode on 19: the confirmation tells online from offline rewrites, the log and report name each statement", async () => {
  const page = await openPage(browser, server);
  try {
    await login(page, { host: pg.host, port: pg.port, user: pg.user, password: pg.password });
    await openWorkspace(page, db);
    const tables = (await server.api("/api/state")).body.tables;
    const pk = tables.find((t) => t.name === "t_pk");
    const nopk = tables.find((t) => t.name === "t_nopk");
    assert.equal(pk.online_rewrite, true, JSON.stringify(pk));
    assert.equal(nopk.online_rewrite, false, JSON.stringify(nopk));
    assert.ok(nopk.online_rewrite_reason);

    // Not asked for, nothing is rewritten online: the confirmation says
    // VACUUM FULL locks each table and why the online rewrite is off, and
    // the request says so too.
    await page.click("#btn-run");
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    const offline = await page.locator("#run-confirm-statement").textContent();
    assert.match(offline, /^Modo completo: VACUUM FULL ANALYZE reescreve cada tabela e seus índices sob lock exclusivo/);
    assert.match(offline, /A reescrita online \(REPACK CONCURRENTLY\) não foi pedida: ela faria transações com snapshot anterior lerem a tabela vazia\.$/);
    await answerRunConfirm(page, { run: false });

    await page.locator("#opt-online").check();
    // Every table's indexes: the phase then says of each rewritten table that
    // its rewrite rebuilt them (only bloated indexes would leave them unsaid).
    await page.locator("#opt-reindex-all").check();
    const sent = new Promise((resolve) => page.on("request", (r) => {
      if (r.url().endsWith("/api/run") && r.method() === "POST") resolve(JSON.parse(r.postData()));
    }));
    await page.click("#btn-run");
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    const text = await page.locator("#run-confirm-statement").textContent();
    assert.match(text, new RegExp("^Modo completo: reescrita online, REPACK \\(CONCURRENTLY\\), de 1 tabela\\(s\\) \\(" +
      escapeRe(pk.qualified_name) + "\\): leituras e escritas continuam durante a cópia, sem lock exclusivo;"));
    assert.match(text, new RegExp("\\. Reescrita offline, VACUUM FULL, de 1 tabela\\(s\\): " + escapeRe(nopk.qualified_name) +
      " \\(" + escapeRe(nopk.online_rewrite_reason) + "\\) — cada uma fica sob lock exclusivo \\(ACCESS EXCLUSIVE\\) " +
      "durante toda a reescrita"));
    assert.match(text, /passam a ler a tabela vazia, sem erro/);
    await screenshotWidths(page, "online-rewrite-confirm");
    await answerRunConfirm(page);
    assert.equal((await sent).online_rewrite, true);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 120000 });

    const log = (await page.locator("#run-log .log-line").allTextContents()).map((l) => l.replace(/^\d\d:\d\d:\d\d /, ""));
    const doneLine = (qn, stmt) => new RegExp("^✓ " + escapeRe(qn) + " · .* · economia .* · " + escapeRe(stmt) + "$");
    assert.ok(log.some((l) => doneLine(pk.qualified_name, "REPACK (CONCURRENTLY)").test(l)), log.join("\n"));
    assert.ok(log.some((l) => doneLine(nopk.qualified_name, "VACUUM FULL").test(l)), log.join("\n"));
    // The rewrite rebuilt both tables' indexes: the index phase says so, not that it skipped them.
    for (const t of [pk, nopk]) {
      assert.ok(log.includes("✓ " + t.qualified_name + ": índices já recriados pela otimização completa"), log.join("\n"));
    }
    assert.match(await page.locator("#run-summary .summary-reindex").textContent(), /^\(dos quais índices: /);

    const st = (await server.api("/api/state")).body;
    const reportId = st.run_info.summary.report_id;
    await page.click("#run-summary .summary-link");
    await page.locator(`.report-item.active[data-id="${reportId}"]`).waitFor();
    const rep = (await server.api("/api/reports/" + reportId)).body.report;
    const byName = Object.fromEntries(rep.results.map((r) => [r.table, r]));
    const fmt = (b) => page.evaluate(async (v) => (await import("/js/format.js")).fmtSize(v), b);
    for (const t of [pk, nopk]) {
      const r = byName[t.qualified_name];
      assert.equal(r.outcome, "SUCCESS");
      const gain = page.locator("#report-content .rep-table").first().locator("tbody", { hasText: t.qualified_name })
        .locator(".gain-row");
      const g = await gain.textContent();
      assert.ok(g.startsWith("Comando: " + r.statement), g);
      assert.ok(g.includes("Estimativa antes: " + await fmt(r.estimated_recoverable)), g);
      assert.ok(g.includes("Liberado por parte: tabela " + await fmt(r.space_freed.heap) + " · TOAST " +
        await fmt(r.space_freed.toast) + " · índices " + await fmt(r.space_freed.indexes)), g);
      assert.ok(g.includes("Erro da estimativa: " + (r.estimate_error > 0 ? "+" : "") + await fmt(r.estimate_error)), g);
    }
    const idxRows = page.locator("#report-content .rep-table").nth(1).locator("tbody tr:not(.idx-row)");
    assert.equal(await idxRows.count(), 2);
    for (const word of await idxRows.locator("td:nth-child(3)").allTextContents()) assert.equal(word, "já recriados");
    assert.match(await page.locator("#report-content .rep-reindex-share").textContent(), /^dos quais índices: /);
    await screenshotWidths(page, "online-rewrite-report", { focus: "#report-content .gain-row >> nth=0" });
    page.expectClean();
  } finally {
    await page.close();
  }
});
