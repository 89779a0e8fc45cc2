import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { catalogues, format, langFor, placeholders, translate } from "../src/i18n";

const zh = catalogues["zh-CN"];
const en = catalogues.en;

// The exclusion presets the source preview answers with, by key.
const PRESET_KEYS = [
  "nodejs", "python", "go", "rust", "java", "dotnet", "dart", "dist", "logs", "jetbrains",
  "vscode", "vs", "eclipse", "git", "svn", "hg", "windows", "macos", "linux", "deploy",
].map((k) => `newBackup.exclude.${k}`);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? sourceFiles(p) : /\.tsx?$/.test(n) ? [p] : [];
  });
}

describe("catalogues", () => {
  it("hold the same keys", () => {
    const onlyZh = Object.keys(zh).filter((k) => !(k in en));
    const onlyEn = Object.keys(en).filter((k) => !(k in zh));
    expect({ onlyZh, onlyEn }).toEqual({ onlyZh: [], onlyEn: [] });
  });

  it("use the same placeholders for each key", () => {
    const differ = Object.keys(en).filter((k) => k in zh && placeholders(en[k]).join() !== placeholders(zh[k]).join());
    expect(differ).toEqual([]);
  });

  it("have no empty text", () => {
    for (const c of [zh, en]) expect(Object.entries(c).filter(([, v]) => v.trim() === "")).toEqual([]);
  });

  it("hold the keys the API hands out", () => {
    for (const k of [...PRESET_KEYS, "newBackup.suggestReason"]) {
      expect(zh, k).toHaveProperty([k]);
      expect(en, k).toHaveProperty([k]);
    }
  });

  // Values the API hands out that pages show through "<family>.<value>".
  it("hold a text for every value of the API's enumerations", () => {
    const families: Record<string, string[]> = {
      phase: ["queued", "preparing", "scanning", "chunking", "writing", "finalizing", "complete", "error", "cancelled"],
      status: ["running", "completed", "failed", "cancelled", "pending", "success", "partial", "complete", "error"],
      trigger: ["manual", "api", "ombrel-api", "schedule", "watch", "volume", "checkpoint", "directed"],
      schedule: ["manual", "hourly", "daily", "weekly", "monthly"],
      change: ["new", "modified", "deleted"],
      watch: ["auto", "poll", "disabled"],
      retention: ["keep_all", "smart", "custom"],
      "restore.mode": ["file", "folder", "snapshot"],
      "restore.conflict": ["skip", "overwrite", "rename"],
      "restore.problem": ["dest_required", "dest_absolute", "paths_required", "snapshot_required"],
      weekday: ["0", "1", "2", "3", "4", "5", "6"],
    };
    const missing = Object.entries(families).flatMap(([f, vs]) => vs.map((v) => `${f}.${v}`)).filter((k) => !(k in en) || !(k in zh));
    expect(missing).toEqual([]);
  });

  it("hold every key the pages ask for", () => {
    const src = join(__dirname, "..", "src");
    const used = new Set<string>();
    for (const f of sourceFiles(src)) {
      for (const m of readFileSync(f, "utf8").matchAll(/\bt\(\s*"([^"]+)"/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(50);
    expect([...used].filter((k) => !(k in en))).toEqual([]);
  });
});

describe("language choice", () => {
  it.each([
    ["zh-CN", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh-TW", "zh-CN"],
    ["ZH-cn", "zh-CN"],
    ["", "zh-CN"],
    [undefined, "zh-CN"],
    ["en", "en"],
    ["en-US", "en"],
    ["de", "en"],
    ["xzh", "en"],
  ])("%s → %s", (setting, want) => {
    expect(langFor(setting)).toBe(want);
  });
});

describe("texts", () => {
  it("fill placeholders and leave unknown ones visible", () => {
    expect(format("{n} of {total}", { n: 3, total: 7 })).toBe("3 of 7");
    expect(format("{n} of {total}", { n: 3 })).toBe("3 of {total}");
  });

  it("show a key no catalogue has as it is", () => {
    expect(translate("en", "no.such.key")).toBe("no.such.key");
  });

  it("translate a preset key the API gave", () => {
    expect(translate("en", "newBackup.exclude.nodejs")).not.toBe("newBackup.exclude.nodejs");
    expect(translate("zh-CN", "newBackup.exclude.nodejs")).not.toBe(translate("en", "newBackup.exclude.nodejs"));
  });
});
