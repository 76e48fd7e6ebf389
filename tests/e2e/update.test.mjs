// The update bar, the manual check and the two-click apply, against the real
// executable and an HTTPS update endpoint of the test's own on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:https";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { env, startLimpera, launchBrowser, openPage, waitBooted, screenshot } from "./support/limpera.mjs";

const MANIFEST_PATH = "/api/products/limpera/update";
const here = dirname(fileURLToPath(import.meta.url));

let certDir;
let endpoint;
let browser;

// The endpoint: what it answers is set by each test; requests are counted.
function startEndpoint() {
  certDir = mkdtempSync(join(tmpdir(), "limpera-e2e-certs-"));
  execFileSync("/bin/sh", [join(here, "..", "support", "make_test_ca.sh"), certDir]);
  const state = {
    manifest: { status: 200, body: {} },
    installer: Buffer.alloc(0),
    installerDelayMs: 0,
    counts: {},
  };
  const server = createServer({ key: readFileSync(join(certDir, "server.key")), cert: readFileSync(join(certDir, "server.pem")) },
    (req, res) => {
      state.counts[req.url] = (state.counts[req.url] || 0) + 1;
      if (req.url === MANIFEST_PATH) {
        res.writeHead(state.manifest.status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(state.manifest.body));
      } else if (req.url === "/releases/limpera") {
        // A slow download, so the page's busy state can be seen.
        setTimeout(() => {
          res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": state.installer.length });
          res.end(state.installer);
        }, state.installerDelayMs);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => {
    const base = `https://127.0.0.1:${server.address().port}`;
    resolve({
      server, state, base,
      count: (path) => state.counts[path] || 0,
      offer(version, { sha256, notes_url = base + "/notes" } = {}) {
        state.manifest = { status: 200, body: {
          version, exe_url: base + "/releases/limpera", notes_url,
          sha256: sha256 || createHash("sha256").update(state.installer).digest("hex"),
        } };
      },
      fail(status) { state.manifest = { status, body: {} }; },
      env: { LIMPERA_TEST_UPDATE_URL: base + MANIFEST_PATH, LIMPERA_TEST_UPDATE_CA: join(certDir, "ca.pem"),
        DISPLAY: "", WAYLAND_DISPLAY: "" },
    });
  }));
}

before(async () => {
  env();
  endpoint = await startEndpoint();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((r) => endpoint ? endpoint.server.close(r) : r());
  if (certDir) rmSync(certDir, { recursive: true, force: true });
});

async function toastTexts(page) {
  return page.locator("#toasts .toast").evaluateAll((els) => els.map((e) => ({ text: e.textContent, cls: e.className })));
}

async function waitToast(page, text) {
  await page.locator("#toasts .toast", { hasText: text }).first().waitFor({ state: "visible" });
  const all = await toastTexts(page);
  return all.find((t) => t.text.includes(text));
}

async function waitForCount(path, n) {
  const deadline = Date.now() + 15000;
  while (endpoint.count(path) < n) {
    if (Date.now() > deadline) throw new Error(`expected ${n} requests of ${path}, saw ${endpoint.count(path)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("the automatic check shows the bar for a newer version, from memory on the next start, and not for the same", async () => {
  endpoint.offer("1.6.0");
  const server = await startLimpera({ extraEnv: endpoint.env });
  try {
    const before = endpoint.count(MANIFEST_PATH);
    const page = await openPage(browser, server, { realUpdate: true });
    await waitBooted(page);
    await page.locator("#update-bar").waitFor({ state: "visible" });
    assert.equal(await page.locator("#update-version").textContent(), "1.6.0");
    assert.equal(await page.locator("#btn-update-notes").isVisible(), true, "a fresh check knows the notes");
    assert.equal(endpoint.count(MANIFEST_PATH), before + 1);
    await screenshot(page, "update-bar-1260x860");
    page.expectClean();
    await page.close();

    // Reloaded within 12 hours: answered from memory, no request, no notes.
    const again = await openPage(browser, server, { realUpdate: true });
    await waitBooted(again);
    await again.locator("#update-bar").waitFor({ state: "visible" });
    assert.equal(await again.locator("#btn-update-notes").isVisible(), false);
    assert.equal(endpoint.count(MANIFEST_PATH), before + 1, "the remembered check made a request");
    again.expectClean();
    await again.close();
  } finally {
    await server.stop();
  }

  endpoint.offer("1.5.2");
  const same = await startLimpera({ extraEnv: endpoint.env });
  try {
    const before = endpoint.count(MANIFEST_PATH);
    const page = await openPage(browser, same, { realUpdate: true });
    await waitBooted(page);
    await waitForCount(MANIFEST_PATH, before + 1);
    await page.waitForTimeout(300);
    assert.equal(await page.locator("#update-bar").isVisible(), false);
    page.expectClean();
    await page.close();
  } finally {
    await same.stop();
  }
});

test("the manual check says so in a toast, shows the bar again after ✕, and shows a failure without touching the bar", async () => {
  endpoint.offer("1.5.2");
  const server = await startLimpera({ extraEnv: endpoint.env });
  try {
    const boot = endpoint.count(MANIFEST_PATH);
    const page = await openPage(browser, server, { realUpdate: true });
    await waitBooted(page);
    // The start's own automatic check may land after the page has booted:
    // count the manual check's request only once that one has arrived.
    await waitForCount(MANIFEST_PATH, boot + 1);
    const before = endpoint.count(MANIFEST_PATH);
    await page.click("#btn-check-update");
    const upToDate = await waitToast(page, "Verificação realizada");
    assert.equal(upToDate.text, "Verificação realizada — você está atualizado (v1.5.2).");
    assert.match(upToDate.cls, /\bok\b/);
    assert.equal(endpoint.count(MANIFEST_PATH), before + 1, "the manual check is forced past the memory");
    assert.equal(await page.locator("#update-bar").isVisible(), false);

    endpoint.offer("1.7.0");
    await page.click("#btn-check-update");
    const newer = await waitToast(page, "Nova versão");
    assert.equal(newer.text, "Nova versão 1.7.0 disponível — olhe a barra acima.");
    assert.match(newer.cls, /\bok\b/);
    await page.locator("#update-bar").waitFor({ state: "visible" });
    assert.equal(await page.locator("#update-version").textContent(), "1.7.0");

    await page.click("#btn-update-dismiss");
    assert.equal(await page.locator("#update-bar").isVisible(), false);
    await page.click("#btn-check-update");
    await page.locator("#update-bar").waitFor({ state: "visible" });

    endpoint.fail(500);
    await page.click("#btn-check-update");
    const failed = await waitToast(page, "HTTP 500");
    assert.equal(failed.text, "o servidor de atualização respondeu HTTP 500");
    assert.match(failed.cls, /\berr\b/);
    assert.equal(await page.locator("#update-bar").isVisible(), true, "a failed check leaves the bar as it was");
    page.expectClean();
    await page.close();
  } finally {
    await server.stop();
  }
});

test("the apply button asks for a second click within 4 seconds, and a failed apply shows the server's message", async () => {
  endpoint.state.installer = Buffer.from("#!/bin/sh\nexit 0\n");
  endpoint.offer("1.6.0", { sha256: "0".repeat(64) });  // never matches what is served
  endpoint.state.installerDelayMs = 500;
  const server = await startLimpera({ extraEnv: endpoint.env });
  try {
    const page = await openPage(browser, server, { realUpdate: true });
    await waitBooted(page);
    await page.locator("#update-bar").waitFor({ state: "visible" });
    const apply = page.locator("#btn-update-apply");
    const downloads = endpoint.count("/releases/limpera");

    await apply.click();
    assert.equal(await apply.textContent(), "Confirmar e reiniciar?");
    await page.waitForTimeout(4300);
    assert.equal(await apply.textContent(), "Atualizar", "the confirmation expires");
    assert.equal(endpoint.count("/releases/limpera"), downloads, "an expired confirmation downloads nothing");

    // A click after the window only opens a new one.
    await apply.click();
    assert.equal(await apply.textContent(), "Confirmar e reiniciar?");
    await apply.click();
    assert.equal(await apply.textContent(), "Baixando…");
    assert.equal(await apply.isDisabled(), true);
    const failed = await waitToast(page, "A descarga não coincide com a firma");
    assert.match(failed.cls, /\berr\b/);
    assert.match(failed.text, /^A descarga não coincide com a firma \(SHA-256\): esperado 0000000000000000…, recibido [0-9a-f]{16}…\. /);
    assert.equal(endpoint.count("/releases/limpera") - downloads, 3);
    await page.waitForFunction(() => !document.getElementById("btn-update-apply").disabled);
    assert.equal(await apply.textContent(), "Atualizar");
    assert.equal(await page.locator("#update-bar").isVisible(), true);
    assert.equal(server.proc.exitCode, null, "the program keeps running");
    page.expectClean();
    await page.close();
  } finally {
    endpoint.state.installerDelayMs = 0;
    await server.stop();
  }
});

test("a successful apply announces the restart and shuts the program down, which the updater then replaces", async () => {
  // A copy of the program that the updater may replace, and as the "new
  // release" a tiny program that ends at once with success.
  const installDir = mkdtempSync(join(tmpdir(), "limpera-e2e-install-"));
  const program = join(installDir, "limpera");
  copyFileSync(env().bin, program);
  chmodSync(program, 0o755);
  endpoint.state.installer = Buffer.from("#!/bin/sh\nexit 0\n");
  endpoint.offer("1.6.0");
  const server = await startLimpera({ bin: program, extraEnv: endpoint.env });
  try {
    const page = await openPage(browser, server, { realUpdate: true });
    await waitBooted(page);
    await page.locator("#update-bar").waitFor({ state: "visible" });
    const apply = page.locator("#btn-update-apply");
    await apply.click();
    await apply.click();
    const done = await waitToast(page, "Baixada.");
    assert.equal(done.text, "Baixada. Aplicando e reiniciando…");
    assert.doesNotMatch(done.cls, /\b(ok|err|warn)\b/);
    assert.equal(await page.locator("#update-bar").isVisible(), false);
    // The page asks for the shutdown about 1.6 s later; the program ends.
    const ended = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    assert.deepEqual(ended, { code: 0, signal: null }, "the program did not shut down");
    await page.close();

    // The updater saw the end and put the new release in place.
    const deadline = Date.now() + 20000;
    while (readFileSync(program).toString() !== endpoint.state.installer.toString() && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(readFileSync(program).toString(), endpoint.state.installer.toString());
    assert.equal(existsSync(join(installDir, "limpera.old")), true);
  } finally {
    await server.stop();
    rmSync(installDir, { recursive: true, force: true });
  }
});
