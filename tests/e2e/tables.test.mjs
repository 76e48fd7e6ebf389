// The workspace's table list at scale: sorting, filtering, totals, number
// formats, the windowed rendering of thousands of tables, and the look of
// every view at 1000, 1366 and 1920 px. The select replies are stand-ins
// (support/tables-fixture.mjs); login and activity use the real cluster.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
  seedDeadTuples, psql, answerRunConfirm,
} from "./support/limpera.mjs";
import { fmtBytes, fmtCount } from "../../frontend/js/format.js";
import { table, manyTables, selectReply, stubSelect } from "./support/tables-fixture.mjs";

let server;
let browser;
let db;

before(async () => {
  db = createDatabase(uniqueName("limpera_e2e_tables"));
  // The server's own analysis (saved as a report) needs candidates; the
  // list on screen is the stand-in.
  seedDeadTuples(db);
  server = await startLimpera({ fastPolls: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (db) dropDatabase(db);
});

const MB = 1024 * 1024;
// Five tables whose every column orders them differently.
const SMALL = [
  table({ schema: "public", name: "orders", live: 9000, dead: 1000, size: 3 * MB, recoverable: 2 * MB,
    lastVacuum: "2026-03-01T10:00:00Z", lastAutovacuum: null }),
  table({ schema: "audit", name: "events", live: 250000, dead: 50, size: 512 * MB, recoverable: 0,
    lastVacuum: null, lastAutovacuum: "2026-05-01T10:00:00Z" }),
  table({ schema: "public", name: "users", live: 100, dead: 900, size: 64 * 1024, recoverable: 16 * 1024,
    lastVacuum: null, lastAutovacuum: null }),
  table({ schema: "audit", name: "logins", live: 40000, dead: 12000, size: 40 * MB, recoverable: 30 * MB,
    lastVacuum: "2026-01-01T10:00:00Z", lastAutovacuum: "2026-02-01T10:00:00Z" }),
  table({ schema: "billing", name: "invoices", live: 5000, dead: 200, size: 900, recoverable: 100,
    lastVacuum: "2026-04-01T10:00:00Z", lastAutovacuum: "2026-01-15T10:00:00Z" }),
];

async function workspaceWith(entries, viewport) {
  const page = await openPage(browser, server, viewport ? { viewport } : {});
  await stubSelect(page, selectReply(db, entries));
  await login(page);
  await openWorkspace(page, db);
  return page;
}

// The qualified names of the rows in the document, top to bottom.
const shownNames = (page) => page.locator("#tables-list tr[data-qn]").evaluateAll((trs) => trs.map((tr) => tr.dataset.qn));

test("each column sorts the list, a second click reverses it, and ties keep a stable order", async () => {
  // Wide enough for every column.
  const page = await workspaceWith(SMALL, { width: 1920, height: 1000 });
  assert.deepEqual(await shownNames(page), SMALL.map((e) => e.table.qualified_name), "server order before any click");
  const cases = [
    { col: "Objeto", first: ["audit.events", "audit.logins", "billing.invoices", "public.orders", "public.users"] },
    { col: "Tamanho", first: ["audit.events", "audit.logins", "public.orders", "public.users", "billing.invoices"] },
    { col: "Recuperável", first: ["audit.logins", "public.orders", "public.users", "billing.invoices", "audit.events"] },
    { col: "Fragmentos", first: ["audit.logins", "public.orders", "public.users", "billing.invoices", "audit.events"] },
    { col: "Fragmentação", first: ["public.users", "audit.logins", "public.orders", "billing.invoices", "audit.events"] },
    { col: "Vivas", first: ["audit.events", "audit.logins", "public.orders", "billing.invoices", "public.users"] },
    // The later of the manual and the automatic vacuum; never-vacuumed last.
    { col: "Último vacuum", first: ["audit.events", "billing.invoices", "public.orders", "audit.logins", "public.users"] },
  ];
  for (const c of cases) {
    const header = page.locator(".data-grid thead th", { has: page.locator(".th-sort", { hasText: new RegExp("^" + c.col + "$") }) });
    await header.locator(".th-sort").click();
    assert.deepEqual(await shownNames(page), c.first, c.col + " first click");
    assert.match(await header.getAttribute("aria-sort"), /^(ascending|descending)$/, c.col);
    await header.locator(".th-sort").click();
    assert.deepEqual(await shownNames(page), [...c.first].reverse(), c.col + " second click");
    assert.equal(await page.locator('.data-grid thead th[aria-sort="ascending"], .data-grid thead th[aria-sort="descending"]').count(), 1,
      "one sorted column at a time");
  }
  page.expectClean();
  await page.close();
});

test("the filter matches name or schema, and the count and totals follow what is shown", async () => {
  const page = await workspaceWith(SMALL);
  const totals = async () => page.locator("#tables-totals td").evaluateAll((tds) => tds.map((td) => td.textContent));
  assert.equal(await page.locator("#tables-count-label").textContent(), "5 tabela(s)");
  // 3 MB + 512 MB + 64 kB + 40 MB + 900 B; recoverable 2 MB + 16 kB + 30 MB + 100 B.
  assert.deepEqual((await totals()).slice(0, 6), ["Total (5)", "", "555 MB", "32,0 MB", "14.150", "304.100"]);
  const cases = [
    { text: "audit", rows: ["audit.events", "audit.logins"], count: "2 de 5 tabela(s)", size: "552 MB" },
    { text: "LOGIN", rows: ["audit.logins"], count: "1 de 5 tabela(s)", size: "40,0 MB" },
    { text: "ic.us", rows: ["public.users"], count: "1 de 5 tabela(s)", size: "64,0 kB" },
    { text: "bill", rows: ["billing.invoices"], count: "1 de 5 tabela(s)", size: "900 B" },
  ];
  for (const c of cases) {
    await page.fill("#tables-filter", c.text);
    assert.deepEqual(await shownNames(page), c.rows, c.text);
    assert.equal(await page.locator("#tables-count-label").textContent(), c.count, c.text);
    assert.equal((await totals())[2], c.size, c.text);
  }
  await page.fill("#tables-filter", "nada-assim");
  assert.equal(await page.locator("#tables-list td.empty-row").textContent(), "Nenhuma tabela corresponde ao filtro.");
  assert.equal(await page.locator("#tables-totals").isVisible(), false);
  await page.fill("#tables-filter", "");
  assert.equal((await shownNames(page)).length, 5);
  // Figures of one row: thousands separators, one unit system, one line.
  const row = page.locator('#tables-list tr[data-qn="audit.events"]');
  const cells = await row.locator("td").evaluateAll((tds) => tds.map((td) => td.textContent));
  assert.deepEqual(cells.slice(2, 6), ["512 MB", "0 B", "50", "250.000"]);
  assert.match(cells[6], /^01\/05\/26 \d\d:00 \(auto\)$/);
  assert.equal(await row.evaluate((tr) => tr.getBoundingClientRect().height), 30);
  page.expectClean();
  await page.close();
});

test("10,000 tables: only the rows in view are in the document, and keyboard and scroll reach the last one", async () => {
  const N = 10000;
  const page = await workspaceWith(manyTables(N));
  assert.equal(await page.locator("#tables-count-label").textContent(), "10.000 tabela(s)");
  const domRows = () => page.locator("#tables-list tr").count();
  assert.ok(await domRows() < 120, `rows in the document: ${await domRows()}`);
  const qnAt = (i) => "s" + (i % 7) + ".t" + String(i).padStart(5, "0");
  assert.deepEqual((await shownNames(page)).slice(0, 2), [qnAt(0), qnAt(1)]);

  // The keyboard: End on the focused list brings the last table.
  await page.focus("#tables-wrap");
  await page.keyboard.press("End");
  await page.locator(`#tables-list tr[data-qn="${qnAt(N - 1)}"]`).waitFor();
  assert.ok(await page.locator(`#tables-list tr[data-qn="${qnAt(N - 1)}"]`).isVisible());
  assert.ok(await domRows() < 120, "still windowed at the end");
  await page.keyboard.press("Home");
  await page.locator(`#tables-list tr[data-qn="${qnAt(0)}"]`).waitFor();

  // Scrolling to any place shows the rows of that place.
  for (const index of [5000, 123, 9990]) {
    await page.locator("#tables-wrap").evaluate((el, i) => {
      el.scrollTop = el.querySelector("thead").offsetHeight + i * 30;
    }, index);
    await page.locator(`#tables-list tr[data-qn="${qnAt(index)}"]`).waitFor();
    assert.ok(await domRows() < 120, `windowed at ${index}`);
  }
  // Sorting the whole list still finds the biggest table first.
  await page.locator(".th-sort", { hasText: /^Tamanho$/ }).click();
  const sizes = manyTables(N).map((e) => e.table.size_bytes);
  const biggest = Math.max(...sizes);
  const firstSize = await page.locator("#tables-list tr[data-qn] td.num").first().textContent();
  assert.equal(firstSize, (biggest / MB).toFixed(1).replace(".", ",") + " MB");
  page.expectClean();
  await page.close();
});

test("10,000 tables: after a far jump the view is whole at once and the rows beyond its edges follow", async () => {
  const N = 10000;
  const page = await workspaceWith(manyTables(N), { width: 1366, height: 800 });
  const qnAt = (i) => "s" + (i % 7) + ".t" + String(i).padStart(5, "0");
  // The rows in the document: their places, names, and how many lie wholly
  // above and below the list's visible part.
  const windowAt = () => page.locator("#tables-wrap").evaluate((wrap) => {
    const top = wrap.querySelector("thead th").getBoundingClientRect().bottom;
    const bottom = wrap.getBoundingClientRect().bottom;
    const rows = [...wrap.querySelectorAll("#tables-list tr[data-qn]")].map((tr) => {
      const r = tr.getBoundingClientRect();
      return { index: Number(tr.getAttribute("aria-rowindex")), qn: tr.dataset.qn, above: r.bottom <= top, below: r.top >= bottom };
    });
    return { rows, above: rows.filter((r) => r.above).length, below: rows.filter((r) => r.below).length, top, bottom };
  });
  const cases = [
    { to: 5000, what: "down far" },
    { to: 300, what: "up far" },
    { to: 5010, what: "down again" },
    { to: N - 1, what: "the end" },
  ];
  for (const { to, what } of cases) {
    await page.locator("#tables-wrap").evaluate((w, i) => { w.scrollTop = w.querySelector("thead").offsetHeight + i * 30; }, to);
    await frames(page);
    const first = await windowAt();
    // The window is a run of the list's rows in order, without a gap, and
    // holds the whole view from the first frame.
    const from = first.rows[0].index;
    assert.deepEqual(first.rows, first.rows.map((r, k) => ({ ...r, index: from + k, qn: qnAt(from + k - 2) })), what);
    const visible = first.rows.filter((r) => !r.above && !r.below);
    assert.ok(visible.length >= Math.floor((first.bottom - first.top) / 30) - 1, `${what}: ${visible.length} rows in view`);
    assert.ok(visible.some((r) => r.qn === qnAt(to)), `${what}: row ${to} in view`);
    // Once the list rests, rows beyond both edges as far as the list goes.
    await page.waitForFunction((end) => {
      const wrap = document.getElementById("tables-wrap");
      const top = wrap.querySelector("thead th").getBoundingClientRect().bottom;
      const bottom = wrap.getBoundingClientRect().bottom;
      const rows = [...wrap.querySelectorAll("#tables-list tr[data-qn]")];
      const above = rows.filter((tr) => tr.getBoundingClientRect().bottom <= top).length;
      const below = rows.filter((tr) => tr.getBoundingClientRect().top >= bottom).length;
      return above >= 8 && (below >= 8 || rows.at(-1).getAttribute("aria-rowindex") === String(end));
    }, N + 1, { timeout: 5000 });
    await frames(page);
    const rested = await windowAt();
    const base = rested.rows[0].index;
    assert.deepEqual(rested.rows.map((r) => r.index), rested.rows.map((_, k) => base + k), `${what}: places in order after resting`);
    assert.deepEqual(rested.rows.map((r) => r.qn), rested.rows.map((r) => qnAt(r.index - 2)), `${what}: names after resting`);
    assert.ok(rested.above >= 8, `${what}: ${rested.above} rows above the view`);
    if (to < N - 20) assert.ok(rested.below >= 8, `${what}: ${rested.below} rows below the view`);
    else assert.equal(rested.rows.at(-1).qn, qnAt(N - 1), `${what}: the last table closes the window`);
  }
  page.expectClean();
  await page.close();
});

// The rows of the list whose boxes show between the header and the totals
// line: their place among all rows (aria-rowindex) and qualified name.
const rowsInView = (page) => page.locator("#tables-wrap").evaluate((wrap) => {
  // The header's cells stick to the top of the list (the header row itself
  // scrolls away with the rows).
  const top = wrap.querySelector("thead th").getBoundingClientRect().bottom;
  const foot = wrap.querySelector("tfoot");
  const bottom = foot.classList.contains("hidden") ? wrap.getBoundingClientRect().bottom : foot.getBoundingClientRect().top;
  return [...wrap.querySelectorAll("#tables-list tr[data-qn]")].filter((tr) => {
    const r = tr.getBoundingClientRect();
    return r.bottom > top + 1 && r.top < bottom - 1;
  }).map((tr) => ({ index: Number(tr.getAttribute("aria-rowindex")), qn: tr.dataset.qn }));
});

// Two frames: a scroll's repaint of the window has happened.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test("3,000 real tables: the rows in view, the last one reached, a run's status kept across scrolls, " +
  "Tab through every row, totals of every table, row places for assistive technology", async () => {
  const N = 3000;
  const many = createDatabase(uniqueName("limpera_e2e_many"));
  let held = null;
  try {
    // Table i: 200 + i % 50 rows with a pad of i % 300 bytes, of which the
    // first 100 + i % 40 are deleted, so every table is a candidate. A
    // commit every 500 tables keeps the locks within the server's table.
    psql(many, `DO $$
      DECLARE t text;
      BEGIN
        FOR i IN 0..${N - 1} LOOP
          t := 'm' || lpad(i::text, 5, '0');
          EXECUTE format('CREATE TABLE %I (id int, pad text)', t);
          EXECUTE format('INSERT INTO %I SELECT g, repeat(''x'', %s) FROM generate_series(1, %s) g', t, i % 300, 200 + i % 50);
          EXECUTE format('DELETE FROM %I WHERE id <= %s', t, 100 + i % 40);
          IF i % 500 = 499 THEN COMMIT; END IF;
        END LOOP;
      END $$;`);
    let deadSeeded = 0;
    let liveSeeded = 0;
    for (let i = 0; i < N; i++) {
      deadSeeded += 100 + (i % 40);
      liveSeeded += 200 + (i % 50) - (100 + (i % 40));
    }
    // The seeding session's counters reach the statistics when it ends.
    for (let tries = 0; ; tries++) {
      const seen = Number(psql(many, "SELECT coalesce(sum(n_dead_tup), 0) FROM pg_stat_user_tables"));
      if (seen === deadSeeded) break;
      assert.ok(tries < 50, `dead tuples in the statistics: ${seen}, seeded ${deadSeeded}`);
      await new Promise((r) => setTimeout(r, 200));
    }

    const page = await openPage(browser, server, { viewport: { width: 1366, height: 800 } });
    await login(page);
    const replied = page.waitForResponse((r) => r.url().endsWith("/api/select"), { timeout: 60000 });
    await openWorkspace(page, many);
    const reply = await (await replied).json();
    const order = reply.tables.map((t) => t.qualified_name);
    // Qualified names are quoted identifiers: a CSS string with escapes.
    const rowSel = (qn) => "#tables-list tr[data-qn=" + JSON.stringify(qn) + "]";
    assert.equal(order.length, N, "every table is a candidate");
    assert.equal(await page.locator("#tables-count-label").textContent(), fmtCount(N) + " tabela(s)");
    assert.equal(await page.locator(".data-grid.windowed").getAttribute("aria-rowcount"), String(N + 2), "header, tables, totals");
    assert.equal(await page.locator("#tables-totals tr").getAttribute("aria-rowindex"), String(N + 2));

    // Totals: every table, not the rows in the document.
    const sum = (f) => reply.tables.reduce((a, t) => a + f(t), 0);
    assert.equal(sum((t) => t.n_dead_tup), deadSeeded);
    assert.equal(sum((t) => t.n_live_tup), liveSeeded);
    const totals = await page.locator("#tables-totals td").evaluateAll((tds) => tds.map((td) => td.textContent));
    assert.deepEqual(totals.slice(0, 6), [
      "Total (" + fmtCount(N) + ")", "", fmtBytes(sum((t) => t.size_bytes)),
      fmtBytes(sum((t) => reply.estimates[t.qualified_name]?.recoverable_bytes ?? 0)),
      fmtCount(deadSeeded), fmtCount(liveSeeded)]);

    // What is in view is the top of the list in the server's order, with no
    // gap; the document holds a window, not the list.
    const domRows = () => page.locator("#tables-list tr[data-qn]").count();
    const expectView = async (from, what) => {
      const view = await rowsInView(page);
      const height = await page.locator("#tables-wrap").evaluate((w) => w.clientHeight);
      assert.ok(view.length >= Math.floor(height / 30) - 3, `${what}: ${view.length} rows in view in ${height} px`);
      assert.deepEqual(view, view.map((_, k) => ({ index: from + k + 2, qn: order[from + k] })), what);
      assert.ok(await domRows() < 80, `${what}: ${await domRows()} rows in the document`);
    };
    await expectView(0, "top");

    // A run of one table half-way down: its status arrives while the user
    // looks elsewhere and is on its row when the user comes back. The
    // re-analysis after the run would drop the cleaned table: held.
    const k = Math.floor(N / 2);
    // Row i just below the header, which stays at the top.
    const scrollTo = async (i) => {
      await page.locator("#tables-wrap").evaluate((w, at) => { w.scrollTop = at * 30; }, i);
      await frames(page);
    };
    await scrollTo(k);
    await expectView(k, "half-way");
    let open;
    const gate = new Promise((resolve) => { open = resolve; });
    held = open;
    await page.route("**/api/select", async (route) => { await gate; await route.continue(); });
    await page.locator(rowSel(order[k]) + " .btn-row").click();
    await answerRunConfirm(page);
    await scrollTo(0);
    await page.locator("#run-summary .summary-block").waitFor({ state: "visible", timeout: 60000 });
    assert.equal(await page.locator(rowSel(order[k])).count(), 0, "the run's row is out of the document");
    await scrollTo(k - 5);
    const runRow = page.locator(rowSel(order[k]));
    assert.equal(await runRow.locator("td.status").textContent(), "concluída");
    assert.equal(await runRow.getAttribute("aria-rowindex"), String(k + 2));
    assert.equal(await page.locator('#tables-list td.status:has(.dot.ok)').count(), 1, "no other row took the status");

    // The keyboard: End reaches the last table, right above the totals.
    await page.focus("#tables-wrap");
    // Chromium animates a keyboard scroll: the view is read once it has come
    // to rest at the end (and at the top below).
    await page.keyboard.press("End");
    await page.waitForFunction(() => {
      const w = document.querySelector("#tables-wrap");
      return w.scrollTop + w.clientHeight >= w.scrollHeight - 1;
    });
    await page.locator(rowSel(order[N - 1])).waitFor();
    await frames(page);
    const atEnd = await rowsInView(page);
    assert.deepEqual(atEnd.at(-1), { index: N + 1, qn: order[N - 1] }, "last row in view at the end");
    await page.keyboard.press("Home");
    await page.waitForFunction(() => document.querySelector("#tables-wrap").scrollTop === 0);
    await frames(page);
    await expectView(0, "back at the top");

    // Tab walks the rows' buttons past the rows first put in the document;
    // a focused row scrolled far away hands the focus to the list.
    const firstWindow = await page.locator("#tables-list tr[data-qn]").evaluateAll((trs) =>
      Math.max(...trs.map((tr) => Number(tr.getAttribute("aria-rowindex")))));
    await page.locator("#tables-list tr[data-qn] .btn-row").first().focus();
    for (let i = 0; i < 150; i++) {
      await page.keyboard.press("Tab");
      await frames(page);
    }
    const focused = await page.evaluate(() => {
      const tr = document.activeElement.closest("#tables-list tr[data-qn]");
      return tr ? Number(tr.getAttribute("aria-rowindex")) : null;
    });
    assert.ok(focused !== null && focused > firstWindow, `focus on row ${focused}, first window ended at ${firstWindow}`);
    await scrollTo(N - 40);
    assert.equal(await page.evaluate(() => document.activeElement.id), "tables-wrap");

    await screenshot(page, "tables-3000-real");
    held();
    held = null;
    page.expectClean();
    await page.close();
  } finally {
    held?.();
    dropDatabase(many);
  }
});

// Names a DBA met on a real server: two that differ only at their end,
// accents, mixed case, and PostgreSQL's longest identifiers (63 bytes).
const ODD = [
  table({ schema: "public", name: "pgbench_accounts", size: 1684 * MB, recoverable: 582 * MB }),
  table({ schema: "medicoes_historicas", name: "medicoes_2025", size: 40 * MB }),
  table({ schema: "medicoes_historicas", name: "medicoes_2026", size: 41 * MB }),
  table({ schema: "Financeiro", name: "Recuperável_contas_a_receber", size: 3 * MB }),
  table({ schema: "vendas", name: "ClientesVIP", size: 2 * MB }),
  table({ schema: "contabilidade_consolidada_2024", name: "lancamentos_conciliados_por_centro_de_custo", size: 900 }),
];

// Each row in the document: its Objeto cell's text, whether the cell shows
// all of it (nothing cut or hidden), and the row's height.
const objectCells = (page) => page.locator("#tables-list tr[data-qn]").evaluateAll((trs) => trs.map((tr) => {
  const td = tr.querySelector("td.obj");
  const box = td.querySelector(".obj-text");
  const text = td.querySelector(".obj-schema").textContent + td.querySelector(".obj-dot").textContent +
    td.querySelector(".obj-name").textContent;
  const cut = [td, box].some((el) => el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5);
  // Names on one line with their schema read "schema.name"; stacked under it, the line break stands for the point.
  const stacked = tr.closest("table").classList.contains("names-stacked");
  const shown = td.innerText.replace(/\s+/g, stacked ? "." : "");
  return { qn: tr.dataset.qn, text, shown, cut, height: tr.getBoundingClientRect().height };
}));

test("names are whole at 960, 1260 and 1366 px, with and without the measure column", async () => {
  for (const measurable of [false, true]) {
    const page = await openPage(browser, server, { viewport: { width: 1260, height: 860 } });
    await stubSelect(page, { ...selectReply(db, ODD), pgstattuple: measurable });
    await login(page);
    await openWorkspace(page, db);
    for (const viewport of [{ width: 960, height: 680 }, { width: 1260, height: 860 }, { width: 1366, height: 768 }]) {
      await page.setViewportSize(viewport);
      await frames(page);
      const what = `${viewport.width} px${measurable ? ", measurable" : ""}`;
      const cells = await objectCells(page);
      assert.equal(cells.length, ODD.length, what);
      for (const c of cells) {
        assert.equal(c.text, c.qn, `${what}: ${c.qn} as text`);
        assert.equal(c.cut, false, `${what}: ${c.qn} is cut`);
        assert.equal(c.shown, c.qn, `${what}: ${c.qn} on screen`);
      }
      // One height for all rows, as the windowed list needs, and no more
      // lines than the longest name takes.
      assert.equal(new Set(cells.map((c) => c.height)).size, 1, `${what}: ${JSON.stringify(cells.map((c) => c.height))}`);
      const lines = await page.locator("#tables-list tr[data-qn] .obj-text").evaluateAll((boxes) =>
        Math.max(...boxes.map((b) => Math.round(b.getBoundingClientRect().height / 16))));
      assert.equal(cells[0].height, 14 + 16 * lines, `${what}: rows as tall as the longest name (${lines} lines)`);
      // The headings are whole too.
      const cutHeads = await page.locator(".data-grid thead .th-sort").evaluateAll((bs) =>
        bs.filter((b) => b.offsetParent !== null && b.scrollWidth > b.clientWidth + 0.5).map((b) => b.textContent));
      assert.deepEqual(cutHeads, [], `${what}: headings cut`);
      // Status and ▶ stay in view beside the longest name.
      const long = `#tables-list tr[data-qn="${ODD[5].table.qualified_name}"]`;
      for (const col of ["td.status", "td.col-action .btn-run"]) {
        assert.ok(await insideHorizontally(page, `${long} ${col}`, "#tables-wrap"), `${what}: ${col} in view`);
      }
      await screenshot(page, `names-whole-${viewport.width}${measurable ? "-measurable" : ""}`);
    }
    page.expectClean();
    await page.close();
  }
});

// Whether the element's box is inside the box of `container` horizontally.
async function insideHorizontally(page, selector, container) {
  return page.evaluate(([s, c]) => {
    const a = document.querySelector(s).getBoundingClientRect();
    const b = document.querySelector(c).getBoundingClientRect();
    return a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.width > 0;
  }, [selector, container]);
}

// WCAG contrast ratio of two "rgb(…)" colours.
function contrast(fg, bg) {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test("the look at 1000, 1366 and 1920 px: columns in view, whole report times, readable labels, screenshots", async () => {
  const entries = [...SMALL, table({ schema: "a_rather_long_schema_name", name: "a_table_with_a_very_long_name_indeed_for_wrapping" })];
  const page = await workspaceWith(entries);
  // A saved analysis, so that the reports list has an entry with a time.
  await page.locator("#activity-banner").waitFor();
  for (const width of [1000, 1366, 1920]) {
    await page.setViewportSize({ width, height: width === 1920 ? 1080 : 800 });
    await page.click('.nav-tab[data-nav="workspace"]');
    await page.locator("#view-workspace").waitFor({ state: "visible" });
    const long = '#tables-list tr[data-qn="a_rather_long_schema_name.a_table_with_a_very_long_name_indeed_for_wrapping"]';
    for (const col of ["td.status", "td.col-action .btn-row"]) {
      assert.ok(await insideHorizontally(page, `${long} ${col}`, "#tables-wrap"), `${col} in view at ${width} px`);
    }
    const whole = await page.locator(long + " td.obj").evaluate((td) => [td, td.querySelector(".obj-text")].every((el) =>
      el.scrollWidth <= el.clientWidth + 0.5 && el.scrollHeight <= el.clientHeight + 0.5));
    assert.ok(whole, `the long name whole at ${width} px`);

    // Activity tile labels whole and at least 11 px.
    await page.locator("#activity-stats").waitFor({ state: "visible", timeout: 20000 });
    const labels = await page.locator("#activity-stats .act-label").evaluateAll((els) => els.map((el) => ({
      text: el.textContent, cut: el.scrollWidth > el.clientWidth + 0.5, size: parseFloat(getComputedStyle(el).fontSize),
    })));
    for (const l of labels) {
      assert.equal(l.cut, false, `"${l.text}" cut at ${width} px`);
      assert.ok(l.size >= 11, `"${l.text}" is ${l.size} px`);
    }
    await screenshot(page, `look-workspace-${width}`);

    await page.click('.nav-tab[data-nav="databases"]');
    await page.locator("#view-databases").waitFor({ state: "visible" });
    await screenshot(page, `look-databases-${width}`);
  }

  // Readable secondary text: log times on the log box, placeholders on their field.
  await page.click('.nav-tab[data-nav="workspace"]');
  const logColors = await page.evaluate(() => {
    const log = document.getElementById("run-log");
    const ts = document.createElement("span");
    ts.className = "log-ts";
    log.appendChild(ts);
    const out = { fg: getComputedStyle(ts).color, bg: getComputedStyle(log).backgroundColor };
    ts.remove();
    return out;
  });
  assert.ok(contrast(logColors.fg, logColors.bg) >= 4.5, `log time contrast ${contrast(logColors.fg, logColors.bg)}`);
  const ph = await page.locator("#tables-filter").evaluate((el) => ({
    fg: getComputedStyle(el, "::placeholder").color, bg: getComputedStyle(el).backgroundColor,
  }));
  assert.ok(contrast(ph.fg, ph.bg) >= 4.5, `placeholder contrast ${contrast(ph.fg, ph.bg)}`);

  // At 1920 px the log box takes the height the window offers.
  await page.setViewportSize({ width: 1920, height: 1080 });
  const logMax = await page.locator("#run-log").evaluate((el) => parseFloat(getComputedStyle(el).maxHeight));
  assert.ok(logMax >= 500, `log box up to ${logMax} px at 1920×1080`);

  // Reports: a saved analysis shows its whole time and title at every width.
  await page.click("#btn-save-analysis-diag");
  await page.locator("#toasts .toast").first().waitFor();
  assert.deepEqual(await page.locator("#toasts .toast").allTextContents(), ["Análise diagnóstica salva nos relatórios!"]);
  await page.click('.nav-tab[data-nav="reports"]');
  await page.locator("#reports-list .report-item").first().waitFor();
  await page.locator("#reports-list .report-item").first().click();
  await page.locator("#report-content .report-title").waitFor();
  for (const width of [1000, 1366, 1920]) {
    await page.setViewportSize({ width, height: width === 1920 ? 1080 : 800 });
    const cut = await page.locator("#reports-list .report-item").first().evaluate((item) =>
      [".ri-date", ".ri-title", ".ri-meta b"].filter((s) => {
        const el = item.querySelector(s);
        const r = el.getBoundingClientRect();
        const box = item.getBoundingClientRect();
        return el.scrollWidth > el.clientWidth + 0.5 || r.right > box.right + 0.5;
      }));
    assert.deepEqual(cut, [], `reports list at ${width} px`);
    assert.match(await page.locator("#reports-list .ri-date").first().textContent(), /^\d\d\/\d\d\/\d{4},? \d\d:\d\d:\d\d$/);
    await screenshot(page, `look-reports-${width}`);
  }

  // The copy glyph is drawn by the page, not taken from a font.
  await page.click('.nav-tab[data-nav="databases"]');
  await page.click("#btn-disconnect");
  await page.locator("#view-connect").waitFor({ state: "visible" });
  await page.evaluate(() => document.getElementById("connect-error").classList.remove("hidden"));
  const copy = await page.locator("#btn-copy-error").evaluate((b) => ({
    text: b.textContent, icon: b.querySelector(".copy-icon")?.getBoundingClientRect().width || 0,
  }));
  assert.equal(copy.text, "Copiar");
  assert.ok(copy.icon >= 8, "copy icon drawn");
  await page.evaluate(() => document.getElementById("connect-error").classList.add("hidden"));
  for (const width of [1000, 1366, 1920]) {
    await page.setViewportSize({ width, height: width === 1920 ? 1080 : 800 });
    await screenshot(page, `look-connect-${width}`);
  }
  page.expectClean();
  await page.close();
});
