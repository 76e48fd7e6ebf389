// Test support: the real limpera executable, Chromium through playwright-core
// and throwaway databases on the PostgreSQL cluster named by LIMPERA_PG_*.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { randomBytes } from "node:crypto";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const VIEWPORT = { width: 1260, height: 860 };
export const SMALL_VIEWPORT = { width: 960, height: 680 };

export function env() {
  const missing = ["LIMPERA_BIN", "LIMPERA_PG_HOST", "LIMPERA_PG_PORT", "LIMPERA_PG_USER", "LIMPERA_PG_PASSWORD"]
    .filter((k) => !process.env[k]);
  if (missing.length) {
    throw new Error("missing environment: " + missing.join(", ") +
      " (run through scripts/test, or export them from scripts/pg start)");
  }
  return {
    bin: process.env.LIMPERA_BIN,
    host: process.env.LIMPERA_PG_HOST,
    port: Number(process.env.LIMPERA_PG_PORT),
    user: process.env.LIMPERA_PG_USER,
    password: process.env.LIMPERA_PG_PASSWORD,
    artifacts: process.env.LIMPERA_ARTIFACTS || "",
  };
}

export function uniqueName(prefix) {
  return `${prefix}_${process.pid}_${randomBytes(3).toString("hex")}`;
}

// ───────────── the executable ─────────────

// The interval of the page's two polls under `startLimpera({ fastPolls: true })`
// (a test build honours it; users' pages poll every 2 s).
export const FAST_POLL_MS = 250;

// Starts `limpera --no-browser --port 0` with its own data folder and reads
// the address from the banner line "  Abrindo: http://127.0.0.1:PORT/?t=TOKEN".
// `bin` replaces the executable (a copy that a test may let be replaced);
// `extraEnv` is added to the environment; `fastPolls` has the page poll
// every FAST_POLL_MS.
export async function startLimpera({ dataDir, bin, extraEnv, fastPolls = false } = {}) {
  const e = env();
  const dir = dataDir || mkdtempSync(join(tmpdir(), "limpera-e2e-data-"));
  const polls = fastPolls ? { LIMPERA_TEST_POLL_MS: String(FAST_POLL_MS) } : {};
  const proc = spawn(bin || e.bin, ["--no-browser", "--port", "0"], {
    env: { ...process.env, LOCALAPPDATA: dir, ...polls, ...(extraEnv || {}) },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  proc.stderr.on("data", (d) => { err += d; if (err.length > 200000) err = err.slice(-100000); });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("limpera did not print its address in 20 s\n" + out + err)), 20000);
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /Abrindo: (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`limpera exited (${code}) before printing its address\n${out}${err}`));
    });
  });
  const u = new URL(url);
  const server = {
    url,
    origin: u.origin,
    token: u.searchParams.get("t") || "",
    dataDir: dir,
    proc,
    exited,
    stderr: () => err,
    async api(path, body) {
      const res = await fetch(server.origin + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "X-Auth-Token": server.token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    async stop({ keepData = false } = {}) {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        const t = setTimeout(() => proc.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(t);
      }
      if (!keepData && !dataDir) rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}

// ───────────── the database ─────────────

// A throwaway cluster of the test's own (scripts/pg), for a test that stops
// its server or needs another major (`major`, e.g. 19). Gives host, port,
// user and password, and stop().
export function startCluster({ major } = {}) {
  const script = fileURLToPath(new URL("../../../scripts/pg", import.meta.url));
  const dir = mkdtempSync(join(tmpdir(), "limpera-e2e-pg-"));
  chmodSync(dir, 0o755);
  const args = ["start", join(dir, "pg"), ...(major ? ["--major", String(major)] : [])];
  const r = spawnSync(script, args, { encoding: "utf8", timeout: 900000 });
  if (r.status !== 0) throw new Error("scripts/pg start failed: " + r.stderr);
  const vars = Object.fromEntries([...r.stdout.matchAll(/export LIMPERA_PG_(\w+)=(\S+)/g)].map((m) => [m[1], m[2]]));
  let stopped = false;
  return {
    host: vars.HOST, port: Number(vars.PORT), user: vars.USER, password: vars.PASSWORD,
    stop() {
      if (stopped) return;
      stopped = true;
      spawnSync(script, ["stop", join(dir, "pg")], { encoding: "utf8", timeout: 60000 });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The second cluster scripts/test starts, which refuses TLS; null when absent.
export function plainServer() {
  const v = (k) => process.env["LIMPERA_PG_PLAIN_" + k];
  if (!v("HOST") || !v("PORT")) return null;
  return { host: v("HOST"), port: Number(v("PORT")), user: v("USER"), password: v("PASSWORD") };
}

function pgEnv(user, password, server) {
  const e = server || env();
  return {
    ...process.env,
    PGHOST: e.host, PGPORT: String(e.port), PGUSER: user || e.user, PGPASSWORD: password || e.password,
    PGSSLMODE: "prefer", PGCONNECT_TIMEOUT: "10",
  };
}

// Runs SQL text in its own session (one psql process), failing on the first error.
// `server` names another cluster (host, port, user, password) than LIMPERA_PG_*.
export function psql(db, sql, { user, password, server } = {}) {
  const r = spawnSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-At"], {
    input: sql, env: pgEnv(user, password, server), encoding: "utf8", timeout: 60000,
  });
  if (r.status !== 0) throw new Error(`psql on ${db} failed: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

// How many times the server logged a failed password for `user` (scripts/pg
// keeps the server's log beside its data folder).
export function failedLogins(user, server) {
  const pattern = `%password authentication failed for user "${user}"%`.replace(/'/g, "''");
  return Number(psql("postgres", "SELECT count(*) FROM regexp_split_to_table(" +
    "pg_read_file(current_setting('data_directory') || '/../server.log'), E'\\n') AS line " +
    `WHERE line LIKE '${pattern}';`, { server }));
}

export function identQuote(name) {
  return '"' + String(name).replace(/"/g, '""') + '"';
}

export function createDatabase(name) {
  psql("postgres", `CREATE DATABASE ${identQuote(name)};`);
  return name;
}

export function dropDatabase(name) {
  try {
    psql("postgres", `DROP DATABASE IF EXISTS ${identQuote(name)} WITH (FORCE);`);
  } catch (err) {
    console.error(String(err));
  }
}

// The page's one form of a size and of a percent (pt-BR: thousands with a
// point, one decimal after a comma; the units PostgreSQL uses), as patterns.
export const SIZE_TEXT = "-?\\d{1,3}(?:\\.\\d{3})*(?:,\\d)? (?:B|kB|MB|GB|TB)";
export const PCT_TEXT = "\\d{1,3}(?:\\.\\d{3})*,\\d%";

// Dead tuples the statistics can see: rows inserted and deleted in separate
// sessions, then ANALYZE, so the counters are flushed and exact. With the
// default threshold (1 %) and minimum (100) the first four are candidates and
// t_clean is not.
export const SEEDED = {
  t_ten: { ratio: "10,0%", bar: "bad", dead: "100" },
  t_two: { ratio: "2,0%", bar: "warn", dead: "20" },
  t_low: { ratio: "2,0%", bar: "", dead: "199" },       // 1.99 %: blue although it prints as 2,0
  'we"ird': { ratio: "50,0%", bar: "bad", dead: "50" },
};
export function seedDeadTuples(db) {
  psql(db, `
    CREATE TABLE t_ten (id int PRIMARY KEY, pad text);
    INSERT INTO t_ten SELECT g, repeat('x', 200) FROM generate_series(1, 1000) g;
    CREATE TABLE t_two (id int PRIMARY KEY);
    INSERT INTO t_two SELECT generate_series(1, 1000);
    CREATE TABLE t_low (id int);
    INSERT INTO t_low SELECT generate_series(1, 10000);
    CREATE TABLE "we""ird" (id int);
    INSERT INTO "we""ird" SELECT generate_series(1, 100);
    CREATE TABLE t_clean (id int);
    INSERT INTO t_clean SELECT generate_series(1, 500);`);
  psql(db, `
    DELETE FROM t_ten WHERE id <= 100;
    DELETE FROM t_two WHERE id <= 20;
    DELETE FROM t_low WHERE id <= 199;
    DELETE FROM "we""ird" WHERE id <= 50;`);
  psql(db, "ANALYZE;");
}

// A session kept open on its own psql process. `sql` runs first; the promise
// resolves once psql has executed it (it echoes a marker afterwards).
// close() ends it at once, also in the middle of a statement: the server
// ends the session's backend, so nothing it holds outlives the close.
export async function openSession(db, sql, { user, password, waitForMarker = true, server } = {}) {
  const proc = spawn("psql", ["-X", "-q", "-At", "-d", db], { env: pgEnv(user, password, server), stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  proc.stdout.on("data", (d) => { out += d; });
  proc.stderr.on("data", (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  const marker = "READY_" + randomBytes(4).toString("hex");
  // The backend's pid first, so that close() can end it whatever it runs.
  proc.stdin.write("SELECT 'PID_' || pg_backend_pid();\n" + sql + "\n\\echo " + marker + "\n");
  const pidSeen = async () => {
    for (const deadline = Date.now() + 20000; !/PID_\d+/.test(out);) {
      if (proc.exitCode !== null) throw new Error("psql session ended: " + err);
      if (Date.now() > deadline) throw new Error("psql session did not start: " + err);
      await new Promise((r) => setTimeout(r, 20));
    }
    return Number(/PID_(\d+)/.exec(out)[1]);
  };
  const pid = await pidSeen();
  if (waitForMarker) {
    const deadline = Date.now() + 20000;
    while (!out.includes(marker)) {
      if (proc.exitCode !== null) throw new Error("psql session ended: " + err);
      if (Date.now() > deadline) throw new Error("psql session did not get ready: " + err);
      await new Promise((r) => setTimeout(r, 50));
    }
  } else {
    await new Promise((r) => setTimeout(r, 300));
  }
  return {
    proc,
    pid,
    async close() {
      if (proc.exitCode !== null) return;
      proc.stdin.end("ROLLBACK;\n\\q\n");
      // A statement still running does not read what comes next.
      const quit = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 500))]);
      if (!quit) {
        try {
          psql(db, `SELECT pg_terminate_backend(${pid});`, { server });
        } catch {
          // Gone by itself meanwhile, or its server is down: the kill below does.
        }
      }
      const t = setTimeout(() => proc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}

// ───────────── the browser ─────────────

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), "limpera-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: VIEWPORT,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens the page of `server` in a fresh tab. Every page error and console
// error is recorded; `expectClean` fails the test on any of them except the
// resource errors a test announced with `allowResourceError` (a refused
// request logs "Failed to load resource").
// The update check goes to the vendor's endpoint on the internet; tests keep
// it on this machine by answering it here ("no newer version"), unless
// `realUpdate` is set (the server then asks an endpoint of the test's own).
export async function openPage(browser, server,
  { path = "/", viewport = VIEWPORT, update, withToken = true, realUpdate = false } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  const allowed = [];
  const foreign = [];
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location()?.url || "";
    if (/Failed to load resource/.test(m.text()) && allowed.some((re) => re.test(where))) return;
    problems.push("console error: " + m.text() + (where ? " @ " + where : ""));
  });
  // The page's address carries the token: no request may repeat it in a Referer.
  const referred = [];
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(server.origin + "/") && !u.startsWith("data:")) foreign.push(u);
    const ref = r.headers()["referer"];
    if (ref) referred.push(u + " <- " + ref);
  });
  const dialogs = [];
  page.dialogAnswer = true;
  page.on("dialog", async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (page.dialogAnswer) await d.accept();
    else await d.dismiss();
  });
  if (!realUpdate) {
    await page.route("**/api/update/status**", (route) =>
      route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify(update || { ok: true, available: false, current_version: "1.5.2", latest_version: "1.5.2" }) }));
  }
  page.setDefaultTimeout(15000);
  page.problems = problems;
  page.dialogs = dialogs;
  page.allowResourceError = (re) => allowed.push(re);
  page.expectClean = () => {
    assert.deepEqual(problems, [], "page errors");
    assert.deepEqual(foreign, [], "requests outside the local server");
    assert.deepEqual(referred, [], "requests that carried a Referer");
  };
  if (path !== null) {
    await page.goto(server.origin + path + (withToken ? (path.includes("?") ? "&" : "?") + "t=" + server.token : ""));
  }
  return page;
}

// Answers the confirmation a run start opens: "Executar", with "nunca
// encerrar sessões" and "encerrar também transações ociosas com escritas
// pendentes" ticked or not, or "Cancelar" (`run: false`). Returns the
// dialog's words as they read when it was answered.
export async function answerRunConfirm(page, { neverTerminate = false, terminateIdleWriters = false, run = true } = {}) {
  const dialog = page.locator("#run-confirm");
  await dialog.waitFor({ state: "visible" });
  await page.locator("#run-confirm-never").setChecked(neverTerminate);
  await page.locator("#run-confirm-idle-writers").setChecked(terminateIdleWriters);
  const text = await dialog.innerText();
  await page.click(run ? "#run-confirm-run" : "#run-confirm-cancel");
  await dialog.waitFor({ state: "hidden" });
  return text;
}

// Resolves once `n` more replies of the page's state poll have been read
// whole: what the page made of the first n - 1 of them is on screen.
export function afterPolls(page, n = 2, timeout = 20000) {
  return new Promise((resolve, reject) => {
    let seen = 0;
    const done = (fn) => {
      clearTimeout(timer);
      page.off("requestfinished", onPoll);
      fn();
    };
    const onPoll = (r) => {
      const u = new URL(r.url());
      if (u.pathname === "/api/state" && u.searchParams.get("brief") === "1" && ++seen >= n) done(resolve);
    };
    const timer = setTimeout(() => done(() => reject(new Error(`only ${seen} of ${n} polls in ${timeout} ms`))), timeout);
    page.on("requestfinished", onPoll);
  });
}

// Answers the page's own yes-or-no question (#ask): yes, or the other
// button. Returns its title and words as they read when it was answered.
export async function answerAsk(page, { yes }) {
  const dialog = page.locator("#ask");
  await dialog.waitFor({ state: "visible" });
  const asked = { title: await page.locator("#ask-title").textContent(), text: await page.locator("#ask-text").textContent(),
    yes: await page.locator("#ask-yes").textContent(), no: await page.locator("#ask-no").textContent() };
  await page.click(yes ? "#ask-yes" : "#ask-no");
  await dialog.waitFor({ state: "hidden" });
  return asked;
}

// Waits until the page has read the state (the version in the status bar).
export async function waitBooted(page) {
  try {
    await page.locator("#app-version", { hasText: "1.5.2" }).waitFor({ timeout: 10000 });
  } catch (err) {
    throw new Error("the page did not read /api/state: " + (page.problems || []).join("; ") + "\n" + err.message);
  }
}

export async function screenshot(page, name) {
  const dir = env().artifacts;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, name + ".png") });
}

// The widths every view is looked at: a small laptop, the common laptop, a
// full-HD screen.
export const WIDTHS = [
  { width: 1000, height: 720 },
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
];

// One screenshot of the page at each of WIDTHS ("<name>-<w>x<h>.png"), the
// page given back at the size it had. Nothing may stick out sideways at any
// of them. `focus` names an element scrolled into sight first.
export async function screenshotWidths(page, name, { focus } = {}) {
  const before = page.viewportSize();
  try {
    for (const v of WIDTHS) {
      await page.setViewportSize(v);
      if (focus) await page.locator(focus).scrollIntoViewIfNeeded();
      await page.waitForTimeout(150);
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(sideways <= 0, `${name} at ${v.width}px scrolls sideways by ${sideways}px`);
      await screenshot(page, `${name}-${v.width}x${v.height}`);
    }
  } finally {
    if (before) await page.setViewportSize(before);
  }
}

// Logs in through the form and waits for the database list.
export async function login(page, { user, password, save = false, host, port } = {}) {
  const e = env();
  await waitBooted(page);
  // The server may still hold the connection of an earlier test; the user's
  // way back to the form is "Desconectar".
  if (!(await page.locator("#view-connect").isVisible())) {
    await page.locator("#view-databases, #view-workspace").first().waitFor({ state: "attached" });
    if (!(await page.locator("#view-databases").isVisible())) await page.click('.nav-tab[data-nav="databases"]');
    await page.click("#btn-disconnect");
  }
  await page.locator("#view-connect").waitFor({ state: "visible" });
  await page.fill('#connect-form [name="host"]', host ?? e.host);
  await page.fill('#connect-form [name="port"]', String(port ?? e.port));
  await page.fill('#connect-form [name="user"]', user ?? e.user);
  await page.fill('#connect-form [name="password"]', password ?? e.password);
  await page.setChecked('#connect-form [name="save"]', save);
  await page.click("#btn-connect");
  await page.locator("#view-databases").waitFor({ state: "visible", timeout: 20000 });
}

// Opens the workspace of `db` from the database list and waits for its table list.
export async function openWorkspace(page, db) {
  await page.locator(".db-card .db-name", { hasText: new RegExp("^" + escapeRe(db) + "$") }).click();
  await page.locator("#view-workspace").waitFor({ state: "visible" });
  // The click put the "Analisando tabelas…" row in; the analysis replaces it.
  await page.waitForFunction(() => !document.querySelector("#tables-list .spinner") &&
    /tabela\(s\)$/.test(document.querySelector("#tables-count-label").textContent), null, { timeout: 30000 });
}

export async function rowOf(page, name) {
  return page.locator("#tables-list tr").filter({ has: page.locator(".obj-name", { hasText: new RegExp("^" + escapeRe(name) + "$") }) });
}

export function escapeRe(s) {
  return String(s).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Nothing sticks out of the window, and the named elements do not overlap.
export async function assertLayout(page, selectors = []) {
  const r = await page.evaluate((sels) => {
    const de = document.documentElement;
    const main = document.querySelector("main");
    const out = {
      docOverflowX: de.scrollWidth - de.clientWidth,
      docOverflowY: de.scrollHeight - de.clientHeight,
      mainOverflowX: main ? main.scrollWidth - main.clientWidth : 0,
      boxes: [],
    };
    // What lies in the scrolling content area is seen only through it.
    const clip = main.getBoundingClientRect();
    for (const s of sels) {
      const el = document.querySelector(s);
      if (!el || el.offsetParent === null) continue;
      const b = el.getBoundingClientRect();
      const box = { s, l: b.left, t: b.top, r: b.right, b: b.bottom };
      if (main.contains(el)) {
        box.l = Math.max(box.l, clip.left); box.t = Math.max(box.t, clip.top);
        box.r = Math.min(box.r, clip.right); box.b = Math.min(box.b, clip.bottom);
        if (box.r <= box.l || box.b <= box.t) continue;
      }
      out.boxes.push(box);
    }
    return out;
  }, selectors);
  assert.ok(r.docOverflowX <= 0, `page scrolls sideways by ${r.docOverflowX}px`);
  assert.ok(r.docOverflowY <= 0, `page scrolls down by ${r.docOverflowY}px (only the content area may scroll)`);
  assert.ok(r.mainOverflowX <= 0, `content area scrolls sideways by ${r.mainOverflowX}px`);
  for (let i = 0; i < r.boxes.length; i++) {
    for (let j = i + 1; j < r.boxes.length; j++) {
      const a = r.boxes[i];
      const b = r.boxes[j];
      const overlap = a.l < b.r - 0.5 && b.l < a.r - 0.5 && a.t < b.b - 0.5 && b.t < a.b - 0.5;
      assert.ok(!overlap, `${a.s} overlaps ${b.s}`);
    }
  }
  return r;
}
