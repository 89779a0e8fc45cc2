// The pages of cloud storage, uploads, health, notifications and the
// command-line client, against a real server and the real S3, SFTP and
// WebDAV servers of the test fixtures (cloud_servers, started here): each
// backend is tested before it is saved, the SFTP server's key is compared
// with what ssh-keygen prints for it and trusted in the dialog, a backend is
// deleted with its name typed, a webhook receiver on 127.0.0.1 gets the test
// send, the patrol is started by hand, and the client goes on the PATH and
// off it again.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, backupAndWait, openPage, pageCall, pageProblems, startBrowser, startServer } from "./harness.mjs";

// Starts a fixture program (cloud_servers DIR, cloud_fakes DIR) named by
// an environment setting, waits for its "ready" line and reads the settings
// file it writes.
async function startFixture(setting, envFile) {
  const bin = process.env[setting];
  if (!bin) throw new Error(`${setting} names no fixture program (run through ctest)`);
  const dir = mkdtempSync(join(tmpdir(), "tarnel-cloud-fixture-"));
  const child = spawn(bin, [dir], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bin} did not get ready:\n${output}`)), 120_000);
    child.stdout.on("data", (d) => {
      output += d;
      if (output.includes("ready")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.stderr.on("data", (d) => (output += d));
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${bin} ended (${code}):\n${output}`));
    });
  });
  const env = Object.fromEntries(
    readFileSync(join(dir, envFile), "utf8")
      .split("\n")
      .filter((l) => l.includes("="))
      .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
  return {
    dir,
    env,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startCloudServers() {
  const f = await startFixture("TARNEL_CLOUD_SERVERS_BIN", "servers.env");
  return { ...f, sftp: JSON.parse(readFileSync(join(f.dir, "sftp.json"), "utf8")) };
}

// A receiver that records the requests it gets.
async function startReceiver() {
  const got = [];
  const srv = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      got.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${srv.address().port}/hook`, got, close: () => new Promise((r) => srv.close(r)) };
}

describe("cloud storage, uploads, health, notifications and the client", { concurrency: false }, () => {
  let cloud;
  let server;
  let browser;
  let page;
  let receiver;
  let fakes;
  const sftpFolder = `tarnel-e2e-${process.pid}`;
  const shots = artifactsDir();
  const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  const api = (path) => page.evaluate(async (p) => (await fetch(p)).json(), path);

  before(async () => {
    cloud = await startCloudServers();
    // The OAuth2 providers' fakes: their settings point the sign-in flows
    // and backends of the server started below at them.
    fakes = await startFixture("TARNEL_CLOUD_FAKES_BIN", "fakes.env");
    Object.assign(process.env, fakes.env);
    receiver = await startReceiver();
    // The fixtures listen on 127.0.0.1, which the server refuses as an
    // endpoint unless told that internal endpoints are meant.
    process.env.TARNEL_ALLOW_INTERNAL_ENDPOINTS = "1";
    server = await startServer({ localhostAuth: true });
    browser = await startBrowser();
    page = await openPage(browser);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await receiver?.close();
    await cloud?.stop();
    await fakes?.stop();
    rmSync(join(homedir(), sftpFolder), { recursive: true, force: true });
  });

  it("shows the new pages in the menu", async () => {
    await page.goto(server.base + "/");
    await page.waitForSelector("[data-page=dashboard]");
    for (const p of ["/storage", "/syncs", "/health", "/notifications"]) {
      await page.locator(`nav a[href='${p}']`).waitFor();
    }
  });

  it("tests an S3 backend before saving it, and saves it", async () => {
    await page.click("nav a[href='/storage']");
    await page.waitForSelector("[data-page=storage]");
    await page.click("[data-testid=add-backend]");
    const save = page.locator("[data-testid=backend-save]");
    // Nothing filled: the form names the missing field and sends nothing.
    await page.click("[data-testid=backend-test]");
    await page.locator("[data-field=name] .field-error").waitFor();
    assert.equal(await save.isDisabled(), true);
    const e = cloud.env;
    await page.fill("input[name=name]", "fixture s3");
    await page.fill("input[name=endpoint]", e.S3_ENDPOINT);
    await page.fill("input[name=region]", e.S3_REGION);
    await page.fill("input[name=access_key]", e.S3_ACCESS_KEY);
    await page.fill("input[name=secret_key]", e.S3_SECRET_KEY);
    // A bucket the server does not have fails the test with the server's
    // reason, and Save stays off.
    await page.fill("input[name=bucket]", "no-such-bucket");
    await page.click("[data-testid=backend-test]");
    await page.locator(".notice.error", { hasText: "NoSuchBucket" }).waitFor();
    assert.equal(await save.isDisabled(), true);
    await page.fill("input[name=bucket]", e.S3_BUCKET);
    await page.click("[data-testid=backend-test]");
    await page.locator(".notice.ok", { hasText: "连接正常" }).waitFor();
    await save.click();
    await page.locator(".notice.ok", { hasText: "fixture s3" }).waitFor();
    const list = await api("/api/v1/cloud/backends");
    const s3 = list.find((b) => b.name === "fixture s3");
    assert.ok(s3, JSON.stringify(list));
    assert.equal(s3.type, "s3");
    // The card shows the type's own name and never the secret.
    const card = page.locator("section.card", { hasText: "fixture s3" });
    assert.match(await card.innerText(), /S3/);
    assert.doesNotMatch(await page.content(), new RegExp(e.S3_SECRET_KEY));
    await shot("w3-storage-list");
  });

  it("shows the SFTP server's key as ssh-keygen prints it, trusts it in the dialog and then saves", async () => {
    const printed = execFileSync("ssh-keygen", ["-lf", join(cloud.dir, "sftp_host_key.pub")], { encoding: "utf8" });
    const fingerprint = printed.split(/\s+/).find((w) => w.startsWith("SHA256:"));
    assert.ok(fingerprint, printed);
    await page.click("[data-testid=add-backend]");
    await page.selectOption("select[name=type]", "sftp");
    await page.fill("input[name=name]", "fixture sftp");
    await page.fill("input[name=host]", cloud.sftp.host);
    await page.fill("input[name=port]", String(cloud.sftp.port));
    await page.fill("input[name=username]", cloud.sftp.username);
    await page.fill("textarea[name=private_key]", cloud.sftp.private_key);
    // The fixture's own folder (the login's home is the machine's).
    await page.fill("input[name=base_path]", cloud.sftp.base_path);
    await page.click("[data-testid=backend-test]");
    const dialog = page.locator("[role=dialog]");
    await dialog.locator("[data-testid=host-key]").waitFor();
    assert.equal((await dialog.locator("[data-testid=host-key-fingerprint]").innerText()).trim(), fingerprint);
    assert.match(await dialog.innerText(), new RegExp(String(cloud.sftp.port)));
    await shot("w3-storage-sftp-hostkey");
    await dialog.locator("[data-testid=host-key-trust]").click();
    // Trusted: the test runs again by itself and passes.
    await page.locator(".notice.ok", { hasText: "连接正常" }).waitFor();
    await page.click("[data-testid=backend-save]");
    await page.locator(".notice.ok", { hasText: "fixture sftp" }).waitFor();
    const sftp = (await api("/api/v1/cloud/backends")).find((b) => b.name === "fixture sftp");
    assert.equal(sftp?.type, "sftp");
    assert.match(await page.locator("section.card", { hasText: "fixture sftp" }).innerText(), /SFTP/);
  });

  it("signs in to Google Drive at the provider's fake page and saves the storage", async () => {
    await page.click("nav a[href='/storage']");
    await page.waitForSelector("[data-page=storage]");
    await page.click("[data-testid=add-backend]");
    await page.selectOption("select[name=type]", "googledrive");
    await page.fill("input[name=name]", "my drive");
    // The sign-in opens the provider's page in a new tab; the fake approves
    // at once and sends the browser back to the server with the code, and
    // the form, seeing the session done, saves the storage.
    await page.click("[data-testid=oauth-sign-in]");
    await page.locator("section.card", { hasText: "my drive" }).waitFor({ timeout: 60_000 });
    for (const other of page.context().pages()) if (other !== page) await other.close().catch(() => {});
    const drive = (await api("/api/v1/cloud/backends")).find((b) => b.name === "my drive");
    assert.equal(drive?.type, "googledrive", JSON.stringify(drive));
    await shot("w3-storage-oauth");
  });

  it("makes an encrypted repository in a new folder of each storage, each card naming the storage's type", async () => {
    await page.click("nav a[href='/repositories']");
    await page.waitForSelector("[data-page=repositories]");
    // A repository's folder is taken from the storage's top, which for the
    // SFTP fixture is the login's home folder: its folder there has a name
    // of this run's own and is removed afterwards.
    for (const [name, label, folder] of [
      ["fixture s3", "S3", "team/new"],
      ["fixture sftp", "SFTP", sftpFolder + "/new"],
    ]) {
      await page.click("[data-testid=add-repo]");
      const form = page.locator("[data-testid=repo-form]");
      await form.locator("select[name=repo_where]").selectOption({ label: `${name} (${label})` });
      await form.locator("input[name=repo_base_path]").fill(folder);
      await form.locator("input[name=repo_name]").fill(`${name} repo`);
      await form.locator("input[name=repo_password]").fill("correct horse 42");
      await form.locator("input[name=repo_password2]").fill("correct horse 42");
      await form.locator("[data-testid=repo-save]").click();
      const card = page.locator("section.card", { hasText: `${name} repo` });
      await card.waitFor();
      assert.equal((await card.locator("[data-testid=repo-type]").innerText()).trim(), label);
      // Just made with its password: unlocked, so no "Unlock" is offered.
      assert.equal(await card.locator("[data-testid=repo-lock]").getAttribute("data-locked"), "false");
      assert.equal(await card.getByRole("button", { name: "解锁" }).count(), 0);
    }
    const repos = await api("/api/v1/repositories");
    const cloud = repos.filter((r) => r.path.startsWith("cloud://"));
    assert.equal(cloud.length, 2, JSON.stringify(repos));
    assert.deepEqual(cloud.map((r) => r.path.replace(/^cloud:\/\/\d+\//, "")).sort(), [sftpFolder + "/new", "team/new"].sort());
    for (const r of cloud) assert.equal(r.encrypted, true);
    assert.ok(existsSync(join(homedir(), sftpFolder, "new")), "the SFTP repository's folder was made");
    await shot("w3-repo-new-cloud");
  });

  it("backs up to a local, an S3 and an SFTP repository, restores from each cloud one byte for byte, and holds uploads while paused", async () => {
    const call = pageCall(page);
    const local = join(server.home, "local-repo");
    mkdirSync(local);
    assert.ok((await call("POST", "/api/v1/repositories", { path: local, encrypt: false })).status < 300);
    const s3 = (await api("/api/v1/repositories")).find((r) => r.path.startsWith("cloud://") && r.path.endsWith("team/new")).path;
    const sftp = (await api("/api/v1/repositories")).find((r) => r.path.startsWith("cloud://") && r.path.endsWith(sftpFolder + "/new")).path;
    const folder = join(server.home, "papers");
    mkdirSync(folder);
    const files = { "a.txt": Buffer.from("first paper\n"), "b.bin": Buffer.from(Array.from({ length: 50_000 }, (_, i) => (i * 7) % 251)) };
    for (const [n, d] of Object.entries(files)) writeFileSync(join(folder, n), d);
    const src = await call("POST", "/api/v1/sources", { path: folder, name: "papers", enabled: true, schedule: "manual", retention: "keep_all", repo_paths: [local, s3, sftp] });
    assert.ok(src.status < 300, JSON.stringify(src));
    const id = (src.body.source ?? src.body).id;
    await backupAndWait(call, id);
    // The uploads to S3 and SFTP end complete (they may wait in the retry
    // list first).
    const uploaded = async (repo) => {
      const deadline = Date.now() + 120_000;
      while (Date.now() < deadline) {
        const snap = (await call("GET", `/api/v1/snapshots?source_id=${id}&limit=1`)).body.items[0];
        const t = (snap.targets ?? []).find((x) => x.repo_path === repo);
        if (t && /complete|success/.test(t.status ?? t.sync_status ?? "")) return snap;
        await page.waitForTimeout(500);
      }
      throw new Error(`the upload to ${repo} did not complete`);
    };
    const snap = await uploaded(s3);
    await uploaded(sftp);
    const time = snap.timestamp ?? snap.snapshot_time;
    for (const [repo, name] of [
      [s3, "s3"],
      [sftp, "sftp"],
    ]) {
      await page.goto(`${server.base}/restore?source=${id}&snapshot=${time}`);
      const form = page.locator("[data-testid=restore-form]");
      await form.locator("select[name=repo_path]").selectOption(repo);
      const out = join(server.home, `from-${name}`);
      await page.fill("input[name=dest_path]", out);
      const before = ((await call("GET", "/api/v1/restore/tasks")).body ?? []).length;
      await page.click("[data-testid=restore-start]");
      // The newest task is listed first, once listed; an earlier one may
      // have ended already.
      await page.waitForFunction(
        (n) => document.querySelectorAll("[data-task]").length > n && /^(completed|failed)$/.test(document.querySelector("[data-task]")?.getAttribute("data-status") ?? ""),
        before,
        { timeout: 120_000 },
      );
      if (name === "s3") await shot("w3-restore-from-cloud");
      assert.equal(await page.locator("[data-task]").first().getAttribute("data-status"), "completed", name);
      for (const [n, d] of Object.entries(files)) assert.ok(readFileSync(join(out, n)).equals(d), `${n} restored from ${name} has other bytes`);
    }
    // Paused, the S3 copy of the next run waits; resumed, it goes up.
    await page.click("nav a[href='/syncs']");
    await page.waitForSelector("[data-page=syncs]");
    const row = page.locator(`[data-testid=pause-${id}]`, { hasText: "team/new" });
    await row.getByRole("button", { name: "暂停" }).click();
    await row.locator(".badge.warn").waitFor();
    const paused = (await call("GET", `/api/v1/pending-syncs/paused-repos?source_ids=${id}`)).body;
    assert.ok(JSON.stringify(paused).includes("team/new"), JSON.stringify(paused));
    // A run while paused leaves the S3 copy waiting in the retry list.
    writeFileSync(join(folder, "c.txt"), "written while paused\n");
    await backupAndWait(call, id);
    const held = (await call("GET", `/api/v1/snapshots?source_id=${id}&limit=1`)).body.items[0];
    const heldTime = held.timestamp ?? held.snapshot_time;
    assert.notEqual(heldTime, time, "the run while paused made a new snapshot");
    await shot("w3-syncs-paused");
    // The repository's card says whose uploads to it are paused.
    await page.click("nav a[href='/repositories']");
    const card = page.locator(`dl[data-repo="${s3}"]`);
    assert.match(await card.locator("[data-testid=repo-paused]").innerText(), /papers/);
    assert.equal(await page.locator(`dl[data-repo="${local}"] [data-testid=repo-paused]`).count(), 0);
    // Connecting the storage's folder as an existing repository finds the
    // source that backs up there, already in use here.
    await page.getByRole("button", { name: "连接已有仓库" }).click();
    await page.selectOption("select[name=connect_where]", { label: "fixture s3 (S3)" });
    await page.fill("input[name=connect_base_path]", "team/new");
    await page.locator("[data-testid=connect-cloud] button[type=submit]").click();
    const found = page.locator("[data-testid=cloud-sources-found] li", { hasText: "papers" });
    await found.waitFor();
    assert.equal(await found.locator(".badge.ok").count(), 1);
    await page.goto(`${server.base}/snapshots/${id}/${heldTime}`);
    const upload = page.locator(`[data-testid=snapshot-uploads] tr[data-repo="${s3}"]`);
    await upload.and(page.locator("[data-status=pending]")).waitFor();
    assert.match(await upload.innerText(), /已暂停/);
    const waiting = (await call("GET", `/api/v1/pending-syncs?source_id=${id}`)).body.items.find((p) => p.repo_path === s3);
    assert.match(waiting?.error_msg ?? "", /paused/, JSON.stringify(waiting));
    // Resumed, "Retry upload" on the snapshot's page puts it up.
    await page.click("nav a[href='/syncs']");
    await row.getByRole("button", { name: "恢复" }).click();
    await row.locator(".badge.ok").waitFor();
    await page.goto(`${server.base}/snapshots/${id}/${heldTime}`);
    await upload.getByRole("button").click();
    await upload.and(page.locator("[data-status=complete]")).waitFor({ timeout: 120_000 });
    const after = (await call("GET", `/api/v1/snapshots?source_id=${id}&limit=1`)).body.items[0];
    const target = (after.targets ?? []).find((x) => x.repo_path === s3);
    assert.equal(target?.status, "complete", JSON.stringify(after.targets));
  });

  it("keeps an upload refused for a wrong S3 key in the retry list, and Retry completes it once the key is right", async () => {
    const call = pageCall(page);
    const backend = (await api("/api/v1/cloud/backends")).find((b) => b.name === "fixture s3");
    const s3 = (await api("/api/v1/repositories")).find((r) => r.path.startsWith(`cloud://${backend.id}/`) && r.path.endsWith("team/new")).path;
    const id = (await api("/api/v1/sources")).find((x) => x.name === "papers").id;
    const wrong = await call("PATCH", `/api/v1/cloud/backends/${backend.id}`, { access_key: "NOT-A-KNOWN-KEY" });
    assert.ok(wrong.status < 300, JSON.stringify(wrong));
    writeFileSync(join(server.home, "papers", "d.txt"), "written with a wrong key\n");
    await backupAndWait(call, id);
    const snap = (await call("GET", `/api/v1/snapshots?source_id=${id}&limit=1`)).body.items[0];
    const when = new Date(Math.floor(snap.timestamp / 1e6) * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
    // The upload's failure lands in the retry list with its kind.
    let entry;
    for (const deadline = Date.now() + 120_000; Date.now() < deadline; await page.waitForTimeout(500)) {
      const items = (await call("GET", `/api/v1/pending-syncs?source_id=${id}`)).body.items ?? [];
      entry = items.find((p) => p.repo_path === s3 && p.snapshot_timestamp === when && p.error_msg && p.status !== "syncing");
      if (entry) break;
    }
    assert.ok(entry, "the refused upload waits in the retry list");
    assert.equal(entry.error_kind, "auth", JSON.stringify(entry));
    await page.click("nav a[href='/syncs']");
    const row = page.locator(`[data-testid=pending-${entry.id}]`);
    await row.waitFor();
    assert.match(await row.innerText(), /存储拒绝了登录或密钥/);
    await shot("w3-syncs-pending");
    // The key put right, Retry on the row uploads it.
    const right = await call("PATCH", `/api/v1/cloud/backends/${backend.id}`, { access_key: cloud.env.S3_ACCESS_KEY });
    assert.ok(right.status < 300, JSON.stringify(right));
    await row.getByRole("button").click();
    for (const deadline = Date.now() + 120_000; Date.now() < deadline; await page.waitForTimeout(500)) {
      const got = (await call("GET", `/api/v1/pending-syncs?source_id=${id}`)).body.items.find((p) => p.id === entry.id);
      if (got?.status === "complete") break;
      if (Date.now() + 600 > deadline) assert.fail(`the retried upload did not complete: ${JSON.stringify(got)}`);
    }
    const after = (await call("GET", `/api/v1/snapshots?source_id=${id}&limit=1`)).body.items[0];
    assert.equal((after.targets ?? []).find((x) => x.repo_path === s3)?.status, "complete", JSON.stringify(after.targets));
  });

  it("saves a WebDAV backend and deletes it only once its name is typed", async () => {
    const e = cloud.env;
    await page.click("nav a[href='/storage']");
    await page.waitForSelector("[data-page=storage]");
    await page.click("[data-testid=add-backend]");
    await page.selectOption("select[name=type]", "webdav");
    await page.fill("input[name=name]", "fixture dav");
    await page.fill("input[name=url]", e.WEBDAV_URL);
    await page.fill("input[name=username]", e.WEBDAV_USER);
    await page.fill("input[name=password]", e.WEBDAV_PASSWORD);
    await page.click("[data-testid=backend-test]");
    await page.locator(".notice.ok", { hasText: "连接正常" }).waitFor();
    await page.click("[data-testid=backend-save]");
    const card = page.locator("section.card", { hasText: "fixture dav" });
    await card.waitFor();
    assert.match(await card.innerText(), /WebDAV/);
    await card.locator("button.danger").click();
    const dialog = page.locator("[role=dialog]");
    const ok = dialog.locator("[data-testid=delete-backend-ok]");
    await ok.waitFor();
    await dialog.getByText("没有仓库使用它").waitFor();
    assert.equal(await ok.isDisabled(), true);
    await dialog.locator("input[name=confirm_name]").fill("fixture da");
    assert.equal(await ok.isDisabled(), true);
    await dialog.locator("input[name=confirm_name]").fill("fixture dav");
    await ok.click();
    await page.locator(".notice.ok", { hasText: "已删除" }).waitFor();
    const names = (await api("/api/v1/cloud/backends")).map((b) => b.name);
    assert.deepEqual(names.sort(), ["fixture s3", "fixture sftp", "my drive"]);
  });

  it("sends a webhook test to a receiver on this computer and shows the outcome", async () => {
    await page.click("nav a[href='/notifications']");
    await page.waitForSelector("[data-page=notifications]");
    await page.check("input[name=webhook_enabled]");
    await page.fill("input[name=webhook_url]", "ftp://nowhere");
    await page.locator("form", { has: page.locator("input[name=webhook_url]") }).locator("button[type=submit]").click();
    await page.locator("[data-field=webhook_url] .field-error").waitFor();
    await page.fill("input[name=webhook_url]", receiver.url);
    await page.locator("form", { has: page.locator("input[name=webhook_url]") }).locator("button[type=submit]").click();
    await page.locator(".notice.ok", { hasText: "Webhook 已保存" }).waitFor();
    await page.click("[data-testid=test-webhook]");
    await page.locator("[data-testid=test-webhook-outcome]", { hasText: "测试已发送" }).waitFor();
    assert.equal(receiver.got.length, 1, JSON.stringify(receiver.got));
    assert.equal(receiver.got[0].method, "POST");
    assert.equal(receiver.got[0].url, "/hook");
    await shot("w3-notify-test");
  });

  it("shows the health score, and starts the patrol by hand", async () => {
    await page.click("nav a[href='/health']");
    await page.waitForSelector("[data-page=health]");
    await page.locator("[data-testid=overall-score]").waitFor();
    assert.match(await page.locator("[data-testid=overall-score]").innerText(), /\/ 100/);
    await page.click("[data-testid=patrol-run]");
    await page.locator(".notice.ok", { hasText: "巡检即将开始" }).waitFor();
    // The patrol's own state says whether it ran; its history fills once
    // it has.
    const deadline = Date.now() + 60_000;
    let status;
    while (Date.now() < deadline) {
      status = await api("/api/v1/oversight/patrol");
      if (status.last_run_time && !status.is_running) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(status?.last_run_time, JSON.stringify(status));
    await page.locator("[data-testid=patrol-state]", { hasText: "上次" }).waitFor();
  });

  it("shows the uploads page with its counts", async () => {
    await page.click("nav a[href='/syncs']");
    await page.waitForSelector("[data-page=syncs]");
    await page.locator("[data-testid=syncs-summary]").waitFor();
    // The upload held while paused and the one refused for its key,
    // both retried, are listed as done, and nothing waits any more.
    const summary = await page.locator("[data-testid=syncs-summary]").innerText();
    assert.match(summary, /等待中\s*0/);
    assert.match(summary, /已放弃\s*0/);
    const done = page.locator("tr[data-testid^=pending-]", { hasText: "team/new" });
    assert.ok((await done.count()) >= 2, "the paused and the refused upload are both listed");
    for (const r of await done.all()) assert.match(await r.innerText(), /已完成/);
  });

  it("names every control, reaches each by the keyboard and shows no English on the Chinese storage, repository, upload and settings pages", async () => {
    const found = [];
    for (const path of ["/storage", "/repositories", "/syncs", "/notifications", "/health", "/settings"]) {
      await page.goto(server.base + path);
      await page.waitForSelector("[data-page]");
      await page.waitForLoadState("networkidle");
      const names = ["papers", "fixture s3", "fixture sftp", "my drive", "repo", "team/new"];
      for (const p of await pageProblems(page, { zh: true, names })) found.push(`${path}: ${p}`);
    }
    assert.deepEqual(found, []);
  });

  it("puts the command-line client on the PATH and takes it off again", async () => {
    await page.click("nav a[href='/settings']");
    const card = page.locator("#cli");
    await card.locator("[data-testid=cli-status]").waitFor();
    assert.match(await card.innerText(), /不在 PATH 中/);
    await card.locator("[data-testid=cli-install]").click();
    await card.locator("[data-testid=cli-uninstall]").waitFor();
    const st = await api("/api/v1/settings/cli-status");
    assert.equal(st.installed, true, JSON.stringify(st));
    // The link is in the server's own home folder and leads to the client.
    const link = join(server.home, ".local", "bin", "tarnel");
    assert.equal(realpathSync(link), realpathSync(st.path));
    await shot("w3-cli-installed");
    await card.locator("[data-testid=cli-uninstall]").click();
    await card.locator("[data-testid=cli-install]").waitFor();
    assert.equal((await api("/api/v1/settings/cli-status")).installed, false);
    assert.equal(existsSync(join(server.home, ".local", "bin", "tarnel")), false);
    assert.match(await card.locator("[data-testid=cli-line]").innerText(), /--ca-file ca\.crt/);
  });
});
