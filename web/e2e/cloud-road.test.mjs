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
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, openPage, startBrowser, startServer } from "./harness.mjs";

// Starts cloud_servers DIR and waits for its "ready" line.
async function startCloudServers() {
  const bin = process.env.TARNEL_CLOUD_SERVERS_BIN;
  if (!bin) throw new Error("TARNEL_CLOUD_SERVERS_BIN names no cloud_servers (run through ctest)");
  const dir = mkdtempSync(join(tmpdir(), "tarnel-cloud-servers-"));
  const child = spawn(bin, [dir], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`cloud_servers did not get ready:\n${output}`)), 120_000);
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
      reject(new Error(`cloud_servers ended (${code}):\n${output}`));
    });
  });
  const env = Object.fromEntries(
    readFileSync(join(dir, "servers.env"), "utf8")
      .split("\n")
      .filter((l) => l.includes("="))
      .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
  return {
    dir,
    env,
    sftp: JSON.parse(readFileSync(join(dir, "sftp.json"), "utf8")),
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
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
  const sftpFolder = `tarnel-e2e-${process.pid}`;
  const shots = artifactsDir();
  const shot = (name) => page.screenshot({ path: join(shots, `cloud-${name}.png`), fullPage: true });
  const api = (path) => page.evaluate(async (p) => (await fetch(p)).json(), path);

  before(async () => {
    cloud = await startCloudServers();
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
    await shot("s3-saved");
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
    await shot("sftp-host-key");
    await dialog.locator("[data-testid=host-key-trust]").click();
    // Trusted: the test runs again by itself and passes.
    await page.locator(".notice.ok", { hasText: "连接正常" }).waitFor();
    await page.click("[data-testid=backend-save]");
    await page.locator(".notice.ok", { hasText: "fixture sftp" }).waitFor();
    const sftp = (await api("/api/v1/cloud/backends")).find((b) => b.name === "fixture sftp");
    assert.equal(sftp?.type, "sftp");
    assert.match(await page.locator("section.card", { hasText: "fixture sftp" }).innerText(), /SFTP/);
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
    await shot("cloud-repositories");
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
    assert.deepEqual(names.sort(), ["fixture s3", "fixture sftp"]);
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
    await shot("webhook-sent");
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
    assert.match(await page.locator("[data-page=syncs]").innerText(), /没有等待重试的上传/);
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
    await card.locator("[data-testid=cli-uninstall]").click();
    await card.locator("[data-testid=cli-install]").waitFor();
    assert.equal((await api("/api/v1/settings/cli-status")).installed, false);
    assert.equal(existsSync(join(server.home, ".local", "bin", "tarnel")), false);
    assert.match(await card.locator("[data-testid=cli-line]").innerText(), /--ca-file ca\.crt/);
  });
});
