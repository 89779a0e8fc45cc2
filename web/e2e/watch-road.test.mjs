// The watch over a repository through the interface: a restore drill run
// by hand reaches its record; a source whose manifest folder was removed is
// diagnosed, its repair asks before it runs and the next diagnosis is
// clean; a run that replaced 300 files locks deletions, every page shows
// the banner and confirming the anomaly releases it; a flipped byte in a
// blob raises a verification alert after the patrol; and each optional
// page whose service answers 503 says so in both languages.

import assert from "node:assert/strict";
import { mkdirSync, openSync, readSync, readdirSync, rmSync, statSync, writeSync, closeSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, backupAndWait, openPage, pageCall, pageProblems, startBrowser, startServer } from "./harness.mjs";

const FILES = 300;

// Every file below a folder, as paths.
function walk(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    return e.isDirectory() ? walk(p) : e.isFile() ? [p] : [];
  });
}

describe("the watch over a repository", { concurrency: false }, () => {
  let server;
  let browser;
  let page;
  let repo;
  let folder;
  let id;
  // When the last backup of the source ended: runs are at least 30 s apart.
  let lastRun = 0;
  const spacing = async () => {
    while (Date.now() - lastRun < 31_000) await page.waitForTimeout(500);
  };
  const shots = artifactsDir();
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const call = (...a) => pageCall(page)(...a);

  before(async () => {
    server = await startServer({ localhostAuth: true });
    browser = await startBrowser();
    page = await openPage(browser);
    await page.goto(server.base + "/");
    await page.waitForSelector("[data-page=dashboard]");
    repo = join(server.home, "repo");
    mkdirSync(repo);
    const r = await call("POST", "/api/v1/repositories", { path: repo, encrypt: false });
    assert.ok(r.status < 300, JSON.stringify(r));
    folder = join(server.home, "work");
    for (let i = 0; i < FILES; i++) {
      mkdirSync(join(folder, `d${i % 10}`), { recursive: true });
      writeFileSync(join(folder, `d${i % 10}`, `f${i}.txt`), `file ${i} first version\n`);
    }
    const src = await call("POST", "/api/v1/sources", { path: folder, name: "work", enabled: true, schedule: "manual", retention: "keep_all", repo_paths: [repo] });
    assert.ok(src.status < 300, JSON.stringify(src));
    id = (src.body.source ?? src.body).id;
    await backupAndWait(call, id);
    lastRun = Date.now();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("runs a restore drill by hand and shows its record", async () => {
    await page.click("nav a[href='/safety']");
    await page.waitForSelector("[data-page=safety]");
    await page.locator("[data-testid=run-drill]").click();
    // The page follows the drill to its record without a reload.
    const row = page.locator("[data-testid=drills] tbody tr").first();
    await row.waitFor({ timeout: 120_000 });
    assert.match(await row.innerText(), /work/);
    assert.match(await row.innerText(), /通过/);
    await page.locator("[data-testid=run-drill]:not([disabled])").waitFor();
    await shot("w3-drills");
  });

  it("diagnoses a removed manifest folder, repairs it after asking, and the next diagnosis is clean", async () => {
    const manifests = walk(repo).filter((p) => p.endsWith(".json.zst") && p.includes("/manifests/"));
    assert.ok(manifests.length > 0, "the backup wrote a manifest");
    for (const dir of new Set(manifests.map((p) => join(p, "..")))) rmSync(dir, { recursive: true, force: true });
    await page.click("nav a[href='/health']");
    await page.waitForSelector("[data-page=health]");
    await page.locator("[data-testid=diagnose]").click();
    const finding = page.locator("[data-testid=finding-manifest]");
    await finding.waitFor();
    await finding.locator("[data-testid=repair-force_full_backup]").click();
    // The repair is destructive: the server asks, the dialog says what it
    // does, and nothing runs until "Confirm".
    const dialog = page.locator("[role=dialog]");
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Force a full backup/);
    await shot("w3-repair-confirm");
    const before = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body.total;
    await spacing();
    await dialog.locator("[data-testid=repair-confirm]").click();
    await dialog.waitFor({ state: "detached" });
    // The full backup writes a new manifest; then the diagnosis is clean.
    const deadline = Date.now() + 120_000;
    while (Date.now() < deadline && (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body.total <= before) await page.waitForTimeout(250);
    while (Date.now() < deadline && walk(repo).filter((p) => p.endsWith(".json.zst") && p.includes("/manifests/")).length === 0) await page.waitForTimeout(250);
    lastRun = Date.now();
    await page.locator("[data-testid=diagnose]").click();
    await page.locator("[data-testid=finding-manifest]").waitFor({ state: "detached" });
  });

  it("locks deletions after 300 files were replaced, shows the banner on every page, and confirming releases it", async () => {
    for (let i = 0; i < FILES; i++) writeFileSync(join(folder, `d${i % 10}`, `f${i}.txt`), `file ${i} replaced with other content\n`);
    await backupAndWait(call, id);
    lastRun = Date.now();
    await page.goto(server.base + "/sources");
    const banner = page.locator("[data-testid=lock-banner]");
    await banner.waitFor({ timeout: 60_000 });
    assert.match(await banner.innerText(), /work/);
    assert.match(await banner.innerText(), /大量文件同时被修改/);
    // Deletions are refused meanwhile.
    const gc = await call("POST", "/api/v1/retention/gc", { repo_path: repo, dry_run: false });
    assert.equal(gc.status, 423, JSON.stringify(gc));
    await page.click("nav a[href='/repositories']");
    await banner.waitFor();
    await banner.locator("a").click();
    await page.waitForSelector("[data-page=safety]");
    const pending = page.locator("[data-testid=anomalies] tbody tr").first();
    await pending.waitFor();
    await shot("w3-anomaly-lock");
    await pending.locator("[data-testid^=confirm-]").click();
    await page.locator("[data-testid=confirm-ok]").click();
    await banner.waitFor({ state: "detached" });
    const list = (await call("GET", "/api/v1/anomalies")).body;
    assert.equal(list.ransomware_locked, false, JSON.stringify(list));
  });

  it("raises a verification alert for a flipped byte in a blob once the patrol ran", async () => {
    const blobs = walk(repo).filter((p) => /\/[0-9a-f]{64}[^/]*$/.test(p) && !p.includes("/manifests/"));
    assert.ok(blobs.length > 0, "the repository holds blobs");
    const victim = blobs.sort((a, b) => statSync(b).size - statSync(a).size)[0];
    const fd = openSync(victim, "r+");
    const at = Math.floor(statSync(victim).size / 2);
    const b = Buffer.alloc(1);
    readSync(fd, b, 0, 1, at);
    b[0] ^= 0xff;
    writeSync(fd, b, 0, 1, at);
    closeSync(fd);
    await page.click("nav a[href='/health']");
    await page.waitForSelector("[data-page=health]");
    await page.locator("[data-testid=patrol-run]").click();
    const alert = page.locator("[data-testid=verify-alert]");
    await alert.waitFor({ timeout: 120_000 });
    assert.match(await alert.innerText(), /1 个损坏|损坏/);
    await shot("w3-health-alert");
  });

  it("names every control, reaches each by the keyboard and shows no English on a Chinese page", async () => {
    const snap = (await call("GET", `/api/v1/snapshots?source_id=${id}&limit=1`)).body.items[0];
    const paths = ["/", "/sources", `/sources/${id}`, "/snapshots", `/snapshots/${id}/${snap.timestamp}`, "/repositories", "/storage", "/maintenance", "/syncs", "/notifications", "/mounts", "/health", "/safety", "/logs", "/settings"];
    const found = [];
    for (const path of paths) {
      await page.goto(server.base + path);
      await page.waitForSelector("[data-page]");
      await page.waitForLoadState("networkidle");
      for (const p of await pageProblems(page, { zh: true, names: ["work"] })) found.push(`${path}: ${p}`);
    }
    assert.deepEqual(found, []);
  });

  it("says in both languages that a page's service is not running when its read answers 503", async () => {
    const pages = [
      ["/storage", "**/api/v1/cloud/backends*"],
      ["/syncs", "**/api/v1/pending-syncs/summary*"],
      ["/notifications", "**/api/v1/notify/config*"],
      ["/health", "**/api/v1/oversight/health*"],
      ["/safety", "**/api/v1/reliability*"],
      ["/logs", "**/api/v1/logs/stats*"],
      ["/mounts", "**/api/v1/mount/fuse-status*"],
    ];
    const unavailable = (route) =>
      route.fulfill({ status: 503, contentType: "application/json", body: '{"error":{"code":"service_unavailable","message":"Internal server error"}}' });
    for (const [, pattern] of pages) await page.route(pattern, unavailable);
    for (const [lang, word, file] of [
      ["zh-CN", "不可用", "w3-unavailable-zh"],
      ["en", "is not available", "w3-unavailable-en"],
    ]) {
      await page.evaluate((l) => localStorage.setItem("tarnel.lang", l), lang);
      const settings = (await call("GET", "/api/v1/settings")).body;
      const saved = await call("PUT", "/api/v1/settings", { ...settings, language: lang });
      assert.ok(saved.status < 300, JSON.stringify(saved));
      for (const [path] of pages) {
        await page.goto(server.base + path);
        const notice = page.locator("[data-testid=feature-unavailable]");
        await notice.waitFor();
        assert.match(await notice.innerText(), new RegExp(word), `${path} in ${lang}`);
        // The page stays in the menu: only a missing route hides it.
        assert.equal(await page.locator(`nav a[href='${path}']`).count(), 1, path);
      }
      await shot(file);
    }
    for (const [, pattern] of pages) await page.unroute(pattern);
  });
});
