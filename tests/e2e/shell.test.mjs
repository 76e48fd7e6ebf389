// The page frame: token handling, start-up, locked tabs, context menu,
// shutdown screen. Needs the front door and GET /api/state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  startLimpera, launchBrowser, openPage, screenshot, screenshotWidths, assertLayout, SMALL_VIEWPORT, waitBooted,
  answerAsk,
} from "./support/limpera.mjs";

let server;
let browser;

before(async () => {
  server = await startLimpera();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Serves "/" as the program's window gets it: the page with the token written
// in while the address has none. (A browser must show the token to get the
// page; here the test shows it for the page.) With `strip`, the token line is
// taken out again, so the page has to rely on the address alone (or on
// nothing).
async function servePage(page, { strip = false, viaHeader = false } = {}) {
  await page.route((url) => url.origin === server.origin && url.pathname === "/", async (route) => {
    const headers = { ...route.request().headers() };
    if (viaHeader) headers["x-auth-token"] = server.token;
    const res = await route.fetch({ headers });
    let html = await res.text();
    if (strip) html = html.replace(/<script>window\.LIMPERA_TOKEN="[^"]*";<\/script>\s*/, "");
    await route.fulfill({ response: res, body: html });
  });
}

test("the page loads from the executable and reads the state", async () => {
  const page = await openPage(browser, server);
  await waitBooted(page);
  assert.equal(await page.title(), "limpera — Manutenção PostgreSQL");
  assert.match(await page.locator('link[rel="icon"]').getAttribute("href"), /^data:image\/svg\+xml,/);
  assert.equal(await page.locator("#view-connect").isVisible(), true);
  assert.equal(await page.locator("#connect-error").isVisible(), false);
  // Not connected: Login shown, Workspace and Bancos locked.
  assert.equal(await page.locator("#nav-login").isVisible(), true);
  for (const nav of ["workspace", "databases"]) {
    assert.match(await page.locator(`.nav-tab[data-nav="${nav}"]`).getAttribute("class"), /\blocked\b/);
  }
  assert.equal(await page.locator(".nav-tab.active").getAttribute("data-nav"), "connect");
  assert.equal(await page.locator("#run-badge").isVisible(), false);
  assert.equal(await page.locator("#conn-badge").isVisible(), false);
  assert.equal(await page.locator("#update-bar").isVisible(), false);
  await screenshot(page, "connect-1260x860");
  await screenshotWidths(page, "connect");
  await assertLayout(page, [".titlebar", "#nav-tabs", ".connect-card", ".statusbar"]);
  await page.setViewportSize(SMALL_VIEWPORT);
  await assertLayout(page, [".titlebar", "#nav-tabs", ".connect-card", ".statusbar"]);
  page.expectClean();
  await page.close();
});

test("the page is sent with its security headers and runs under its policy", async () => {
  const page = await openPage(browser, server, { path: null });
  const res = await page.goto(server.origin + "/?t=" + server.token);
  const h = res.headers();
  assert.match(h["content-security-policy"], /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; style-src 'self';/);
  assert.equal(h["x-content-type-options"], "nosniff");
  assert.equal(h["x-frame-options"], "DENY");
  assert.equal(h["referrer-policy"], "no-referrer");
  // The token line is the one inline script the policy admits: the page boots.
  await waitBooted(page);
  assert.equal(await page.evaluate(() => typeof window.LIMPERA_TOKEN), "string");
  // Any other inline script is refused.
  const ran = await page.evaluate(() => {
    window.__inline = false;
    const s = document.createElement("script");
    s.textContent = "window.__inline = true;";
    document.body.appendChild(s);
    return window.__inline;
  });
  assert.equal(ran, false);
  // The refusal is reported on the console; nothing else may be.
  const refused = (p) => /Content Security Policy/.test(p);
  assert.ok(page.problems.some(refused), page.problems.join("\n"));
  page.problems.splice(0, page.problems.length, ...page.problems.filter((p) => !refused(p)));
  page.expectClean();
  await page.close();
});

test("without the token a small page says to open the printed address", async () => {
  for (const path of ["/", "/?t=", "/?t=wrong"]) {
    const page = await openPage(browser, server, { path: null });
    page.allowResourceError(/\/(\?.*)?$/);
    const requested = [];
    page.on("request", (r) => requested.push(new URL(r.url()).pathname));
    const res = await page.goto(server.origin + path);
    assert.equal(res.status(), 401, path);
    assert.equal(await page.locator("h1").textContent(), "Abra o endereço exibido pelo limpera", path);
    assert.equal((await page.content()).includes(server.token), false, path);
    assert.deepEqual(requested, ["/"], "nothing else is loaded: " + path);
    await screenshot(page, "token-needed-1260x860");
    page.expectClean();
    await page.close();
  }
});

test("the token works from the address alone and from the injected variable alone", async () => {
  for (const c of [
    { name: "address only", strip: true, withToken: true },
    { name: "injected only", strip: false, withToken: false },
  ]) {
    const page = await openPage(browser, server, { path: null });
    await servePage(page, { strip: c.strip, viaHeader: !c.withToken });
    await page.goto(server.origin + "/" + (c.withToken ? "?t=" + server.token : ""));
    await waitBooted(page);
    assert.equal(await page.locator("#connect-error").isVisible(), false, c.name);
    page.expectClean();
    await page.close();
  }
});

test("a page that holds no token is refused the state and says so", async () => {
  const page = await openPage(browser, server, { path: null });
  page.allowResourceError(/\/api\/state/);
  await servePage(page, { strip: true, viaHeader: true });
  await page.goto(server.origin + "/");
  await page.locator("#connect-error").waitFor({ state: "visible" });
  assert.equal(await page.locator("#connect-error-msg").textContent(),
    "Não autorizado — abra a página pelo link exibido no console do limpera.");
  assert.equal(await page.locator("#app-version").textContent(), "—");
  page.expectClean();
  await page.close();
});

test("locked tabs show the login toast", async () => {
  const page = await openPage(browser, server);
  await waitBooted(page);
  for (const nav of ["workspace", "databases"]) {
    await page.click(`.nav-tab[data-nav="${nav}"]`);
    await page.locator(".toast.warn", { hasText: "Faça login (conexão com o banco) para acessar esta área." }).first().waitFor();
    assert.equal(await page.locator("#view-connect").isVisible(), true);
  }
  // Toasts go away by themselves after about five seconds.
  await page.locator(".toast").first().waitFor({ state: "detached", timeout: 8000 });
  page.expectClean();
  await page.close();
});

test("the web context menu is suppressed except in fields", async () => {
  const page = await openPage(browser, server);
  await waitBooted(page);
  const prevented = (sel) => page.evaluate((s) => {
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.querySelector(s).dispatchEvent(ev);
    return ev.defaultPrevented;
  }, sel);
  for (const [sel, want] of [
    ['#connect-form [name="password"]', false],
    ['#connect-form [name="user"]', false],
    [".titlebar", true],
    ["#view-connect h1", true],
    ["#btn-connect", true],
  ]) {
    assert.equal(await prevented(sel), want, sel);
  }
  page.expectClean();
  await page.close();
});

// The update service and the system browser live outside this machine, so
// their three routes are answered here; the page's side is what is tested.
test("the update bar: shown, hidden, found again by the manual check, two-click apply", async () => {
  const page = await openPage(browser, server, {
    update: { ok: true, available: true, latest_version: "9.9.9", notes_url: "https://example.invalid/notas" },
  });
  const opened = [];
  await page.route("**/api/external/open", async (route) => {
    opened.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":false,"error":"URL externa inválida."}' });
  });
  let applies = 0;
  await page.route("**/api/update/apply", async (route) => {
    applies++;
    await new Promise((r) => setTimeout(r, 400));
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":false,"error":"Falha ao baixar a atualização."}' });
  });
  await page.locator("#update-bar").waitFor({ state: "visible" });
  assert.equal(await page.locator("#update-version").textContent(), "9.9.9");
  assert.equal(await page.locator("#btn-update-notes").isVisible(), true);
  await screenshot(page, "update-bar-1260x860");
  await assertLayout(page, [".titlebar", "#update-bar", "#nav-tabs", ".connect-card", ".statusbar"]);

  await page.click("#btn-update-notes");
  await page.locator(".toast.err", { hasText: "URL externa inválida." }).waitFor();
  assert.deepEqual(opened, [{ url: "https://example.invalid/notas" }]);

  await page.click("#btn-update-dismiss");
  assert.equal(await page.locator("#update-bar").isVisible(), false);
  await page.click("#btn-check-update");
  await page.locator(".toast.ok", { hasText: "Nova versão 9.9.9 disponível — olhe a barra acima." }).waitFor();
  assert.equal(await page.locator("#update-bar").isVisible(), true);

  const apply = page.locator("#btn-update-apply");
  await apply.click();
  assert.equal(await apply.textContent(), "Confirmar e reiniciar?");
  assert.equal(applies, 0, "the first click only asks");
  await apply.click();
  await page.waitForFunction(() => document.querySelector("#btn-update-apply").textContent === "Baixando…");
  assert.equal(await apply.isDisabled(), true);
  await page.locator(".toast.err", { hasText: "Falha ao baixar a atualização." }).waitFor();
  assert.equal(await apply.textContent(), "Atualizar");
  assert.equal(await apply.isEnabled(), true);
  assert.equal(applies, 1);
  // A first click that is not confirmed within 4 s falls back.
  await apply.click();
  await page.waitForFunction(() => document.querySelector("#btn-update-apply").textContent === "Atualizar", null,
    { timeout: 6000 });
  assert.equal(applies, 1);
  page.expectClean();
  await page.close();
});

test("a manual check without a newer version hides the bar and names the version", async () => {
  const page = await openPage(browser, server);
  await waitBooted(page);
  await page.click("#btn-check-update");
  await page.locator(".toast.ok", { hasText: "Verificação realizada — você está atualizado (v1.5.2)." }).waitFor();
  assert.equal(await page.locator("#update-bar").isVisible(), false);
  page.expectClean();
  await page.close();
});

// Last in this file: it ends the server.
test("shutdown asks first, then shows the closing screen and the program exits", async () => {
  const page = await openPage(browser, server);
  await waitBooted(page);
  await page.click("#btn-shutdown");
  const asked = await answerAsk(page, { yes: false });
  assert.deepEqual(asked, { title: "Encerrar o limpera", text: "Deseja realmente fechar o limpera?", yes: "Encerrar", no: "Cancelar" });
  await page.waitForTimeout(300);
  assert.equal(await page.locator("#view-connect").isVisible(), true, "declining keeps the page");
  assert.equal(server.proc.exitCode, null, "declining keeps the program running");

  await page.click("#btn-shutdown");
  await answerAsk(page, { yes: true });
  assert.deepEqual(page.dialogs, [], "the page asks in its own dialog, not the browser's");
  await page.locator("h1", { hasText: "limpera encerrado" }).waitFor();
  assert.equal(await page.locator("p.muted").textContent(), "A aplicação foi finalizada com sucesso.");
  await screenshot(page, "shutdown-1260x860");
  const exit = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r("timeout"), 10000))]);
  assert.deepEqual(exit, { code: 0, signal: null });
  page.expectClean();
  await page.close();
});
