// The live progress of the running statement: a bar with the phase and the
// percent on the running table's row and in the execution card, gone when
// the table is done. Needs /api/run and "progress" in /api/state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, rowOf, uniqueName, createDatabase,
  dropDatabase, psql, answerRunConfirm,
} from "./support/limpera.mjs";

let server;
let browser;
let db;

before(async () => {
  // Two indexes whose key takes half a millisecond to compute: rebuilding
  // them and analysing their expressions keeps the VACUUM FULL busy for a
  // few of the page's polls on any machine, with a small table.
  db = createDatabase(uniqueName("limpera_e2e_prog"));
  psql(db, `
    CREATE FUNCTION slow_key(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS
      $$BEGIN PERFORM pg_catalog.pg_sleep(0.0005); RETURN $1; END$$;
    CREATE TABLE t_slow (id int PRIMARY KEY, pad text);
    INSERT INTO t_slow SELECT g, repeat('z', 60) FROM generate_series(1, 5000) g;
    CREATE INDEX t_slow_a ON t_slow (slow_key(id));
    CREATE INDEX t_slow_b ON t_slow (slow_key(id + 1));`);
  psql(db, "DELETE FROM t_slow WHERE id % 2 = 0;");
  psql(db, "ANALYZE;");
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
});

test("the running table's row and the execution card show a bar with phase and percent until it is done", async () => {
  const page = await openPage(browser, server);
  await login(page);
  await openWorkspace(page, db);
  await page.setChecked("#opt-reindex", false);
  // Keep the row on screen after the run: the re-analysis would drop it.
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  await page.route("**/api/select", async (route) => { await gate; await route.continue(); });

  const row = await rowOf(page, "t_slow");
  await row.locator(".btn-row").click();
  await answerRunConfirm(page);

  // On the row: a bar and the phase with its percent.
  const onRow = row.locator("td.status .row-progress");
  await onRow.waitFor({ state: "visible", timeout: 30000 });
  // Read at one moment: the next poll may change them.
  const seen = await onRow.evaluate((el) => {
    const bar = el.querySelector('[role="progressbar"]');
    return { label: el.querySelector(".row-progress-label").textContent, title: el.title,
      now: bar.getAttribute("aria-valuenow"), text: bar.getAttribute("aria-valuetext") };
  });
  const m = /^(\d{1,3},\d)% · (reconstruindo os índices|lendo a tabela|gravando a nova tabela)$/u.exec(seen.label);
  assert.ok(m, seen.label);
  assert.equal(Number(seen.now).toFixed(1).replace(".", ","), m[1]);
  // Phase first in the full line, for a screen reader and the tooltip.
  assert.equal(seen.text, `${m[2]} · ${m[1]}%`);
  assert.equal(seen.title, `VACUUM FULL · ${m[2]} · ${m[1]}%`);

  // In the execution card: the table, the same phase, the command and its count.
  const card = page.locator("#run-stmt");
  assert.equal(await card.isVisible(), true);
  assert.equal(await page.locator("#run-stmt-table").textContent(), '"public"."t_slow"');
  assert.match(await page.locator("#run-stmt-phase").textContent(), /^\S.* · \d{1,3},\d%$/u);
  assert.match(await page.locator("#run-stmt-detail").textContent(), /^VACUUM FULL · \d+ de \d+ (índices|blocos|linhas)/u);
  const fill = await page.locator("#run-stmt-bar .stmt-bar-fill").evaluate((el) => el.style.width);
  assert.match(fill, /^\d+(\.\d+)?%$/, fill);
  await screenshot(page, "run-statement-progress-1260x860");

  // A later phase or count comes in on a later poll.
  const first = (await page.locator("#run-stmt-phase").textContent()) + (await page.locator("#run-stmt-detail").textContent());
  await page.waitForFunction((was) => {
    const p = document.querySelector("#run-stmt-phase")?.textContent + document.querySelector("#run-stmt-detail")?.textContent;
    return document.querySelector("#run-stmt") && !document.querySelector("#run-stmt").classList.contains("hidden") && p !== was;
  }, first, { timeout: 30000 });

  // Done: the bar leaves the card and the row, the row says how it went.
  await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });
  assert.equal(await card.isVisible(), false);
  assert.equal(await row.locator(".row-progress").count(), 0);
  assert.equal(await row.locator("td.status").textContent(), "concluída");
  await screenshot(page, "run-statement-progress-done-1260x860");
  open();
  await page.unroute("**/api/select");
  page.expectClean();
  await page.close();
});
