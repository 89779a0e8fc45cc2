// Care of a local repository through the interface: a retention preview
// lists the snapshots that go, and applying it deletes exactly those; a dry
// run of garbage collection counts what would go, the collection runs and
// says what it removed, a second one at once is refused, and a verification
// reads the repository's blobs.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, backupAndWait, openPage, pageCall, startBrowser, startServer } from "./harness.mjs";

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

  const call = (...a) => pageCall(page)(...a);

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
    await page.screenshot({ path: join(shots, "w3-gc-done.png"), fullPage: true });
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
    await page.screenshot({ path: join(shots, "w3-gc-refused.png"), fullPage: true });
  });

  it("previews a retention policy and deletes exactly what the preview listed", async () => {
    const folder = join(server.home, "docs");
    mkdirSync(folder);
    const src = await call("POST", "/api/v1/sources", { path: folder, name: "docs", schedule: "manual", retention: "keep_all", repo_paths: [join(server.home, "repo")] });
    assert.ok(src.status < 300, JSON.stringify(src));
    const id = (src.body.source ?? src.body).id;
    // Two snapshots, each with a change.
    for (let i = 0; i < 2; i++) {
      writeFileSync(join(folder, "note.txt"), `version ${i}\n`);
      await backupAndWait(call, id);
    }
    const all = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body;
    assert.equal(all.total, 2, JSON.stringify(all));
    await page.goto(`${server.base}/sources/${id}`);
    // A run asked again at once falls within the 30 s after the last one:
    // one message with the wait, saying nothing starts by itself, and the
    // button off while the wait lasts (no slow-down notice besides).
    await page.click("[data-testid=run-backup]");
    const refusedRun = page.locator("[data-testid=run-refused]");
    await refusedRun.waitFor();
    assert.match(await refusedRun.innerText(), /不会自行开始/);
    assert.match(await refusedRun.innerText(), /后可再次运行/);
    assert.equal(await page.locator("[data-testid=run-backup]").isDisabled(), true);
    assert.doesNotMatch(await page.locator("main").innerText(), /服务器要求放慢速度/);
    await page.screenshot({ path: join(shots, "w3-rate-limited.png"), fullPage: true });
    const card = page.locator("#retention");
    await card.locator("input[name=retention_policy][value=custom]").check();
    await card.locator("input[name=retention_keepLast]").fill("1");
    await card.locator("[data-testid=retention-preview]").click();
    await card.locator("[data-testid=retention-summary]").waitFor();
    assert.match(await card.locator("[data-testid=retention-summary]").innerText(), /将删除 1 个快照，保留 1 个/);
    await page.screenshot({ path: join(shots, "w3-retention-preview.png"), fullPage: true });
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
  });

  it("mounts the snapshot from its page, reads a file through the mount and unmounts it", async () => {
    const id = (await call("GET", "/api/v1/sources")).body.find((s) => s.name === "docs").id;
    const snap = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body.items[0];
    const time = snap.timestamp ?? snap.snapshot_time;
    await page.goto(`${server.base}/snapshots/${id}/${time}`);
    await page.locator("[data-testid=mount]").click();
    const where = page.locator("[data-testid=mounted-at]");
    await where.waitFor({ timeout: 60_000 });
    const point = (await where.innerText()).trim();
    const list = (await call("GET", "/api/v1/mount/list")).body;
    assert.equal(list.length, 1, JSON.stringify(list));
    // A FUSE mount is a folder; a WebDAV one an address on this computer.
    if (list[0].mount_type === "fuse") {
      assert.equal(readFileSync(join(point, "note.txt"), "utf8"), "version 1\n");
    } else {
      assert.match(point, /^http:\/\/127\.0\.0\.1:/);
    }
    await page.keyboard.press("Escape");
    await page.click("nav a[href='/mounts']");
    await page.waitForSelector("[data-page=mounts]");
    await page.locator(`[data-testid=mount-${id}-${time}]`).waitFor();
    await page.screenshot({ path: join(shots, "w3-mounts.png"), fullPage: true });
    await page.locator("[data-testid=unmount]").click();
    await page.locator("[data-page=mounts] .notice.ok").waitFor();
    assert.deepEqual((await call("GET", "/api/v1/mount/list")).body, []);
  });

  it("filters the activity log by level and source and shows the server's log", async () => {
    await page.click("nav a[href='/logs']");
    await page.waitForSelector("[data-page=logs]");
    await page.locator("[data-testid=log-stats]").waitFor();
    await page.locator("[data-testid=log-entries] tbody tr").first().waitFor();
    const id = (await call("GET", "/api/v1/sources")).body.find((s) => s.name === "docs").id;
    await page.selectOption("select[name=source]", String(id));
    await page.selectOption("select[name=level]", "info");
    // Every entry shown is the source's, of that level, as the route says.
    const want = (await call("GET", `/api/v1/logs?source_id=${id}&level=info&limit=50`)).body;
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=log-entries] tbody tr").length === n, Math.min(50, want.items?.length ?? 0));
    assert.ok((want.items ?? []).every((e) => e.source_id === id && e.level === "info"), JSON.stringify(want).slice(0, 400));
    await page.locator("[data-testid=load-raw-log]").click();
    await page.locator("[data-testid=raw-log]").waitFor();
    assert.match(await page.locator("[data-testid=raw-log]").innerText(), /level=/);
    await page.screenshot({ path: join(shots, "w3-logs.png"), fullPage: true });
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
    await page.screenshot({ path: join(shots, "w3-snapshot-delete.png"), fullPage: true });
    await dialog.locator("[data-testid=snapshot-delete-ok]").click();
    await dialog.waitFor({ state: "detached" });
    // The list reloads without the snapshot.
    await page.locator("[data-testid=snapshot-list]").waitFor({ state: "detached" });
    const left = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body;
    assert.equal(left.total, 0, JSON.stringify(left));
  });

  it("says on the run and the source that a link was not followed, naming it", async () => {
    const folder = join(server.home, "linked");
    mkdirSync(folder);
    writeFileSync(join(folder, "real.txt"), "a file\n");
    symlinkSync(join(folder, "real.txt"), join(folder, "shortcut"));
    const repo = join(server.home, "repo");
    const src = await call("POST", "/api/v1/sources", { path: folder, name: "linked", enabled: true, schedule: "manual", retention: "keep_all", repo_paths: [repo] });
    assert.ok(src.status < 300, JSON.stringify(src));
    const id = (src.body.source ?? src.body).id;
    await backupAndWait(call, id);
    const run = (await call("GET", `/api/v1/sessions?source_id=${id}&limit=1`)).body.items[0];
    assert.equal(run.skipped_links, 1, JSON.stringify(run));
    await page.goto(`${server.base}/sessions/${encodeURIComponent(run.id)}`);
    const links = page.locator("[data-testid=skipped-links]");
    await links.waitFor();
    assert.match(await links.innerText(), /1 个链接未跟随/);
    assert.match(await links.innerText(), /shortcut/);
    await page.screenshot({ path: join(shots, "w3-links-skipped.png"), fullPage: true });
    await page.goto(`${server.base}/sources/${id}`);
    await page.locator("[data-testid=source-last-status] [data-testid=skipped-links]").waitFor();
  });
});
