// Reports view: list, filter, detail of an analysis and of maintenance
// reports, delete, missing report. Needs /api/reports*, /api/analysis/save
// and, for the real run, /api/run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync, existsSync, utimesSync } from "node:fs";
import { join } from "node:path";
import {
  env, startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
  seedDeadTuples, assertLayout, SMALL_VIEWPORT, VIEWPORT, waitBooted, screenshotWidths,
  answerAsk,
} from "./support/limpera.mjs";
import { readFileSync } from "node:fs";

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
        size_saved: 4096, size_saved_pretty: "4096 bytes", indexes: [{ name: "itens_pkey", size_pretty: "60 kB" }] },
      { table: '"public"."reescrita"', action: "Otimização de índices", outcome: "SKIPPED",
        reason: "índices recriados pela otimização completa", indexes: [] },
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

// A large run, cancelled because a table stayed blocked, with names a
// spreadsheet would take for formulas or split at their commas.
const HOSTILE_NAMES = ["=cmd|' /C calc'!A0", "a,b", 'quo"te', "line\nbreak", "+1", "-2", "@soma", "plain"];
function bigRun() {
  const results = [];
  for (let i = 0; i < 40; i++) {
    const schema = i % 2 ? "vendas" : "estoque";
    const name = i < HOSTILE_NAMES.length ? HOSTILE_NAMES[i] : `t${String(i).padStart(2, "0")}`;
    results.push({
      table: `"${schema}"."${name}"`, schema, name, action: "Otimização de tabela", outcome: i === 39 ? "CANCELLED" : "SUCCESS",
      duration_s: (i * 7) % 13 + 0.5, size_before: 1000000 + i * 1000, size_after: 500000 + ((i * 37) % 40) * 1000,
      size_saved: 500000 + i * 1000 - ((i * 37) % 40) * 1000, size_before_pretty: "x", size_after_pretty: "y",
      size_saved_pretty: "z", dead_before: 100 + i, dead_after: 0, indexes: [],
    });
  }
  return {
    id: "rep_20250404_040404_b16b16", type: "maintenance", outcome: "cancelled", title: "Manutenção (Cancelada) — grande",
    dbname: "grande", created_at: "2025-04-04T04:05:27Z", started_at: "2025-04-04T04:04:04Z",
    finished_at: "2025-04-04T04:05:27Z", duration_s: 83.3, mode: "completo", reindex: true, threshold: 2.5,
    min_dead: 1500, max_cycles: 3, cycles_executed: 2, target_table: "",
    cancel_reason: "blocked", cancel_message: 'Operação cancelada: a tabela "vendas"."t09" ficou bloqueada por 10 s.',
    tables_count: 40, saved_pretty: "19 MB", db_size_before: "90 MB", db_size_after: "71 MB", results, index_optimizations: [],
  };
}

function writeFixture(id, doc, ageSeconds) {
  const file = join(reportsDir, id + ".json");
  writeFileSync(file, JSON.stringify(doc, null, 2));
  const t = new Date(Date.now() - ageSeconds * 1000);
  utimesSync(file, t, t);
}

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_rep"));
  seedDeadTuples(db);
  server = await startLimpera({ fastPolls: true });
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
  assert.equal(list[2].meta, "Banco: <i>loja</i>Eco: 1,5 MB");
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
  assert.deepEqual([weird[2], weird[3]], ["50", "50,0%"]);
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
  // Written before the server sent byte figures: its texts, in the page's own form.
  assert.deepEqual(boxes, ["Manutenção (Interrompida)", "2", "1,5 MB", "10,0 MB → 8,5 MB"]);
  assert.deepEqual(await page.locator(".rep-h").allTextContents(), ["Objetos Processados (2)", "Otimização de Índices (3)"]);

  const results = page.locator(".rep-table").first().locator("tbody tr");
  const cells = await results.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => ({ t: c.textContent, c: c.className }))));
  // Row 1: object from schema and name, its indexes, duration 0.
  assert.equal(cells[0][0].t, "vendas.itens2 índice(s) vinculado(s)");
  assert.equal(cells[0][1].t, "Otimização completa de tabela");
  // Stored outcomes are English; the page shows them in Portuguese.
  assert.deepEqual([cells[0][2].t, cells[0][2].c], ["concluída", "badge-ok"]);
  assert.equal(cells[0][3].t, "0s");
  assert.equal(cells[0][6].t, "1,5 MB");
  // Row 2: the indexes of row 1, as chips.
  assert.equal(cells[1][0].t, "Índices do objeto: itens_pkey (64,0 kB)<idx> (16,0 kB)");
  // Row 3: cancelled, no duration, no size after, default action.
  assert.equal(cells[2][0].t, '"public"."pedidos"');
  assert.equal(cells[2][1].t, "Otimização");
  assert.deepEqual([cells[2][2].t, cells[2][2].c], ["cancelada", "badge-skip"]);
  assert.deepEqual([cells[2][3].t, cells[2][5].t], ["—", "—"]);

  const opt = await page.locator(".rep-table").nth(1).locator("tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((c) => ({ t: c.textContent, c: c.className }))));
  assert.deepEqual(opt[0].map((c) => c.t), ['"public"."pedidos"', "Otimização de índices", "pulada", "—", "—", "—"]);
  assert.equal(opt[0][2].c, "badge-skip");
  assert.deepEqual(opt[1].map((c) => c.t), ["Pulada: operação em andamento na tabela"]);
  assert.deepEqual(opt[2].map((c) => c.t),
    ['"vendas"."itens"', "Otimização de índices", "concluída", "0,4s", "4,0 kB", "itens_pkey (60,0 kB)"]);
  // A table the run's rewrite already rebuilt is no skip and no failure.
  assert.deepEqual(opt[3].map((c) => c.t), ['"public"."reescrita"', "Otimização de índices", "já recriados", "—", "—", "—"]);
  assert.equal(opt[3][2].c, "badge-ok");
  assert.deepEqual(opt[4].map((c) => c.t), ["índices recriados pela otimização completa"]);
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
    '"public"."a"Otimização de índiceserro1,2s——',
    'Índices inválidos removidos: "public"."a_pkey_ccnew", "pg_toast"."pg_toast_1_index_ccnew"',
    '"public"."b"Otimização de índiceserro0,5s——',
    'Não removidos — execute: DROP INDEX CONCURRENTLY "public"."<b>_ccnew";',
    '"public"."c"Otimização de índiceserro0,1s——',
    "Índices inválidos não verificados (no connection to the server) — execute: SELECT 1",
    '"public"."d"Otimização de índicesconcluída0,1s——',
  ]);
  assert.equal(await page.locator("#report-content b b").count(), 0, "names are shown as text, never as markup");
  await screenshot(page, "report-leftovers-1260x860");
  page.expectClean();
  await page.close();
  rmSync(join(reportsDir, "rep_20250303_030303_0ddba1.json"));
});

test("figures a run could not measure show as — , never as 0 or as the figure before", async () => {
  // written for this case alone, so the lists the other cases check stay as they are
  const id = "rep_20250305_050505_5ca1ed";
  writeFixture(id, {
    id, type: "maintenance", outcome: "completed", title: "Manutenção — medidas", dbname: "medidas",
    created_at: "2025-03-05T05:05:05Z", tables_count: 2, saved_pretty: "0 B", saved_bytes: 0,
    db_size_before: "10 MB", db_size_after: null, index_optimizations: [],
    skipped_tables: [{ table: '"public"."deles"', reason: "sem permissão" }],
    results: [
      { table: '"public"."lida"', schema: "public", name: "lida", action: "Otimização completa de tabela",
        outcome: "SUCCESS", duration_s: 1.5, size_before: 2097152, size_after: null, size_before_pretty: "2048 kB",
        size_after_pretty: "", size_saved: null, size_saved_pretty: null, dead_before: 10, dead_after: null,
        dead_eliminated: null, bloat_before: 20, bloat_after: null, indexes: [] },
      { table: '"public"."deles"', schema: "public", name: "deles", action: "Otimização completa de tabela",
        outcome: "SKIPPED", skip_reason: "sem permissão", duration_s: 0.1, size_before: 4096, size_after: null,
        size_before_pretty: "4096 bytes", size_after_pretty: "", size_saved: 0, size_saved_pretty: "0",
        dead_before: 5, dead_after: null, indexes: [] },
    ],
  }, 600);
  const page = await openPage(browser, server);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator(`.report-item[data-id="${id}"]`).click();
  await page.locator(".report-title", { hasText: "Manutenção — medidas" }).waitFor();
  const boxes = await page.locator(".rep-box .rep-box-value").allTextContents();
  assert.equal(boxes[3], "10,0 MB → —");
  const cells = await page.locator(".rep-table").first().locator("tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  // Before, after, space given back.
  assert.deepEqual(cells[0].slice(4), ["2,0 MB", "—", "—"]);
  assert.deepEqual([cells[1][2], ...cells[1].slice(4)], ["pulada", "4,0 kB", "—", "0 B"]);
  // The skip's reason under its row, and the list of tables left alone.
  assert.deepEqual(cells[2], ["Pulada: sem permissão"]);
  assert.deepEqual(await page.locator("#report-skipped li").allTextContents(), ['"public"."deles" — sem permissão']);
  page.expectClean();
  await page.close();
  rmSync(join(reportsDir, id + ".json"));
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

  await page.click("#btn-delete-report");
  const asked = await answerAsk(page, { yes: false });
  assert.deepEqual(asked, { title: "Excluir relatório", text: `Deseja excluir este relatório (${id})?`, yes: "Excluir", no: "Cancelar" });
  await screenshot(page, "report-delete-question-1260x860");
  await page.waitForTimeout(300);
  assert.ok(existsSync(join(reportsDir, id + ".json")));
  assert.equal(await page.locator("#report-content").isVisible(), true);

  await page.click("#btn-delete-report");
  await answerAsk(page, { yes: true });
  assert.deepEqual(page.dialogs, [], "the page asks in its own dialog, not the browser's");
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
  // What the run was asked and when it ran, as the run itself stored it.
  assert.equal(await page.locator("#report-params").textContent(),
    "Parâmetros: modo rápido · otimizar índices não · limiar 1% · mínimo de fragmentos 100 · ciclos 1 de 1");
  assert.match(await page.locator("#report-times").textContent(),
    /^Execução: início \d\d\/\d\d\/\d{4},? \d\d:\d\d:\d\d · fim \d\d\/\d\d\/\d{4},? \d\d:\d\d:\d\d · duração \d+(,\d)?s$/);
  assert.equal(await page.locator("#report-cancel").count(), 0);
  await screenshotWidths(page, "report-maintenance");
  page.expectClean();
  await page.close();
});

test("a large report shows its run, sorts by a column, filters by table or schema and exports CSV", async () => {
  const rep = bigRun();
  writeFixture(rep.id, rep, 600);
  const page = await openPage(browser, server);
  try {
    await page.click('.nav-tab[data-nav="reports"]');
    await page.locator(`.report-item[data-id="${rep.id}"]`).click();
    await page.locator(".report-title", { hasText: rep.title }).waitFor();

    assert.equal(await page.locator("#report-params").textContent(), "Parâmetros: modo completo · otimizar índices sim · " +
      "limiar 2,5% · mínimo de fragmentos 1.500 · ciclos 2 de 3");
    const stamp = "\\d\\d/\\d\\d/2025,? \\d\\d:\\d\\d:\\d\\d";
    assert.match(await page.locator("#report-times").textContent(),
      new RegExp(`^Execução: início ${stamp} · fim ${stamp} · duração 1min 23s$`));
    assert.equal(await page.locator("#report-cancel").textContent(),
      "Motivo do cancelamento: " + rep.cancel_message);

    const table = page.locator(".rep-table").first();
    const names = () => table.locator("tbody:not([hidden]) tr:not(.idx-row) td:first-child b").allTextContents();
    const qualified = (r) => r.table;
    assert.deepEqual(await names(), rep.results.map(qualified), "stored order first");

    // A column header sorts by the value behind the text, then the other way.
    const cases = [
      { head: "Espaço Liberado", key: (r) => r.size_saved, numeric: true },
      { head: "Duração", key: (r) => r.duration_s, numeric: true },
      { head: "Objeto", key: (r) => r.table.toLowerCase(), numeric: false },
    ];
    for (const c of cases) {
      const th = table.locator("th", { hasText: c.head });
      const cmp = (a, b) => (c.numeric ? c.key(a) - c.key(b) : c.key(a).localeCompare(c.key(b), "pt-BR"));
      await th.click();
      assert.equal(await th.getAttribute("aria-sort"), "ascending");
      const asc = await names();
      assert.deepEqual(asc.map((n) => rep.results.find((r) => r.table === n)).map(c.key),
        [...rep.results].sort(cmp).map(c.key), c.head + " ascending");
      await th.click();
      assert.equal(await th.getAttribute("aria-sort"), "descending");
      const desc = await names();
      assert.deepEqual(desc.map((n) => rep.results.find((r) => r.table === n)).map(c.key),
        [...rep.results].sort(cmp).reverse().map(c.key), c.head + " descending");
    }

    // The filter keeps the objects whose schema or name holds the text.
    const filters = [
      { text: "VENDAS", want: rep.results.filter((r) => r.schema === "vendas").length },
      { text: "t3", want: rep.results.filter((r) => r.name.startsWith("t3")).length },
      { text: "a,b", want: 1 },
      { text: "nada", want: 0 },
      { text: "", want: rep.results.length },
    ];
    for (const f of filters) {
      await page.fill("#report-filter", f.text);
      const shown = await names();
      assert.equal(shown.length, f.want, JSON.stringify(f.text));
      assert.ok(shown.every((n) => n.toLowerCase().includes(f.text.toLowerCase())), shown.join(" | "));
    }
    await screenshotWidths(page, "report-large");

    // The export: every table of the report, fields quoted where needed and
    // formulas disarmed.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn-report-csv")]);
    assert.equal(download.suggestedFilename(), rep.id + ".csv");
    const csv = readFileSync(await download.path(), "utf8");
    assert.ok(csv.startsWith("\uFEFF"), "byte order mark");
    const lines = csv.slice(1).split("\r\n");
    assert.equal(lines.at(-1), "", "ends with a line break");
    assert.equal(lines[0], "esquema,tabela,ação,resultado,duração_s,antes_bytes,depois_bytes,liberado_bytes,fragmentos_antes,fragmentos_depois");
    const firstFields = [
      `estoque,"'=cmd|' /C calc'!A0",`,
      `vendas,"a,b",`,
      `estoque,"quo""te",`,
      `vendas,"line\nbreak",`,
      `estoque,"'+1",`,
      `vendas,"'-2",`,
      `estoque,"'@soma",`,
      `vendas,plain,`,
    ];
    const body = lines.slice(1, -1).join("\r\n");
    let at = 0;
    for (const f of firstFields) {
      const i = body.indexOf(f, at);
      assert.ok(i >= at, `${JSON.stringify(f)} in order in ${JSON.stringify(body.slice(0, 600))}`);
      at = i + f.length;
    }
    const r0 = rep.results[0];
    assert.equal(lines[1], `estoque,"'=cmd|' /C calc'!A0",Otimização de tabela,SUCCESS,${r0.duration_s},` +
      `${r0.size_before},${r0.size_after},${r0.size_saved},${r0.dead_before},0`);
    // Records end with CR LF; the line break inside a quoted name is a bare LF.
    assert.equal(lines.length, 1 + rep.results.length + 1, "one record per table");
    page.expectClean();
  } finally {
    await page.close();
    rmSync(join(reportsDir, rep.id + ".json"), { force: true });
  }
});

test("the list filters by the date as shown; an old cancelled report says its reason was not kept", async () => {
  const page = await openPage(browser, server);
  try {
    await page.click('.nav-tab[data-nav="reports"]');
    const item = page.locator('.report-item[data-id="rep_20250101_101010_c0ffee"]');
    await item.waitFor();
    const shown = (await item.locator(".ri-date").textContent()).trim();
    const day = shown.split(/[ ,]/)[0];
    assert.match(day, /^\d\d\/\d\d\/\d{4}$/);
    await page.fill("#reports-search", day);
    const ids = await page.locator("#reports-list .report-item").evaluateAll((els) => els.map((e) => e.dataset.id));
    assert.ok(ids.includes("rep_20250101_101010_c0ffee"), ids.join(" "));
    assert.ok(ids.every((id) => id.startsWith("rep_2025010") || id.startsWith("rep_2024123")), ids.join(" "));
    await page.fill("#reports-search", shown);
    assert.deepEqual(await page.locator("#reports-list .report-item").evaluateAll((els) => els.map((e) => e.dataset.id)),
      ["rep_20250101_101010_c0ffee"]);
    await screenshotWidths(page, "reports-list");

    await item.click();
    await page.locator(".report-title", { hasText: "Manutenção (Cancelada) — <i>loja</i>" }).waitFor();
    assert.equal(await page.locator("#report-cancel").textContent(),
      "Motivo do cancelamento: Motivo não registrado neste relatório.");
    assert.equal(await page.locator("#report-times").count(), 0, "no start was stored");
    assert.equal(await page.locator("#report-params").textContent(), "Parâmetros: modo completo");
    page.expectClean();
  } finally {
    await page.close();
  }
});
