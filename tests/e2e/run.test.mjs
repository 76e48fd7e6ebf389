// Maintenance runs seen from the page: a single table, a full run followed
// live to its summary, a reload after it, a reload in the middle of a run and
// a cancel. Needs /api/run, /api/cancel, /api/state with run_info, and the
// reports endpoints for the summary link.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, rowOf, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, SEEDED, psql, openSession,
} from "./support/limpera.mjs";

let server;
let browser;
let db;
let fullDb;
let blkDb;

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_one"));
  seedDeadTuples(db);
  fullDb = createDatabase(uniqueName("limpera_e2e_full"));
  seedDeadTuples(fullDb);
  // The largest candidate comes first; a writer holds it, so the run waits on
  // it long enough to be reloaded and cancelled.
  blkDb = createDatabase(uniqueName("limpera_e2e_blk"));
  seedDeadTuples(blkDb);
  psql(blkDb, `CREATE TABLE t_blk (id int PRIMARY KEY, pad text);
    INSERT INTO t_blk SELECT g, repeat('y', 400) FROM generate_series(1, 6000) g;`);
  psql(blkDb, "DELETE FROM t_blk WHERE id > 4000;");
  psql(blkDb, "ANALYZE;");
  server = await startLimpera();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
  if (fullDb) dropDatabase(fullDb);
  if (blkDb) dropDatabase(blkDb);
});

const logLines = (page) => page.locator("#run-log .log-line").evaluateAll((els) =>
  els.map((el) => ({ text: el.textContent.replace(/^\d\d:\d\d:\d\d /, ""), cls: el.className.replace("log-line", "").trim() })));

async function assertRunningLayout(page, running) {
  const visible = async (sel) => page.locator(sel).isVisible();
  assert.equal(await visible("#btn-cancel"), running, "cancel button");
  assert.equal(await visible("#run-progress"), running, "progress block");
  assert.equal(await visible("#run-badge"), running, "run badge");
  assert.equal(await visible("#btn-run"), !running, "run button");
  assert.equal(await visible("#run-options"), !running, "options");
  const enabled = await page.locator("#tables-list .btn-row").evaluateAll((els) => els.map((b) => !b.disabled));
  assert.ok(enabled.length > 0 && enabled.every((e) => e === !running), "row buttons " + (running ? "disabled" : "enabled"));
}

test("the single-table ▶ runs that table only and refuses a second start", async () => {
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(JSON.parse(r.postData())); });
  await login(page);
  await openWorkspace(page, db);
  await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });

  await (await rowOf(page, 'we"ird')).locator(".btn-row").click();
  await page.locator("#btn-cancel").waitFor({ state: "visible" });
  assert.deepEqual(runs, [{ table: '"public"."we""ird"', quick: false, reindex: true, max_cycles: 1, threshold: 0, min_dead: 0 }]);
  await assertRunningLayout(page, true);

  // A second start while this one is active is refused by the page itself.
  await (await rowOf(page, "t_ten")).locator(".btn-row").evaluate((b) => { b.disabled = false; b.click(); });
  await page.locator(".toast.warn", { hasText: "Já existe uma operação em andamento." }).waitFor();
  assert.equal(runs.length, 1);

  await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 60000 });
  assert.equal(await page.locator("#run-summary .summary-line").first().textContent(), "Tabelas processadas: 1");
  await assertRunningLayout(page, false);
  const row = await rowOf(page, 'we"ird');
  assert.equal(await row.locator("td.status").textContent(), "ok");
  assert.match(await row.locator("td.status .dot").getAttribute("class"), /\bok\b/);
  assert.equal(await (await rowOf(page, "t_ten")).locator("td.status").textContent(), "—");
  const lines = await logLines(page);
  assert.ok(lines.some((l) => l.text.startsWith('✓ "public"."we""ird" · ') && l.cls === "ok"), JSON.stringify(lines));
  page.expectClean();
  await page.close();
});

test("a full run is followed live to its summary, which a reload brings back", async () => {
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(JSON.parse(r.postData())); });
  await login(page);
  await openWorkspace(page, fullDb);
  await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
  await page.click("#btn-run");
  await page.locator("#btn-cancel").waitFor({ state: "visible" });
  assert.deepEqual(runs, [{ quick: false, reindex: true, max_cycles: 10, threshold: 1, min_dead: 100 }]);
  await assertRunningLayout(page, true);
  await page.locator("#run-cycle", { hasText: "Ciclo 1/10" }).waitFor({ timeout: 20000 });
  await screenshot(page, "run-progress-1260x860");

  await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });
  await screenshot(page, "run-summary-1260x860");
  await assertRunningLayout(page, false);
  assert.equal(await page.locator("#run-summary h3").textContent(), "Resumo da manutenção");
  const summary = await page.locator("#run-summary .summary-line").allTextContents();
  assert.equal(summary[0], "Tabelas processadas: 4");
  assert.match(summary[1], /^Espaço recuperado: \S/);
  assert.match(summary[2], /^Base: .+ → .+$/);
  assert.equal(await page.locator("#run-summary .summary-link").textContent(), "Ver relatório salvo →");

  const lines = await logLines(page);
  assert.deepEqual(lines[0], { text: `Início da manutenção — ${fullDb} (modo completo)`, cls: "cycle" });
  const want = [
    ["── Ciclo 1 ──", "cycle"],
    ["4 tabela(s) acima do limiar neste ciclo.", ""],
    ["── Otimização de índices ──", "cycle"],
    ["✓ Índices otimizados.", "ok"],
  ];
  for (const [text, cls] of want) {
    assert.ok(lines.some((l) => l.text === text && l.cls === cls), `log line ${text}\n${JSON.stringify(lines)}`);
  }
  for (const name of Object.keys(SEEDED)) {
    const qn = `"public"."${name.replace(/"/g, '""')}"`;
    assert.ok(lines.some((l) => l.text.startsWith(`▶ ${qn} (`)), `${qn} started`);
    assert.ok(lines.some((l) => l.text.startsWith(`✓ ${qn} · `) && l.cls === "ok"), `${qn} done`);
    assert.equal(await (await rowOf(page, name)).locator("td.status").textContent(), "ok");
  }
  assert.ok(lines.some((l) => /^Concluído: 4 tabela\(s\) · economia total \S/.test(l.text) && l.cls === "ok"));
  assert.ok(lines.at(-1).text.startsWith("Base: "));
  assert.equal(await page.locator("#run-current").textContent(), "");

  // The summary is closed when the workspace is left, and a reload brings it back.
  const reportId = (await server.api("/api/state")).body.run_info.summary.report_id;
  await page.click("#btn-back-dbs");
  await page.click('.nav-tab[data-nav="workspace"]');
  assert.equal(await page.locator("#run-summary").isVisible(), false);
  await page.reload();
  const t0 = Date.now();
  await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 5000 });
  assert.ok(Date.now() - t0 < 4000, "summary back within a poll");
  assert.deepEqual(await page.locator("#run-summary .summary-line").allTextContents(), summary);
  assert.deepEqual((await logLines(page)).map((l) => l.text), lines.map((l) => l.text));
  assert.equal(await page.locator("#run-badge").isVisible(), false);

  // The link opens the saved report.
  await page.click("#run-summary .summary-link");
  await page.locator("#view-reports").waitFor({ state: "visible" });
  await page.locator("#report-content .report-title", { hasText: `Manutenção — ${fullDb}` }).waitFor();
  await page.locator(`.report-item.active[data-id="${reportId}"]`).waitFor();
  assert.equal(await page.locator("#run-summary").isVisible(), false, "leaving the workspace closes the summary");
  page.expectClean();
  await page.close();
});

test("a reload in the middle of a run rebuilds its log at once, and cancel ends it", async () => {
  // A writer that holds t_blk for a minute: the run's VACUUM FULL has to wait for it.
  const blocker = await openSession(blkDb, "UPDATE t_blk SET pad = pad WHERE id = (SELECT 1 FROM pg_sleep(60));",
    { waitForMarker: false });
  const page = await openPage(browser, server);
  try {
    await login(page);
    await openWorkspace(page, blkDb);
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    await page.click("#btn-run");
    await page.locator("#run-current", { hasText: "Aguardando liberação de bloqueios" }).waitFor({ timeout: 30000 });

    await page.reload();
    await page.waitForLoadState("load");
    const t0 = Date.now();
    await page.locator("#run-log .log-line", { hasText: '▶ "public"."t_blk" (1/' }).waitFor({ timeout: 4000 });
    assert.ok(Date.now() - t0 <= 2500, `log rebuilt after ${Date.now() - t0} ms`);
    assert.equal(await page.locator("#ws-dbname").textContent(), blkDb);
    await assertRunningLayout(page, true);
    const lines = await logLines(page);
    assert.deepEqual(lines[0], { text: `Início da manutenção — ${blkDb} (modo completo)`, cls: "cycle" });
    assert.match(await page.locator("#run-cycle").textContent(), /^Ciclo 1\/10$/);
    assert.match(await (await rowOf(page, "t_blk")).locator("td.status").textContent(), /^executando…$/);
    // Live status is shown in place, never logged.
    assert.ok(!lines.some((l) => l.text.includes("Aguardando liberação")));
    await screenshot(page, "run-blocked-after-reload-1260x860");

    await page.click("#btn-cancel");
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 30000 });
    assert.equal(await page.locator("#run-summary h3").textContent(), "Resumo da manutenção (Cancelada)");
    await assertRunningLayout(page, false);
    const after = await logLines(page);
    assert.ok(after.some((l) => l.text === '✕ "public"."t_blk" cancelado' && l.cls === "err"), JSON.stringify(after));
    assert.ok(after.some((l) => l.text === "■ Operação cancelada pelo usuário." && l.cls === "err"));
    assert.ok(after.some((l) => /^Manutenção cancelada pelo usuário: 1 tabela\(s\) processada\(s\) · economia parcial /.test(l.text) &&
      l.cls === "err"));
    const row = await rowOf(page, "t_blk");
    assert.equal(await row.locator("td.status").textContent(), "cancelled");
    assert.match(await row.locator("td.status .dot").getAttribute("class"), /\bfail\b/);
    page.expectClean();
  } finally {
    await blocker.close();
    await page.close();
  }
});
