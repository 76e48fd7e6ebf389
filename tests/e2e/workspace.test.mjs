// Workspace: tiles, table rows and severity bars, re-analysis, reload.
// Needs /api/connect, /api/select, /api/state and /api/activity (polled by
// the panel of every workspace).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, screenshotWidths, login, openWorkspace, rowOf, uniqueName, createDatabase,
  dropDatabase, seedDeadTuples, SEEDED, assertLayout, SMALL_VIEWPORT, VIEWPORT, SIZE_TEXT, PCT_TEXT, afterPolls,
} from "./support/limpera.mjs";

let server;
let browser;
let db;
let emptyDb;

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_ws"));
  seedDeadTuples(db);
  emptyDb = createDatabase(uniqueName("limpera_e2e_empty"));
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
  if (emptyDb) dropDatabase(emptyDb);
});

async function workspacePage() {
  const page = await openPage(browser, server);
  await login(page);
  await openWorkspace(page, db);
  return page;
}

test("the diagnosis shows tiles and one row per candidate with its severity bar", async () => {
  const page = await workspacePage();
  assert.equal(await page.locator("#ws-dbname").textContent(), db);
  assert.match(await page.locator("#ws-version").textContent(), /^PostgreSQL \d/);
  assert.equal(await page.locator("#tables-count-label").textContent(), "4 tabela(s)");

  const tiles = await page.locator("#ws-summary .stat").evaluateAll((els) =>
    els.map((el) => [el.querySelector(".stat-label").textContent, el.querySelector(".stat-value").textContent]));
  assert.deepEqual(tiles.map((t) => t[0]),
    ["Tamanho da base", "Tabelas acima do limiar", "Recuperável (estimativa)", "Fragmentação média", "Idade das transações"]);
  assert.match(tiles[0][1], /^\d+(,\d)? (B|kB|MB|GB)$/);
  assert.equal(tiles[1][1], "4");
  assert.match(tiles[2][1], /^-?\d+(,\d)? (B|kB|MB|GB)$/);
  assert.match(tiles[3][1], /^\d+,\d%$|^—$/);
  // A fresh database far from its freeze limit, nothing flagged; below ten
  // thousand the age is written whole, in pt-BR groups ("1.141").
  assert.match(tiles[4][1], /^\d{1,3}(\.\d{3})?(,\d)?( mil| mi)? ok$/);

  for (const [name, want] of Object.entries(SEEDED)) {
    const row = await rowOf(page, name);
    assert.equal(await row.count(), 1, name);
    assert.equal(await row.locator(".obj-schema").textContent(), "public");
    assert.equal(await row.locator(".frag-val").textContent(), want.ratio, name);
    const cls = (await row.locator(".bar-fill").getAttribute("class")).replace("bar-fill", "").trim();
    assert.equal(cls, want.bar, `${name}: bar class`);
    const cells = await row.locator("td.num").allTextContents();
    assert.equal(cells[2], want.dead, `${name}: dead tuples`);
    assert.match(cells[0], /\d/);
    assert.equal(await row.locator("td.status").textContent(), "—");
    const btn = row.locator(".btn-row");
    assert.equal(await btn.textContent(), "▶");
    assert.equal(await btn.getAttribute("title"), `Otimizar apenas esta tabela (${name})`);
    assert.equal(await btn.isEnabled(), true);
  }
  assert.equal(await (await rowOf(page, "t_clean")).count(), 0, "a table without dead tuples is no candidate");
  // A bar is as wide as its ratio.
  const width = await (await rowOf(page, "t_ten")).locator(".bar-fill").evaluate((el) => el.style.width);
  assert.equal(width, "10%");
  await screenshot(page, "workspace-1260x860");
  await screenshotWidths(page, "workspace");
  page.expectClean();
  await page.close();
});

test("every figure of the workspace has one form, and the database list says the size the tile says", async () => {
  const page = await workspacePage();
  const size = new RegExp("^" + SIZE_TEXT + "$");
  const pct = new RegExp("^" + PCT_TEXT + "$");
  const tile = (id) => page.locator(`#${id} .stat-value`).textContent();
  const dbSize = await tile("tile-size");
  assert.match(dbSize, size);
  assert.match(await tile("tile-recoverable"), size);
  assert.match(await tile("tile-avg"), pct);
  const rows = await page.locator("#tables-list tr[data-qn]").evaluateAll((trs) => trs.map((tr) => ({
    frag: tr.querySelector(".frag-val").textContent,
    sizes: [...tr.querySelectorAll("td.num")].slice(0, 2).map((td) => td.textContent.replace(/^[!~] /, "")),
  })));
  assert.equal(rows.length, 4);
  for (const r of rows) {
    assert.match(r.frag, pct);
    for (const s of r.sizes) assert.match(s, size);
  }
  for (const s of await page.locator("#tables-totals .tot-size, #tables-totals .tot-recoverable").allTextContents()) {
    assert.match(s, size);
  }
  // The words of the figures' headings stay; their tooltips say what each measures.
  const tip = (text) => page.locator(".data-grid thead .th-sort", { hasText: new RegExp("^" + text + "$") }).getAttribute("title");
  assert.match(await tip("Fragmentação"), /^Tuplas mortas em relação a todas as tuplas da tabela \(n_dead_tup ÷ \(vivas \+ mortas\)\).*Não é o inchaço/);
  assert.match(await tip("Fragmentos"), /^Tuplas mortas \(n_dead_tup\)/);
  assert.match(await tip("Recuperável"), /^Inchaço estimado/);
  assert.match(await page.locator("#tile-avg").getAttribute("title"), /^Média do inchaço estimado/);
  // The card of the same database, read by another request, in the same words.
  await page.click("#btn-back-dbs");
  const card = page.locator(".db-card", { has: page.locator(".db-name", { hasText: new RegExp("^" + db + "$") }) });
  await card.locator(".db-size", { hasText: size }).waitFor();
  assert.equal(await card.locator(".db-size").textContent(), dbSize);
  page.expectClean();
  await page.close();
});

test("the two columns sit side by side and stack below 980 px; nothing overflows", async () => {
  const page = await workspacePage();
  await page.locator("#activity-banner").waitFor();
  const boxes = async () => ({
    tables: await page.locator(".tables-card").boundingBox(),
    run: await page.locator(".run-card").boundingBox(),
  });
  let b = await boxes();
  assert.ok(b.run.x >= b.tables.x + b.tables.width, "side by side at 1260 px");
  await assertLayout(page, [".ws-title", ".ws-actions", "#ws-summary", ".tables-card", ".run-card", ".statusbar"]);
  for (const vp of [{ width: 979, height: 700 }, SMALL_VIEWPORT]) {
    await page.setViewportSize(vp);
    b = await boxes();
    assert.ok(b.run.y >= b.tables.y + b.tables.height, `stacked at ${vp.width} px`);
    await assertLayout(page, [".ws-title", ".ws-actions", "#ws-summary", ".tables-card", ".run-card", ".statusbar"]);
  }
  await screenshot(page, "workspace-960x680");
  await page.setViewportSize(VIEWPORT);
  page.expectClean();
  await page.close();
});

test("re-analysis sends what the fields show, and the page refuses values out of range", async () => {
  const page = await workspacePage();
  assert.match(await page.locator("#ws-analyzed").textContent(), /^analisado às \d\d:\d\d$/);
  const cases = [
    { threshold: "5", dead: "150", sent: { threshold: 5, min_dead: 150 }, count: 3, gone: "t_two", shown: ["5", "150"] },
    // 0 means every table, and that is what is asked for
    { threshold: "0", dead: "0", sent: { threshold: 0, min_dead: 0 }, count: 5, gone: null, shown: ["0", "0"] },
    // an empty or unreadable field falls back to its default and shows it
    { threshold: "", dead: "abc", sent: { threshold: 1, min_dead: 100 }, count: 4, gone: "t_clean", shown: ["1.0", "100"] },
    // a minimum counts in whole tuples, and the field says so
    { threshold: "5", dead: "150.7", sent: { threshold: 5, min_dead: 150 }, count: 3, gone: "t_two", shown: ["5", "150"] },
  ];
  for (const c of cases) {
    await page.fill("#opt-threshold", c.threshold);
    await page.locator("#opt-dead").evaluate((el, v) => { el.type = "text"; el.value = v; el.dispatchEvent(new Event("input")); }, c.dead);
    const toastText = `Análise atualizada — ${c.count} tabela(s) acima do limiar.`;
    const toasts = page.locator(".toast.ok", { hasText: toastText });
    const before = await toasts.count();
    const req = page.waitForRequest((r) => r.url().endsWith("/api/select") && r.method() === "POST");
    await page.click("#btn-reanalyze");
    const body = JSON.parse((await req).postData());
    assert.deepEqual({ threshold: body.threshold, min_dead: body.min_dead }, c.sent, JSON.stringify(c));
    assert.equal(body.dbname, db);
    assert.deepEqual([await page.inputValue("#opt-threshold"), await page.inputValue("#opt-dead")], c.shown, JSON.stringify(c));
    await page.waitForFunction(([t, n]) => [...document.querySelectorAll(".toast.ok")].filter((e) => e.textContent === t).length > n,
      [toastText, before]);
    assert.equal(await page.locator("#btn-reanalyze").textContent(), "↻ Reanalisar com estes parâmetros");
    assert.equal(await page.locator("#btn-reanalyze").isEnabled(), true);
    assert.equal(await page.locator("#tables-count-label").textContent(), `${c.count} tabela(s)`);
    if (c.gone) assert.equal(await (await rowOf(page, c.gone)).count(), 0);
  }

  // Negative limits and a cycle count outside 1–50 are refused by the page,
  // with the reason, and nothing is sent.
  const sent = [];
  page.on("request", (r) => { if (/\/api\/(select|run)$/.test(r.url())) sent.push(r.url()); });
  const refusals = [
    { field: "#opt-threshold", value: "-1", button: "#btn-reanalyze", message: "O limiar de fragmentação não pode ser negativo." },
    { field: "#opt-dead", value: "-5", button: "#btn-reanalyze", message: "O mínimo de fragmentos não pode ser negativo." },
    { field: "#opt-dead", value: "-5", button: "#btn-run", message: "O mínimo de fragmentos não pode ser negativo." },
    { field: "#opt-cycles", value: "0", button: "#btn-run", message: "O máximo de ciclos vai de 1 a 50." },
    { field: "#opt-cycles", value: "51", button: "#btn-run", message: "O máximo de ciclos vai de 1 a 50." },
  ];
  for (const r of refusals) {
    await page.locator("#opt-dead").evaluate((el) => { el.value = "100"; el.dispatchEvent(new Event("input")); });
    await page.fill("#opt-threshold", "1.0");
    await page.fill("#opt-cycles", "10");
    await page.locator(r.field).evaluate((el, v) => { el.value = v; el.dispatchEvent(new Event("input")); }, r.value);
    const toasts = page.locator(".toast.err", { hasText: r.message });
    const before = await toasts.count();
    await page.click(r.button);
    await page.waitForFunction(([t, n]) => [...document.querySelectorAll(".toast.err")].filter((e) => e.textContent === t).length > n,
      [r.message, before]);
    assert.equal(await page.inputValue(r.field), r.value, "the field keeps what was typed");
  }
  await page.waitForTimeout(300);
  assert.deepEqual(sent, []);
  assert.equal(await page.locator("#btn-run").isVisible(), true, "no run started");
  await screenshot(page, "workspace-refused-option-1260x860");

  await page.locator("#opt-dead").evaluate((el) => { el.type = "number"; el.value = "100"; el.dispatchEvent(new Event("input")); });
  await page.fill("#opt-threshold", "1.0");
  await page.fill("#opt-cycles", "10");
  page.expectClean();
  await page.close();
});

test("a database without candidates shows the all-clear row", async () => {
  const page = await openPage(browser, server);
  await login(page);
  await openWorkspace(page, emptyDb);
  assert.equal(await page.locator("#tables-count-label").textContent(), "0 tabela(s)");
  assert.equal(await page.locator("#tables-list tr").count(), 1);
  assert.equal(await page.locator("#tables-list td").getAttribute("colspan"), String(await page.locator(".data-grid thead th:visible").count()));
  assert.equal(await page.locator("#tables-list td").textContent(),
    "Nenhuma tabela acima do limiar — tudo dentro dos limites. ✨");
  assert.equal(await page.locator("#ws-summary .stat .stat-value").nth(1).textContent(), "0");
  await page.click("#btn-reanalyze");
  await page.locator(".toast.ok", { hasText: "Análise atualizada — nenhuma tabela acima do limiar." }).waitFor();
  page.expectClean();
  await page.close();
});

test("a reload rebuilds the workspace from the state without analysing again", async () => {
  const page = await workspacePage();
  const selects = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/select")) selects.push(r.url()); });
  await page.reload();
  await page.locator("#view-workspace").waitFor({ state: "visible" });
  await page.locator("#tables-count-label", { hasText: "4 tabela(s)" }).waitFor();
  assert.equal(await page.locator("#ws-dbname").textContent(), db);
  assert.equal(await (await rowOf(page, 'we"ird')).count(), 1);
  assert.deepEqual(selects, [], "the reload used the state reply");
  // Back to the list and into the workspace again through the tabs.
  await page.click("#btn-back-dbs");
  await page.locator("#view-databases").waitFor({ state: "visible" });
  await page.click('.nav-tab[data-nav="workspace"]');
  await page.locator("#view-workspace").waitFor({ state: "visible" });
  assert.equal(await page.locator("#ws-dbname").textContent(), db);
  page.expectClean();
  await page.close();
});

test("a page opened after a long run shows the end of its log and every table's status", async () => {
  const page = await workspacePage();
  const qn = (name) => `"public"."${name.replace(/"/g, '""')}"`;
  // The server's own replies, with the document of a run that said 5,003
  // events of which the page is sent the last 3 (and every status).
  const t = Date.now() / 1000;
  const doc = {
    current_status: "", current_table: qn("t_two"), cycle: "Ciclo 1/1", dbname: db, mode: "completo", reindex: false,
    events: [
      { type: "table_done", t, result: { table: qn("t_two"), outcome: "ERROR", error_msg: "falhou aqui" } },
      { type: "run_done", t, reason: "max_cycles", message: "Limite de 1 ciclo(s) atingido." },
      { type: "run_summary", t, cancelled: false, tables_processed: 5000, saved_bytes: 1048576, saved_pretty: "1.0 MB",
        db_size_before: "8 MB", db_size_after: "7 MB" },
    ],
    statuses: { [qn("t_ten")]: { status: "ok", label: "ok" }, [qn("t_two")]: { status: "fail", label: "fail" },
      [qn("t_low")]: { status: "ok", label: "ok" } },
    summary: { cancelled: false, tables_processed: 5000, saved_bytes: 1048576, saved_pretty: "1.0 MB",
      db_size_before: "8 MB", db_size_after: "7 MB" },
  };
  const asked = [];
  await page.route((url) => url.pathname === "/api/state", async (route) => {
    const url = new URL(route.request().url());
    asked.push(url.search);
    const response = await route.fetch();
    const body = await response.json();
    const holds = url.searchParams.get("run") === "7" && Number(url.searchParams.get("events_from")) === 5003;
    Object.assign(body, { running: false, run_serial: 7, events_from: holds ? 5003 : 5000,
      run_info: holds ? { ...doc, events: [], statuses: {} } : doc });
    await route.fulfill({ response, body: JSON.stringify(body), contentType: "application/json" });
  });
  await page.reload();
  await page.locator("#run-summary .summary-block").waitFor({ state: "visible" });
  await afterPolls(page, 2);
  const lines = await page.locator("#run-log .log-line").evaluateAll((els) => els.map((el) => el.textContent.replace(/^\d\d:\d\d:\d\d /, "")));
  assert.deepEqual(lines, [
    "… 5000 evento(s) desta execução não são mostrados aqui (estão no relatório).",
    `✕ ${qn("t_two")} falhou: falhou aqui`,
    "✓ Limite de 1 ciclo(s) atingido.",
    "Concluído: 5000 tabela(s) · economia total 1,0 MB",
    "Base: 8,0 MB → 7,0 MB",
  ]);
  const status = async (name) => (await rowOf(page, name)).locator("td.status").textContent();
  assert.deepEqual([await status("t_ten"), await status("t_two"), await status("t_low"), await status('we"ird')],
    ["concluída", "erro", "concluída", "—"], "every status, also of tables whose events were left out");
  // It asked for a tail, and then only for what came after what it holds.
  assert.ok(asked[0].includes("events_tail=1000") && asked[0].includes("events_from=0"), asked[0]);
  assert.ok(asked.some((q) => q.includes("events_from=5003") && q.includes("run=7") && q.includes("brief=1")), asked.join(" "));
  await screenshot(page, "workspace-after-long-run-reload");
  page.expectClean();
  await page.close();
});

test("an analysis that arrives after the user disconnected changes nothing", async () => {
  const page = await openPage(browser, server);
  await login(page);
  // Hold the real request back until the user has left.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route("**/api/select", async (route) => {
    await held;
    await route.continue();
  });
  await page.locator(".db-card .db-name", { hasText: db }).click();
  await page.locator("#view-workspace").waitFor({ state: "visible" });
  await page.click("#btn-back-dbs");
  await page.click("#btn-disconnect");
  await page.locator("#view-connect").waitFor({ state: "visible" });
  const reply = page.waitForResponse((r) => r.url().endsWith("/api/select"));
  release();
  assert.equal((await (await reply).json()).ok, false, "the server no longer has a connection");
  await page.waitForTimeout(300);
  assert.equal(await page.locator("#view-connect").isVisible(), true, "the login view stays");
  assert.equal(await page.locator(".toast.err").count(), 0, "no error for a request nobody waits for");
  page.expectClean();
  await page.close();
});

test("a selection that fails returns to the list with the error", async () => {
  const doomed = createDatabase(uniqueName("limpera_e2e_gone"));
  const page = await openPage(browser, server);
  try {
    await login(page);
    dropDatabase(doomed);
    await page.locator(".db-card", { hasText: doomed }).click();
    await page.locator(".toast.err").waitFor({ timeout: 20000 });
    assert.ok((await page.locator(".toast.err").textContent()).length > 0);
    await page.locator("#view-databases").waitFor({ state: "visible" });
    page.expectClean();
  } finally {
    dropDatabase(doomed);
    await page.close();
  }
});
