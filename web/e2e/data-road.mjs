// The steps of the main road that need the data routes (repositories,
// folder browser, sources, backup run, snapshots, files, restore). Each
// step is skipped, saying which route it waits for, while the server lacks
// that route; a step whose predecessor failed or was skipped is skipped too.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";

// The folder that is backed up: nested folders, a non-ASCII name, files of
// a few sizes with random bytes (so a wrong chunk cannot go unnoticed).
function makeFixture(root) {
  const files = {
    "readme.txt": Buffer.from("Tarnel Backup end-to-end fixture\n"),
    "照片/假期.bin": randomBytes(300_000),
    "docs/reports/2026/q1.bin": randomBytes(70_000),
    "docs/empty.txt": Buffer.alloc(0),
  };
  for (const [rel, data] of Object.entries(files)) {
    mkdirSync(join(root, rel, ".."), { recursive: true });
    writeFileSync(join(root, rel), data);
  }
  return files;
}

export function dataRoad(ctx) {
  let broken = false;
  const step = (name, routes, body) =>
    it(name, async (t) => {
      const missing = routes.filter((n) => !ctx.routes[n]);
      if (missing.length) {
        broken = true;
        return t.skip(`waits for the server's ${missing.join(", ")} route(s)`);
      }
      if (broken) return t.skip("an earlier step did not run");
      try {
        await body(ctx.page());
      } catch (e) {
        broken = true;
        await ctx.shot(`failed-${name.replace(/\W+/g, "-")}`).catch(() => {});
        throw e;
      }
    });

  const home = () => ctx.server.home;
  const state = {};

  // In the folder picker: from the places, the home folder, then each
  // folder by name (made when `create` says so), then "choose".
  async function pick(page, field, names, create = []) {
    await page.click(`[data-testid=browse-${field}]`);
    const picker = page.locator("[data-testid=folder-picker]");
    await picker.waitFor();
    await picker.getByRole("button", { name: /主文件夹|Home folder/ }).click();
    for (const n of names) {
      if (create.includes(n)) {
        await picker.locator("input[name=new_folder]").fill(n);
        await picker.locator("button[type=submit]").click();
      } else {
        await picker.locator(`button[data-name="${n}"]`).click();
      }
      await page.waitForFunction((want) => document.querySelector("[data-testid=folder-picker] code")?.textContent?.endsWith("/" + want), n);
    }
    await ctx.shot(`picker-${field}`);
    await picker.locator("[data-testid=picker-choose]").click();
    await picker.waitFor({ state: "detached" });
  }

  step("adds an unencrypted local repository", ["repositories", "fsBrowse"], async (page) => {
    await page.click("nav a[href='/repositories']");
    await page.waitForSelector("[data-page=repositories]");
    await page.click("[data-testid=add-repo]");
    // A typed folder that does not exist is refused with a text that names
    // it (the create route would answer only "Internal server error"), and
    // the error stays alone after the next, emptied try.
    const missing = join(home(), "no-such-folder");
    await page.fill("input[name=repo_path]", missing);
    await page.uncheck("input[name=encrypt]");
    await page.click("[data-testid=repo-save]");
    const form = page.locator("[data-testid=repo-form]");
    await form.locator("[role=alert]").waitFor();
    assert.match(await form.locator("[role=alert]").innerText(), /no-such-folder/);
    await page.fill("input[name=repo_path]", "");
    await page.click("[data-testid=repo-save]");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=repo-form] [role=alert]").length === 1 && !document.querySelector("[data-testid=repo-form] [role=alert]").textContent.includes("no-such-folder"));
    await page.check("input[name=encrypt]");
    await pick(page, "repo_path", ["repo"], ["repo"]);
    state.repo = join(home(), "repo");
    assert.equal(await page.inputValue("input[name=repo_path]"), state.repo);
    await page.fill("input[name=repo_name]", "E2E repository");
    await page.uncheck("input[name=encrypt]");
    await page.click("[data-testid=repo-save]");
    await page.waitForSelector(`[data-repo="${state.repo}"]`);
    assert.equal(await page.locator(`[data-repo="${state.repo}"] [data-testid=repo-type]`).innerText(), "本地文件夹");
    await ctx.shot("repositories");
  });

  step("adds a folder source through the folder picker", ["sources", "fsBrowse"], async (page) => {
    state.src = join(home(), "docs-to-keep");
    state.files = makeFixture(state.src);
    await page.click("nav a[href='/sources']");
    await page.waitForSelector("[data-page=sources]");
    await page.click("[data-testid=add-source]");
    await page.waitForSelector("[data-testid=source-form]");
    // A folder typed letter by letter names the source after its last part,
    // and one that does not exist is refused with a text that names it.
    await page.locator("input[name=source_path]").pressSequentially(join(home(), "no-such-source"));
    assert.equal(await page.inputValue("input[name=source_name]"), "no-such-source");
    await page.check(`input[name=repo][value="${state.repo}"]`);
    await page.click("[data-testid=source-save]");
    const refused = page.locator("[data-testid=source-form] [role=alert]");
    await refused.waitFor();
    assert.match(await refused.innerText(), /no-such-source/);
    await page.uncheck(`input[name=repo][value="${state.repo}"]`);
    await page.fill("input[name=source_path]", "");
    await pick(page, "source_path", ["docs-to-keep"]);
    assert.equal(await page.inputValue("input[name=source_path]"), state.src);
    assert.equal(await page.inputValue("input[name=source_name]"), "docs-to-keep");
    await page.check(`input[name=repo][value="${state.repo}"]`);
    await page.selectOption("select[name=schedule]", "manual");
    await page.click("[data-testid=preview]");
    const preview = page.locator("[data-testid=preview-result]");
    await preview.waitFor();
    assert.match(await preview.innerText(), /4/); // four files
    await ctx.shot("source-new");
    await page.click("[data-testid=source-save]");
    await page.waitForSelector("[data-page=source]");
    state.sourceId = Number(new URL(page.url()).pathname.split("/").pop());
    assert.ok(state.sourceId > 0, page.url());
  });

  step("runs a backup and sees it completed in the history", ["backupRun", "sessions"], async (page) => {
    await page.click("[data-testid=run-backup]");
    // Progress, then the run's end, or straight the end for a short run.
    await page.waitForSelector(`[data-testid=progress-${state.sourceId}], [data-testid=run-finished]`, { timeout: 60_000 });
    await ctx.shot("backup-running");
    await page.waitForSelector("[data-testid=run-finished][data-phase=complete]", { timeout: 120_000 });
    await page.click("nav a[href='/sessions']");
    const row = page.locator("[data-testid=session-list] tr[data-status]").first();
    await row.waitFor();
    // The session record is closed just after the run's last progress.
    if ((await row.getAttribute("data-status")) === "running") {
      await page.waitForFunction(
        () => fetch("/api/v1/sessions?limit=1").then((r) => r.json()).then((p) => p.items?.[0]?.status !== "running"),
        undefined,
        { polling: 500, timeout: 30_000 },
      );
      await page.reload();
      await row.waitFor();
    }
    assert.equal(await row.getAttribute("data-status"), "completed");
    await ctx.shot("history");
  });

  step("browses the snapshot", ["snapshots", "files"], async (page) => {
    const t0 = Date.now();
    await page.click("nav a[href='/snapshots']");
    const first = page.locator("[data-testid=snapshot-list] tr[data-snapshot]").first();
    await first.waitFor();
    state.snapshot = Number(await first.getAttribute("data-snapshot"));
    await first.locator("a").click();
    await page.waitForSelector('[data-testid=file-list] tr[data-entry="照片"]');
    const shown = Date.now() - t0;
    const a0 = Date.now();
    const r = await page.evaluate(
      async ([s, t]) => (await fetch(`/api/v1/files?source_id=${s}&snapshot=${t}`)).status,
      [state.sourceId, state.snapshot],
    );
    console.log(`timing: snapshot listing visible after ${shown} ms; the /api/v1/files call alone takes ${Date.now() - a0} ms (status ${r})`);
    const names = await page.locator("[data-testid=file-list] tr[data-entry]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-entry")));
    assert.deepEqual([...names].sort(), ["docs", "readme.txt", "照片"].sort());
    await page.click('[data-testid=file-list] tr[data-entry="照片"] .entry-name button');
    await page.waitForSelector('[data-testid=file-list] tr[data-entry="假期.bin"]');
    await ctx.shot("snapshot-browse");
    // On a phone-sized screen a file name keeps to one line (the table
    // scrolls sideways) and the history button shows its icon only.
    await page.setViewportSize({ width: 390, height: 844 });
    const lines = await page.locator('[data-testid=file-list] tr[data-entry="假期.bin"] .entry-name .break').evaluate((el) => el.getClientRects().length > 1 ? 99 : Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
    assert.equal(lines, 1, "the file name wraps");
    assert.equal(await page.locator('[data-testid=file-list] tr[data-entry="假期.bin"] .wide-only').isVisible(), false);
    await ctx.shot("snapshot-browse-narrow");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  step("restores one file to a new folder with the same bytes", ["restore", "fsBrowse"], async (page) => {
    await page.check('[data-testid=file-list] tr[data-entry="假期.bin"] input[type=checkbox]');
    await page.click("[data-testid=restore-selected]");
    await page.waitForSelector("[data-page=restore]");
    await pick(page, "dest_path", ["restored"], ["restored"]);
    await page.click("[data-testid=restore-start]");
    const task = page.locator("[data-task]").first();
    await task.waitFor();
    await page.waitForSelector("[data-task][data-status=completed], [data-task][data-status=failed]", { timeout: 120_000 });
    await ctx.shot("restore");
    assert.equal(await task.getAttribute("data-status"), "completed");
    const got = readFileSync(join(home(), "restored", "照片", "假期.bin"));
    assert.ok(got.equals(state.files["照片/假期.bin"]), "the restored file has other bytes");
  });
}
