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
// Prints, for each N (default 100 and 10000), the paint time, the scroll
// frames (steps of about 1,000 px, one a frame, and mouse-wheel notches of
// 100 px), and what a sort by name and a filter take from the click or the
// keystroke to the painted list; then the ratios of the largest N to the
// smallest and to the goals (paint under 300 ms, no frame over 50 ms). The
// machine's load average is printed beside them: the frames are wall-clock
// times, and on a shared machine they grow with what else runs.
import {
  startLimpera, launchBrowser, openPage, login, openWorkspace, uniqueName, createDatabase, dropDatabase,
} from "../../tests/e2e/support/limpera.mjs";
import { manyTables, selectReply, stubSelect } from "../../tests/e2e/support/tables-fixture.mjs";
import { loadavg, cpus } from "node:os";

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

// Frame lengths while the list is scrolled as a mouse wheel scrolls it: the
// pointer over the list, `steps` wheel notches of WHEEL_PX each, one notch
// a display frame (a fast spin of a user's wheel), from the top of the list;
// then the frames until the scroll has come to rest (the browser may animate
// each notch). Also returns how far the list moved.
const WHEEL_PX = 100;
const WHEEL_STEPS = 200;
async function wheelFrames(page) {
  await page.evaluate(async () => {
    const wrap = document.getElementById("tables-wrap");
    wrap.scrollTop = 0;
    for (let i = 0; i < 3; i++) await new Promise(requestAnimationFrame);
  });
  const box = await page.locator("#tables-wrap").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    const rec = { frames: [], on: true, last: 0 };
    window.__wheel = rec;
    const tick = (t) => {
      if (rec.last) rec.frames.push(t - rec.last);
      rec.last = t;
      if (rec.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  for (let i = 0; i < WHEEL_STEPS; i++) {
    await page.mouse.wheel(0, WHEEL_PX);
    await page.evaluate(() => new Promise(requestAnimationFrame));
  }
  return page.evaluate(async () => {
    const wrap = document.getElementById("tables-wrap");
    // At rest: the same position for ten frames in a row.
    for (let still = 0, at = -1; still < 10;) {
      await new Promise(requestAnimationFrame);
      still = wrap.scrollTop === at ? still + 1 : 0;
      at = wrap.scrollTop;
    }
    window.__wheel.on = false;
    return { frames: window.__wheel.frames.sort((a, b) => a - b), distance: wrap.scrollTop };
  });
}

// Records the page's renderer while `work` runs (Chromium's tracing through
// the debugging channel) and returns its main thread's tasks: the wall time
// and the thread's own processor time of each, in ms, and the processor
// time of its parts by kind (script of animation frames, style, layout,
// paint) summed. The processor time is
// what the page costs whatever else the machine runs; the wall time is what
// the user waited.
async function mainThreadTasks(page, work) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["disabled-by-default-devtools.timeline", "devtools.timeline"], excludedCategories: ["*"] },
  });
  await work();
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain")
    .map((e) => e.pid + ":" + e.tid));
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== "X" || e.name !== "RunTask" || !mains.has(e.pid + ":" + e.tid)) continue;
    const key = e.pid + ":" + e.tid;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push({ wall: (e.dur ?? 0) / 1000, cpu: (e.tdur ?? e.dur ?? 0) / 1000 });
  }
  // The page's renderer is the busiest one.
  const [key, tasks] = [...byThread.entries()].sort((a, b) => b[1].length - a[1].length)[0] ?? ["", []];
  const parts = {};
  for (const e of events) {
    const kind = PARTS[e.name];
    if (e.ph !== "X" || !kind || e.pid + ":" + e.tid !== key) continue;
    parts[kind] = (parts[kind] ?? 0) + (e.tdur ?? e.dur ?? 0) / 1000;
  }
  return { tasks, parts };
}

// The trace's names of a frame's parts, and what the figures call them.
const PARTS = {
  FireAnimationFrame: "script", UpdateLayoutTree: "style", Layout: "layout", PrePaint: "paint", Paint: "paint",
  Layerize: "paint", EventDispatch: "events",
};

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
  let frames = [];
  const { tasks, parts } = await mainThreadTasks(page, async () => { frames = await frameTimes(page, true); });
  const cpus = tasks.map((t) => t.cpu).sort((a, b) => a - b);
  const rowsInDom = await page.locator("#tables-list tr").count();
  let wheel = { frames: [], distance: 0 };
  const wheelTrace = await mainThreadTasks(page, async () => { wheel = await wheelFrames(page); });
  const wheelCpus = wheelTrace.tasks.map((t) => t.cpu).sort((a, b) => a - b);

  // A sort by name (the slowest comparison: text in the page's locale) and
  // a filter that keeps a seventh of the tables, from the event to the
  // frame after the list is painted.
  const react = (what) => page.evaluate(async (w) => {
    const t0 = performance.now();
    if (w === "sort") document.querySelector('.data-grid thead th[data-sort="name"] button').click();
    else {
      const input = document.getElementById("tables-filter");
      input.value = w;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t0;
  }, what);
  const sort = await react("sort");
  const filter = await react("s3.");
  await page.close();
  const p95 = (list) => list[Math.floor(list.length * 0.95)] ?? 0;
  return {
    paint,
    frames: frames.length,
    maxFrame: frames.at(-1) ?? 0,
    p95Frame: p95(frames),
    p95Idle: p95(idle),
    rowsInDom,
    maxTaskCpu: cpus.at(-1) ?? 0,
    longTasks: cpus.filter((c) => c > FRAME_GOAL_MS).length,
    cpuPerFrame: cpus.reduce((a, b) => a + b, 0) / Math.max(frames.length, 1),
    partsPerFrame: Object.entries(parts).sort((a, b) => b[1] - a[1])
      .map(([k, v]) => `${k} ${(v / Math.max(frames.length, 1)).toFixed(1)}`).join(", "),
    wheelFrames: wheel.frames.length,
    wheelDistance: wheel.distance,
    wheelMax: wheel.frames.at(-1) ?? 0,
    wheelP95: p95(wheel.frames),
    wheelMaxTaskCpu: wheelCpus.at(-1) ?? 0,
    wheelLongTasks: wheelCpus.filter((c) => c > FRAME_GOAL_MS).length,
    wheelCpuPerFrame: wheelCpus.reduce((a, b) => a + b, 0) / Math.max(wheel.frames.length, 1),
    sort,
    filter,
  };
}

const load = () => loadavg().map((x) => x.toFixed(2)).join(" ");
console.log(`machine: ${cpus().length} cores, load average ${load()} at the start`);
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
    r.worstTaskCpu = Math.max(...runs.map((x) => x.maxTaskCpu));
    r.worstWheelFrame = Math.max(...runs.map((x) => x.wheelMax));
    r.worstWheelTaskCpu = Math.max(...runs.map((x) => x.wheelMaxTaskCpu));
    results.set(n, r);
    console.log(`${String(n).padStart(6)} tables: paint ${r.paint.toFixed(1)} ms (median of ${ROUNDS}); ` +
      `scroll ${r.frames} frames, p95 ${r.p95Frame.toFixed(1)} ms, max ${r.maxFrame.toFixed(1)} ms ` +
      `(worst of all rounds ${r.worstFrame.toFixed(1)} ms); standing still p95 ${r.p95Idle.toFixed(1)} ms; ` +
      `rows in the document ${r.rowsInDom}; sort by name ${r.sort.toFixed(1)} ms, filter ${r.filter.toFixed(1)} ms ` +
      `(median round)`);
    console.log(`${" ".repeat(14)}scroll, the page's main thread in processor time: ${r.cpuPerFrame.toFixed(1)} ms a frame, ` +
      `longest task ${r.maxTaskCpu.toFixed(1)} ms (worst of all rounds ${r.worstTaskCpu.toFixed(1)} ms), ${r.longTasks} task(s) over ${FRAME_GOAL_MS} ms; ` +
      `a frame's parts in ms: ${r.partsPerFrame}`);
    console.log(`${" ".repeat(14)}wheel, ${WHEEL_STEPS} notches of ${WHEEL_PX} px from the top (${r.wheelDistance.toFixed(0)} px moved): ` +
      `${r.wheelFrames} frames, p95 ${r.wheelP95.toFixed(1)} ms, max ${r.wheelMax.toFixed(1)} ms ` +
      `(worst of all rounds ${r.worstWheelFrame.toFixed(1)} ms); main thread ${r.wheelCpuPerFrame.toFixed(1)} ms a frame, ` +
      `longest task ${r.wheelMaxTaskCpu.toFixed(1)} ms (worst of all rounds ${r.worstWheelTaskCpu.toFixed(1)} ms), ` +
      `${r.wheelLongTasks} task(s) over ${FRAME_GOAL_MS} ms`);
  }
  const small = results.get(Math.min(...sizes));
  const large = results.get(Math.max(...sizes));
  console.log(`ratio paint ${Math.max(...sizes)}/${Math.min(...sizes)} tables: ${(large.paint / small.paint).toFixed(2)}`);
  console.log(`ratio paint / goal ${PAINT_GOAL_MS} ms: ${(large.paint / PAINT_GOAL_MS).toFixed(2)}`);
  console.log(`ratio worst scroll frame / goal ${FRAME_GOAL_MS} ms: ${(large.worstFrame / FRAME_GOAL_MS).toFixed(2)}`);
  console.log(`ratio worst wheel-scroll frame / goal ${FRAME_GOAL_MS} ms: ${(large.worstWheelFrame / FRAME_GOAL_MS).toFixed(2)}`);
  console.log(`ratio longest main-thread task in processor time while wheel-scrolling / goal ${FRAME_GOAL_MS} ms: ` +
    `${(large.worstWheelTaskCpu / FRAME_GOAL_MS).toFixed(2)}`);
  console.log(`ratio longest main-thread task in processor time while scrolling / goal ${FRAME_GOAL_MS} ms: ` +
    `${(large.worstTaskCpu / FRAME_GOAL_MS).toFixed(2)}`);
  console.log(`ratio scroll p95 / standing-still p95 at ${Math.max(...sizes)} tables: ${(large.p95Frame / Math.max(large.p95Idle, 1)).toFixed(2)}`);
  console.log(`machine load average ${load()} at the end`);
} finally {
  await browser.close();
  await server.stop();
  dropDatabase(db);
}
