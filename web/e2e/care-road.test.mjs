// Care of a local repository through the interface: a retention preview
// lists the snapshots that go, and applying it deletes exactly those; a dry
// run of garbage collection counts what would go, the collection runs and
// says what it removed, a second one at once is refused, and a verification
// reads the repository's blobs.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, openPage, startBrowser, startServer } from "./harness.mjs";

describe("maintenance of a repository", { concurrency: false }, () => {
  let server;
  let browser;
  let page;
  const shots = artifactsDir();

  before(async () => {
    server = await startServer({ localhostAuth: true });
    browser = await startBrowser();
    page = await openPage(browser);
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

  // Calls a route from the page (the browser is trusted, so no session).
  const call = (method, path, body) =>
    page.evaluate(
      async ([m, p, b]) => {
        const res = await fetch(p, { method: m, headers: { "Content-Type": "application/json" }, body: b === undefined ? undefined : JSON.stringify(b) });
        return { status: res.status, body: await res.json().catch(() => null) };
      },
      [method, path, body],
    );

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
    const refused = card.locator("[data-testid=gc-refused]");
    await refused.waitFor();
    assert.equal(await card.locator("[data-testid=gc-result]").count(), 0);
    // The refusal is the server's reason with the wait it names, and the
    // button stays off while the wait lasts.
    assert.match(await refused.innerText(), /后可再次运行/);
    assert.doesNotMatch(await refused.innerText(), /代码 internal_error/);
    assert.equal(await card.locator("[data-testid=gc-run]").isDisabled(), true);
    await page.screenshot({ path: join(shots, "care-maintenance.png"), fullPage: true });
  });

  it("previews a retention policy and deletes exactly what the preview listed", async () => {
    const folder = join(server.home, "docs");
    mkdirSync(folder);
    const src = await call("POST", "/api/v1/sources", { path: folder, name: "docs", schedule: "manual", retention: "keep_all", repo_paths: [join(server.home, "repo")] });
    assert.ok(src.status < 300, JSON.stringify(src));
    const id = (src.body.source ?? src.body).id;
    // Two snapshots, each with a change. Runs of one source are at least
    // 30 s apart: a run refused as too recent is asked again.
    for (let i = 0; i < 2; i++) {
      writeFileSync(join(folder, "note.txt"), `version ${i}\n`);
      const before = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body?.total ?? 0;
      const deadline = Date.now() + 90_000;
      let run = await call("POST", "/api/v1/backup/run", { source_id: id, trigger: "manual" });
      while (run.status === 429 && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 1000));
        run = await call("POST", "/api/v1/backup/run", { source_id: id, trigger: "manual" });
      }
      assert.ok(run.status < 300, JSON.stringify(run));
      while (Date.now() < deadline && ((await call("GET", `/api/v1/snapshots?source_id=${id}`)).body?.total ?? 0) <= before) {
        await new Promise((r) => setTimeout(r, 200));
      }
    }
    const all = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body;
    assert.equal(all.total, 2, JSON.stringify(all));
    await page.goto(`${server.base}/sources/${id}`);
    const card = page.locator("#retention");
    await card.locator("input[name=retention_policy][value=custom]").check();
    await card.locator("input[name=retention_keepLast]").fill("1");
    await card.locator("[data-testid=retention-preview]").click();
    await card.locator("[data-testid=retention-summary]").waitFor();
    assert.match(await card.locator("[data-testid=retention-summary]").innerText(), /将删除 1 个快照，保留 1 个/);
    const rows = card.locator("[data-testid=retention-rows] tbody tr");
    assert.equal(await rows.count(), 2);
    assert.equal(await card.locator("tr[data-goes='1']").count(), 1);
    assert.match(await card.locator("tr[data-goes='0']").innerText(), /最近 1 个之一/);
    // Apply asks with the count; the one kept is the newest.
    await card.locator("[data-testid=retention-apply]").click();
    const dialog = page.locator("[role=alertdialog]");
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /删除 2 个快照中的 1 个/);
    await dialog.locator("[data-testid=confirm-ok]").click();
    await card.locator(".notice.ok", { hasText: "已删除 1 个快照" }).waitFor();
    const left = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body;
    assert.equal(left.total, 1, JSON.stringify(left));
    const newest = Math.max(...all.items.map((x) => x.timestamp ?? x.snapshot_time ?? 0));
    const kept = left.items[0].timestamp ?? left.items[0].snapshot_time;
    assert.equal(kept, newest);
    // The policy is the source's now.
    const stored = (await call("GET", `/api/v1/sources/${id}`)).body;
    assert.equal(stored.retention, "custom");
    assert.equal(JSON.parse(stored.retention_custom).keep_last, 1);
    await page.screenshot({ path: join(shots, "care-retention.png"), fullPage: true });
  });

  it("deletes the remaining snapshot from the list after showing what it frees", async () => {
    const id = (await call("GET", "/api/v1/sources")).body.find((s) => s.name === "docs").id;
    await page.goto(`${server.base}/snapshots?source=${id}`);
    await page.locator("[data-testid=snapshot-list] tbody tr").first().waitFor();
    assert.equal(await page.locator("[data-testid=snapshot-list] tbody tr").count(), 1);
    await page.click("[data-testid=snapshot-delete]");
    const dialog = page.locator("[role=dialog]");
    await dialog.locator("[data-testid=snapshot-space]").waitFor();
    assert.match(await dialog.locator("[data-testid=snapshot-space]").innerText(), /约可释放/);
    await dialog.locator("[data-testid=snapshot-delete-ok]").click();
    await dialog.waitFor({ state: "detached" });
    // The list reloads without the snapshot.
    await page.locator("[data-testid=snapshot-list]").waitFor({ state: "detached" });
    const left = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body;
    assert.equal(left.total, 0, JSON.stringify(left));
  });
});
