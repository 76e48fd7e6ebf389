// Tables a run did not maintain, and the sessions that write: an idle
// transaction with pending writes spared unless the user chose otherwise
// (the table then shown as blocked, never failed nor done), the choice that
// ends it, and the tables a login may not maintain (skipped). Needs
// /api/run with terminate_idle_writers, run_info's statuses, the reports.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, rowOf, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, psql, openSession, VIEWPORT, answerRunConfirm, afterPolls, identQuote,
} from "./support/limpera.mjs";

let server;
let browser;
let heldDb;
let lowDb;
const lowUser = uniqueName("limpera_e2e_low");
const lowPassword = "low-" + Math.random().toString(36).slice(2);

// How long the monitor lets an idle transaction be before it judges it
// (seconds, as the server counts them).
const IDLE_LIMIT_S = 30;

before(async () => {
  heldDb = createDatabase(uniqueName("limpera_e2e_held"));
  seedDeadTuples(heldDb);
  psql(heldDb, `CREATE TABLE t_w (id int PRIMARY KEY, pad text);
    INSERT INTO t_w SELECT g, repeat('w', 300) FROM generate_series(1, 3000) g;`);
  psql(heldDb, "DELETE FROM t_w WHERE id > 2000;");
  psql(heldDb, "ANALYZE;");
  // A login that owns one table of its database and none of the others.
  lowDb = createDatabase(uniqueName("limpera_e2e_low"));
  seedDeadTuples(lowDb);
  psql("postgres", `CREATE ROLE ${identQuote(lowUser)} LOGIN PASSWORD '${lowPassword}';`);
  psql(lowDb, `ALTER TABLE t_ten OWNER TO ${identQuote(lowUser)};`);
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (heldDb) dropDatabase(heldDb);
  if (lowDb) dropDatabase(lowDb);
  try {
    psql("postgres", `DROP ROLE IF EXISTS ${identQuote(lowUser)};`);
  } catch (err) {
    console.error(String(err));
  }
});

const logLines = (page) => page.locator("#run-log .log-line").evaluateAll((els) =>
  els.map((el) => ({ text: el.textContent.replace(/^\d\d:\d\d:\d\d /, ""), cls: el.className.replace("log-line", "").trim() })));

const alive = (pid) => psql("postgres", `SELECT count(*) FROM pg_stat_activity WHERE pid = ${pid}`) === "1";

// Waits until the session's transaction has been idle past the monitor's limit.
async function idlePastLimit(pid) {
  for (const deadline = Date.now() + 90000; ;) {
    const age = Number(psql("postgres",
      `SELECT coalesce(extract(epoch FROM now() - state_change), 0)::int FROM pg_stat_activity WHERE pid = ${pid}`));
    if (age > IDLE_LIMIT_S + 1) return;
    if (Date.now() > deadline) throw new Error("the session did not stay idle");
    await new Promise((r) => setTimeout(r, 1000));
  }
}

const WRITERS_SPARED = "Sessões com escrita em andamento e transações com escritas pendentes nunca são sinalizadas: " +
  "uma tabela que elas segurem por mais de 10 s fica para o fim do ciclo e, se continuar presa, fica bloqueada " +
  "(não mantida); a reconstrução de índices espera por elas. Transações preparadas nunca são tocadas, e o autovacuum " +
  "contra wraparound nunca é interrompido.";
const IDLE_WRITERS_ENDED = "Sessões com escrita em andamento nunca são sinalizadas. Transações ociosas há mais de 30 s " +
  "com escritas pendentes também podem ser encerradas: as escritas que elas ainda não confirmaram são desfeitas. " +
  "Transações preparadas nunca são tocadas, e o autovacuum contra wraparound nunca é interrompido.";

test("an idle writer is spared and its table shown as blocked everywhere; with the choice ticked it is ended and the table done", async () => {
  // An idle transaction that has written to t_w, and holds it.
  const writer = await openSession(heldDb, "BEGIN; UPDATE t_w SET pad = pad WHERE id = 1; SELECT 1;");
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(JSON.parse(r.postData())); });
  try {
    await login(page);
    await openWorkspace(page, heldDb);
    // The full mode's lock is what the writer's lock stands in the way of; an
    // index phase would wait for the writer for as long as it stays.
    await page.locator("#mode-seg button", { hasText: "Completo" }).click();
    await page.locator("#opt-reindex").setChecked(false);
    await idlePastLimit(writer.pid);

    // The choice is off at first, and the words say the writer is spared.
    await (await rowOf(page, "t_w")).locator(".btn-row").click();
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    assert.equal(await page.locator("#run-confirm-idle-writers").isChecked(), false);
    assert.equal(await page.locator("#run-confirm-writers").textContent(), WRITERS_SPARED);
    assert.match(await page.locator("#run-confirm-choices").textContent(), /encerrar também transações ociosas com escritas pendentes/);
    // Ticked, it says what ending them costs, in amber; with "nunca encerrar
    // sessões" too, that nothing is ended.
    await page.locator("#run-confirm-idle-writers").check();
    assert.equal(await page.locator("#run-confirm-writers").textContent(), IDLE_WRITERS_ENDED);
    assert.match(await page.locator("#run-confirm-writers").getAttribute("class"), /\bwarn\b/);
    await page.locator("#run-confirm-never").check();
    assert.match(await page.locator("#run-confirm-writers").textContent(), /como nenhuma sessão é encerrada, suas escritas pendentes ficam/);
    assert.doesNotMatch(await page.locator("#run-confirm-writers").getAttribute("class"), /\bwarn\b/);
    await page.locator("#run-confirm-never").uncheck();
    for (const width of [960, 1366]) {
      await page.setViewportSize({ width, height: 860 });
      await screenshot(page, `run-confirm-idle-writers-${width}`);
    }
    await page.setViewportSize(VIEWPORT);
    await page.locator("#run-confirm-idle-writers").uncheck();
    await answerRunConfirm(page);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });
    assert.equal(runs.length, 1);
    assert.equal(runs[0].terminate_idle_writers, false);
    assert.equal(runs[0].table, '"public"."t_w"');

    // Spared: still there, and the table was not maintained — blocked, not failed, not done.
    assert.equal(alive(writer.pid), true, "the writer was left alone");
    const lines = await logLines(page);
    const blockedLine = lines.find((l) => l.text.startsWith('⏸ "public"."t_w" bloqueada por outra sessão'));
    assert.ok(blockedLine, JSON.stringify(lines));
    assert.ok(!lines.some((l) => l.text.startsWith('✓ "public"."t_w"') || l.text.includes('"public"."t_w" falhou')), JSON.stringify(lines));
    const spared = lines.find((l) => l.text.startsWith(`⚑ Sessão preservada — pid ${writer.pid} `));
    assert.ok(spared, JSON.stringify(lines));
    assert.ok(spared.text.endsWith(" com escritas pendentes"), spared.text);
    const status = (await rowOf(page, "t_w")).locator("td.status");
    assert.equal(await status.textContent(), "bloqueada");
    assert.match(await status.locator(".dot").getAttribute("class"), /\bblocked\b/);
    assert.match(await status.getAttribute("title"), new RegExp(`^bloqueada por pid ${writer.pid} `));
    const summary = page.locator("#run-summary .summary-blocked");
    assert.match(await summary.textContent(), new RegExp(`^Bloqueadas por outra sessão \\(não mantidas\\): 1"public"\\."t_w" — pid ${writer.pid} `));
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await page.locator("#run-summary").scrollIntoViewIfNeeded();
      await screenshot(page, `run-blocked-by-writer-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);

    // A page opened afterwards reads the status from the server: still blocked.
    await page.reload();
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 20000 });
    await afterPolls(page, 2);
    assert.equal(await (await rowOf(page, "t_w")).locator("td.status").textContent(), "bloqueada");

    // The report says the same: the result in amber, who held it, and the list of blocked tables.
    await page.click("#run-summary .summary-link");
    await page.locator("#view-reports").waitFor({ state: "visible" });
    await page.locator("#report-blocked").waitFor();
    assert.match(await page.locator("#report-blocked").textContent(), new RegExp(`^"public"\\."t_w" — pid ${writer.pid} `));
    const resultRow = page.locator("#report-content .rep-table tbody tr", { hasText: '"public"."t_w"' }).first();
    const outcomeCell = resultRow.locator("td").nth(2);
    assert.equal(await outcomeCell.textContent(), "bloqueada");
    assert.match(await outcomeCell.getAttribute("class"), /\bbadge-skip\b/);
    assert.match(await page.locator("#report-content .why-row").first().textContent(), new RegExp(`^Bloqueada por: pid ${writer.pid} `));
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await page.locator("#report-blocked").scrollIntoViewIfNeeded();
      await screenshot(page, `report-blocked-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);

    // With the choice ticked the same writer is ended, and t_w maintained.
    await page.click('.nav-tab[data-nav="databases"]');
    await openWorkspace(page, heldDb);
    await (await rowOf(page, "t_w")).locator(".btn-row").click();
    await answerRunConfirm(page, { terminateIdleWriters: true });
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });
    assert.equal(runs.length, 2);
    assert.equal(runs[1].terminate_idle_writers, true);
    const second = await logLines(page);
    assert.ok(second.some((l) => l.text.startsWith(`⚑ Sessão encerrada — pid ${writer.pid} `)), JSON.stringify(second));
    assert.ok(second.some((l) => l.text.startsWith('✓ "public"."t_w"')), JSON.stringify(second));
    assert.equal(alive(writer.pid), false, "the writer's session was ended");
    assert.equal(await page.locator("#run-summary .summary-blocked").count(), 0);
    page.expectClean();
  } finally {
    await writer.close();
    await page.close();
  }
});

test("tables the login may not maintain are skipped: amber in the list, said in the log, counted in the summary, listed in the report", async () => {
  const page = await openPage(browser, server);
  try {
    await login(page, { user: lowUser, password: lowPassword });
    await openWorkspace(page, lowDb);
    await page.locator("#mode-seg button", { hasText: "Rápido" }).click();
    await page.locator("#opt-reindex").setChecked(false);
    await page.click("#btn-run");
    await answerRunConfirm(page);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 90000 });

    // t_ten is the login's own; the other candidates belong to another role.
    const lines = await logLines(page);
    assert.ok(lines.some((l) => l.text.startsWith('✓ "public"."t_ten"')), JSON.stringify(lines));
    const others = ['"public"."t_two"', '"public"."t_low"', '"public"."we""ird"'];
    for (const qn of others) {
      const line = lines.find((l) => l.text.startsWith("↷ pulada " + qn + " ("));
      assert.ok(line, qn + " " + JSON.stringify(lines));
      assert.notEqual(line.cls, "err", "a skip is no failure");
    }
    for (const name of ["t_two", "t_low", 'we"ird']) {
      const status = (await rowOf(page, name)).locator("td.status");
      assert.equal(await status.textContent(), "pulada", name);
      assert.match(await status.locator(".dot").getAttribute("class"), /\bskip\b/, name);
      assert.ok((await status.getAttribute("title")).length > 0, "the reason is on the status: " + name);
    }
    assert.equal(await page.locator("#run-summary .summary-skipped").textContent(), "Puladas (não mantidas): 3");
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await page.locator("#run-summary").scrollIntoViewIfNeeded();
      await screenshot(page, `run-skipped-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);

    // After a reload the statuses and the count come from the server.
    await page.reload();
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 20000 });
    await afterPolls(page, 2);
    assert.equal(await (await rowOf(page, "t_two")).locator("td.status").textContent(), "pulada");
    assert.equal(await page.locator("#run-summary .summary-skipped").textContent(), "Puladas (não mantidas): 3");

    await page.click("#run-summary .summary-link");
    await page.locator("#report-skipped").waitFor();
    const items = await page.locator("#report-skipped li").allTextContents();
    assert.deepEqual(items.map((t) => t.split(" — ")[0]).sort(), others.slice().sort());
    assert.ok(items.every((t) => t.split(" — ")[1].length > 0), JSON.stringify(items));
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await page.locator("#report-skipped").scrollIntoViewIfNeeded();
      await screenshot(page, `report-skipped-${width}x860`);
    }
    await page.setViewportSize(VIEWPORT);
    page.expectClean();
  } finally {
    await page.close();
  }
});
