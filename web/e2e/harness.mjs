// What the end-to-end run needs around the browser: a real tarnel-server
// from this build on loopback with a data folder of its own, Debian's
// Chromium driven by playwright-core (never a downloaded browser), and a
// place for the screenshots.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.TARNEL_CHROMIUM || "/usr/bin/chromium";

// Flags that keep Chromium off the network (this machine has none) and
// out of first-run work; --no-sandbox because tests run as root.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
  "--disable-extensions",
  "--metrics-recording-only",
  "--no-default-browser-check",
];

function portFree(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen({ port, host: "127.0.0.1", exclusive: true }, () => s.close(() => resolve(true)));
  });
}

// A port whose neighbour below is free too (the server's plain listener).
async function freePortPair() {
  for (let i = 0; i < 200; i++) {
    const p = 20000 + Math.floor(Math.random() * 40000);
    if ((await portFree(p)) && (await portFree(p - 1))) return p;
  }
  throw new Error("no free port pair on 127.0.0.1");
}

// Starts the server and waits until its plain listener answers /health.
// A port taken between the check and the bind makes the server leave:
// then another pair is tried. Browsers on this machine log in like any
// other unless `localhostAuth` keeps the server's default trust of them.
export async function startServer({ localhostAuth = false } = {}) {
  const bin = process.env.TARNEL_SERVER_BIN;
  if (!bin) throw new Error("TARNEL_SERVER_BIN names no tarnel-server (run through ctest)");
  const home = mkdtempSync(join(tmpdir(), "tarnel-webui-e2e-"));
  const dataDir = join(home, "data");
  let lastErr;
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePortPair();
    const child = spawn(bin, ["-no-watchdog", "-open=false", "-port", String(port)], {
      env: {
        ...process.env,
        HOME: home,
        TARNEL_DATA_DIR: dataDir,
        TARNEL_LOCALHOST_AUTH: localhostAuth ? "1" : "0",
        TARNEL_OPEN_BROWSER: "0",
        TARNEL_PEER_DISCOVERY: "0",
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    let exited = false;
    child.once("exit", () => (exited = true));
    // A binary that cannot be started ends this attempt with its reason.
    child.once("error", (e) => {
      output += `\n${e.message}`;
      exited = true;
    });
    const base = `http://127.0.0.1:${port - 1}`;
    const deadline = Date.now() + 60_000;
    while (!exited && Date.now() < deadline) {
      try {
        const r = await fetch(base + "/health");
        if (r.ok) {
          return {
            base,
            home,
            dataDir,
            output: () => output,
            async stop() {
              if (!exited) {
                child.kill("SIGTERM");
                const t = Date.now() + 30_000;
                while (!exited && Date.now() < t) await sleep(50);
                if (!exited) child.kill("SIGKILL");
              }
              rmSync(home, { recursive: true, force: true });
            },
          };
        }
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    if (!exited) child.kill("SIGKILL");
    lastErr = new Error(`tarnel-server did not come up on ${base}:\n${output}`);
  }
  rmSync(home, { recursive: true, force: true });
  throw lastErr;
}

export async function startBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

export function artifactsDir() {
  const dir = process.env.TARNEL_WEBUI_ARTIFACTS || join(process.cwd(), "e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Whether the server has a route: paths no route names answer the
// web-interface serving's plain-text 404, or under /api/ its JSON "Unknown
// API route" error.
export async function hasRoute(base, path) {
  const r = await fetch(base + path);
  const text = await r.text();
  return !(r.status === 404 && (text.trim() === "404 page not found" || text.includes("Unknown API route")));
}

// A page in a fresh context of the browser, in Chinese (the interface's
// default) at a desktop size, that logs the page's own errors.
export async function openPage(browser, { width = 1280, height = 900, timeout = 30_000 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: "zh-CN" });
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  return page;
}

// Calls a route from the page (a trusted browser needs no session): the
// status and the decoded body (null for one that is not JSON).
export function pageCall(page) {
  return (method, path, body) =>
    page.evaluate(
      async ([m, p, b]) => {
        const res = await fetch(p, { method: m, headers: { "Content-Type": "application/json" }, body: b === undefined ? undefined : JSON.stringify(b) });
        return { status: res.status, body: await res.json().catch(() => null) };
      },
      [method, path, body],
    );
}

// Runs a backup of a source and waits for its snapshot. Runs of one source
// are at least 30 s apart: a run refused as too recent is asked again.
export async function backupAndWait(call, id, { timeout = 120_000, full = false } = {}) {
  const before = (await call("GET", `/api/v1/snapshots?source_id=${id}`)).body?.total ?? 0;
  const deadline = Date.now() + timeout;
  let run = await call("POST", "/api/v1/backup/run", { source_id: id, trigger: "manual", force_full: full });
  while (run.status === 429 && Date.now() < deadline) {
    await sleep(1000);
    run = await call("POST", "/api/v1/backup/run", { source_id: id, trigger: "manual", force_full: full });
  }
  if (run.status >= 300) throw new Error(`backup of source ${id} refused: ${JSON.stringify(run)}`);
  while (Date.now() < deadline) {
    if (((await call("GET", `/api/v1/snapshots?source_id=${id}`)).body?.total ?? 0) > before) return;
    await sleep(200);
  }
  throw new Error(`no snapshot of source ${id} within ${timeout} ms`);
}

// Words a Chinese page may show in Latin letters: product and protocol
// names, units and formats that have no translation.
const LATIN_ALLOWED = new Set(
  "S3 SFTP WebDAV FUSE Dropbox Google Drive OneDrive Notion PATH CLI API URL HTTP HTTPS SMTP TLS SSH SHA256 CA JSON ZIP PNG CSV TOTP IP ID MiB GiB KiB TiB KB MB GB TB B ms s min h UTC GMT OK HTML Webhook webhook Tarnel tarnel Chromium Linux macOS Windows Esc Tab Enter".split(" "),
);

// Checks what every page must hold: each control has a name a screen
// reader can say, the keyboard reaches every enabled control with a
// visible focus ring, and (on a Chinese page) no English shows outside
// "Details", names, paths and code. Returns the problems found, so a
// caller can assert them empty and see them all at once.
export async function pageProblems(page, { zh = false, names = [] } = {}) {
  const problems = [];
  const controls = await page.$$eval("main button, main a.btn, main [role=button], main select, main input:not([type=hidden]), main textarea, nav a, nav button", (els) =>
    els
      .filter((e) => e.offsetParent !== null && !e.disabled)
      .map((e, i) => {
        e.dataset.e2eControl = String(i);
        const label = e.labels && e.labels.length > 0 ? e.labels[0].innerText : "";
        const name = (e.getAttribute("aria-label") || e.getAttribute("aria-labelledby") || e.innerText || e.getAttribute("title") || label || e.getAttribute("placeholder") || "").trim();
        const radio = e.type === "radio" ? e.name || "radio" : "";
        return { i, tag: e.tagName.toLowerCase(), name, radio, html: e.outerHTML.slice(0, 120) };
      }),
  );
  for (const c of controls) if (!c.name && c.tag !== "input" && c.tag !== "select" && c.tag !== "textarea") problems.push(`control without a name: ${c.html}`);
  for (const c of controls) if (!c.name && (c.tag === "input" || c.tag === "select" || c.tag === "textarea")) problems.push(`field without a label: ${c.html}`);
  // Tab from the top through the page, noting each control reached and
  // whether it showed a focus outline.
  await page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
  await page.locator("body").focus().catch(() => {});
  const reached = new Set();
  for (let n = 0; n < controls.length * 2 + 10 && reached.size < controls.length; n++) {
    await page.keyboard.press("Tab");
    const seen = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || !(a instanceof HTMLElement) || a.dataset.e2eControl === undefined) return null;
      const st = getComputedStyle(a);
      const ring = (st.outlineStyle !== "none" && parseFloat(st.outlineWidth) > 0) || st.boxShadow !== "none";
      return { i: a.dataset.e2eControl, ring, html: a.outerHTML.slice(0, 120) };
    });
    if (!seen) continue;
    if (!seen.ring) problems.push(`focus not visible on: ${seen.html}`);
    reached.add(seen.i);
  }
  // Tab enters a group of radio buttons once; the arrows move within it.
  const groups = new Map();
  for (const c of controls) if (c.radio) groups.set(c.radio, [...(groups.get(c.radio) ?? []), String(c.i)]);
  const reachedGroup = (c) => c.radio && groups.get(c.radio).some((i) => reached.has(i));
  for (const c of controls) if (!reached.has(String(c.i)) && !reachedGroup(c)) problems.push(`not reached by the keyboard: ${c.html}`);
  if (zh) {
    const text = await page.evaluate(() => {
      const root = document.querySelector("main")?.cloneNode(true);
      if (!root) return "";
      root.querySelectorAll("details, .path, .mono, code, pre, .ws, .break, [data-raw], input, textarea, select, [title]").forEach((e) => e.remove());
      return root.innerText;
    });
    // Names the test gave its sources, and whatever reads as a path or an
    // address (it holds a slash) or a time format, are not words.
    let plain = text;
    for (const n of names) plain = plain.split(n).join(" ");
    plain = plain.replace(/\S*\/\S*/g, " ").replace(/HH:MM/g, " ");
    const words = [...new Set((plain.match(/[A-Za-z][A-Za-z'-]{2,}/g) ?? []).filter((w) => !LATIN_ALLOWED.has(w)))];
    if (words.length > 0) problems.push(`English on a Chinese page: ${words.slice(0, 20).join(", ")}`);
  }
  await page.$$eval("[data-e2e-control]", (els) => els.forEach((e) => delete e.dataset.e2eControl));
  return problems;
}
