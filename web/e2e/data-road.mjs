// The steps of the main road that need the data routes (repositories,
// folder browser, sources, backup run, snapshots, files, restore). Each
// step is skipped, saying which route it waits for, while the server lacks
// that route; a step whose predecessor failed or was skipped is skipped too.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "node:test";

// The folder that is backed up: nested folders, a non-ASCII name, a name
// with two spaces, an executable, files of a few sizes with random bytes
// (so a wrong chunk cannot go unnoticed).
const EXECUTABLE = "bin/run.sh";
const LONG_NAME = "long-" + "n".repeat(241) + ".txt";
function makeFixture(root) {
  const files = {
    "readme.txt": Buffer.from("Tarnel Backup end-to-end fixture\n"),
    "照片/假期.bin": randomBytes(300_000),
    "docs/reports/2026/q1.bin": randomBytes(70_000),
    "docs/empty.txt": Buffer.alloc(0),
    "docs/two  spaces.txt": Buffer.from("two spaces in the name\n"),
    [`docs/${LONG_NAME}`]: Buffer.from("a name of 250 characters\n"),
    [EXECUTABLE]: Buffer.from("#!/bin/sh\necho restored\n"),
  };
  for (const [rel, data] of Object.entries(files)) {
    mkdirSync(join(root, rel, ".."), { recursive: true });
    writeFileSync(join(root, rel), data);
    chmodSync(join(root, rel), rel === EXECUTABLE ? 0o755 : 0o644);
  }
  return files;
}

const modeOf = (p) => statSync(p).mode & 0o777;

export function dataRoad(ctx) {
  let broken = false;
  // `opts` are the test's options (a `todo` names a server mend this step
  // waits for: it runs and reports, and does not fail the road).
  const step = (name, routes, body, opts = {}) =>
    it(name, opts, async (t) => {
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

  step("adds a second repository", ["repositories", "fsBrowse"], async (page) => {
    await page.click("[data-testid=add-repo]");
    await pick(page, "repo_path", ["repo2"], ["repo2"]);
    state.repo2 = join(home(), "repo2");
    await page.fill("input[name=repo_name]", "E2E second");
    await page.uncheck("input[name=encrypt]");
    await page.click("[data-testid=repo-save]");
    await page.waitForSelector(`[data-repo="${state.repo2}"]`);
    // Each card says what its repository holds and whether it is locked.
    const card = page.locator(`[data-repo="${state.repo}"]`);
    assert.equal(await card.locator("[data-testid=repo-lock]").getAttribute("data-locked"), "false");
    await card.locator("[data-testid=repo-snapshots]").waitFor();
    assert.equal((await card.locator("[data-testid=repo-snapshots]").innerText()).trim(), "0");
    // The storage card lists no namespace or pseudo mounts.
    const drives = await page.locator(".drive strong").allInnerTexts();
    assert.ok(drives.length > 0 && drives.every((d) => !/^\/(proc|sys|dev|run)(\/|$)/.test(d) || d.startsWith("/run/media/")), drives.join(", "));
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
    // The refusal stands beside the folder field.
    assert.equal(await page.locator("[data-field=source_path] .field-error").count(), 1);
    await page.uncheck(`input[name=repo][value="${state.repo}"]`);
    await page.fill("input[name=source_path]", "");
    await pick(page, "source_path", ["docs-to-keep"]);
    assert.equal(await page.inputValue("input[name=source_path]"), state.src);
    assert.equal(await page.inputValue("input[name=source_name]"), "docs-to-keep");
    await page.check(`input[name=repo][value="${state.repo}"]`);
    await page.check(`input[name=repo][value="${state.repo2}"]`);
    // The hour list starts at 00.
    await page.selectOption("select[name=schedule]", "daily");
    assert.equal(await page.locator("select[name=hour] option").first().getAttribute("value"), "0");
    assert.equal(await page.locator("select[name=hour] option").count(), 24);
    await page.selectOption("select[name=schedule]", "manual");
    await page.click("[data-testid=preview]");
    const preview = page.locator("[data-testid=preview-result]");
    await preview.waitFor();
    assert.match(await preview.innerText(), new RegExp(`\\b${Object.keys(state.files).length}\\b`));
    await ctx.shot("source-new");
    await page.click("[data-testid=source-save]");
    await page.waitForSelector("[data-page=source]");
    state.sourceId = Number(new URL(page.url()).pathname.split("/").pop());
    assert.ok(state.sourceId > 0, page.url());
    // The new source's page says it was made.
    assert.match(await page.locator("[data-testid=source-created]").innerText(), /docs-to-keep/);
  });

  step("runs a backup to two repositories; the source page says completed without a reload", ["backupRun", "sessions"], async (page) => {
    const nFiles = Object.keys(state.files).length;
    assert.equal(await page.locator("[data-testid=source-last-status]").getAttribute("data-status"), "never");
    // A reload would lose this mark.
    await page.evaluate(() => (window.__sameDocument = true));
    await page.click("[data-testid=run-backup]");
    // Progress, then the run's end, or straight the end for a short run.
    await page.waitForSelector(`[data-testid=progress-${state.sourceId}], [data-testid=run-finished]`, { timeout: 60_000 });
    await ctx.shot("backup-running");
    await page.waitForSelector("[data-testid=run-finished][data-phase=complete]", { timeout: 120_000 });
    // The source's own record follows: its last result and figures.
    await page.waitForSelector("[data-testid=source-last-status][data-status=completed], [data-testid=source-last-status][data-status=success]", { timeout: 60_000 });
    await page.waitForFunction((n) => new RegExp(`\\b${n}\\b`).test(document.querySelector("[data-testid=source-size]")?.textContent ?? ""), nFiles, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => window.__sameDocument), true, "the page was reloaded");
    await ctx.shot("source-after-run");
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
    const run = await page.evaluate(() => fetch("/api/v1/sessions?limit=1").then((r) => r.json()).then((p) => p.items[0]));
    assert.deepEqual([run.total_files, [...run.repo_paths].sort()], [nFiles, [state.repo, state.repo2].sort()]);
    state.session = run;
    // Each repository's own figures are shown as such.
    await row.locator("a").first().click();
    await page.waitForSelector("[data-page=session]");
    const targets = page.locator("[data-testid=session-targets] li");
    await targets.first().waitFor();
    assert.equal(await targets.count(), 2);
    for (const text of await targets.allInnerTexts()) assert.match(text, new RegExp(`\\b${nFiles}\\b`));
    await ctx.shot("session-two-repositories");
  });

  // Runs after the backup step whatever its result, so the road goes on.
  it("the run's new, changed and deleted counts are the folder's, once, not summed over its two repositories", () => {
    assert.ok(state.session, "the backup step recorded its session");
    const n = Object.keys(state.files).length;
    assert.deepEqual(
      [state.session.total_files, state.session.new_files, state.session.changed_files, state.session.deleted_files],
      [n, n, 0, 0],
    );
  });

  step("browses the snapshot", ["snapshots", "files"], async (page) => {
    // An address naming no source or snapshot says so and offers nothing.
    for (const addr of ["/sources/987654", "/snapshots/987654/1765000000000000", "/snapshots/abc/0"]) {
      await page.goto(ctx.server.base + addr);
      await page.waitForSelector("[data-testid=not-found]");
      assert.equal(await page.locator("[data-testid=run-backup], [data-testid=restore-selected]").count(), 0, addr);
    }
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
    assert.deepEqual([...names].sort(), ["bin", "docs", "readme.txt", "照片"].sort());
    // A text file opens its preview; its download keeps its own name.
    await page.click('[data-testid=file-list] tr[data-entry="readme.txt"] [data-testid=open-file]');
    const preview = page.locator("[data-testid=file-preview]");
    await preview.locator("[data-testid=preview-text]").waitFor();
    assert.equal(await preview.locator("[data-testid=preview-text]").textContent(), state.files["readme.txt"].toString());
    assert.equal(await preview.locator("[data-testid=preview-download]").getAttribute("download"), "readme.txt");
    const disposition = await page.evaluate(async (href) => (await fetch(href)).headers.get("content-disposition"), await preview.locator("[data-testid=preview-download]").getAttribute("href"));
    assert.equal(disposition, "attachment; filename=readme.txt");
    await ctx.shot("file-preview");
    await page.keyboard.press("Escape");
    await preview.waitFor({ state: "detached" });
    // Two spaces in a name stay two spaces on the page.
    await page.click('[data-testid=file-list] tr[data-entry="docs"] .entry-name button');
    const spaced = page.locator('[data-testid=file-list] tr[data-entry="two  spaces.txt"] .entry-name .break');
    await spaced.waitFor();
    assert.equal(await spaced.innerText(), "two  spaces.txt");
    // A 250-character name keeps the row's last column in view.
    assert.equal(LONG_NAME.length, 250);
    const lastCell = await page.locator(`[data-testid=file-list] tr[data-entry="${LONG_NAME}"] td`).last().boundingBox();
    assert.ok(lastCell && lastCell.x + lastCell.width <= 1280, `last column at ${JSON.stringify(lastCell)}`);
    await page.click('[data-testid=file-list] tr:has(.linkish) .linkish');
    await page.waitForSelector('[data-testid=file-list] tr[data-entry="照片"]');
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

  step("restores the whole snapshot from the second repository with permissions kept", ["restore", "fsBrowse", "snapshots"], async (page) => {
    await page.goto(`${ctx.server.base}/restore?source=${state.sourceId}&snapshot=${state.snapshot}`);
    await page.waitForSelector("[data-page=restore]");
    const form = page.locator("[data-testid=restore-form]");
    // The repository to read from, since the source has two.
    await form.locator("select[name=repo_path]").waitFor();
    await form.locator("select[name=repo_path]").selectOption(state.repo2);
    assert.equal(await form.locator("input[name=preserve_perms]").isChecked(), true);
    assert.deepEqual(await form.locator("select[name=conflict] option").evaluateAll((o) => o.map((x) => x.value)), ["overwrite", "skip"]);
    // A destination that is no path is refused beside its field.
    await page.fill("input[name=dest_path]", "relative/folder");
    await page.click("[data-testid=restore-start]");
    await form.locator("[data-field=dest_path] .field-error").waitFor();
    await pick(page, "dest_path", ["restored-all"], ["restored-all"]);
    // The chosen folder clears the refusal.
    assert.equal(await form.locator("[data-field=dest_path] .field-error").count(), 0);
    await ctx.shot("restore-form-permissions");
    const before = await page.locator("[data-task]").count();
    await page.click("[data-testid=restore-start]");
    // The newest task is listed first.
    const ended = (n) =>
      page.waitForFunction(
        (want) => document.querySelectorAll("[data-task]").length >= want && ["completed", "failed"].includes(document.querySelector("[data-task]")?.getAttribute("data-status")),
        n,
        { timeout: 120_000 },
      );
    await ended(before + 1);
    const done = page.locator("[data-task]").first();
    assert.equal(await done.getAttribute("data-status"), "completed");
    const out = join(home(), "restored-all");
    for (const [rel, data] of Object.entries(state.files)) {
      assert.ok(readFileSync(join(out, rel)).equals(data), `${rel} has other bytes`);
      assert.equal(modeOf(join(out, rel)).toString(8), modeOf(join(state.src, rel)).toString(8), `mode of ${rel}`);
    }
    assert.equal(modeOf(join(out, EXECUTABLE)), 0o755);
    const tasks = await page.evaluate(() => fetch("/api/v1/restore/tasks").then((r) => r.json()));
    assert.equal(tasks[0].request.repo_path, state.repo2);
    assert.equal(tasks[0].request.preserve_perms, true);

    // Again into the same folder, keeping what is there: nothing is
    // written, and the task says how many files it kept.
    await form.locator("select[name=conflict]").selectOption("skip");
    await page.click("[data-testid=restore-start]");
    await ended(before + 2);
    assert.equal(await page.locator("[data-task]").first().getAttribute("data-status"), "completed");
    const outcome = await page.locator("[data-task]").first().locator("[data-testid=restore-outcome]").innerText();
    assert.match(outcome, new RegExp(`${Object.keys(state.files).length}`));
    assert.doesNotMatch(outcome, /^已恢复 0 \/ 0/);
    await ctx.shot("restore-all-skipped");
  });
}
