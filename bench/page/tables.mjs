// The workspace's table list at scale, in Chromium: how long the page takes
// from the /api/select reply to the painted list, and the frame times while
// the list is scrolled from top to bottom. The select reply is a stand-in
// with N tables (tests/e2e/support/tables-fixture.mjs); login and the
// activity panel use the real cluster named by the LIMPERA_PG_* variables.
//
//   cd tests/e2e && npm ci
//   eval "$(scripts/pg start /tmp/pg)"
//   LIMPERA_BIN=build/release/limpera node bench/page/tables.mjs [N ...]
//
// Prints, for each N (default 100 and 10000), the paint time and the scroll
// frames, and the ratios of the largest N to the smallest and to the goals
// (paint under 300 ms, no frame over 50 ms).
import {
  startLimpera, launchBrowser, openPage, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
} from "../../tests/e2e/support/limpera.mjs";
import { manyTables, selectReply, stubSelect } from "../../tests/e2e/support/tables-fixture.mjs";

const PAINT_GOAL_MS = 300;
const FRAME_GOAL_MS = 50;
const ROUNDS = 3;
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(100, 10000);

// Records in the page when the select reply had arrived and was read (its
// JSON parsed: the stand-in's body comes through the browser's debugging
// channel, whose speed is not the page's), and when the count label shows
// the list, one frame later.
const PROBE = () => {
  const realJson = Response.prototype.json;
  window.__bench = { replyAt: 0, paintedAt: 0 };
  Response.prototype.json = async function json() {
    const data = await realJson.call(this);
    if (new URL(this.url).pathname === "/api/select") window.__bench.replyAt = performance.now();
    return data;
  };
};

// Frame lengths while `step` runs before each frame, for `count` frames.
async function frameTimes(page, scrolling) {
  return page.evaluate(async (scroll) => {
    const wrap = document.getElementById("tables-wrap");
    const step = Math.max(200, Math.ceil((wrap.scrollHeight - wrap.clientHeight) / 300));
    const out = [];
    let last = await new Promise(requestAnimationFrame);
    for (let i = 0; i < 300; i++) {
      if (scroll) {
        if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 1) break;
        wrap.scrollTop += step;
      }
      const now = await new Promise(requestAnimationFrame);
      out.push(now - last);
      last = now;
      if (!scroll && out.length >= 60) break;
    }
    return out.sort((a, b) => a - b);
  }, scrolling);
}

async function measure(browser, server, db, n) {
  const page = await openPage(browser, server, { path: null, viewport: { width: 1366, height: 800 } });
  await page.addInitScript(PROBE);
  await page.goto(server.origin + "/?t=" + server.token);
  await stubSelect(page, selectReply(db, manyTables(n)));
  await login(page);
  const label = n.toLocaleString("pt-BR") + " tabela(s)";
  // Painted: the label says the count and a frame has been drawn after it.
  await page.evaluate((want) => {
    const el = document.getElementById("tables-count-label");
    new MutationObserver(() => {
      if (el.textContent === want && !window.__bench.paintedAt) {
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__bench.paintedAt = performance.now(); }));
      }
    }).observe(el, { childList: true, characterData: true, subtree: true });
  }, label);
  await openWorkspace(page, db);
  await page.waitForFunction(() => window.__bench.paintedAt > 0);
  const paint = await page.evaluate(() => window.__bench.paintedAt - window.__bench.replyAt);

  // Frames of the same page standing still, then scrolled from top to
  // bottom one step per frame: the first tell what this machine gives any
  // frame right now, the second what the list adds.
  const idle = await frameTimes(page, false);
  const frames = await frameTimes(page, true);
  const rowsInDom = await page.locator("#tables-list tr").count();
  await page.close();
  const p95 = (list) => list[Math.floor(list.length * 0.95)] ?? 0;
  return {
    paint,
    frames: frames.length,
    maxFrame: frames.at(-1) ?? 0,
    p95Frame: p95(frames),
    p95Idle: p95(idle),
    rowsInDom,
  };
}

const db = createDatabase(uniqueName("limpera_bench_page"));
const server = await startLimpera();
const browser = await launchBrowser();
try {
  const results = new Map();
  for (const n of sizes) {
    const runs = [];
    for (let i = 0; i < ROUNDS; i++) runs.push(await measure(browser, server, db, n));
    // The median round by paint time.
    runs.sort((a, b) => a.paint - b.paint);
    const r = runs[Math.floor(runs.length / 2)];
    r.worstFrame = Math.max(...runs.map((x) => x.maxFrame));
    results.set(n, r);
    console.log(`${String(n).padStart(6)} tables: paint ${r.paint.toFixed(1)} ms (median of ${ROUNDS}); ` +
      `scroll ${r.frames} frames, p95 ${r.p95Frame.toFixed(1)} ms, max ${r.maxFrame.toFixed(1)} ms ` +
      `(worst of all rounds ${r.worstFrame.toFixed(1)} ms); standing still p95 ${r.p95Idle.toFixed(1)} ms; ` +
      `rows in the document ${r.rowsInDom}`);
  }
  const small = results.get(Math.min(...sizes));
  const large = results.get(Math.max(...sizes));
  console.log(`ratio paint ${Math.max(...sizes)}/${Math.min(...sizes)} tables: ${(large.paint / small.paint).toFixed(2)}`);
  console.log(`ratio paint / goal ${PAINT_GOAL_MS} ms: ${(large.paint / PAINT_GOAL_MS).toFixed(2)}`);
  console.log(`ratio worst scroll frame / goal ${FRAME_GOAL_MS} ms: ${(large.worstFrame / FRAME_GOAL_MS).toFixed(2)}`);
  console.log(`ratio scroll p95 / standing-still p95 at ${Math.max(...sizes)} tables: ${(large.p95Frame / Math.max(large.p95Idle, 1)).toFixed(2)}`);
} finally {
  await browser.close();
  await server.stop();
  dropDatabase(db);
}
