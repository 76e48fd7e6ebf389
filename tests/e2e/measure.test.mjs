// Exact measurement from the table list: offered only where the database has
// pgstattuple, the cost warning shown before the full reading, the reading
// beside the estimate in the row, and kept by "Salvar análise". Real cluster,
// no stand-in replies.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
  seedDeadTuples, psql, rowOf,
  answerRunConfirm,
} from "./support/limpera.mjs";

let server;
let browser;
let withExt;
let withoutExt;

before(async () => {
  withExt = createDatabase(uniqueName("limpera_e2e_measure"));
  seedDeadTuples(withExt);
  psql(withExt, "CREATE EXTENSION pgstattuple;");
  withoutExt = createDatabase(uniqueName("limpera_e2e_nomeasure"));
  seedDeadTuples(withoutExt);
  server = await startLimpera();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (withExt) dropDatabase(withExt);
  if (withoutExt) dropDatabase(withoutExt);
});

// The server's reply to a GET, through the page's own request helper (it holds the token).
const apiGet = (page, path) => page.evaluate(async (p) => (await import("/js/api.js")).api(p), path);

test("a measured table shows the reading beside the estimate and the saved analysis keeps it", async () => {
  const page = await openPage(browser, server, { viewport: { width: 1366, height: 900 } });
  await login(page);
  await openWorkspace(page, withExt);
  const row = await rowOf(page, "t_ten");
  assert.equal(await row.locator(".measure-badge").count(), 0, "nothing measured yet");
  assert.equal(await page.locator("#measure-panel").isVisible(), false);

  await row.locator(".btn-measure").click();
  await page.locator("#measure-panel").waitFor({ state: "visible" });
  assert.match(await page.locator("#measure-title").textContent(), /public\.t_ten$/);
  // The cost of the full reading is said before anything runs.
  assert.match(await page.locator("#measure-warning").textContent(), /lê todas as páginas/);
  assert.equal(await page.locator("#measure-result").textContent(), "Nenhuma medição ainda.");

  await page.click("#measure-approx");
  await page.locator("#measure-result .measure-line", { hasText: /^Medido \(aproximado\)/ }).waitFor();
  await page.click("#measure-exact");
  const line = page.locator("#measure-result .measure-line", { hasText: /^Medido \(exato\)/ });
  await line.waitFor();
  const text = await line.textContent();
  // Both figures and their difference, as the server computed them.
  const kept = (await apiGet(page, "/api/state")).measurements['"public"."t_ten"'];
  assert.equal(kept.exact, true);
  const one = (v) => v.toFixed(1).replace(".", ",");
  assert.equal(text, "Medido (exato): " + one(kept.bloat_pct) + "% · estimado: " +
    (kept.estimate_bloat_pct === null ? "—" : one(kept.estimate_bloat_pct) + "%") + " · diferença: " +
    (kept.difference_pct === null ? "—" : (kept.difference_pct > 0 ? "+" : "") + one(kept.difference_pct) + " p.p."));
  assert.ok(kept.dead_tuple_count > 0 || kept.free_space > 0, JSON.stringify(kept));

  // The row carries the reading too.
  const badge = (await rowOf(page, "t_ten")).locator(".measure-badge");
  assert.equal(await badge.textContent(), one(kept.bloat_pct) + "%");
  assert.equal(await (await rowOf(page, "t_ten")).locator("td.col-recoverable").getAttribute("title"), text);
  assert.equal(await (await rowOf(page, "t_two")).locator(".measure-badge").count(), 0, "only the measured row");
  await screenshot(page, "measure-exact");

  await page.click("#btn-save-analysis-diag");
  await page.locator(".toast", { hasText: "Análise diagnóstica salva" }).waitFor();
  const reports = (await apiGet(page, "/api/reports")).reports;
  const newest = reports.find((r) => r.dbname === withExt && r.type === "analysis");
  assert.ok(newest, JSON.stringify(reports));
  const report = (await apiGet(page, "/api/reports/" + newest.id)).report;
  assert.deepEqual(report.measurements['"public"."t_ten"'], kept);
  await page.close();
});

test("the panel opens in sight and names the table as it is spelled", async () => {
  const many = createDatabase(uniqueName("limpera_e2e_measure_many"));
  try {
    psql(many, `CREATE EXTENSION pgstattuple;
      DO $$ BEGIN
        FOR i IN 1..14 LOOP
          EXECUTE format('CREATE TABLE %I (id int)', 't' || lpad(i::text, 2, '0'));
          EXECUTE format('INSERT INTO %I SELECT generate_series(1, %s)', 't' || lpad(i::text, 2, '0'), 2000 - i * 10);
        END LOOP;
      END $$;
      CREATE TABLE "ClientesVIP" (id int);
      INSERT INTO "ClientesVIP" SELECT generate_series(1, 300);`);
    psql(many, `DO $$ BEGIN
        FOR i IN 1..14 LOOP EXECUTE format('DELETE FROM %I WHERE id <= 500', 't' || lpad(i::text, 2, '0')); END LOOP;
      END $$;
      DELETE FROM "ClientesVIP" WHERE id <= 150;`);
    psql(many, "ANALYZE;");
    const page = await openPage(browser, server, { viewport: { width: 960, height: 680 } });
    await login(page);
    await openWorkspace(page, many);
    await page.locator(".th-sort", { hasText: /^Tamanho$/ }).click();
    await page.locator(".th-sort", { hasText: /^Tamanho$/ }).click();  // smallest first: the list scrolls to it
    const row = await rowOf(page, "ClientesVIP");
    await row.locator(".btn-measure").click();
    await page.locator("#measure-panel").waitFor({ state: "visible" });
    await page.waitForTimeout(300);
    const inSight = await page.evaluate(() => {
      const panel = document.getElementById("measure-panel").getBoundingClientRect();
      const main = document.querySelector("main").getBoundingClientRect();
      return panel.top >= main.top - 0.5 && panel.top < main.bottom - 40;
    });
    assert.equal(inSight, true, "the panel's head is in sight after the click");
    assert.equal(await page.locator("#measure-target").evaluate((el) => el.innerText), "public.ClientesVIP");
    await screenshot(page, "measure-panel-960x680");
    page.expectClean();
    await page.close();
  } finally {
    dropDatabase(many);
  }
});

test("without the extension nothing is offered and the tooltip says what it would give", async () => {
  const page = await openPage(browser, server);
  await login(page);
  await openWorkspace(page, withoutExt);
  assert.equal(await page.locator("#tables-list .btn-measure").count(), 0);
  const title = await (await rowOf(page, "t_ten")).locator("td.col-recoverable").getAttribute("title");
  assert.match(title, /pgstattuple instalada neste banco/);
  assert.equal(await page.locator(".toast.err, .toast-err").count(), 0, "no error shown");
  await screenshot(page, "measure-absent");
  await page.close();
});

test("a candidate whose statistics are stale or partial is marked with the reason", async () => {
  // t_ten and t_two were analysed by the seed; t_two is changed heavily
  // afterwards, and t_ten gains a column the analyse never saw.
  psql(withoutExt, "UPDATE t_two SET id = id + 10000; ALTER TABLE t_ten ADD COLUMN note text;");
  const page = await openPage(browser, server);
  await login(page);
  // The counters reach the statistics views shortly after the update.
  let mark;
  for (let i = 0; i < 20; i++) {
    await openWorkspace(page, withoutExt);
    mark = (await rowOf(page, "t_two")).locator(".conf-mark.stale");
    if (await mark.count()) break;
    await page.click("#btn-back-dbs");
    await new Promise((r) => setTimeout(r, 300));
  }
  assert.equal(await mark.getAttribute("aria-label"), "estimativa incerta");
  assert.match(await mark.getAttribute("title"),
    /^estatísticas desatualizadas — última análise há menos de um dia, \d+% das linhas alteradas depois\. .*20%/);
  const partial = (await rowOf(page, "t_ten")).locator(".conf-mark.partial");
  assert.equal(await partial.getAttribute("aria-label"), "estimativa parcial");
  assert.match(await partial.getAttribute("title"), /^estatísticas parciais — 1 de 3 colunas sem estatísticas\./);
  assert.equal(await (await rowOf(page, "t_low")).locator(".conf-mark").count(), 0, "fresh statistics are not marked");
  await screenshot(page, "estimate-confidence");

  // The mark offers the ANALYZE; after that run the new analysis no longer marks the table.
  await mark.click();
  const asked = await answerRunConfirm(page);
  assert.match(asked, /Atualizar estatísticas da tabela/);
  assert.match(asked, /podem ter a consulta cancelada e depois a sessão encerrada/);
  await page.waitForFunction(() => [...document.querySelectorAll("#tables-list tr[data-qn]")]
    .some((tr) => tr.querySelector(".obj-name")?.textContent === "t_two" && !tr.querySelector(".conf-mark.stale")),
  null, { timeout: 60000 });
  const report = (await apiGet(page, "/api/reports")).reports.find((r) => r.dbname === withoutExt && r.mode === "análise");
  assert.ok(report, "the ANALYZE run stored its report");
  await page.close();
});
