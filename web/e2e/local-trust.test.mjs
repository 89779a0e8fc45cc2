// The server as it starts by default: browsers on its own computer are
// trusted without a login. The interface opens straight into the
// application, says why logging out changes nothing here, and sets the
// first web password (for other computers) from the settings.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, startBrowser, startServer } from "./harness.mjs";

describe("web interface on a server that trusts this computer", { concurrency: false }, () => {
  let server;
  let browser;
  let page;
  const shots = artifactsDir();
  const shot = (name) => page.screenshot({ path: join(shots, `trusted-${name}.png`), fullPage: true });

  before(async () => {
    server = await startServer({ localhostAuth: true });
    browser = await startBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "zh-CN" });
    page = await context.newPage();
    page.setDefaultTimeout(15_000);
    page.on("pageerror", (e) => console.error("page error:", e.message));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("opens the application without a login, and offers no logout without a password", async () => {
    await page.goto(server.base + "/");
    await page.waitForSelector("[data-page=dashboard]");
    assert.equal(await page.locator("[data-testid=logout]").count(), 0);
    await shot("no-logout");
  });

  it("sets the first web password in the settings and shows it set", async () => {
    await page.click("nav a[href='/settings']");
    const card = page.locator("#password");
    const submit = card.locator("[data-testid=password-save]");
    await submit.waitFor();
    assert.equal((await submit.innerText()).trim(), "设置密码");
    assert.equal(await card.locator("input[name=current_password]").count(), 0);
    await card.locator("input[name=new_password]").fill("correct horse 42");
    await card.locator("input[name=new_password2]").fill("correct horse 42");
    await submit.click();
    // The page stays (this browser needs no session) and shows the new
    // state: the password is set, the fields are empty, the next change
    // asks for the current password.
    await card.locator("input[name=current_password]").waitFor();
    assert.match(await card.innerText(), /已设置密码/);
    assert.match(await card.innerText(), /密码已保存/);
    assert.equal(await card.locator("input[name=new_password]").inputValue(), "");
    assert.equal((await submit.innerText()).trim(), "更改密码");
    const st = await page.evaluate(async () => (await fetch("/api/v1/auth/status")).json());
    assert.equal(st.has_password, true);
    await shot("password-set");
    // Now there is a session to end; a logout of this trusted browser says
    // why the application stays.
    await page.click("[data-testid=logout]");
    const notice = page.locator("[data-testid=trusted-local]");
    await notice.waitFor();
    assert.match(await notice.innerText(), /本机访问受信任/);
    assert.equal(await page.locator("[data-page=dashboard]").count(), 1);
    await shot("logout");
  });
});
