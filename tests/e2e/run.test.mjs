// Maintenance runs seen from the page: a single table, a full run followed
// live to its summary, a reload after it, a reload in the middle of a run and
// a cancel. Needs /api/run, /api/cancel, /api/state with run_info, and the
// reports endpoints for the summary link.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { fmtBytes } from "../../frontend/js/format.js";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, rowOf, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, SEEDED, psql, openSession, startCluster, VIEWPORT, answerRunConfirm, afterPolls,
  SIZE_TEXT, escapeRe,
} from "./support/limpera.mjs";

let server;
let browser;
let db;
let fullDb;
let blkDb;
let selfDb;
let sigDb;
let planDb;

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
  // The same shape for the statement that its own monitor gives up on.
  selfDb = createDatabase(uniqueName("limpera_e2e_self"));
  seedDeadTuples(selfDb);
  psql(selfDb, `CREATE TABLE t_blk (id int PRIMARY KEY, pad text);
    INSERT INTO t_blk SELECT g, repeat('y', 400) FROM generate_series(1, 6000) g;`);
  psql(selfDb, "DELETE FROM t_blk WHERE id > 4000;");
  psql(selfDb, "ANALYZE;");
  // A reader holds t_blk while the run asks for it: the monitor signals it.
  sigDb = createDatabase(uniqueName("limpera_e2e_sig"));
  seedDeadTuples(sigDb);
  psql(sigDb, `CREATE TABLE t_blk (id int PRIMARY KEY, pad text);
    INSERT INTO t_blk SELECT g, repeat('y', 400) FROM generate_series(1, 6000) g;`);
  psql(sigDb, "DELETE FROM t_blk WHERE id > 4000;");
  psql(sigDb, "ANALYZE;");
  planDb = createDatabase(uniqueName("limpera_e2e_plan"));
  seedDeadTuples(planDb);
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
  if (fullDb) dropDatabase(fullDb);
  if (blkDb) dropDatabase(blkDb);
  if (selfDb) dropDatabase(selfDb);
  if (sigDb) dropDatabase(sigDb);
  if (planDb) dropDatabase(planDb);
});

const logLines = (page) => page.locator("#run-log .log-line").evaluateAll((els) =>
  els.map((el) => ({ text: el.textContent.replace(/^\d\d:\d\d:\d\d /, ""), cls: el.className.replace("log-line", "").trim() })));

// Holds every /api/select of the page from now on until `release()`, so a
// test can look at the rows before the re-analysis that follows a run
// replaces them. `sent` lists the bodies asked for.
async function holdAnalyses(page) {
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  const sent = [];
  await page.route("**/api/select", async (route) => {
    sent.push(JSON.parse(route.request().postData()));
    await gate;
    await route.continue();
  });
  return { sent, release: open };
}

// The time stamp of each log line, and what the page makes of an event's "t".
const logStamps = (page) => page.locator("#run-log .log-ts").allTextContents();
const stampOf = (page, t) => page.evaluate((sec) => new Date(sec * 1000).toLocaleTimeString("pt-BR", {
  hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false }), t);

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
  const selects = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/select")) selects.push(JSON.parse(r.postData())); });

  // The re-analysis that follows the run would drop the cleaned row before
  // its status can be read: hold it until the row has been looked at.
  const held = await holdAnalyses(page);
  await (await rowOf(page, 'we"ird')).locator(".btn-row").click();
  await answerRunConfirm(page);
  await page.locator("#btn-cancel").waitFor({ state: "visible" });
  assert.deepEqual(runs, [{ table: '"public"."we""ird"', quick: false, online_rewrite: false, reindex: true, max_cycles: 1, threshold: 0, min_dead: 0,
    never_terminate: false, terminate_idle_writers: false }]);
  await assertRunningLayout(page, true);

  // A second start while this one is active is refused by the page itself.
  await (await rowOf(page, "t_ten")).locator(".btn-row").evaluate((b) => { b.disabled = false; b.click(); });
  await page.locator(".toast.warn", { hasText: "Já existe uma operação em andamento." }).waitFor();
  assert.equal(runs.length, 1);

  await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 60000 });
  assert.equal(await page.locator("#run-summary .summary-line").first().textContent(), "Tabelas processadas: 1");
  await assertRunningLayout(page, false);
  const row = await rowOf(page, 'we"ird');
  assert.equal(await row.locator("td.status").textContent(), "concluída");
  assert.match(await row.locator("td.status .dot").getAttribute("class"), /\bok\b/);
  assert.equal(await (await rowOf(page, "t_ten")).locator("td.status").textContent(), "—");
  const lines = await logLines(page);
  assert.ok(lines.some((l) => l.text.startsWith('✓ "public"."we""ird" · ') && l.cls === "ok"), JSON.stringify(lines));
  held.release();

  // The run is over: the workspace analyses once more by itself, and the
  // table it cleaned leaves the list.
  await page.waitForFunction(() => document.querySelector("#tables-count-label").textContent === "3 tabela(s)",
    null, { timeout: 10000 });
  assert.equal(await (await rowOf(page, 'we"ird')).count(), 0);
  await afterPolls(page, 3);  // two more polls: no second analysis
  assert.equal(selects.length, 1, JSON.stringify(selects));
  assert.deepEqual(selects[0], { dbname: db, threshold: 1, min_dead: 100 });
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
  assert.match(await page.locator("#ws-analyzed").textContent(), /^analisado às \d\d:\d\d$/);
  const held = await holdAnalyses(page);
  await page.click("#btn-run");
  await answerRunConfirm(page);
  await page.locator("#btn-cancel").waitFor({ state: "visible" });
  assert.deepEqual(runs, [{ quick: false, online_rewrite: false, reindex: true, reindex_scope: "bloated", max_cycles: 10, threshold: 1, min_dead: 100, never_terminate: false,
    terminate_idle_writers: false }]);
  await assertRunningLayout(page, true);
  await page.locator("#run-cycle", { hasText: "Ciclo 1/10" }).waitFor({ timeout: 20000 });
  await screenshot(page, "run-progress-1260x860");
  const cancelAt = await page.locator("#btn-cancel").boundingBox();

  await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });
  await screenshot(page, "run-summary-1260x860");
  await assertRunningLayout(page, false);
  // A click meant for Cancel as the run ends does not land on the button
  // that starts the next run: it comes back elsewhere.
  const runAt = await page.locator("#btn-run").boundingBox();
  const apart = runAt.x >= cancelAt.x + cancelAt.width || cancelAt.x >= runAt.x + runAt.width ||
    runAt.y >= cancelAt.y + cancelAt.height || cancelAt.y >= runAt.y + runAt.height;
  assert.ok(apart, `run button ${JSON.stringify(runAt)} where cancel was ${JSON.stringify(cancelAt)}`);
  assert.equal(await page.locator("#run-summary h3").textContent(), "Resumo da manutenção");
  const summary = await page.locator("#run-summary .summary-line").allTextContents();
  assert.equal(summary[0], "Tabelas processadas: 4");
  // The run rebuilt indexes: its total names the index phase's share.
  assert.match(summary[1], new RegExp("^Espaço recuperado: " + SIZE_TEXT + " \\(dos quais índices: " + SIZE_TEXT + "\\)$"));
  assert.match(summary[2], new RegExp("^Base: " + SIZE_TEXT + " → " + SIZE_TEXT + "$"));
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
    // Each figure of the line in the page's one form.
    const done = new RegExp("^✓ " + escapeRe(qn) + " · \\d+(,\\d)?s · " + SIZE_TEXT + " → " + SIZE_TEXT + " · economia " + SIZE_TEXT + " · VACUUM FULL$");
    assert.ok(lines.some((l) => done.test(l.text) && l.cls === "ok"), `${qn} done: ${JSON.stringify(lines)}`);
    assert.equal(await (await rowOf(page, name)).locator("td.status").textContent(), "concluída");
  }
  // Each line carries its event's own time.
  const events = (await server.api("/api/state")).body.run_info.events;
  const stamps = await logStamps(page);
  assert.equal(stamps[0], await stampOf(page, events[0].t));
  assert.equal(stamps.at(-1), await stampOf(page, events.at(-1).t));

  // The figures before the run are not shown as current: one analysis follows by itself.
  for (const t0 = Date.now(); held.sent.length === 0 && Date.now() - t0 < 5000;) await page.waitForTimeout(100);
  assert.equal(held.sent.length, 1, JSON.stringify(held.sent));
  assert.deepEqual(held.sent[0], { dbname: fullDb, threshold: 1, min_dead: 100 });
  held.release();
  await page.locator("#tables-count-label", { hasText: /^0 tabela\(s\)$/ }).waitFor({ timeout: 10000 });
  assert.match(await page.locator("#ws-analyzed").textContent(), /^analisado às \d\d:\d\d$/);
  assert.equal(await page.locator("#run-summary").isVisible(), true, "the re-analysis keeps the summary");
  await page.unroute("**/api/select");
  for (const width of [1000, 1366, 1920]) {
    await page.setViewportSize({ width, height: 860 });
    await screenshot(page, `run-summary-reanalysed-${width}x860`);
  }
  await page.setViewportSize(VIEWPORT);
  assert.ok(lines.some((l) => new RegExp("^Concluído: 4 tabela\\(s\\) · economia total " + SIZE_TEXT + "$").test(l.text) &&
    l.cls === "ok"));
  assert.match(lines.at(-1).text, new RegExp("^Base: " + SIZE_TEXT + " → " + SIZE_TEXT + "$"));
  assert.match(lines[1].text, new RegExp("^Tamanho da base antes: " + SIZE_TEXT + "$"));
  assert.ok(lines.some((l) => new RegExp("^Ciclo 1: 4/4 ok · economia " + SIZE_TEXT + "$").test(l.text)), JSON.stringify(lines));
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
  assert.deepEqual(await logStamps(page), stamps, "a reload keeps every line's own time");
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
    await answerRunConfirm(page);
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

    const reanalysed = page.waitForResponse((r) => r.url().endsWith("/api/select"), { timeout: 30000 });
    await page.click("#btn-cancel");
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 30000 });
    await blocker.close();
    assert.equal(await page.locator("#run-summary h3").textContent(), "Resumo da manutenção (Cancelada)");
    // Why it was cancelled, as the run said it.
    assert.equal(await page.locator("#run-summary .summary-reason").textContent(), "Motivo: Operação cancelada pelo usuário.");
    await assertRunningLayout(page, false);
    const after = await logLines(page);
    assert.ok(after.some((l) => l.text === '✕ "public"."t_blk" cancelado' && l.cls === "err"), JSON.stringify(after));
    assert.ok(after.some((l) => l.text === "■ Operação cancelada pelo usuário." && l.cls === "err"));
    assert.ok(after.some((l) => /^Manutenção cancelada pelo usuário: 1 tabela\(s\) processada\(s\) · economia parcial /.test(l.text) &&
      l.cls === "err"));
    const row = await rowOf(page, "t_blk");
    assert.equal(await row.locator("td.status").textContent(), "cancelada");
    // Stopped, not failed: a dot of its own, red like the cancel that stopped it.
    assert.match(await row.locator("td.status .dot").getAttribute("class"), /\bcancelled\b/);

    // The next run starts from clean rows: t_blk was not part of it.
    // The re-analysis after the cancel has landed.
    await (await reanalysed).finished();
    await page.evaluate(() => new Promise(requestAnimationFrame));
    assert.equal(await row.locator("td.status").textContent(), "cancelada", "still a candidate after the re-analysis");
    // The user's own "Reanalisar" shows the tables as they are now: the
    // statuses of the run that ended go.
    await page.click("#btn-reanalyze");
    await page.locator(".toast.ok", { hasText: /^Análise atualizada — \d+ tabela\(s\) acima do limiar\.$/ }).waitFor();
    assert.deepEqual([...new Set(await page.locator("#tables-list td.status").allTextContents())], ["—"]);
    await (await rowOf(page, "t_ten")).locator(".btn-row").click();
    await answerRunConfirm(page);
    await page.locator("#btn-cancel").waitFor({ state: "visible" });
    assert.equal(await row.locator("td.status").textContent(), "—");
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 60000 });
    assert.equal(await row.locator("td.status").textContent(), "—");
    page.expectClean();
  } finally {
    await blocker.close();
    await page.close();
  }
});

test("a table blocked for 10 s is deferred while the others go on, and the run is shown until it really ends", async () => {
  // A writer, idle in its transaction (and so spared), holds t_blk (the first
  // table) past the 10 s limit: the table is put off to the end of the cycle,
  // the others are vacuumed meanwhile, and nothing is reported as cancelled.
  // Still held at its second turn, t_blk is given up; the index phase that
  // follows leaves the tables VACUUM FULL rewrote alone (their indexes are
  // new) but rebuilds t_blk, which the same writer holds up.
  const blocker = await openSession(selfDb, "BEGIN; UPDATE t_blk SET pad = pad WHERE id = 1; SELECT 1;");
  const page = await openPage(browser, server);
  const selects = [];
  try {
    await login(page);
    await openWorkspace(page, selfDb);
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    page.on("request", (r) => { if (r.url().endsWith("/api/select")) selects.push(r.postData()); });
    // One cycle: a table given up is not taken up again by a later one.
    await page.fill("#opt-cycles", "1");
    await page.click("#btn-run");
    await answerRunConfirm(page);
    const deferred = '⏸ "public"."t_blk" bloqueada por outra sessão — nova tentativa no fim do ciclo';
    await page.locator("#run-log .log-line", { hasText: deferred }).waitFor({ timeout: 30000 });
    // The other tables go on.
    await page.locator("#run-log .log-line", { hasText: '✓ "public"."t_ten"' }).waitFor({ timeout: 30000 });
    const lines = await logLines(page);
    assert.deepEqual(lines.find((l) => l.text === deferred), { text: deferred, cls: "err" });
    assert.ok(!lines.some((l) => l.text.startsWith("■") || l.text.includes("cancelad")), JSON.stringify(lines));
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await screenshot(page, `run-table-deferred-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);

    // Held at its second turn too, t_blk is given up at the end of the cycle.
    await page.locator("#run-log .log-line", { hasText: "── Otimização de índices ──" }).waitFor({ timeout: 30000 });
    const starts = (await logLines(page)).filter((l) => l.text.startsWith('▶ "public"."t_blk" (1/5)'));
    assert.equal(starts.length, 2, "t_blk had a second turn");
    assert.ok(!(await logLines(page)).some((l) => l.text.startsWith('✓ "public"."t_blk"')), "t_blk was given up");

    // The index phase still runs on the server: the page stays in the running
    // layout, with Cancel, through later polls and across a reload.
    await page.locator("#run-log .log-line", { hasText: "── Otimização de índices ──" }).waitFor({ timeout: 30000 });
    await afterPolls(page, 3);
    assert.equal((await server.api("/api/state")).body.running, true, "the server is still running");
    await assertRunningLayout(page, true);
    await page.reload();
    await page.locator("#run-log .log-line", { hasText: deferred }).waitFor({ timeout: 5000 });
    await afterPolls(page, 3);
    await assertRunningLayout(page, true);
    assert.equal(selects.length, 0, "no re-analysis while the run goes on");

    // Cancel is there, and the run ends with it: the user's cancel, the only
    // one. (The rebuild it stops leaves an index behind, whose clean-up waits
    // for the idle writer — pending writes are never ended — until it rolls back.)
    await page.click("#btn-cancel");
    await page.waitForTimeout(1000);
    await blocker.close();
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 30000 });
    // Every other table was vacuumed: the re-analysis may leave few rows to look at.
    assert.equal(await page.locator("#btn-cancel").isVisible(), false);
    assert.equal(await page.locator("#btn-run").isVisible(), true);
    assert.equal((await server.api("/api/state")).body.running, false);
    const after = await logLines(page);
    assert.ok(after.some((l) => /^Manutenção cancelada pelo usuário: 5 tabela\(s\) processada\(s\)/.test(l.text)), JSON.stringify(after));
    // The summary names why the run stopped: the user's cancel (a rebuild
    // stopped sends no run_cancelled; the page knows it asked).
    assert.equal(await page.locator("#run-summary .summary-reason").textContent(), "Motivo: Operação cancelada pelo usuário.");
    page.expectClean();
  } finally {
    await blocker.close();
    await page.fill("#opt-cycles", "10").catch(() => {});
    await page.close();
  }
});

test("the run says who may be signalled, sends never_terminate, and names the session it cancelled", async () => {
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(JSON.parse(r.postData())); });
  // A reader with a hostile application name and statement, holding t_blk.
  const app = `<b>rel</b>&'x`;
  const reader = await openSession(sigDb,
    `SET application_name = '${app.replace(/'/g, "''")}';\nSELECT '<i>q</i>' AS x, pg_sleep(60) FROM t_blk LIMIT 1;`,
    { waitForMarker: false });
  try {
    await login(page);
    await openWorkspace(page, sigDb);
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    const pid = Number(psql(sigDb, `SELECT pid FROM pg_stat_activity WHERE application_name = '${app.replace(/'/g, "''")}'`));
    assert.ok(pid > 0, "the reader's pid");

    // Cancelar and Esc start nothing.
    await page.click("#btn-run");
    const said = await answerRunConfirm(page, { run: false });
    assert.match(said, /leitores que bloquearem uma tabela e transações ociosas há mais de 30 s sem escritas podem ter a consulta cancelada e depois a sessão encerrada\./);
    assert.match(said, /Sessões com escrita em andamento e transações com escritas pendentes nunca são sinalizadas/);
    assert.match(said, /nunca encerrar sessões/);
    await (await rowOf(page, "t_blk")).locator(".btn-row").click();
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    assert.equal(await page.locator("#run-confirm-title").textContent(), "Otimizar tabela");
    assert.equal(await page.locator("#run-confirm-target").textContent(), '"public"."t_blk"');
    await page.keyboard.press("Escape");
    await page.locator("#run-confirm").waitFor({ state: "hidden" });
    await page.waitForTimeout(500);
    assert.deepEqual(runs, []);
    await assertRunningLayout(page, false);

    // Ticked, the words say cancel only, and the run is asked for that way.
    await page.click("#btn-run");
    await page.locator("#run-confirm-never").check();
    assert.equal(await page.locator("#run-confirm-text").textContent(),
      "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
      "sem escritas podem ter a consulta cancelada; nenhuma sessão será encerrada.");
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await screenshot(page, `run-confirm-never-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);
    await answerRunConfirm(page, { neverTerminate: true });
    await page.locator("#btn-cancel").waitFor({ state: "visible" });
    assert.deepEqual(runs, [{ quick: false, online_rewrite: false, reindex: true, reindex_scope: "bloated", max_cycles: 10, threshold: 1, min_dead: 100, never_terminate: true,
      terminate_idle_writers: false }]);

    // The live log names the reader it cancelled, escaped.
    const line = page.locator("#run-log .log-line.session", { hasText: `pid ${pid} ` });
    await line.first().waitFor({ timeout: 30000 });
    const text = (await line.first().textContent()).replace(/^\d\d:\d\d:\d\d /, "");
    assert.ok(text.startsWith(`⚑ Consulta cancelada — pid ${pid} · usuário `), text);
    assert.ok(text.includes(` · aplicação ${app} · cliente `), text);
    assert.ok(text.includes(" · estado active · consulta: SELECT '<i>q</i>' AS x, pg_sleep(60) FROM t_blk LIMIT 1"), text);
    assert.ok(text.endsWith(" · motivo: operação de leitura em andamento"), text);
    assert.match(await line.first().getAttribute("class"), /\bsignalled\b/);
    assert.equal(await page.locator("#run-log b, #run-log i").count(), 0, "markup from the session was escaped");
    const first = (await logLines(page))[0];
    assert.equal(first.text, `Início da manutenção — ${sigDb} (modo completo · nunca encerrar sessões)`);
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await line.first().scrollIntoViewIfNeeded();
      await screenshot(page, `run-log-session-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);

    // The saved report lists it under its table.
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });
    await page.click("#run-summary .summary-link");
    await page.locator("#view-reports").waitFor({ state: "visible" });
    const item = page.locator("#report-content .session-item", { hasText: `pid ${pid} ` });
    await item.first().waitFor();
    const itemText = await item.first().textContent();
    assert.ok(itemText.startsWith(`Consulta cancelada — pid ${pid} · `), itemText);
    assert.ok(itemText.includes(` · aplicação ${app} · `), itemText);
    assert.equal(await page.locator("#report-content .rep-sessions b, #report-content .rep-sessions i").count(), 0);
    const underItsTable = await page.locator("#report-content .rep-table").first().evaluate((table, p) => {
      const rows = [...table.querySelectorAll("tbody tr")];
      const at = rows.findIndex((r) => !r.classList.contains("idx-row") && r.textContent.includes('"public"."t_blk"'));
      for (let i = at + 1; at >= 0 && i < rows.length && rows[i].classList.contains("idx-row"); i++) {
        if (rows[i].classList.contains("sessions-row") && rows[i].textContent.includes(`pid ${p} `)) return true;
      }
      return false;
    }, pid);
    assert.equal(underItsTable, true, "the session is listed under t_blk's row");
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await screenshot(page, `report-sessions-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);
    page.expectClean();
  } finally {
    await reader.close();
    await page.close();
  }
});

test("the confirmation says what will run: the statement and its lock, the tables, the index phase, the disk it needs", async () => {
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(r.postData()); });
  try {
    await login(page);
    await openWorkspace(page, planDb);
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    const tables = (await server.api("/api/state")).body.tables;
    assert.equal(tables.length, 4);
    const largest = tables.reduce((a, b) => (b.size_bytes > a.size_bytes ? b : a));
    const weird = tables.find((t) => t.name === 'we"ird');
    const section = (id) => page.locator("#" + id).textContent();
    const present = (id) => page.locator("#" + id).count();
    const cases = [
      { what: "full maintenance", mode: "Completo", reindex: true, open: () => page.click("#btn-run"),
        statement: /^Modo completo: VACUUM FULL ANALYZE reescreve cada tabela e seus índices sob lock exclusivo \(ACCESS EXCLUSIVE\)/,
        tables: new RegExp("^4 tabela\\(s\\) acima do limiar agora: .*" + escapeRe(weird.qualified_name) +
          ".*\\. Até 10 ciclo\\(s\\): a cada ciclo as tabelas acima de 1,0% e 100 fragmentos são escolhidas de novo\\.$"),
        indexes: /^Depois: REINDEX TABLE CONCURRENTLY reconstrói só os índices das tabelas com algum índice cujo inchaço estimado passa do limiar,/,
        disk: "Espaço em disco: a reescrita precisa de espaço livre para uma cópia da maior tabela com seus índices — " +
          fmtBytes(largest.size_bytes) + " (" + largest.qualified_name + ")." },
      { what: "quick maintenance without indexes", mode: "Rápido", reindex: false, open: () => page.click("#btn-run"),
        statement: /^Modo rápido: VACUUM ANALYZE de cada tabela, sem lock exclusivo — leituras e escritas continuam/,
        tables: /^4 tabela\(s\) acima do limiar agora: /, indexes: /^Sem otimização de índices\.$/, disk: null },
      { what: "one table, full", mode: "Completo", reindex: true,
        open: async () => (await rowOf(page, 'we"ird')).locator(".btn-run").click(),
        statement: /^Modo completo: VACUUM FULL ANALYZE/, tables: null,
        indexes: /^Depois: REINDEX TABLE CONCURRENTLY reconstrói os índices desta tabela,/,
        disk: "Espaço em disco: a reescrita precisa de espaço livre para uma cópia da maior tabela com seus índices — " +
          fmtBytes(weird.size_bytes) + " (" + weird.qualified_name + ")." },
    ];
    for (const c of cases) {
      await page.locator("#mode-seg button", { hasText: c.mode }).click();
      await page.locator("#opt-reindex").setChecked(c.reindex);
      await c.open();
      await page.locator("#run-confirm").waitFor({ state: "visible" });
      assert.match(await section("run-confirm-statement"), c.statement, c.what);
      if (c.tables) assert.match(await section("run-confirm-tables"), c.tables, c.what);
      else assert.equal(await present("run-confirm-tables"), 0, c.what);
      assert.match(await section("run-confirm-indexes"), c.indexes, c.what);
      if (c.disk) assert.equal(await section("run-confirm-disk"), c.disk, c.what);
      else assert.equal(await present("run-confirm-disk"), 0, c.what);
      // The lock of a rewrite is said in amber; the monitor's words stay.
      assert.equal(/\bwarn\b/.test(await page.locator("#run-confirm-statement").getAttribute("class")), c.mode === "Completo", c.what);
      assert.match(await section("run-confirm-text"), /^Durante a manutenção, leitores que bloquearem uma tabela/, c.what);
      for (const width of [960, 1260]) {
        await page.setViewportSize({ width, height: width === 960 ? 680 : 860 });
        await screenshot(page, `run-confirm-${c.what.replace(/\W+/g, "-")}-${width}`);
      }
      await page.setViewportSize(VIEWPORT);
      await answerRunConfirm(page, { run: false });
    }
    await page.locator("#mode-seg button", { hasText: "Completo" }).click();
    await page.locator("#opt-reindex").setChecked(true);
    assert.deepEqual(runs, []);
    page.expectClean();
  } finally {
    await page.close();
  }
});

test("with the database server gone, a run's error is a toast, its report says it failed, and the status bar stops saying conectado", async () => {
  const pg = startCluster();
  const page = await openPage(browser, server);
  try {
    await login(page, { host: pg.host, port: pg.port, user: pg.user, password: pg.password });
    await openWorkspace(page, "postgres");
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    assert.match(await page.locator("#conn-badge").textContent(), /^conectado · \d/);

    pg.stop();
    // The activity tick finds nobody there.
    await page.locator("#conn-badge", { hasText: /^servidor sem resposta · \d/ }).waitFor({ timeout: 10000 });
    assert.match(await page.locator("#conn-badge").getAttribute("class"), /\bpill-down\b/);

    await page.click("#btn-run");
    await answerRunConfirm(page);
    const why = "Servidor indisponível. Verifique se o PostgreSQL está ativo.";
    await page.locator(".toast.err", { hasText: why }).waitFor({ timeout: 6000 });
    await page.locator("#btn-run").waitFor({ state: "visible", timeout: 4000 });
    assert.equal(await page.locator("#btn-cancel").isVisible(), false);
    // The failed run still has its report, which its summary names.
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 6000 });
    assert.equal(await page.locator("#run-summary h3").textContent(), "Resumo da manutenção (Falhou)");
    assert.equal(await page.locator("#run-summary .summary-line").first().textContent(), "Tabelas processadas: 0");
    const lines = await logLines(page);
    assert.ok(lines.some((l) => l.text === "✕ " + why && l.cls === "err"), JSON.stringify(lines));
    assert.deepEqual(lines.at(-1),
      { text: "Manutenção interrompida por falha: 0 tabela(s) processada(s) · economia parcial 0 B", cls: "err" });
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await screenshot(page, `workspace-server-gone-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);
    await page.click("#run-summary .summary-link");
    await page.locator("#view-reports").waitFor({ state: "visible" });
    await page.locator("#report-error", { hasText: why }).waitFor();
    assert.equal(await page.locator(".report-item.active .report-tag").textContent(), "Falhou");
    assert.equal(await page.locator("#report-content .rep-kind").textContent(), "Manutenção (Falhou)");
    assert.equal(await page.locator("#report-content .framed-note").textContent(), "Nenhuma tabela foi processada antes da falha.");
    await screenshot(page, "report-failed-run-1260x860");

    page.expectClean();
  } finally {
    pg.stop();
    await server.api("/api/disconnect", {});
    await page.close();
  }
});
