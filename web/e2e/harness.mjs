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
      env: { ...process.env, HOME: home, TARNEL_DATA_DIR: dataDir, TARNEL_LOCALHOST_AUTH: localhostAuth ? "1" : "0", TARNEL_OPEN_BROWSER: "0" },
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
