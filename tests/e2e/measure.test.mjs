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
