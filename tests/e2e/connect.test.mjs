// Login form, error box, saved settings, database list, disconnect.
// Needs /api/state, /api/connect and /api/disconnect.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  env, startLimpera, launchBrowser, openPage, screenshot, login, uniqueName, createDatabase, dropDatabase, assertLayout,
  SMALL_VIEWPORT, waitBooted, psql, identQuote, failedLogins, plainServer, screenshotWidths,
} from "./support/limpera.mjs";

let server;
let browser;
let dataDir;
let plainDb;
let markupDb;

before(async () => {
  plainDb = createDatabase(uniqueName("limpera_e2e_conn"));
  markupDb = createDatabase(`<b>x</b> '&"${uniqueName("e2e")}`);
  dataDir = mkdtempSync(join(tmpdir(), "limpera-e2e-data-"));
  server = await startLimpera({ dataDir });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  if (plainDb) dropDatabase(plainDb);
  if (markupDb) dropDatabase(markupDb);
});

test("a refused login shows the server's message in the box, and it can be copied", async () => {
  const e = env();
  for (const c of [
    { name: "wrong password", user: e.user, password: "not-the-password", want: "Credenciais inválidas. Verifique usuário e senha.",
      detail: `password authentication failed for user "${e.user}"` },
    { name: "blank user", user: "   ", password: "x", want: "Informe o usuário.", detail: null },
  ]) {
    const page = await openPage(browser, server);
    await waitBooted(page);
    await page.fill('[name="host"]', e.host);
    await page.fill('[name="port"]', String(e.port));
    await page.fill('[name="user"]', c.user);
    await page.fill('[name="password"]', c.password);
    await page.click("#btn-connect");
    await page.locator("#connect-error").waitFor({ state: "visible", timeout: 20000 });
    assert.equal(await page.locator("#connect-error-msg").textContent(), c.want, c.name);
    // "detalhes" holds the server's own text, when there is one.
    assert.equal(await page.locator("#connect-error-details").isVisible(), c.detail !== null, c.name);
    if (c.detail) {
      assert.equal(await page.locator("#connect-error-detail").isVisible(), false, "closed at first");
      await page.click("#connect-error-details summary");
      const detail = await page.inputValue("#connect-error-detail");
      assert.ok(detail.includes(c.detail), detail);
      assert.ok(!detail.includes(c.password), "no password in the detail");
      assert.equal(await page.getAttribute("#connect-error-detail", "readonly"), "");
      for (const width of [1000, 1366, 1920]) {
        await page.setViewportSize({ width, height: 860 });
        await screenshot(page, `connect-error-details-${width}x860`);
      }
    }
    // The button comes back and the form keeps what was typed.
    assert.equal(await page.locator("#btn-connect").textContent(), "Entrar");
    assert.equal(await page.locator("#btn-connect").isEnabled(), true);
    assert.equal(await page.inputValue('[name="password"]'), c.password);
    assert.equal(await page.locator("#view-connect").isVisible(), true);
    if (c.name === "wrong password") await screenshot(page, "connect-error-1260x860");
    page.expectClean();
    await page.close();
  }
});

test("one click with a wrong password is one failed login on the server, with TLS or without", async () => {
  const e = env();
  const plain = plainServer();
  assert.ok(plain, "LIMPERA_PG_PLAIN_* names the cluster that refuses TLS (scripts/test starts it)");
  const role = uniqueName("limpera_e2e_pw");
  const clusters = [
    { name: "TLS", server: { host: e.host, port: e.port, user: e.user, password: e.password } },
    { name: "TLS refused", server: plain },
  ];
  for (const c of clusters) {
    psql("postgres", `CREATE ROLE ${identQuote(role)} LOGIN PASSWORD 'right-one';`, { server: c.server });
  }
  try {
    for (const c of clusters) {
      const page = await openPage(browser, server);
      try {
        await waitBooted(page);
        assert.equal(failedLogins(role, c.server), 0, c.name);
        await page.fill('[name="host"]', c.server.host);
        await page.fill('[name="port"]', String(c.server.port));
        await page.fill('[name="user"]', role);
        await page.fill('[name="password"]', "wrong-one");
        await page.click("#btn-connect");
        await page.locator("#connect-error").waitFor({ state: "visible", timeout: 20000 });
        assert.equal(await page.locator("#connect-error-msg").textContent(), "Credenciais inválidas. Verifique usuário e senha.");
        // The page keeps polling the state; give a second attempt time to show up.
        await page.waitForTimeout(1500);
        assert.equal(failedLogins(role, c.server), 1, c.name + ": attempts seen by the server");
        page.expectClean();
      } finally {
        await page.close();
      }
    }
  } finally {
    for (const c of clusters) {
      try {
        psql("postgres", `DROP ROLE IF EXISTS ${identQuote(role)};`, { server: c.server });
      } catch (err) {
        console.error(String(err));
      }
    }
  }
});

// Reads or writes the browser's clipboard from a plain tab of the same origin.
async function clipboard(op, text) {
  const tab = await browser.context.newPage();
  try {
    await tab.goto(server.origin + "/favicon.ico");
    await tab.bringToFront();
    return await tab.evaluate(([o, t]) => (o === "read" ? navigator.clipboard.readText() : navigator.clipboard.writeText(t)),
      [op, text]);
  } finally {
    await tab.close();
  }
}

test("copying the error works with the clipboard interface and through the fallback", async () => {
  const e = env();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
  for (const c of [{ name: "clipboard", hideClipboard: false }, { name: "fallback", hideClipboard: true }]) {
    const page = await openPage(browser, server, { path: null });
    if (c.hideClipboard) {
      await page.addInitScript(() => {
        Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
      });
    }
    await page.goto(server.origin + "/?t=" + server.token);
    await waitBooted(page);
    await page.fill('[name="host"]', e.host);
    await page.fill('[name="port"]', String(e.port));
    await page.fill('[name="user"]', e.user);
    await page.fill('[name="password"]', "wrong-" + c.name);
    await page.click("#btn-connect");
    await page.locator("#connect-error").waitFor({ state: "visible", timeout: 20000 });
    // Something else on the clipboard first, so the check below cannot pass by accident.
    await clipboard("write", "previous");
    await page.bringToFront();
    await page.click("#btn-copy-error");
    await page.locator(".toast", { hasText: "Mensagem copiada." }).waitFor();
    const copied = await clipboard("read");
    assert.equal(copied, "Credenciais inválidas. Verifique usuário e senha.", c.name);
    assert.equal(await page.locator("textarea:not(#connect-error-detail)").count(), 0, "the fallback text area is removed");
    page.expectClean();
    await page.close();
  }
});

test("a login lists the databases; names with markup show literally", async () => {
  const page = await openPage(browser, server);
  await login(page);
  const names = await page.locator("#db-grid .db-card .db-name").allTextContents();
  assert.ok(names.includes(plainDb), "the created database is listed");
  assert.ok(names.includes(markupDb), "the database named with markup is listed as text");
  assert.equal(await page.locator("#db-grid b").count(), 0, "no markup from a name reaches the page");
  assert.equal(await page.locator(".db-card", { hasText: plainDb }).locator(".db-hint").textContent(), "clicar para analisar");
  assert.match(await page.locator("#dbs-server-info").textContent(), /^Servidor: PostgreSQL \d+(\.\d+)*\S*$/);
  assert.match(await page.locator("#conn-badge").textContent(), /^conectado · \d+(\.\d+)*/);
  assert.equal(await page.locator("#nav-login").isVisible(), false);
  for (const nav of ["workspace", "databases"]) {
    assert.doesNotMatch(await page.locator(`.nav-tab[data-nav="${nav}"]`).getAttribute("class"), /\blocked\b/);
  }
  // Each card tells what its database occupies.
  await page.locator(".db-card", { hasText: plainDb }).locator(".db-size", { hasText: /^\d+(,\d)? (kB|MB|GB)$/ }).waitFor();
  await screenshot(page, "databases-1260x860");
  await screenshotWidths(page, "databases");
  await assertLayout(page, [".titlebar", "#nav-tabs", "#db-grid", ".statusbar"]);

  // Workspace before any database was chosen shows the list again.
  await page.click('.nav-tab[data-nav="workspace"]');
  assert.equal(await page.locator("#view-databases").isVisible(), true);
  await page.setViewportSize(SMALL_VIEWPORT);
  await assertLayout(page, [".titlebar", "#nav-tabs", "#db-grid", ".statusbar"]);
  page.expectClean();
  await page.close();
});

test("the status bar says whether the connection to the server is encrypted", async () => {
  const plain = plainServer();
  assert.ok(plain, "the cluster that refuses TLS");
  const cases = [
    { what: "a server that speaks TLS", server: null, text: "TLS", cls: "pill-tls", title: /é criptografada \(TLS\)\.$/ },
    { what: "a server that refuses it", server: plain, text: "sem TLS", cls: "pill-plain", title: /não é criptografada/ },
  ];
  for (const c of cases) {
    const page = await openPage(browser, server);
    await login(page, c.server ? { host: c.server.host, port: c.server.port, user: c.server.user, password: c.server.password } : {});
    const pill = page.locator("#conn-tls");
    await pill.waitFor({ state: "visible" });
    assert.equal(await pill.textContent(), c.text, c.what);
    assert.match(await pill.getAttribute("class"), new RegExp("\\b" + c.cls + "\\b"), c.what);
    assert.match(await pill.getAttribute("title"), c.title, c.what);
    // A reload reads it back from the session.
    await page.reload();
    await waitBooted(page);
    await pill.waitFor({ state: "visible" });
    assert.equal(await pill.textContent(), c.text, c.what + " after a reload");
    await screenshot(page, `statusbar-${c.cls}`);
    await page.click('.nav-tab[data-nav="databases"]');
    await page.click("#btn-disconnect");
    await pill.waitFor({ state: "hidden" });
    page.expectClean();
    await page.close();
  }
});

test("a database created after the login appears with ↻ Atualizar and can be opened", async () => {
  const page = await openPage(browser, server);
  await login(page);
  const later = createDatabase(uniqueName("limpera_e2e_later"));
  try {
    assert.equal(await page.locator(".db-card", { hasText: later }).count(), 0);
    await page.click("#btn-refresh-dbs");
    await page.locator(".toast.ok", { hasText: /^Lista de bancos atualizada — \d+ banco\(s\)\.$/ }).waitFor();
    const card = page.locator(".db-card", { hasText: later });
    assert.match(await card.locator(".db-size").textContent(), /^\d+(,\d)? (kB|MB|GB)$/);
    for (const width of [1000, 1366, 1920]) {
      await page.setViewportSize({ width, height: 860 });
      await screenshot(page, `databases-${width}x860`);
      await assertLayout(page, [".titlebar", "#nav-tabs", "#db-grid", ".statusbar"]);
    }
    await card.click();
    await page.locator("#view-workspace").waitFor({ state: "visible" });
    await page.locator("#tables-count-label", { hasText: "0 tabela(s)" }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator("#ws-dbname").textContent(), later);
    page.expectClean();
  } finally {
    await server.api("/api/disconnect", {});
    await page.close();
    dropDatabase(later);
  }
});

test("disconnect locks the tabs again and hides the way back", async () => {
  const page = await openPage(browser, server);
  await login(page);
  await page.click("#btn-disconnect");
  await page.locator("#view-connect").waitFor({ state: "visible" });
  assert.equal(await page.locator("#btn-back-dbs-connect").isVisible(), false);
  assert.equal(await page.locator("#conn-badge").isVisible(), false);
  assert.equal(await page.locator("#nav-login").isVisible(), true);
  for (const nav of ["workspace", "databases"]) {
    assert.match(await page.locator(`.nav-tab[data-nav="${nav}"]`).getAttribute("class"), /\blocked\b/);
  }
  const st = await server.api("/api/state");
  assert.equal(st.body.connected, false);
  // The reload agrees with the server.
  await page.reload();
  await waitBooted(page);
  assert.equal(await page.locator("#view-connect").isVisible(), true);
  page.expectClean();
  await page.close();
});

test("a reload while connected goes back to the database list", async () => {
  const page = await openPage(browser, server);
  await login(page);
  await page.reload();
  await page.locator("#view-databases").waitFor({ state: "visible" });
  assert.ok((await page.locator("#db-grid .db-card").count()) >= 2);
  assert.equal(await page.locator("#nav-login").isVisible(), false);
  // The login view (out of reach while connected) keeps its way back ready.
  assert.doesNotMatch(await page.locator("#btn-back-dbs-connect").getAttribute("class"), /\bhidden\b/);
  await server.api("/api/disconnect", {});
  page.expectClean();
  await page.close();
});

test("the words beside \"Lembrar credenciais\" say what protects the key on this system", async () => {
  const cases = [
    { said: "keyring", want: "Lembrar credenciais neste computador (criptografadas; a chave fica no chaveiro do sistema, aberto pela sua sessão)" },
    { said: "dpapi", want: "Lembrar credenciais neste computador (criptografadas com DPAPI, para o seu usuário do Windows)" },
    { said: "file", want: "Lembrar credenciais neste computador (criptografadas com AES-256; a chave é um arquivo que só o seu usuário pode ler)" },
    { said: "something new", want: "Lembrar credenciais neste computador (criptografadas com AES-256; a chave é um arquivo que só o seu usuário pode ler)" },
  ];
  for (const c of cases) {
    const page = await openPage(browser, server, { path: null });
    // The state reply as a server that says what protects the key sends it.
    await page.route((url) => url.pathname === "/api/state", async (route) => {
      const response = await route.fetch();
      const body = { ...(await response.json()), credential_protection: c.said };
      await route.fulfill({ response, body: JSON.stringify(body), contentType: "application/json" });
    });
    await page.goto(server.origin + "/?t=" + server.token);
    await waitBooted(page);
    assert.equal(await page.locator("#save-label").textContent(), c.want, c.said);
    await page.close();
  }
});

test("saved settings prefill the form after a restart and their password is used", async () => {
  const e = env();
  let page = await openPage(browser, server);
  await login(page, { save: true });
  await server.api("/api/disconnect", {});
  await page.close();

  await server.stop({ keepData: true });
  server = await startLimpera({ dataDir });

  page = await openPage(browser, server);
  await waitBooted(page);
  await page.waitForFunction(() => document.querySelector('[name="save"]').checked);
  assert.equal(await page.inputValue('[name="user"]'), e.user);
  // Fields that still hold the page's initial values take the saved ones.
  assert.equal(await page.inputValue('[name="host"]'), e.host);
  assert.equal(await page.inputValue('[name="port"]'), String(e.port));
  assert.equal(await page.inputValue('[name="password"]'), "", "the password never reaches the page");
  assert.equal(await page.getAttribute('[name="password"]', "placeholder"), "●●●●●●●● (senha salva e criptografada)");
  const label = await page.locator("#connect-form .check").textContent();
  assert.ok(!/DPAPI/.test(label), label);
  // Without the server's word on what protects the key, what is true of
  // every system: a file only this user may read.
  assert.match(label, /criptografadas com AES-256; a chave é um arquivo que só o seu usuário pode ler\)$/);
  const html = await page.content();
  assert.ok(!html.includes(e.password), "the saved password is nowhere in the page");
  for (const width of [1000, 1366, 1920]) {
    await page.setViewportSize({ width, height: 860 });
    await screenshot(page, `connect-saved-${width}x860`);
  }

  // An empty password with the saved host, port and user logs in with the saved one.
  await page.click("#btn-connect");
  await page.locator("#view-databases").waitFor({ state: "visible", timeout: 20000 });
  await server.api("/api/disconnect", {});
  page.expectClean();
  await page.close();
});

test("with nothing saved the form starts from libpq's defaults, and a blank password lets libpq find one", async () => {
  const e = env();
  // What the environment says, as a DBA's shell would set it.
  const cases = [
    { what: "PGPASSWORD set", extraEnv: { PGHOST: e.host, PGPORT: String(e.port), PGUSER: e.user, PGPASSWORD: e.password },
      note: "Nada salvo: servidor, porta e usuário vêm do ambiente (libpq). Senha em branco: o libpq usa PGPASSWORD.",
      placeholder: "em branco: PGPASSWORD", connects: true },
    { what: "no password anywhere", extraEnv: { PGHOST: e.host, PGPORT: String(e.port), PGUSER: e.user,
      PGPASSFILE: join(tmpdir(), "limpera-e2e-no-such-passfile") },
      note: "Nada salvo: servidor, porta e usuário vêm do ambiente (libpq).", placeholder: "senha do banco", connects: false },
  ];
  for (const c of cases) {
    const own = await startLimpera({ extraEnv: c.extraEnv });
    const page = await openPage(browser, own);
    try {
      await waitBooted(page);
      const defaults = (await own.api("/api/state")).body.connect_defaults;
      assert.equal(defaults.user, e.user, c.what);
      assert.equal(await page.inputValue('#connect-form [name="host"]'), e.host, c.what);
      assert.equal(await page.inputValue('#connect-form [name="port"]'), String(e.port), c.what);
      assert.equal(await page.inputValue('#connect-form [name="user"]'), e.user, c.what);
      assert.equal(await page.locator("#connect-defaults-note").textContent(), c.note, c.what);
      assert.equal(await page.getAttribute('#connect-form [name="password"]', "placeholder"), c.placeholder, c.what);
      // The saved-credentials words follow what this server says protects the key.
      const protection = (await own.api("/api/state")).body.credential_protection;
      assert.ok(["keyring", "file", "dpapi"].includes(protection), String(protection));
      assert.match(await page.locator("#save-label").textContent(), protection === "keyring" ? /chaveiro do sistema/ : /AES-256|DPAPI/);
      if (c.connects) {
        await screenshotWidths(page, "connect-libpq-defaults");
        await page.click("#btn-connect");
        await page.locator("#view-databases").waitFor({ state: "visible", timeout: 20000 });
      }
      page.expectClean();
    } finally {
      await page.close();
      await own.stop();
    }
  }
});
