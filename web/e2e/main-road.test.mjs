// The main road in a real browser against a real server: first password,
// log out, log in, settings; then (once the data routes exist) a
// repository, a source picked in the folder browser, a backup, its history,
// the snapshot's files and the restore of one file, compared byte for byte.
// Every page is saved as a screenshot.

import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";
import { join } from "node:path";
import { artifactsDir, hasRoute, startBrowser, startServer } from "./harness.mjs";
import { dataRoad } from "./data-road.mjs";

const FIRST_PASSWORD = "correct horse 42";
const PASSWORD = "battery staple 77";

// The six-digit code of a base32 TOTP secret for one 30-second step, as an
// authenticator app makes it (HMAC-SHA1, dynamic truncation).
function totpCode(secret, step) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret.replace(/=+$/, "")) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const mac = createHmac("sha1", key).update(msg).digest();
  const off = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

// Codes for successive uses of one secret. The server accepts a code of its
// own step or of a neighbouring one, and never a step again: each use takes
// the step after the last one used, once that is at most one step ahead of
// the clock (a third use within one step waits for the next step).
function totpCodes(secret) {
  let last = -Infinity;
  return async () => {
    while (last + 1 > Math.floor(Date.now() / 30_000) + 1) await sleep(200);
    last = Math.max(last + 1, Math.floor(Date.now() / 30_000));
    return totpCode(secret, last);
  };
}

describe("web interface main road", { concurrency: false }, () => {
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  let browser;
  let page;
  const shots = artifactsDir();
  let n = 0;
  const shot = async (name) => {
    n++;
    await page.screenshot({ path: join(shots, `${String(n).padStart(2, "0")}-${name}.png`), fullPage: true });
  };
  const ctx = {};

  before(async () => {
    server = await startServer();
    browser = await startBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "zh-CN" });
    page = await context.newPage();
    page.setDefaultTimeout(15_000);
    page.on("pageerror", (e) => console.error("page error:", e.message));
    Object.assign(ctx, { server, page: () => page, shot, password: PASSWORD });
    ctx.routes = {
      repositories: await hasRoute(server.base, "/api/v1/repositories"),
      fsBrowse: await hasRoute(server.base, "/api/v1/fs/browse"),
      sources: await hasRoute(server.base, "/api/v1/sources"),
      backupRun: await hasRoute(server.base, "/api/v1/backup/run"),
      snapshots: await hasRoute(server.base, "/api/v1/snapshots"),
      files: await hasRoute(server.base, "/api/v1/files"),
      restore: await hasRoute(server.base, "/api/v1/restore"),
      sessions: await hasRoute(server.base, "/api/v1/sessions"),
    };
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("serves the built interface, not the fixed page", async () => {
    const r = await fetch(server.base + "/");
    const html = await r.text();
    assert.equal(r.status, 200);
    assert.doesNotMatch(html, /Web UI not available/);
    assert.match(html, /<div id="app"><\/div>/);
    assert.match(r.headers.get("content-security-policy") ?? "", /script-src 'self'/);
    const js = html.match(/\/assets\/[^"]+\.js/)?.[0];
    assert.ok(js, "index.html names its script");
    const a = await fetch(server.base + js);
    assert.equal(a.headers.get("content-type"), "application/javascript; charset=utf-8");
    assert.equal(a.headers.get("cache-control"), "public, max-age=31536000, immutable");
    // A client-side route reloads into the application.
    const deep = await (await fetch(server.base + "/sources/7")).text();
    assert.match(deep, /<div id="app">/);
  });

  it("first run: sets the password on this machine", async () => {
    await page.goto(server.base + "/");
    await page.waitForSelector("[data-page=setup]");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    await shot("setup");
    await page.fill("input[name=password]", "short1");
    await page.fill("input[name=password2]", "short1");
    await page.click("button[type=submit]");
    await page.waitForSelector("[role=alert]");
    await page.fill("input[name=password]", FIRST_PASSWORD);
    await page.fill("input[name=password2]", FIRST_PASSWORD);
    await page.click("button[type=submit]");
    await page.waitForSelector("[data-page=dashboard]");
    await page.waitForSelector("[data-testid=stat-sources]");
    await shot("dashboard");
  });

  it("logs out", async () => {
    await page.click("[data-testid=logout]");
    await page.waitForSelector("[data-page=login]");
    // The session is gone on the server too.
    const st = await page.evaluate(async () => (await fetch("/api/v1/auth/status")).json());
    assert.equal(st.authenticated, false);
    await shot("login");
  });

  it("logs in, after a wrong password shows the server's message", async () => {
    await page.fill("input[name=password]", "wrong password 1");
    await page.click("button[type=submit]");
    const alert = page.locator("[role=alert]");
    await alert.waitFor();
    assert.match(await alert.innerText(), /Authentication failed/);
    // Without two-step login the refusal names no code.
    assert.match(await alert.innerText(), /密码错误/);
    assert.doesNotMatch(await alert.innerText(), /验证码/);
    await shot("login-refused");
    await page.fill("input[name=password]", FIRST_PASSWORD);
    await page.click("button[type=submit]");
    await page.waitForSelector("[data-page=dashboard]");
  });

  it("settings: switching to English changes the texts and stays after a reload", async () => {
    await page.click("nav a[href='/settings']");
    await page.waitForSelector("[data-page=settings]");
    await page.waitForSelector("select[name=language]");
    await shot("settings");
    await page.selectOption("select[name=language]", "en");
    await page.click("[data-testid=settings-save]");
    await page.waitForFunction(() => document.querySelector("nav a[href='/settings']")?.textContent?.includes("Settings"));
    await page.reload();
    await page.waitForSelector("[data-page=settings]");
    await page.waitForFunction(() => document.documentElement.lang === "en");
    assert.match(await page.locator("h1").innerText(), /Settings/);
    const s = await page.evaluate(async () => (await fetch("/api/v1/settings")).json());
    assert.equal(s.language, "en");
    await shot("settings-en");
    // The API token is masked until "Show", then shown in full to this
    // machine.
    const masked = await page.locator("[data-testid=api-token]").innerText();
    assert.match(masked, /^•+$/, `token masked: ${masked}`);
    await page.click("[data-testid=token-show]");
    const token = await page.locator("[data-testid=api-token]").innerText();
    assert.ok(token.length >= 32 && !token.includes("•") && !token.includes("****"), `token shown: ${token}`);
    // A backup window the server cannot read is refused beside its field,
    // before anything is sent.
    const windowField = page.locator("[data-field=backup_window]");
    await page.fill("input[name=backup_window]", "25:99-xx");
    await page.click("[data-testid=settings-save]");
    await windowField.locator(".field-error").waitFor();
    assert.match(await windowField.locator(".field-error").innerText(), /00 to 23/);
    await shot("form-error-beside-field");
    assert.equal((await page.evaluate(async () => (await fetch("/api/v1/settings")).json())).backup_window, s.backup_window);
    await page.fill("input[name=backup_window]", "");
    await page.waitForFunction(() => !document.querySelector("[data-field=backup_window] .field-error"));
    // Settings names an address a browser can open, never 0.0.0.0.
    const address = await page.locator("[data-testid=api-address]").innerText();
    assert.doesNotMatch(address, /0\.0\.0\.0/);
    assert.match(address, /^https?:\/\/[^/]+:\d+$/);
    // Back to the default language for the rest of the road: the choice
    // applies at once, without Save.
    await page.selectOption("select[name=language]", "zh-CN");
    await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
    await page.waitForFunction(async () => (await (await fetch("/api/v1/settings")).json()).language === "zh-CN");
  });

  it("settings: two-factor login is set up, asked for at the next login, and turned off", async () => {
    await page.click("nav a[href='/settings']");
    await page.waitForSelector("[data-testid=totp-state]");
    await page.click("#totp button.primary");
    const secret = (await page.locator("[data-testid=totp-secret]").innerText()).trim();
    assert.match(secret, /^[A-Z2-7]{32}$/);
    const next = totpCodes(secret);
    // A wrong code is refused with the server's message and changes nothing.
    await page.fill("input[name=totp_code]", "000000" === totpCode(secret, Math.floor(Date.now() / 30_000)) ? "111111" : "000000");
    await page.click("#totp button[type=submit]");
    await page.locator("#totp [role=alert]").waitFor();
    await page.fill("input[name=totp_code]", await next());
    await page.click("#totp button[type=submit]");
    await page.waitForSelector("input[name=totp_disable_code]");
    assert.equal((await page.evaluate(async () => (await fetch("/api/v1/auth/totp/status")).json())).totp_enabled, true);
    await shot("totp-on");

    await page.click("[data-testid=logout]");
    await page.waitForSelector("[data-page=login]");
    await page.fill("input[name=password]", FIRST_PASSWORD);
    await page.click("button[type=submit]");
    // The password alone is not enough: the form asks for the code.
    await page.waitForSelector("input[name=totp]");
    await shot("login-totp");
    await page.fill("input[name=totp]", await next());
    await page.click("button[type=submit]");
    await page.waitForSelector("[data-page=dashboard]");

    await page.click("nav a[href='/settings']");
    await page.waitForSelector("input[name=totp_disable_code]");
    await page.fill("input[name=totp_password]", FIRST_PASSWORD);
    await page.fill("input[name=totp_disable_code]", await next());
    await page.click("#totp button[type=submit]");
    await page.click("[data-testid=confirm-ok]");
    await page.waitForFunction(() => !document.querySelector("input[name=totp_disable_code]"));
    assert.equal((await page.evaluate(async () => (await fetch("/api/v1/auth/totp/status")).json())).totp_enabled, false);
  });

  it("settings: the web password is changed with the current one, which ends the session", async () => {
    await page.click("nav a[href='/settings']");
    const card = page.locator("#password");
    await card.locator("input[name=current_password]").waitFor();
    await card.locator("input[name=new_password]").fill(PASSWORD);
    await card.locator("input[name=new_password2]").fill(PASSWORD);
    // A wrong current password is refused with the server's message; the
    // session goes on.
    await card.locator("input[name=current_password]").fill("not the password 9");
    await card.locator("button[type=submit]").click();
    assert.match(await card.locator("[role=alert]").innerText(), /Authentication failed/);
    assert.equal(await page.locator("[data-page=settings]").count(), 1);
    await card.locator("input[name=current_password]").fill(FIRST_PASSWORD);
    await card.locator("button[type=submit]").click();
    await page.waitForSelector("[data-page=login]");
    await shot("password-changed");
    // (The old password is not tried: the failed tries of this road already
    // come close to the login limiter's count.)
    await page.fill("input[name=password]", PASSWORD);
    await page.click("button[type=submit]");
    // Back in the application, on the page of the address.
    await page.waitForSelector("[data-page=settings]");
  });

  it("works at a narrow width: the navigation opens from the menu button", async () => {
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto(server.base + "/");
    await page.waitForSelector("[data-page=dashboard]");
    assert.equal(await page.locator("nav.sidenav").isVisible(), false);
    await page.click(".menu-btn");
    assert.equal(await page.locator("nav.sidenav").isVisible(), true);
    await shot("narrow-menu");
    await page.click("nav a[href='/settings']");
    await page.waitForSelector("[data-page=settings]");
    assert.equal(await page.locator("nav.sidenav").isVisible(), false);
    // Nothing is wider than the screen.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
    await shot("narrow-settings");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  dataRoad(ctx);
});
