// Wraparound risk in the workspace: the tile with the database's age, its
// verdict and the thresholds in its tooltip; tables at their own freeze
// limit without dead tuples listed in the "risco de wraparound" group,
// selected and frozen through the run control, and the run's report with
// their ages before and after. Real cluster, transaction IDs really consumed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { fmtBytes } from "../../frontend/js/format.js";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
  seedDeadTuples, psql, rowOf, answerRunConfirm,
} from "./support/limpera.mjs";

const CONSUMED = 110000;
let server;
let browser;
let db;

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_wrap"));
  seedDeadTuples(db);
  psql(db, `
    CREATE TABLE risk_one (id int) WITH (autovacuum_freeze_max_age = 100000);
    INSERT INTO risk_one SELECT generate_series(1, 300);
    CREATE TABLE risk_two (id int) WITH (autovacuum_freeze_max_age = 100000);
    INSERT INTO risk_two SELECT generate_series(1, 30);`);
  psql(db, `DO $$ BEGIN FOR i IN 1..${CONSUMED} LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$;`);
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
});

const apiGet = (page, path) => page.evaluate(async (p) => (await import("/js/api.js")).api(p), path);

const groupNames = (page) => page.locator("#wrap-list tr .obj-name").allTextContents();

test("the age tile explains its verdict and the group of flagged tables is selected and frozen", async () => {
  const page = await openPage(browser, server, { viewport: { width: 1366, height: 900 } });
  await login(page);
  await openWorkspace(page, db);

  const state = await apiGet(page, "/api/state");
  const w = state.wraparound;
  assert.ok(w.datfrozenxid_age >= CONSUMED, JSON.stringify(w));
  assert.equal(w.verdict, "atenção");
  assert.equal(w.flagged_tables, 2);

  // The tile: the age, the verdict, and in its tooltip the three thresholds
  // with the server's own limits and what decided the verdict now.
  const tile = page.locator("#wrap-tile");
  assert.equal(await tile.locator(".stat-label").textContent(), "Idade das transações");
  assert.equal(await tile.locator(".wrap-verdict").textContent(), "atenção");
  assert.match(await tile.locator(".wrap-verdict").getAttribute("class"), /wrap-warn/);
  // The database's age counts from its template too, so only its scale is known here.
  const shown = await tile.locator(".wrap-age").textContent();
  const [figure, unit] = shown.split(" ");
  const scale = { mil: 1e3, mi: 1e6 }[unit];
  assert.ok(scale, shown);
  assert.ok(Math.abs(Number(figure.replace(/\./g, "").replace(",", ".")) * scale - w.datfrozenxid_age) <= scale / 2, shown);
  const tip = await tile.getAttribute("title");
  const fma = w.autovacuum_freeze_max_age.toLocaleString("pt-BR");
  assert.match(tip, new RegExp("^Idade da transação mais antiga não congelada do banco \\(age\\(datfrozenxid\\)\\): " +
    w.datfrozenxid_age.toLocaleString("pt-BR").replace(/\./g, "\\.")));
  assert.ok(tip.includes("ok — abaixo de autovacuum_freeze_max_age (" + fma + ")"), tip);
  assert.ok(tip.includes("atenção — idade igual ou acima"), tip);
  assert.ok(tip.includes("crítico — idade acima de 50% do limite de 2³¹ (1.073.741.824 de 2.147.483.648)"), tip);
  assert.ok(tip.endsWith("Agora: 2 tabela(s) no limite de congelamento da própria tabela."), tip);

  // The group: both flagged tables although neither has a dead tuple; they
  // are not in the candidate list.
  await page.locator("#wrap-group").waitFor({ state: "visible" });
  assert.deepEqual((await groupNames(page)).sort(), ["risk_one", "risk_two"]);
  assert.equal(await page.locator("#wrap-count").textContent(), "2 tabela(s)");
  assert.equal(await (await rowOf(page, "risk_one")).count(), 0, "not a dead-tuple candidate");
  const one = w.tables.find((t) => t.name === "risk_one");
  assert.equal(one.n_dead_tup, 0);
  assert.equal(one.wraparound_risk, true);
  const oneRow = page.locator('#wrap-list tr[data-qn="\\"public\\".\\"risk_one\\""]');
  assert.equal(await oneRow.locator("td.num").nth(0).textContent(), one.xid_age.toLocaleString("pt-BR"));
  assert.equal(await oneRow.locator("td.num").nth(1).textContent(), "100.000");
  assert.equal(await page.locator("#wrap-run").isDisabled(), true, "nothing selected yet");
  await screenshot(page, "wraparound-group");

  // Saved now, the analysis keeps the group and the database's age.
  const saved = page.waitForResponse((r) => r.url().endsWith("/api/analysis/save"));
  await page.click("#btn-save-analysis-diag");
  const analysisId = (await (await saved).json()).report_id;
  assert.match(analysisId, /^rep_/);

  // One of the two is picked and run; the other stays.
  await oneRow.locator("input.wrap-pick").check();
  assert.equal(await page.locator("#wrap-run").textContent(), "Congelar selecionadas (1)");
  await page.click("#wrap-run");
  const asked = await answerRunConfirm(page);
  assert.match(asked, /Congelar tabelas em risco de wraparound/);
  assert.match(asked, /"public"\."risk_one"/);
  // After the run the page analyses again: risk_one has left the group.
  await page.waitForFunction(() => {
    const names = [...document.querySelectorAll("#wrap-list tr .obj-name")].map((e) => e.textContent);
    return names.length === 1 && names[0] === "risk_two";
  }, null, { timeout: 60000 });
  assert.equal(await page.locator("#wrap-count").textContent(), "1 tabela(s)");
  await page.locator("#run-summary .summary-link").waitFor();
  await screenshot(page, "wraparound-after-run");

  const reports = (await apiGet(page, "/api/reports")).reports;
  const summary = reports.find((r) => r.dbname === db && r.type === "maintenance");
  assert.ok(summary, JSON.stringify(reports));
  const report = (await apiGet(page, "/api/reports/" + summary.id)).report;
  assert.deepEqual(report.wraparound_tables, ['"public"."risk_one"']);
  assert.equal(report.results.length, 1);
  const r = report.results[0];
  assert.equal(r.name, "risk_one");
  assert.equal(r.outcome, "SUCCESS");
  assert.ok(r.xid_age_before >= CONSUMED, JSON.stringify(r));
  assert.ok(r.xid_age_after < 1000, JSON.stringify(r));
  assert.equal(r.wraparound_risk_after, false);
  assert.equal(report.wraparound_before.flagged_tables, 2);
  assert.equal(report.wraparound_after.flagged_tables, 1);

  // The report's detail says what the run did to the ages: the database's
  // before and after, and under the frozen table its own.
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator(`.report-item[data-id="${summary.id}"]`).click();
  await page.locator("#report-content .report-title").waitFor();
  const pt = (v) => v.toLocaleString("pt-BR");
  assert.match(await page.locator("#report-params").textContent(), /congelar 1 tabela\(s\) em risco de wraparound/);
  assert.equal(await page.locator("#report-wrap").textContent(),
    "Idade das transações: " + pt(report.wraparound_before.datfrozenxid_age) + " → " +
    pt(report.wraparound_after.datfrozenxid_age) + " · tabelas no limite de congelamento 2 → 1 · situação atenção → atenção");
  assert.equal(await page.locator("#report-content .wrap-ages").textContent(),
    "Idade XID " + pt(r.xid_age_before) + " → " + pt(r.xid_age_after) + " · congelada");
  await screenshot(page, "wraparound-run-report");

  // The analysis saved before the run lists both tables with their ages.
  await page.locator(`.report-item[data-id="${analysisId}"]`).click();
  await page.locator("#report-wrap-tables").waitFor();
  const analysis = (await apiGet(page, "/api/reports/" + analysisId)).report;
  assert.match(await page.locator("#report-wrap").textContent(),
    new RegExp("^Idade das transações: " + pt(analysis.wraparound.datfrozenxid_age).replace(/\./g, "\\.") +
      " · situação atenção \\(2 tabela\\(s\\) no limite de congelamento da própria tabela\\)$"));
  const wrapRows = await page.locator("#report-wrap-tables tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const expected = analysis.wraparound.tables.map((t) =>
    [t.qualified_name, pt(t.xid_age), "100.000", pt(t.mxid_age), fmtBytes(t.size_bytes)]);
  assert.equal(expected.length, 2);
  assert.deepEqual(wrapRows, expected);
  await screenshot(page, "wraparound-analysis-report");
  await page.close();
});
