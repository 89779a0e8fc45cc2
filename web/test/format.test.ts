import { describe, expect, it } from "vitest";
import { byteTicks, formatByteTick, formatClock, formatDate, formatDay, timeAxisLabels } from "../src/lib/format";
import { backupWindowProblem } from "../src/lib/forms";
import { decodeText, downloadName, nameParts, previewKind } from "../src/lib/names";
import { reachableAddress } from "../src/lib/paths";
import { repoState, runOutcome, sourceMark, stillWorking } from "../src/lib/progress";
import type { BackupProgress } from "../src/api/data";

// Local time of the test machine: the instants are built from local parts.
const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s);

describe("dates: one format per language", () => {
  it.each([
    ["en", at(2026, 12, 16, 22, 29, 3), "16/12/2026, 22:29:03", "16/12/2026", "22:29"],
    ["en", at(2026, 11, 17, 9, 5, 0), "17/11/2026, 09:05:00", "17/11/2026", "09:05"],
    ["en", at(2026, 1, 2, 0, 0, 0), "02/01/2026, 00:00:00", "02/01/2026", "00:00"],
    ["zh-CN", at(2026, 12, 16, 22, 29, 3), "2026/12/16 22:29:03", "2026/12/16", "22:29"],
    ["zh-CN", at(2026, 3, 5, 7, 8, 9), "2026/03/05 07:08:09", "2026/03/05", "07:08"],
  ] as const)("%s %s", (lang, d, full, day, clock) => {
    expect(formatDate(d, lang)).toBe(full);
    expect(formatDay(d, lang)).toBe(day);
    expect(formatClock(d, lang)).toBe(clock);
    // The date and the clock of the parts are those of the full form.
    expect(full.startsWith(day)).toBe(true);
    expect(full).toContain(clock);
  });

  it("an invalid instant is a dash", () => {
    expect(formatDate(new Date(NaN), "en")).toBe("–");
    expect(formatDay(new Date(NaN), "zh-CN")).toBe("–");
  });
});

describe("time axis labels", () => {
  const sec = (d: Date) => d.getTime() / 1000;
  it.each([
    // Steps of a day or more: the day alone.
    ["days", [at(2026, 11, 16), at(2026, 11, 17), at(2026, 11, 18)], 86400, "en", ["16/11/2026", "17/11/2026", "18/11/2026"]],
    ["weeks", [at(2026, 11, 2), at(2026, 11, 9)], 7 * 86400, "zh-CN", ["2026/11/02", "2026/11/09"]],
    // Shorter steps: clock times, the day under the first and each new day.
    ["hours", [at(2026, 11, 17, 22), at(2026, 11, 17, 23), at(2026, 11, 18, 0), at(2026, 11, 18, 1)], 3600, "en", ["22:00\n17/11/2026", "23:00", "00:00\n18/11/2026", "01:00"]],
    ["minutes", [at(2026, 11, 17, 10, 0), at(2026, 11, 17, 10, 30)], 1800, "zh-CN", ["10:00\n2026/11/17", "10:30"]],
  ] as const)("%s", (_name, ticks, step, lang, want) => {
    expect(timeAxisLabels(ticks.map(sec), step, lang)).toEqual(want);
  });
});

describe("byte axis ticks", () => {
  const KiB = 1024;
  const MiB = 1024 * KiB;
  it.each([
    // The old axis read "1 B, 1 B, 1 B, 0 B" for a maximum of one byte.
    [1, ["0 B", "1 B"]],
    [0, ["0 B", "1 B"]],
    [3, ["0 B", "1 B", "2 B", "3 B"]],
    [700, ["0 B", "200 B", "400 B", "600 B", "800 B"]],
    [1000, ["0 B", "500 B", "1000 B"]],
    [1500, ["0 KiB", "1 KiB", "2 KiB"]],
    [300 * KiB, ["0 KiB", "100 KiB", "200 KiB", "300 KiB"]],
    [2.5 * MiB, ["0 MiB", "1 MiB", "2 MiB", "3 MiB"]],
    [9 * MiB, ["0 MiB", "5 MiB", "10 MiB"]],
  ])("max %d → %j", (max, want) => {
    const { ticks, unit } = byteTicks(max);
    expect(ticks.map((v) => formatByteTick(v, unit))).toEqual(want);
    // Every tick is a whole number of the unit, the last reaches the data.
    expect(ticks.every((v) => Number.isInteger(v / 1024 ** unit))).toBe(true);
    expect(ticks[ticks.length - 1]).toBeGreaterThanOrEqual(max);
    expect(ticks.length - 1).toBeLessThanOrEqual(4);
  });
});

describe("backup window as the server reads it", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["22:00-06:00", null],
    ["00:00-23:59", null],
    [" 1:5 - 2:07 ", null],
    ["25:99-xx", "settings.window.hour"],
    ["22:60-06:00", "settings.window.minute"],
    ["22:00-24:00", "settings.window.hour"],
    ["22:00", "settings.window.format"],
    ["22:00-", "settings.window.format"],
    ["22-06", "settings.window.format"],
    ["ab:cd-06:00", "settings.window.format"],
    ["22 : 00-06:00", "settings.window.format"],
  ])("%j → %s", (text, want) => expect(backupWindowProblem(text)).toBe(want));
});

describe("names shown as they are", () => {
  it.each([
    ["plain.txt", [{ text: "plain.txt", escape: false }]],
    ["two  spaces", [{ text: "two  spaces", escape: false }]],
    [" lead and trail ", [{ text: " lead and trail ", escape: false }]],
    ["a\nb", [{ text: "a", escape: false }, { text: "\\n", escape: true }, { text: "b", escape: false }]],
    ["\ttab", [{ text: "\\t", escape: true }, { text: "tab", escape: false }]],
    ["bell\x07", [{ text: "bell", escape: false }, { text: "\\x07", escape: true }]],
    ["", [{ text: "", escape: false }]],
  ])("%j", (name, want) => expect(nameParts(name)).toEqual(want));

  it.each([
    ["tree/zlib.h", "zlib.h"],
    ["zlib.h", "zlib.h"],
    ["a/b/two  spaces.txt", "two  spaces.txt"],
    ["", "download"],
  ])("download of %j is saved as %j", (path, want) => expect(downloadName(path)).toBe(want));

  it.each([
    ["photos/cat.JPG", 10, "image"],
    ["src/zlib.h", 1000, "text"],
    ["README", 10, "text"],
    ["notes.txt", 5 * 1024 * 1024, "none"],
    ["archive.tar.gz", 10, "none"],
  ] as const)("%s (%d bytes) previews as %s", (path, size, want) => expect(previewKind(path, size)).toBe(want));

  it("text content decodes; binary and broken UTF-8 do not", () => {
    expect(decodeText(btoa("hello\n"))).toBe("hello\n");
    expect(decodeText(Buffer.from("假期", "utf8").toString("base64"))).toBe("假期");
    expect(decodeText(btoa("a\x00b"))).toBeNull();
    expect(decodeText(btoa("\xff\xfe"))).toBeNull();
  });
});

describe("the address a browser can reach", () => {
  it.each([
    [{ scheme: "https", listen_addr: "0.0.0.0", port: 29275 }, "192.168.1.20", "https://192.168.1.20:29275"],
    [{ scheme: "https", listen_addr: "", port: 9275 }, "backup.lan", "https://backup.lan:9275"],
    [{ scheme: "https", listen_addr: "::", port: 9275 }, "::1", "https://[::1]:9275"],
    [{ scheme: "http", listen_addr: "127.0.0.1", port: 9275 }, "example", "http://127.0.0.1:9275"],
    [{ scheme: "https", listen_addr: "0.0.0.0", port: 9275 }, "", "https://localhost:9275"],
  ])("%j from %s → %s", (info, host, want) => expect(reachableAddress(info, host)).toBe(want));
});

describe("a run's end across repositories", () => {
  const rec = (phase: string, repos: [string, string][] = []): BackupProgress =>
    ({ source_id: 1, phase, repo_statuses: repos.map(([repo_path, p]) => ({ repo_path, phase: p })) }) as BackupProgress;

  it.each([
    ["one repository, complete", rec("complete", [["/a", "complete"]]), "complete", [], [], false],
    ["no per-repository entries", rec("complete"), "complete", [], [], false],
    ["second repository still writing", rec("complete", [["/a", "complete"], ["/b", "writing"]]), "finishing", ["/b"], [], true],
    ["one failed", rec("complete", [["/a", "complete"], ["/b", "error"]]), "complete", [], ["/b"], false],
    ["still running", rec("writing", [["/a", "writing"], ["/b", "queued"]]), "writing", ["/a", "/b"], [], true],
    ["cancelled", rec("cancelled", [["/a", "cancelled"]]), "cancelled", [], ["/a"], false],
  ] as const)("%s", (_n, p, phase, working, failed, going) => {
    expect(runOutcome(p)).toEqual({ phase, working, failed });
    expect(stillWorking(p)).toBe(going);
  });

  it("repository phases", () => {
    expect(["complete", "completed", "error", "failed", "writing", ""].map(repoState)).toEqual(["done", "done", "failed", "failed", "working", "working"]);
  });

  it("the source's mark changes with its last run", () => {
    const before = sourceMark({ last_status: "never" });
    expect(sourceMark({ last_status: "completed", last_finished_at: 5 })).not.toBe(before);
    expect(sourceMark({ last_status: "never" })).toBe(before);
  });
});
