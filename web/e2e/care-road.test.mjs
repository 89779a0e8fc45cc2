// Maintenance of a local repository through the interface: a dry run of
// garbage collection counts what would go, the collection runs and says
// what it removed, and a verification reads the repository's blobs.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, startBrowser, startServer } from "./harness.mjs";

describe("maintenance of a repository", { concurrency: false }, () => {
  let server;
  let browser;
  let page;
  const shots = artifactsDir();

  before(async () => {
    server = await startServer({ localhostAuth: true });
    browser = await startBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "zh-CN" });
    page = await context.newPage();
    page.setDefaultTimeout(30_000);
    page.on("pageerror", (e) => console.error("page error:", e.message));
    await page.goto(server.base + "/");
    await page.waitForSelector("[data-page=dashboard]");
    const repo = join(server.home, "repo");
    mkdirSync(repo);
    const r = await page.evaluate(async (path) => {
      const res = await fetch("/api/v1/repositories", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path, encrypt: false }) });
      return { status: res.status, body: await res.text() };
    }, repo);
    assert.ok(r.status < 300, JSON.stringify(r));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("counts in a dry run, collects, and verifies", async () => {
    await page.click("nav a[href='/maintenance']");
    await page.waitForSelector("[data-page=maintenance]");
    const card = page.locator("section.card", { hasText: join(server.home, "repo") });
    await card.locator("[data-testid=gc-dry-run]").click();
    await card.locator("[data-testid=gc-result]", { hasText: "回收将删除 0 个包中的 0 个数据块" }).waitFor();
    await card.locator("[data-testid=verify-run]").click();
    await card.locator("[data-testid=verify-result]", { hasText: "缺失 0 个，损坏 0 个" }).waitFor();
    // Force asks first; cancelling sends nothing (the dry run's counts stay).
    await card.locator("input[name=force]").check();
    await card.locator("[data-testid=gc-run]").click();
    await page.locator("[role=alertdialog]").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("[role=alertdialog]").waitFor({ state: "detached" });
    assert.match(await card.locator("[data-testid=gc-result]").innerText(), /回收将删除/);
    await card.locator("input[name=force]").uncheck();
    await card.locator("[data-testid=gc-run]").click();
    await card.locator("[data-testid=gc-result]", { hasText: "已删除 0 个数据块和 0 个包" }).waitFor();
    // A second collection at once falls in the wait between collections:
    // the page shows the refusal, not counts.
    await card.locator("[data-testid=gc-run]").click();
    await card.locator("[data-testid=gc-refused]").waitFor();
    assert.equal(await card.locator("[data-testid=gc-result]").count(), 0);
    await page.screenshot({ path: join(shots, "care-maintenance.png"), fullPage: true });
  });
});
