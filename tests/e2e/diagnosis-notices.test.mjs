// What the diagnosis now knows, as the workspace and the run's confirmation
// say it: who holds back the cleanup horizon, a reset of the statistics
// counters with its two offers, the tables listed for their free space (and
// why a quick run cannot give it back), the estimate's parts, and the index
// phase's scope as the page sends it. Real clusters throughout.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshotWidths, login, openWorkspace, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, psql, openSession, answerRunConfirm, rowOf, escapeRe,
} from "./support/limpera.mjs";

let server;
let browser;
let held;       // a database whose horizon a session holds
let reset;      // a database whose statistics counters were reset
let free;       // a database with a table of free space and no dead rows

before(async () => {
  held = createDatabase(uniqueName("limpera_e2e_hold"));
  seedDeadTuples(held);
  reset = createDatabase(uniqueName("limpera_e2e_reset"));
  seedDeadTuples(reset);
  psql(reset, "CREATE EXTENSION IF NOT EXISTS pgstattuple;");
  // Counted by ANALYZE (reltuples), then forgotten by the counters.
  psql(reset, "SELECT pg_stat_reset();");
  free = createDatabase(uniqueName("limpera_e2e_free"));
  // Rows deleted and vacuumed: no dead tuples, but most pages nearly empty,
  // which only a rewrite gives back.
  psql(free, `CREATE TABLE t_free (id int PRIMARY KEY, pad text);
    INSERT INTO t_free SELECT g, repeat('x', 300) FROM generate_series(1, 20000) g;`);
  psql(free, "DELETE FROM t_free WHERE id % 10 <> 0;");
  psql(free, "VACUUM t_free;");
  psql(free, "ANALYZE t_free;");
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  for (const db of [held, reset, free]) if (db) dropDatabase(db);
});

const section = (page, id) => page.locator("#" + id).textContent();

test("a session that holds the horizon is named in a card with its figures, and the confirmation says its dead rows stay", async () => {
  const app = "e2e_horizon_holder";
  const holder = await openSession(held,
    `SET application_name = '${app}'; BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM t_ten;`);
  const page = await openPage(browser, server);
  try {
    // A snapshot counts once it is 5 s old.
    await new Promise((r) => setTimeout(r, 6000));
    await login(page);
    await openWorkspace(page, held);
    const card = page.locator("#horizon-group");
    await card.waitFor({ state: "visible" });
    const state = (await server.api("/api/state")).body.horizon;
    assert.ok(state.summary, JSON.stringify(state));
    assert.equal(await section(page, "horizon-summary"), state.summary);
    const row = page.locator("#horizon-list tr", { hasText: `pid ${holder.pid}` });
    assert.equal(await row.count(), 1);
    const cells = await row.locator("td").allTextContents();
    assert.equal(cells[1], `pid ${holder.pid}`);
    assert.equal(cells[3], app);
    assert.equal(cells[4].length > 0, true);
    assert.match(cells[5], /idle in transaction/);
    assert.match(cells[6], /^\d+(m\d+s|s|m)$/);
    await screenshotWidths(page, "horizon-card", { focus: "#horizon-group" });

    await page.click("#btn-run");
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    const heldText = state.dead_rows_held > 0
      ? "Até " + state.dead_rows_held.toLocaleString("pt-BR") + " linhas mortas não serão removidas por esta execução."
      : "As linhas mortas que eles ainda podem ver não serão removidas por esta execução.";
    assert.equal(await section(page, "run-confirm-horizon"),
      "Retém o horizonte de limpeza: sessão " + holder.pid + ". " + state.summary + " " + heldText);
    await screenshotWidths(page, "horizon-run-confirm");
    await answerRunConfirm(page, { run: false });

    // Rows deleted while the session's snapshot still sees them: the run's
    // VACUUM cannot remove them, and the report says so beside the table.
    psql(held, "DELETE FROM t_two WHERE id BETWEEN 21 AND 80;");
    await page.locator("#mode-seg button", { hasText: "Rápido" }).click();
    await page.locator("#opt-reindex").setChecked(false);
    await (await rowOf(page, "t_two")).locator(".btn-run").click();
    await answerRunConfirm(page);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 60000 });
    const reportId = (await server.api("/api/state")).body.run_info.summary.report_id;
    const result = (await server.api("/api/reports/" + reportId)).body.report.results
      .find((r) => r.table === '"public"."t_two"');
    assert.ok(result.dead_not_removable >= 60, JSON.stringify(result));
    await page.click("#run-summary .summary-link");
    await page.locator(`.report-item.active[data-id="${reportId}"]`).waitFor();
    const heldRow = page.locator("#report-content tbody", { hasText: '"public"."t_two"' }).locator(".dead-held-row");
    assert.match(await heldRow.textContent(), new RegExp("^" + result.dead_not_removable + " linhas mortas ainda não removíveis — "));
    await screenshotWidths(page, "report-dead-not-removable", { focus: "#report-content .dead-held-row" });
    await page.click('.nav-tab[data-nav="workspace"]');
    await page.locator("#mode-seg button", { hasText: "Completo" }).click();
    await page.locator("#opt-reindex").setChecked(true);

    // Once the session ends, the next analysis has no card.
    await holder.close();
    await page.click("#btn-reanalyze");
    await page.waitForFunction(() => document.querySelector("#horizon-group").classList.contains("hidden"), null,
      { timeout: 20000 });
    await page.click("#btn-run");
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    assert.equal(await page.locator("#run-confirm-horizon").count(), 0);
    await answerRunConfirm(page, { run: false });
    page.expectClean();
  } finally {
    await holder.close();
    await page.close();
  }
});

test("after a reset of the counters the workspace says so and offers an ANALYZE run and the exact measurement", async () => {
  const page = await openPage(browser, server);
  try {
    await login(page);
    await openWorkspace(page, reset);
    const notice = page.locator("#stats-reset");
    await notice.waitFor({ state: "visible" });
    const sr = (await server.api("/api/state")).body.statistics_reset;
    assert.equal(sr.detected, true);
    assert.equal(await section(page, "stats-reset-text"), sr.message);
    assert.deepEqual([...sr.remedies].sort(), ["analyze_only", "measure"]);
    // The counters know no dead tuples: nothing is listed until every table is asked for.
    assert.equal((await server.api("/api/state")).body.tables.length, 0);
    assert.equal(await page.locator("#stats-reset-analyze").count(), 0);
    await screenshotWidths(page, "stats-reset-notice-empty", { focus: "#stats-reset" });
    await page.click("#stats-reset-list");
    await page.locator("#stats-reset-analyze").waitFor({ state: "visible", timeout: 20000 });
    assert.equal(await page.locator("#opt-threshold").inputValue(), "0");
    assert.equal(await page.locator("#opt-dead").inputValue(), "0");
    // Both offers act on the largest listed table.
    const tables = (await server.api("/api/state")).body.tables;
    assert.ok(tables.length >= 5, JSON.stringify(tables.map((x) => x.name)));
    const largest = tables.reduce((a, b) => (b.size_bytes > a.size_bytes ? b : a));
    const label = largest.schema + "." + largest.name;
    assert.equal(await page.locator("#stats-reset-analyze").textContent(), "Atualizar estatísticas (ANALYZE) de " + label);
    assert.equal(await page.locator("#stats-reset-measure").textContent(), "Medir exatamente " + label);
    await screenshotWidths(page, "stats-reset-notice", { focus: "#stats-reset" });

    await page.click("#stats-reset-measure");
    await page.locator("#measure-panel").waitFor({ state: "visible" });
    assert.equal(await page.locator("#measure-target").textContent(), label);
    await page.click("#measure-close");

    await page.click("#stats-reset-analyze");
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    assert.equal(await page.locator("#run-confirm-title").textContent(), "Atualizar estatísticas da tabela");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/run"));
    await answerRunConfirm(page);
    const body = JSON.parse((await sent).postData());
    assert.equal(body.analyze_only, true);
    assert.equal(body.table, largest.qualified_name);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 30000 });
    for (const [key, value] of [["threshold", "1.0"], ["minDead", "100"]]) {
      await page.locator(key === "threshold" ? "#opt-threshold" : "#opt-dead").fill(value);
    }
    page.expectClean();
  } finally {
    await page.close();
  }
});

test("a table listed for its free space is labelled so, its estimate shows its parts, and quick mode says it cannot give that space back", async () => {
  const page = await openPage(browser, server);
  try {
    await login(page);
    await openWorkspace(page, free);
    const body = (await server.api("/api/state")).body;
    const t = body.tables.find((x) => x.name === "t_free");
    assert.equal(t?.candidate_reason, "espaço livre", JSON.stringify(t));
    assert.ok(body.potential.quick_note, JSON.stringify(body.potential));
    const row = await rowOf(page, "t_free");
    assert.equal(await row.locator(".free-space-tag").textContent(), "espaço livre");
    const est = body.estimates[t.qualified_name];
    const title = await row.locator(".col-recoverable").getAttribute("title");
    const size = (b) => page.evaluate(async (v) => (await import("/js/format.js")).fmtBytes(v), b);
    assert.match(title, new RegExp("Partes: tabela " + escapeRe(await size(est.recoverable_heap_bytes)) +
      " · TOAST " + escapeRe(await size(est.recoverable_toast_bytes)) +
      " · índices " + escapeRe(await size(est.recoverable_index_bytes)) + "\\."));
    await screenshotWidths(page, "free-space-row");

    const cases = [
      { mode: "Rápido", note: body.potential.quick_note + " (" + body.potential.n_free_space + " tabela(s), " +
        await size(body.potential.free_space_bytes) + ")" },
      { mode: "Completo", note: null },
    ];
    for (const c of cases) {
      await page.locator("#mode-seg button", { hasText: c.mode }).click();
      await page.click("#btn-run");
      await page.locator("#run-confirm").waitFor({ state: "visible" });
      if (c.note) assert.equal(await section(page, "run-confirm-free-space"), c.note, c.mode);
      else assert.equal(await page.locator("#run-confirm-free-space").count(), 0, c.mode);
      await screenshotWidths(page, "free-space-confirm-" + c.mode);
      await answerRunConfirm(page, { run: false });
    }
    await page.locator("#mode-seg button", { hasText: "Completo" }).click();
    page.expectClean();
  } finally {
    await page.close();
  }
});

test("the index phase's scope: the confirmation says which indexes, and the request sends all or bloated", async () => {
  const page = await openPage(browser, server);
  const runEnded = async () => {
    for (const deadline = Date.now() + 60000; (await server.api("/api/state")).body.running;) {
      if (Date.now() > deadline) throw new Error("the run did not end");
      await new Promise((r) => setTimeout(r, 250));
    }
    await page.locator("#btn-run").waitFor({ state: "visible", timeout: 20000 });
  };
  try {
    await login(page);
    await openWorkspace(page, held);
    await page.locator("#mode-seg button", { hasText: "Rápido" }).click();
    const cases = [
      { all: true, scope: "all", text: /reconstrói todos os índices: os de todas as tabelas do banco,/ },
      { all: false, scope: "bloated", text: /reconstrói só os índices das tabelas com algum índice cujo inchaço estimado passa do limiar,/ },
    ];
    for (const c of cases) {
      await page.locator("#opt-reindex-all").setChecked(c.all);
      await page.click("#btn-run");
      await page.locator("#run-confirm").waitFor({ state: "visible" });
      assert.match(await section(page, "run-confirm-indexes"), c.text);
      const sent = page.waitForRequest((r) => r.url().endsWith("/api/run"));
      await answerRunConfirm(page);
      const body = JSON.parse((await sent).postData());
      assert.equal(body.reindex_scope, c.scope);
      assert.equal(body.reindex, true);
      await runEnded();
    }
    // Without the index phase the choice has nothing to act on.
    await page.locator("#opt-reindex").setChecked(false);
    assert.equal(await page.locator("#opt-reindex-all").isDisabled(), true);
    await page.locator("#opt-reindex").setChecked(true);
    await page.locator("#mode-seg button", { hasText: "Completo" }).click();
    await screenshotWidths(page, "reindex-scope-option", { focus: "#opt-reindex-all" });
    page.expectClean();
  } finally {
    await page.close();
  }
});
