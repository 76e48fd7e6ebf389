// The diagnosis's invalid indexes: what an interrupted concurrent rebuild
// left (dropped by the next run that rebuilds indexes) told apart from the
// user's own invalid indexes (listed, never dropped), in the workspace and
// in the saved analysis. Needs /api/select's invalid_indexes and the reports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, psql, VIEWPORT,
} from "./support/limpera.mjs";

let server;
let browser;
let db;
let cleanDb;

// A unique index built concurrently over duplicate values fails and stays
// behind, invalid, under the name it was given.
function failedConcurrentBuild(database, sql) {
  assert.throws(() => psql(database, sql), /could not create unique index/);
}

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_inv"));
  seedDeadTuples(db);
  psql(db, `CREATE TABLE t_dup (a int, b int);
    INSERT INTO t_dup SELECT g % 10, g % 7 FROM generate_series(1, 200) g;
    CREATE INDEX t_dup_a_idx ON t_dup (a);`);
  // Named as a rebuild names its copy, beside the index it copies: a leftover.
  failedConcurrentBuild(db, "CREATE UNIQUE INDEX CONCURRENTLY t_dup_a_idx_ccnew ON t_dup (a);");
  // The user's own failed build.
  failedConcurrentBuild(db, "CREATE UNIQUE INDEX CONCURRENTLY t_dup_b_key ON t_dup (b);");
  assert.equal(psql(db, "SELECT string_agg(indexrelid::regclass::text, ',' ORDER BY indexrelid::regclass::text) FROM pg_index WHERE NOT indisvalid"),
    "t_dup_a_idx_ccnew,t_dup_b_key");
  cleanDb = createDatabase(uniqueName("limpera_e2e_inv_none"));
  seedDeadTuples(cleanDb);
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
  if (cleanDb) dropDatabase(cleanDb);
});

const itemNames = (page, part) => page.locator(`#${part} .inv-item b`).allTextContents();

test("the card tells an interrupted rebuild's leftover from the user's own invalid index, and the saved analysis keeps both", async () => {
  const page = await openPage(browser, server);
  try {
    await login(page);
    await openWorkspace(page, db);
    const card = page.locator("#invalid-group");
    await card.waitFor({ state: "visible" });
    assert.equal(await page.locator("#invalid-count").textContent(), "2 índice(s)");
    assert.deepEqual(await itemNames(page, "inv-leftovers"), ["t_dup_a_idx_ccnew"]);
    assert.deepEqual(await itemNames(page, "inv-own"), ["t_dup_b_key"]);
    assert.equal(await page.locator("#inv-building").count(), 0);
    // The leftover with the statement that drops it, and what will drop it; the user's own never.
    assert.equal(await page.locator("#inv-leftovers .inv-sql").textContent(),
      'DROP INDEX CONCURRENTLY "public"."t_dup_a_idx_ccnew";');
    assert.match(await page.locator("#inv-leftovers .inv-note").textContent(),
      /A próxima execução com otimização de índices, ou no modo completo, as remove/);
    assert.equal(await page.locator("#inv-own .inv-sql").count(), 0);
    assert.match(await page.locator("#inv-own .inv-note").textContent(), /o limpera nunca os remove/);
    assert.match(await page.locator("#inv-own .inv-item").textContent(), /^t_dup_b_key em "public"\."t_dup" · /);
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await card.scrollIntoViewIfNeeded();
      await screenshot(page, `invalid-indexes-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);

    // The saved analysis shows them the same way.
    await page.click("#btn-save-analysis-diag");
    await page.locator(".toast.ok", { hasText: "Análise diagnóstica salva nos relatórios!" }).waitFor({ timeout: 20000 });
    await page.click('.nav-tab[data-nav="reports"]');
    await page.locator(".report-item").first().click();
    await page.locator("#report-content .rep-invalid").waitFor();
    assert.deepEqual(await page.locator("#report-content #inv-leftovers .inv-item b").allTextContents(), ["t_dup_a_idx_ccnew"]);
    assert.deepEqual(await page.locator("#report-content #inv-own .inv-item b").allTextContents(), ["t_dup_b_key"]);
    await page.locator("#report-content .rep-invalid").scrollIntoViewIfNeeded();
    await screenshot(page, "report-invalid-indexes-1260x860");

    // A database without any shows no card.
    await page.click('.nav-tab[data-nav="databases"]');
    await openWorkspace(page, cleanDb);
    assert.equal(await card.isVisible(), false);
    page.expectClean();
  } finally {
    await page.close();
  }
});
