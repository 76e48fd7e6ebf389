// Reports view: the trend chart of one database over its stored reports.
// The reports are files in the data folder; no database is needed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, utimesSync } from "node:fs";
import { join } from "node:path";
import { startLimpera, launchBrowser, openPage, waitBooted, screenshotWidths } from "./support/limpera.mjs";

let server;
let browser;

const MiB = 1024 * 1024;
// A name that would break the markup if it were not escaped.
const SHOP = 'vendas <img src=x onerror="window.hacked=1"> & "co"';

// A maintenance report as a run writes it, with the figures in its results.
function maintenance(id, dbname, createdAt, saved, deadBefore, deadAfter, bloatBefore) {
  return {
    id, type: "maintenance", outcome: "completed", title: "Manutenção — " + dbname, dbname, created_at: createdAt,
    tables_count: 1, saved_bytes: saved, saved_pretty: "x", db_size_before: "90 MB", db_size_after: "80 MB",
    mode: "completo",
    results: [{
      table: '"public"."t"', schema: "public", name: "t", outcome: "SUCCESS", size_before: 100 * MiB,
      size_after: 100 * MiB - saved, size_saved: saved, dead_before: deadBefore, dead_after: deadAfter,
      bloat_before: bloatBefore, bloat_after: 1,
      // What the estimate promised, and how far that was from what was freed.
      estimated_recoverable: (bloatBefore / 100) * 100 * MiB, estimate_error: (bloatBefore / 100) * 100 * MiB - saved,
    }],
    index_optimizations: [],
  };
}

// Newest last; the list orders by file time, so the ages follow the dates.
const REPORTS = [
  maintenance("rep_20260101_100000_aaaaaa", SHOP, "2026-01-01T10:00:00Z", 1 * MiB, 1000, 10, 20),
  maintenance("rep_20260201_100000_bbbbbb", SHOP, "2026-02-01T10:00:00Z", 5 * MiB, 400, 40, 10),
  maintenance("rep_20260301_100000_cccccc", SHOP, "2026-03-01T10:00:00Z", 3 * MiB, 700, 5, 30),
  maintenance("rep_20260115_100000_dddddd", "solo", "2026-01-15T10:00:00Z", 2 * MiB, 50, 0, 5),
  // As an older version wrote them: none of the figures.
  { id: "rep_20250101_000000_eeeeee", type: "maintenance", dbname: "antigo", created_at: "2025-01-01T00:00:00Z",
    saved_pretty: "1 MB", results: [{ table: "t", outcome: "SUCCESS" }] },
  { id: "rep_20250102_000000_ffffff", type: "analysis", dbname: "antigo", created_at: "2025-01-02T00:00:00Z",
    tables: "none" },
  // One analysis whose figures are all zero.
  { id: "rep_20260120_100000_777777", type: "analysis", dbname: "zerado", created_at: "2026-01-20T10:00:00Z",
    tables: [{ qualified_name: '"public"."t"', schema: "public", name: "t", n_dead_tup: 0, size_bytes: 8192 }],
    estimates: [{ table: '"public"."t"', bloat_pct: 0, recoverable_bytes: 0 }] },
];

before(async () => {
  server = await startLimpera();
  const dir = join(server.dataDir, "limpera", "reports");
  mkdirSync(dir, { recursive: true });
  const byDate = [...REPORTS].sort((a, b) => a.created_at.localeCompare(b.created_at));
  byDate.forEach((r, i) => {
    const file = join(dir, r.id + ".json");
    writeFileSync(file, JSON.stringify(r, null, 2));
    const t = new Date(Date.now() - (byDate.length - i) * 60000);
    utimesSync(file, t, t);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Every mark of the chart with its centre on the screen.
const marks = (page) => page.locator("#trend-svg .trend-pt").evaluateAll((els) => els.map((e) => {
  const b = e.getBoundingClientRect();
  return { panel: e.closest("[data-panel]").dataset.panel, series: e.dataset.series, id: e.dataset.id, value: Number(e.dataset.value),
    x: b.x + b.width / 2, y: b.y + b.height / 2, title: e.querySelector("title")?.textContent };
}));

async function openReports(page) {
  await waitBooted(page);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator("#trend-svg").waitFor();
}

test("three reports of a database: three points per series, placed by time and value", async () => {
  const page = await openPage(browser, server);
  await openReports(page);
  // The newest report's database comes first; names are text, never markup.
  const options = await page.locator("#trend-db option").allTextContents();
  assert.deepEqual(options, [SHOP, "zerado", "solo", "antigo"]);
  assert.equal(await page.locator("#trend-db").inputValue(), SHOP);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.locator("#reports-trends img").count(), 0);
  assert.equal(await page.locator("#trend-note").isVisible(), false);

  const all = await marks(page);
  const series = {
    saved_bytes: [1 * MiB, 5 * MiB, 3 * MiB],
    dead_before: [1000, 400, 700],
    dead_after: [10, 40, 5],
    bloat_bytes_before: [20 * MiB, 10 * MiB, 30 * MiB],
    estimate_error_abs_bytes: [19 * MiB, 5 * MiB, 27 * MiB],
  };
  for (const [key, values] of Object.entries(series)) {
    const pts = all.filter((m) => m.series === key);
    assert.equal(pts.length, 3, key);
    // Left to right in time, as the reports were written.
    const byX = [...pts].sort((a, b) => a.x - b.x);
    assert.deepEqual(byX.map((p) => p.id), REPORTS.slice(0, 3).map((r) => r.id), key);
    assert.deepEqual(byX.map((p) => p.value), values, key);
    // Higher on the screen means a larger value, for every pair.
    for (const a of pts) {
      for (const b of pts) {
        if (a.value > b.value) assert.ok(a.y < b.y, `${key}: ${a.value} drawn below ${b.value}`);
      }
    }
  }
  const peak = all.find((m) => m.series === "saved_bytes" && m.value === 5 * MiB);
  assert.match(peak.title, /^Espaço liberado: 5,0 MB — 01\/02\/2026.* \(Manutenção\)$/);
  // Every point tells its value on hover.
  assert.ok(all.every((m) => m.title && m.title.includes(": ")));
  const axis = await page.locator("#trend-svg .trend-axis-title").allTextContents();
  assert.deepEqual(axis, ["Espaço (bytes)", "Fragmentos (tuplas mortas)"]);
  // Sizes in the page's units, on a round top of them (30 MiB of bloat → 50 MB).
  assert.deepEqual(await page.locator('#trend-svg [data-panel="space"] .trend-tick').allTextContents(),
    ["0 B", "25,0 MB", "50,0 MB", "01/01/26 10:00", "01/03/26 10:00"]);

  // The same figures as a table for screen readers, out of sight.
  const table = page.locator("#trend-table");
  assert.equal(await table.locator("caption").textContent(), "Tendência do banco " + SHOP);
  assert.equal(await table.locator("tbody tr").count(), 3);
  assert.deepEqual(await table.locator("tbody tr").nth(1).locator("td").allTextContents(),
    ["Manutenção", "5,0 MB", "10,0 MB", "973 kB", "5,0 MB", "400", "40"]);
  const box = await page.locator(".visually-hidden:has(#trend-table)").boundingBox();
  assert.ok(box.width <= 1 && box.height <= 1, "the table is not shown: " + JSON.stringify(box));
  assert.equal(await page.locator("#trend-svg").getAttribute("aria-hidden"), "true");

  await screenshotWidths(page, "trends-three", { focus: "#reports-trends" });
  // Redrawn at each width: the points still follow the values.
  await page.setViewportSize({ width: 1000, height: 720 });
  await page.waitForTimeout(200);
  const narrow = (await marks(page)).filter((m) => m.series === "saved_bytes").sort((a, b) => a.x - b.x);
  assert.deepEqual(narrow.map((m) => m.value), series.saved_bytes);
  assert.ok(narrow[1].y < narrow[2].y && narrow[2].y < narrow[0].y);
  page.expectClean();
  await page.close();
});

test("one report gives a single point and a note; reports without figures never fail", async () => {
  const page = await openPage(browser, server);
  await openReports(page);
  await page.selectOption("#trend-db", "solo");
  await page.locator("#trend-note").waitFor({ state: "visible" });
  assert.equal(await page.locator("#trend-note").textContent(),
    "Apenas um relatório deste banco: a tendência aparece a partir do segundo.");
  const pts = await marks(page);
  assert.deepEqual([...new Set(pts.map((m) => m.id))], ["rep_20260115_100000_dddddd"]);
  for (const panel of ["space", "dead"]) {
    const xs = new Set(pts.filter((m) => m.panel === panel).map((m) => Math.round(m.x)));
    assert.equal(xs.size, 1, panel + ": one moment");
  }
  for (const key of ["saved_bytes", "dead_before", "dead_after", "bloat_bytes_before", "bloat_bytes_after",
    "estimate_error_abs_bytes"]) {
    assert.equal(pts.filter((m) => m.series === key).length, 1, key);
  }
  assert.equal(await page.locator("#trend-table tbody tr").count(), 1);
  await screenshotWidths(page, "trends-one", { focus: "#reports-trends" });

  // An axis of nothing but zeros still reads as a scale, each tick its own figure.
  await page.selectOption("#trend-db", "zerado");
  await page.locator("#trend-note", { hasText: "Apenas um relatório deste banco" }).waitFor();
  const ticks = async (panel) => (await page.locator(`#trend-svg [data-panel="${panel}"] .trend-tick`).allTextContents()).slice(0, 3);
  assert.deepEqual(await ticks("space"), ["0 B", "512 B", "1,0 kB"]);
  assert.deepEqual(await ticks("dead"), ["0", "5", "10"]);
  await screenshotWidths(page, "trends-zeros", { focus: "#reports-trends" });

  await page.selectOption("#trend-db", "antigo");
  await page.locator("#trend-note", { hasText: "2 relatório(s) sem esses números" }).waitFor();
  assert.equal(await page.locator("#trend-svg .trend-pt").count(), 0);
  assert.deepEqual(await page.locator("#trend-svg .trend-empty").allTextContents(),
    ["Sem esses números nos relatórios deste banco.", "Sem esses números nos relatórios deste banco."]);
  assert.deepEqual(await page.locator("#trend-table tbody tr").nth(0).locator("td").allTextContents(),
    ["Manutenção", "—", "—", "—", "—", "—", "—"]);

  // Opening a report shows its database's trend.
  await page.click('#reports-list .report-item[data-id="rep_20260115_100000_dddddd"]');
  await page.locator("#report-content .report-title").waitFor();
  assert.equal(await page.locator("#trend-db").inputValue(), "solo");
  page.expectClean();
  await page.close();
});
