// Activity panel: a real dangerous session, the run guard, the reminder of
// recent danger, a login that cannot see other sessions.
// Needs /api/connect, /api/select, /api/activity.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  env, startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, openSession, psql, identQuote, rowOf, screenshotWidths,
  afterPolls, answerRunConfirm,
} from "./support/limpera.mjs";

let server;
let browser;
let db;
const role = uniqueName("limpera_e2e_r");
const rolePassword = "pw-" + uniqueName("x");

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_act"));
  seedDeadTuples(db);
  psql("postgres", `CREATE ROLE ${identQuote(role)} LOGIN PASSWORD '${rolePassword}';`);
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
  try {
    psql("postgres", `DROP ROLE IF EXISTS ${identQuote(role)};`);
  } catch (err) {
    console.error(String(err));
  }
});

const bannerLevel = (page) => page.locator("#activity-banner").evaluate((el) =>
  [...el.classList].find((c) => c.startsWith("act-") && c !== "act-banner") || "");

async function waitForLevel(page, level, timeout = 15000) {
  await page.waitForFunction((lv) => document.querySelector("#activity-banner").classList.contains("act-" + lv),
    level, { timeout });
}

test("a session idle in an aborted transaction turns the panel red and the run asks first", async () => {
  const aborted = await openSession(db, "BEGIN; SELECT 1/0;");
  const writer = await openSession(db, "BEGIN; UPDATE t_ten SET pad = pad WHERE id = 500;");
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(r.postData()); });
  try {
    await login(page);
    await openWorkspace(page, db);
    // The panel starts in its measuring state, then shows the verdict.
    await waitForLevel(page, "warning");
    assert.equal(await page.locator("#act-face").textContent(), "⚠");
    assert.equal(await page.locator("#act-msg b").textContent(), "Não execute agora");
    const message = await page.locator("#act-msg").textContent();
    assert.match(message, /^Não execute agora Alto risco de travamento\/demora\. Há transações abandonadas no banco/);
    assert.match(await page.locator("#act-clock").textContent(), /^atualizado \d\d:\d\d:\d\d$/);
    assert.match(await page.locator("#act-server").textContent(), new RegExp(`^servidor: .+ · user: ${env().user}$`));
    assert.equal(await page.locator("#act-recent").isVisible(), false, "no reminder while the danger is current");

    await page.locator("#activity-stats").waitFor({ state: "visible" });
    assert.match(await page.locator("#act-conns").textContent(), /^\d+ \/ \d+$/);
    // An aborted transaction has no start time any more: only the writer counts.
    assert.equal(await page.locator("#act-otx").textContent(), "1");
    assert.equal(await page.locator("#act-xidlocks").textContent(), "1");
    assert.equal(await page.locator("#act-lock").textContent(), "0");
    assert.equal(await page.locator("#act-tile-conns").getAttribute("title"), "");

    await page.locator("#act-sessions").waitFor({ state: "visible" });
    assert.equal(await page.locator("#act-sessions .sess-head").textContent(), "2 sessão(ões) em transação/ativa(s):");
    // The panel repaints every 2 s: wait for the reading that shows both
    // transactions rather than taking the first one.
    await page.waitForFunction(() => {
      const states = [...document.querySelectorAll("#act-sessions .sess-state")].map((e) => e.textContent);
      return states.includes("tx abortada") && states.some((s) => /^tx aberta há \d+s lock$/.test(s));
    }, null, { timeout: 10000 }).catch(() => {});
    const states = await page.locator("#act-sessions .sess-state").allTextContents();
    assert.ok(states.includes("tx abortada"), states.join(" | "));
    assert.ok(states.some((s) => /^tx aberta há \d+s lock$/.test(s)), states.join(" | "));
    const titles = await page.locator("#act-sessions .sess-app").evaluateAll((els) => els.map((e) => e.title));
    assert.ok(titles.some((t) => t.startsWith("UPDATE t_ten")), titles.join(" | "));
    await screenshot(page, "activity-warning-1260x860");

    // The run guard: the run's confirmation says the verdict first, in the
    // page's own dialog; declined, nothing is sent.
    const opens = [() => page.click("#btn-run"), async () => (await rowOf(page, "t_two")).locator(".btn-row").click()];
    for (const open of opens) {
      await open();
      await page.locator("#run-confirm").waitFor({ state: "visible" });
      const risk = await page.locator("#run-confirm-risk").textContent();
      assert.ok(risk.startsWith("Alto risco de travamento/demora."), risk);
      assert.ok(risk.endsWith(" A manutenção pode travar/demorar (ou o risco não pôde ser avaliado) agora. " +
        "Deseja continuar mesmo assim?"), risk);
      assert.match(await page.locator("#run-confirm-risk").getAttribute("class"), /\bdanger\b/);
      await screenshot(page, "activity-warning-confirm-1260x860");
      await answerRunConfirm(page, { run: false });
    }
    await page.waitForTimeout(300);
    assert.deepEqual(page.dialogs, [], "no dialog of the browser's own");
    assert.deepEqual(runs, []);
    assert.equal(await page.locator("#btn-run").isVisible(), true);

    // Once the sessions end, the verdict calms down but the reminder stays.
    await aborted.close();
    await writer.close();
    await page.locator("#act-recent").waitFor({ state: "visible", timeout: 15000 });
    assert.match(await page.locator("#act-recent").textContent(),
      /^⚠ Transação\(ões\)\/lock visto\(s\) às \d\d:\d\d:\d\d( \(a mais longa: \d+[sm]\d*s?\))? — confirme que foi resolvido antes de executar o completo\.$/);
    assert.notEqual(await bannerLevel(page), "act-warning");
    assert.equal(await page.locator("#act-sessions").isVisible(), false);
    await screenshot(page, "activity-recent-danger-1260x860");
    page.expectClean();
  } finally {
    await aborted.close();
    await writer.close();
    await page.close();
  }
});

test("the panel names who blocks whom, who they are, and opens a hostile statement as text", async () => {
  // The holder's last statement is markup; it must come back as text.
  const hostile = `SELECT '<img src=x onerror="window.__pwned=1">' AS "</pre><b>x</b>", 'a&amp;b'`;
  const locker = await openSession(db, "BEGIN; LOCK TABLE t_ten IN SHARE MODE;\n" + hostile + ";");
  const waiter = await openSession(db, "UPDATE t_ten SET pad = pad WHERE id = 1;", { waitForMarker: false });
  const page = await openPage(browser, server);
  try {
    const pidOf = (where) => psql(db, `SELECT pid FROM pg_stat_activity WHERE datname = current_database() ` +
      `AND pid <> pg_backend_pid() AND ${where};`);
    let waiterPid = "";
    for (let i = 0; i < 100 && !waiterPid; i++) {
      waiterPid = pidOf("wait_event_type = 'Lock'");
      if (!waiterPid) await new Promise((r) => setTimeout(r, 100));
    }
    assert.match(waiterPid, /^\d+$/, "the update waits for the lock");
    const lockerPid = pidOf("state = 'idle in transaction'");
    assert.match(lockerPid, /^\d+$/);

    await login(page);
    await openWorkspace(page, db);
    const waiting = page.locator(`#act-sessions .sess-row[data-pid="${waiterPid}"]`);
    const holding = page.locator(`#act-sessions .sess-row[data-pid="${lockerPid}"]`);
    await waiting.waitFor({ state: "visible", timeout: 15000 });
    assert.equal(await waiting.locator(".sess-blocked").textContent(), "bloqueada por " + lockerPid);
    assert.equal(await waiting.locator(".sess-wait").textContent(), "espera: Lock · relation");
    assert.equal(await holding.locator(".sess-blocks").textContent(), "bloqueia " + waiterPid);
    assert.equal(await holding.locator(".sess-blocked").count(), 0, "the holder waits for nobody");
    for (const row of [waiting, holding]) {
      assert.equal(await row.locator(".sess-who").textContent(), `${env().user} @ 127.0.0.1`);
    }

    // The statement is closed until asked for, then shown whole as text.
    const query = holding.locator(".sess-query pre");
    assert.equal(await query.isVisible(), false);
    await holding.locator(".sess-query summary").click();
    await query.waitFor({ state: "visible" });
    assert.equal(await query.textContent(), hostile + ";");
    assert.equal(await page.locator("#act-sessions img, #act-sessions pre b").count(), 0, "no markup from the statement");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await waiting.locator(".sess-query pre").textContent(), "UPDATE t_ten SET pad = pad WHERE id = 1;");
    assert.equal(await holding.locator(".sess-cut").count(), 0, "a short statement is whole");

    // The next reading redraws the list and keeps the opened statement open.
    const clock = await page.locator("#act-clock").textContent();
    await page.waitForFunction((c) => document.querySelector("#act-clock").textContent !== c, clock, { timeout: 15000 });
    assert.equal(await query.isVisible(), true);
    assert.equal(await waiting.locator(".sess-query pre").isVisible(), false);
    await screenshotWidths(page, "activity-blocked", { focus: "#act-sessions" });
    page.expectClean();
  } finally {
    await locker.close();
    await waiter.close();
    await page.close();
  }
});

test("a login that cannot read other sessions sees a dimmed, unknown panel and is asked before a run", async () => {
  const other = await openSession(db, "SELECT 1;");
  const page = await openPage(browser, server);
  const runs = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/run")) runs.push(r.postData()); });
  try {
    await login(page, { user: role, password: rolePassword });
    await openWorkspace(page, db);
    await waitForLevel(page, "unknown");
    assert.equal(await page.locator("#act-face").textContent(), "?");
    assert.equal(await page.locator("#act-msg b").textContent(), "Sem permissão");
    await page.locator("#activity-stats").waitFor({ state: "visible" });
    assert.match(await page.locator("#activity-stats").getAttribute("class"), /\brestricted\b/);
    assert.equal(await page.locator("#activity-stats").evaluate((el) => getComputedStyle(el).opacity), "0.55");
    assert.match(await page.locator("#act-conns").textContent(), /^[1-9]\d* \/ \d+$/);
    assert.equal(await page.locator("#act-tile-conns").getAttribute("title"),
      "Há sessões neste banco, mas o estado delas não pôde ser lido (role sem acesso ao pg_stat_activity).");
    for (const id of ["#act-otx", "#act-longxact", "#act-queries", "#act-xidlocks", "#act-lock"]) {
      assert.equal(await page.locator(id).textContent(), "—", id);
    }
    assert.equal(await page.locator("#act-sessions").isVisible(), false);
    await screenshot(page, "activity-restricted-1260x860");

    await page.click("#btn-run");
    await page.locator("#run-confirm").waitFor({ state: "visible" });
    const risk = await page.locator("#run-confirm-risk").textContent();
    assert.ok(risk.startsWith("Permissões insuficientes"), risk);
    await answerRunConfirm(page, { run: false });
    await page.waitForTimeout(300);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(runs, []);
    page.expectClean();
  } finally {
    await server.api("/api/disconnect", {});
    await other.close();
    await page.close();
  }
});

test("during a run the panel counts the database's sessions, not limpera's own, and remembers no danger of its own", async () => {
  const runDb = createDatabase(uniqueName("limpera_e2e_actrun"));
  psql(runDb, `CREATE TABLE held (id int PRIMARY KEY, pad text);
    INSERT INTO held SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g;`);
  psql(runDb, "DELETE FROM held WHERE id % 2 = 0;");
  psql(runDb, "ANALYZE;");
  // Someone else's statement holds the table: the run's VACUUM FULL waits for it.
  const holder = await openSession(runDb, "UPDATE held SET pad = pad WHERE id = (SELECT 1 FROM pg_sleep(60));",
    { waitForMarker: false });
  const page = await openPage(browser, server);
  try {
    await login(page);
    await openWorkspace(page, runDb);
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    await page.click("#btn-run");
    await answerRunConfirm(page);
    await page.locator("#run-current", { hasText: "Aguardando liberação de bloqueios" }).waitFor({ timeout: 30000 });
    // limpera's work and monitor sessions are there, one of them waiting for the lock…
    const own = Number(psql(runDb, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() " +
      "AND application_name IN ('limpera', 'limpera monitor') AND wait_event_type = 'Lock'"));
    assert.equal(own, 1, "the run's VACUUM waits for the holder");
    // …and the panel counts only the holder, whose statement is the one listed.
    await afterPolls(page, 3);
    assert.match(await page.locator("#act-conns").textContent(), /^1 \/ \d+$/);
    assert.equal(await page.locator("#act-lock").textContent(), "0", "limpera's wait is no contention of the database");
    assert.equal(await page.locator("#act-queries").textContent(), "1");
    assert.deepEqual(await page.locator("#act-sessions .sess-pid").allTextContents(), [String(holder.pid)]);
    assert.deepEqual((await page.locator("#act-sessions .sess-app").allTextContents()).filter((a) => a.startsWith("limpera")), []);
    await screenshot(page, "activity-during-run-1260x860");

    await page.click("#btn-cancel");
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 30000 });
    await holder.close();
    await afterPolls(page, 4);
    assert.equal(await page.locator("#act-recent").isVisible(), false, "no reminder of limpera's own wait");
    assert.match(await page.locator("#act-conns").textContent(), /^0 \/ \d+$/);
    page.expectClean();
  } finally {
    await holder.close();
    await page.close();
    dropDatabase(runDb);
  }
});

test("the panel stops measuring outside the workspace", async () => {
  const page = await openPage(browser, server);
  const polls = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/activity")) polls.push(Date.now()); });
  try {
    await login(page);
    await openWorkspace(page, db);
    await page.locator("#act-clock", { hasText: "atualizado" }).waitFor({ timeout: 10000 });
    await page.click("#btn-back-dbs");
    await afterPolls(page, 2);
    const before = polls.length;
    // The activity timer ticks with the state poll: four ticks go by.
    await afterPolls(page, 5);
    assert.equal(polls.length, before, "no activity request while the list is shown");
    page.expectClean();
  } finally {
    await page.close();
  }
});
