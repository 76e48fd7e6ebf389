// Reports view: list, filter, detail of an analysis and of maintenance
// reports, delete, missing report. Needs /api/reports*, /api/analysis/save
// and, for the real run, /api/run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync, existsSync, utimesSync } from "node:fs";
import { join } from "node:path";
import {
  env, startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
  seedDeadTuples, assertLayout, SMALL_VIEWPORT, VIEWPORT, waitBooted,
} from "./support/limpera.mjs";

let server;
let browser;
let db;
let reportsDir;
let analysisId;

// Report files as the store keeps them, for the cases a real run rarely gives.
const FIXTURES = {
  rep_20250101_101010_c0ffee: {
    id: "rep_20250101_101010_c0ffee", type: "maintenance", outcome: "cancelled",
    title: "Manutenção (Cancelada) — <i>loja</i>", dbname: "<i>loja</i>", created_at: "2025-01-01T10:10:10-03:00",
    tables_count: 2, saved_pretty: "1.5 MB", db_size_before: "10 MB", db_size_after: "8.5 MB", mode: "completo",
    results: [
      { schema: "vendas", name: "itens", action: "Otimização completa de tabela", outcome: "SUCCESS", duration_s: 0,
        size_before_pretty: "2 MB", size_after_pretty: "500 kB", size_saved_pretty: "1.5 MB",
        indexes: [{ name: "itens_pkey", size_pretty: "64 kB" }, { name: "<idx>", size_pretty: "16 kB" }] },
      { table: '"public"."pedidos"', outcome: "CANCELLED", size_before_pretty: "3 MB", size_saved_pretty: "0", indexes: [] },
    ],
    index_optimizations: [
      { table: '"public"."pedidos"', outcome: "SKIPPED", reason: "operação em andamento na tabela", indexes: [] },
      { table: '"vendas"."itens"', action: "Otimização de índices", outcome: "SUCCESS", duration_s: 0.4,
        indexes: [{ name: "itens_pkey", size_pretty: "60 kB" }] },
    ],
  },
  rep_20250202_020202_bada55: {
    id: "rep_20250202_020202_bada55", type: "maintenance", outcome: "completed", title: "Manutenção — vazio",
    dbname: "vazio", created_at: "2025-02-02T02:02:02Z", tables_count: 0, saved_pretty: "0 B",
    db_size_before: "7 MB", db_size_after: "7 MB", results: [], index_optimizations: [],
  },
  rep_20250303_030303_0ddba1: {
    id: "rep_20250303_030303_0ddba1", type: "maintenance", outcome: "cancelled", title: "Manutenção (Cancelada) — sobras",
    dbname: "sobras", created_at: "2025-03-03T03:03:03Z", tables_count: 0, saved_pretty: "0 B",
    db_size_before: "7 MB", db_size_after: "7 MB", results: [],
    index_optimizations: [
      { table: '"public"."a"', action: "Otimização de índices", outcome: "ERROR", duration_s: 1.2, indexes: [],
        leftover_indexes: { dropped: ['"public"."a_pkey_ccnew"', '"pg_toast"."pg_toast_1_index_ccnew"'], not_dropped: [] } },
      { table: '"public"."b"', action: "Otimização de índices", outcome: "ERROR", duration_s: 0.5, indexes: [],
        leftover_indexes: { dropped: [], not_dropped: [
          { index: '"public"."<b>_ccnew"', sql: 'DROP INDEX CONCURRENTLY "public"."<b>_ccnew";' }] } },
      { table: '"public"."c"', action: "Otimização de índices", outcome: "ERROR", duration_s: 0.1, indexes: [],
        leftover_indexes: { dropped: [], not_dropped: [], error: "no connection to the server", sql: "SELECT 1" } },
      { table: '"public"."d"', action: "Otimização de índices", outcome: "SUCCESS", duration_s: 0.1, indexes: [] },
    ],
  },
};

function writeFixture(id, doc, ageSeconds) {
  const file = join(reportsDir, id + ".json");
  writeFileSync(file, JSON.stringify(doc, null, 2));
  const t = new Date(Date.now() - ageSeconds * 1000);
  utimesSync(file, t, t);
}

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_rep"));
  seedDeadTuples(db);
  server = await startLimpera();
  reportsDir = join(server.dataDir, "limpera", "reports");
  mkdirSync(reportsDir, { recursive: true });
  writeFixture("rep_20250101_101010_c0ffee", FIXTURES.rep_20250101_101010_c0ffee, 3600);
  writeFixture("rep_20250202_020202_bada55", FIXTURES.rep_20250202_020202_bada55, 1800);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
});

const items = (page) => page.locator("#reports-list .report-item").evaluateAll((els) => els.map((el) => ({
  id: el.dataset.id,
  tag: el.querySelector(".report-tag").textContent,
  tagClass: el.querySelector(".report-tag").className,
  title: el.querySelector(".ri-title").textContent,
  meta: el.querySelector(".ri-meta").textContent,
  active: el.classList.contains("active"),
})));

test("the reports view opens without a login", async () => {
  const page = await openPage(browser, server);
  await waitBooted(page);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator("#view-reports").waitFor({ state: "visible" });
  assert.equal(await page.locator(".nav-tab.active").getAttribute("data-nav"), "reports");
  await page.locator('#reports-list .report-item[data-id="rep_20250101_101010_c0ffee"]').waitFor();
  await page.click("#nav-login");
  await page.locator("#view-connect").waitFor({ state: "visible" });
  page.expectClean();
  await page.close();
});

test("saving the analysis makes a report that the list shows first", async () => {
  const page = await openPage(browser, server);
  await login(page);
  await openWorkspace(page, db);
  const saved = page.waitForResponse((r) => r.url().endsWith("/api/analysis/save"));
  await page.click("#btn-save-analysis-diag");
  analysisId = (await (await saved).json()).report_id;
  await page.locator(".toast.ok", { hasText: "Análise diagnóstica salva nos relatórios!" }).waitFor();
  assert.equal(await page.locator("#btn-save-analysis-diag").isEnabled(), true);
  assert.match(analysisId, /^rep_\d{8}_\d{6}_[0-9a-f]{6}$/);

  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator("#reports-list .report-item").first().waitFor();
  const list = await items(page);
  assert.deepEqual(list.map((i) => i.id), [analysisId, "rep_20250202_020202_bada55", "rep_20250101_101010_c0ffee"]);
  assert.deepEqual(list.map((i) => i.tag), ["Análise", "Manutenção", "Cancelada"]);
  assert.deepEqual(list.map((i) => i.tagClass.replace("report-tag", "").trim()), ["ana", "maint", "cancel"]);
  assert.equal(list[0].title, `Análise diagnóstica — ${db}`);
  assert.equal(list[0].meta, `Banco: ${db}4 tabelas`);
  assert.equal(list[2].title, "Manutenção (Cancelada) — <i>loja</i>", "markup in a title shows as text");
  assert.equal(list[2].meta, "Banco: <i>loja</i>Eco: 1.5 MB");
  assert.equal(await page.locator("#reports-list i").count(), 0);
  assert.equal(await page.locator("#reports-empty-detail").textContent(),
    "Selecione um relatório na lista ao lado para ver o histórico e os detalhes.");
  page.expectClean();
  await page.close();
});

test("the filter matches a fragment of the id, the title or the database", async () => {
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator("#reports-list .report-item").first().waitFor();
  const requests = [];
  page.on("request", (r) => { if (r.url().includes("/api/reports")) requests.push(r.url()); });
  const cases = [
    { filter: analysisId.slice(-6), ids: [analysisId] },
    { filter: "20250202", ids: ["rep_20250202_020202_bada55"] },
    { filter: "  <I>LOJA  ", ids: ["rep_20250101_101010_c0ffee"] },
    { filter: "manutenção", ids: ["rep_20250202_020202_bada55", "rep_20250101_101010_c0ffee"] },
    { filter: "", ids: [analysisId, "rep_20250202_020202_bada55", "rep_20250101_101010_c0ffee"] },
  ];
  for (const c of cases) {
    await page.fill("#reports-search", c.filter);
    assert.deepEqual((await items(page)).map((i) => i.id), c.ids, JSON.stringify(c.filter));
  }
  await page.fill("#reports-search", "nada-disso");
  assert.equal(await page.locator("#reports-list .empty-note").textContent(), "Nenhum relatório encontrado para o filtro.");
  assert.deepEqual(requests, [], "filtering sends nothing");
  page.expectClean();
  await page.close();
});

test("the detail of an analysis lists its tables", async () => {
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator(`.report-item[data-id="${analysisId}"]`).click();
  await page.locator("#report-content .report-title").waitFor();
  assert.equal(await page.locator(".report-title").textContent(), `Análise diagnóstica — ${db}`);
  // The moment the figures were read stands beside the moment they were saved.
  const stamp = "\\d\\d/\\d\\d/\\d{4},? \\d\\d:\\d\\d:\\d\\d";
  assert.match(await page.locator(".report-meta").textContent(),
    new RegExp(`^Banco: ${db} · Data: ${stamp} · Analisado em: ${stamp} · ID: ${analysisId}$`));
  const boxes = await page.locator(".rep-box").evaluateAll((els) => els.map((e) => [e.children[0].textContent, e.children[1].textContent]));
  assert.deepEqual(boxes.map((b) => b[0]), ["Tipo de Operação", "Objetos Processados", "Potencial de Otimização", "Volume da Base"]);
  assert.equal(boxes[0][1], "Diagnóstico de Estrutura");
  assert.equal(boxes[1][1], "4");
  const [before, afterSize] = boxes[3][1].split(" → ");
  assert.equal(before, afterSize, "an analysis changes nothing");
  assert.equal(await page.locator(".rep-h").textContent(), "Objetos Analisados (4)");
  const rows = await page.locator(".rep-table tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const weird = rows.find((r) => r[0] === '"public"."we""ird"');
  assert.ok(weird, JSON.stringify(rows));
  assert.deepEqual([weird[2], weird[3]], ["50", "50.0%"]);
  assert.equal(await page.locator(`.report-item.active`).getAttribute("data-id"), analysisId);
  await screenshot(page, "report-analysis-1260x860");
  for (const width of [1000, 1366, 1920]) {
    await page.setViewportSize({ width, height: 860 });
    await screenshot(page, `report-analysis-${width}x860`);
  }
  page.expectClean();
  await page.close();
});

test("the detail of an interrupted maintenance shows every part of it", async () => {
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator('.report-item[data-id="rep_20250101_101010_c0ffee"]').click();
  await page.locator("#report-content .report-title").waitFor();
  assert.equal(await page.locator(".report-title").textContent(), "Manutenção (Cancelada) — <i>loja</i>");
  const kind = page.locator(".rep-box").first().locator(".rep-kind");
  assert.equal(await kind.textContent(), "Manutenção (Interrompida)");
  assert.match(await kind.getAttribute("class"), /\berr\b/);
  const boxes = await page.locator(".rep-box .rep-box-value").allTextContents();
  assert.deepEqual(boxes, ["Manutenção (Interrompida)", "2", "1.5 MB", "10 MB → 8.5 MB"]);
  assert.deepEqual(await page.locator(".rep-h").allTextContents(), ["Objetos Processados (2)", "Otimização de Índices (2)"]);

  const results = page.locator(".rep-table").first().locator("tbody tr");
  const cells = await results.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => ({ t: c.textContent, c: c.className }))));
  // Row 1: object from schema and name, its indexes, duration 0.
  assert.equal(cells[0][0].t, "vendas.itens2 índice(s) vinculado(s)");
  assert.equal(cells[0][1].t, "Otimização completa de tabela");
  // Stored outcomes are English; the page shows them in Portuguese.
  assert.deepEqual([cells[0][2].t, cells[0][2].c], ["concluída", "badge-ok"]);
  assert.equal(cells[0][3].t, "0s");
  assert.equal(cells[0][6].t, "1.5 MB");
  // Row 2: the indexes of row 1, as chips.
  assert.equal(cells[1][0].t, "Índices do objeto: itens_pkey (64 kB)<idx> (16 kB)");
  // Row 3: cancelled, no duration, no size after, default action.
  assert.equal(cells[2][0].t, '"public"."pedidos"');
  assert.equal(cells[2][1].t, "Otimização");
  assert.deepEqual([cells[2][2].t, cells[2][2].c], ["cancelada", "badge-skip"]);
  assert.deepEqual([cells[2][3].t, cells[2][5].t], ["—", "—"]);

  const opt = await page.locator(".rep-table").nth(1).locator("tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((c) => ({ t: c.textContent, c: c.className }))));
  assert.deepEqual(opt[0].map((c) => c.t), ['"public"."pedidos"', "Otimização de índices", "pulada", "—", "—"]);
  assert.equal(opt[0][2].c, "badge-skip");
  assert.deepEqual(opt[1].map((c) => c.t), ['"vendas"."itens"', "Otimização de índices", "concluída", "0.4s", "itens_pkey (60 kB)"]);
  assert.equal(await page.locator("#report-content i, #report-content idx").count(), 0);
  await screenshot(page, "report-maintenance-1260x860");

  await page.setViewportSize(SMALL_VIEWPORT);
  await assertLayout(page, ["#view-reports .page-head", ".reports-list-card", "#reports-detail", ".statusbar"]);
  const list = await page.locator(".reports-list-card").boundingBox();
  const detail = await page.locator("#reports-detail").boundingBox();
  assert.ok(detail.x >= list.x + list.width, "side by side at 960 px");
  await screenshot(page, "report-maintenance-960x680");
  await page.setViewportSize({ width: 959, height: 680 });
  const list2 = await page.locator(".reports-list-card").boundingBox();
  const detail2 = await page.locator("#reports-detail").boundingBox();
  assert.ok(detail2.y >= list2.y + list2.height, "stacked below 960 px");
  await assertLayout(page, [".reports-list-card", "#reports-detail", ".statusbar"]);
  await page.setViewportSize(VIEWPORT);

  // A maintenance without results says so and has no index table.
  await page.locator('.report-item[data-id="rep_20250202_020202_bada55"]').click();
  await page.locator(".report-title", { hasText: "Manutenção — vazio" }).waitFor();
  assert.equal(await page.locator(".framed-note").textContent(),
    "✓ Todas as tabelas estavam dentro dos limites operacionais configurados. " +
    "Nenhuma tabela necessitou de reestruturação neste ciclo.");
  assert.equal(await page.locator(".rep-table").count(), 0);
  assert.equal(await page.locator(".rep-kind").textContent(), "Otimização Geral");
  page.expectClean();
  await page.close();
});

test("an interrupted rebuild's leftovers show under its row: dropped, or the statement to run", async () => {
  // written for this case alone, so the lists the other cases check stay as they are
  writeFixture("rep_20250303_030303_0ddba1", FIXTURES.rep_20250303_030303_0ddba1, 900);
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator('.report-item[data-id="rep_20250303_030303_0ddba1"]').click();
  await page.locator(".report-title", { hasText: "Manutenção (Cancelada) — sobras" }).waitFor();
  const rows = await page.locator(".rep-table tbody tr").evaluateAll((trs) => trs.map((tr) => tr.textContent));
  assert.deepEqual(rows, [
    '"public"."a"Otimização de índiceserro1.2s—',
    'Índices inválidos removidos: "public"."a_pkey_ccnew", "pg_toast"."pg_toast_1_index_ccnew"',
    '"public"."b"Otimização de índiceserro0.5s—',
    'Não removidos — execute: DROP INDEX CONCURRENTLY "public"."<b>_ccnew";',
    '"public"."c"Otimização de índiceserro0.1s—',
    "Índices inválidos não verificados (no connection to the server) — execute: SELECT 1",
    '"public"."d"Otimização de índicesconcluída0.1s—',
  ]);
  assert.equal(await page.locator("#report-content b b").count(), 0, "names are shown as text, never as markup");
  await screenshot(page, "report-leftovers-1260x860");
  page.expectClean();
  await page.close();
  rmSync(join(reportsDir, "rep_20250303_030303_0ddba1.json"));
});

test("a report that vanished from disk answers with an error in the detail", async () => {
  const id = "rep_20240303_030303_dead00";
  writeFixture(id, { ...FIXTURES.rep_20250202_020202_bada55, id, title: "Some já" }, 7200);
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator(`.report-item[data-id="${id}"]`).waitFor();
  rmSync(join(reportsDir, id + ".json"));
  await page.locator(`.report-item[data-id="${id}"]`).click();
  await page.locator("#report-content .error-text").waitFor();
  assert.equal(await page.locator("#report-content .error-text").textContent(), "Erro: Relatório não encontrado.");
  page.expectClean();
  await page.close();
});

test("deleting asks first, then removes the report", async () => {
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  const id = "rep_20250202_020202_bada55";
  await page.locator(`.report-item[data-id="${id}"]`).click();
  await page.locator("#btn-delete-report").waitFor();

  page.dialogAnswer = false;
  await page.click("#btn-delete-report");
  await page.waitForTimeout(300);
  assert.equal(page.dialogs.at(-1).message, `Deseja excluir este relatório (${id})?`);
  assert.ok(existsSync(join(reportsDir, id + ".json")));
  assert.equal(await page.locator("#report-content").isVisible(), true);

  page.dialogAnswer = true;
  await page.click("#btn-delete-report");
  await page.locator(".toast.ok", { hasText: "Relatório excluído com sucesso." }).waitFor();
  await page.locator(`.report-item[data-id="${id}"]`).waitFor({ state: "detached" });
  assert.equal(await page.locator("#report-content").isVisible(), false);
  assert.equal(await page.locator("#reports-empty-detail").isVisible(), true);
  assert.equal(existsSync(join(reportsDir, id + ".json")), false);
  page.expectClean();
  await page.close();
});

test("a real run leaves a maintenance report with its tables", async () => {
  const e = env();
  const conn = await server.api("/api/connect", { host: e.host, port: e.port, user: e.user, password: e.password });
  assert.equal(conn.body.ok, true, JSON.stringify(conn.body));
  const sel = await server.api("/api/select", { dbname: db });
  assert.equal(sel.body.ok, true);
  const run = await server.api("/api/run", { quick: true, reindex: false, max_cycles: 1 });
  assert.equal(run.body.ok, true, JSON.stringify(run.body));
  let reportId = "";
  for (let i = 0; i < 120 && !reportId; i++) {
    await new Promise((r) => setTimeout(r, 500));
    const st = (await server.api("/api/state")).body;
    if (!st.running && st.run_info?.summary) reportId = st.run_info.summary.report_id;
  }
  assert.ok(reportId, "the run ended with a summary");
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator(`.report-item[data-id="${reportId}"]`).click();
  await page.locator("#report-content .report-title", { hasText: `Manutenção — ${db}` }).waitFor();
  assert.equal(await page.locator(".rep-kind").textContent(), "Otimização Geral");
  assert.equal(await page.locator(".rep-h").first().textContent(), "Objetos Processados (4)");
  const objects = await page.locator(".rep-table").first().locator("tbody tr:not(.idx-row) td:first-child b").allTextContents();
  assert.ok(objects.includes('"public"."we""ird"'), objects.join(" | "));
  const actions = await page.locator(".rep-table").first().locator("tbody tr:not(.idx-row) td:nth-child(2)").allTextContents();
  assert.ok(actions.every((a) => a === "Otimização de tabela"), actions.join(" | "));
  page.expectClean();
  await page.close();
});
