import { describe, expect, it } from "vitest";
import {
  joinServerPath,
  joinSnapshotPath,
  parentServerPath,
  parentSnapshotDir,
  serverCrumbs,
  snapshotCrumbs,
  validFolderName,
  webdavAddress,
} from "../src/lib/paths";
import { parseSchedule, scheduleConfig, type ScheduleForm } from "../src/lib/schedule";
import { CONFLICT_CHOICES, DEFAULT_CONFLICT, fileFailures, restoreOutcome, restoreProblem, restoreRequestFor, taskReasons } from "../src/lib/restore";
import type { RestoreTask } from "../src/api/data";
import { byDaySeries, dailySlots, localDaySeconds, snapshotSizeSeries, timeRange, usedShare } from "../src/lib/charts";
import { addExcludes, changedSettings, newRepoProblem, sourceInput, sourceProblem, type SourceFormState } from "../src/lib/forms";
import { etaMs, formatBytes, formatDuration, percent } from "../src/lib/format";
import { passwordProblem } from "../src/lib/password";
import type { Settings } from "../src/api/core";
import type { Snapshot } from "../src/api/data";

describe("snapshot paths", () => {
  it.each([
    ["", "a", "a"],
    ["docs", "a.txt", "docs/a.txt"],
    ["/docs/", "a.txt", "docs/a.txt"],
  ])("join %j + %j", (d, n, want) => expect(joinSnapshotPath(d, n)).toBe(want));

  it.each([
    ["a/b/c", "a/b"],
    ["a", ""],
    ["", ""],
    ["a/b/", "a"],
  ])("parent of %j", (d, want) => expect(parentSnapshotDir(d)).toBe(want));

  it("crumbs lead from the top down", () => {
    expect(snapshotCrumbs("a/b/c")).toEqual([
      { name: "a", dir: "a" },
      { name: "b", dir: "a/b" },
      { name: "c", dir: "a/b/c" },
    ]);
    expect(snapshotCrumbs("")).toEqual([]);
  });
});

describe("server folders", () => {
  it.each([
    ["/", "srv", "/srv"],
    ["/srv", "data", "/srv/data"],
    ["/srv/", "data", "/srv/data"],
  ])("join %j + %j", (d, n, want) => expect(joinServerPath(d, n)).toBe(want));

  it.each([
    ["/srv/data", "/srv"],
    ["/srv", "/"],
    ["/", "/"],
    ["/srv/data/", "/srv"],
  ])("parent of %j", (p, want) => expect(parentServerPath(p)).toBe(want));

  it("crumbs start at the root", () => {
    expect(serverCrumbs("/srv/data").map((c) => c.path)).toEqual(["/", "/srv", "/srv/data"]);
    expect(serverCrumbs("/").map((c) => c.path)).toEqual(["/"]);
  });

  it.each([
    ["new", true],
    ["  new  ", true],
    ["", false],
    ["   ", false],
    [".", false],
    ["..", false],
    ["a/b", false],
    ["a\0b", false],
  ])("folder name %j valid: %s", (n, ok) => expect(validFolderName(n)).toBe(ok));
});

describe("webdavAddress", () => {
  it("uses the page's own origin, whatever scheme the session answer named", () => {
    expect(webdavAddress("http://127.0.0.1:9274", "ab12")).toBe("http://127.0.0.1:9274/webdav/ab12/");
    expect(webdavAddress("https://backup.lan:9275/", "ab12")).toBe("https://backup.lan:9275/webdav/ab12/");
  });
});

describe("schedule", () => {
  const base: ScheduleForm = { kind: "daily", intervalMinutes: 60, hour: 2, minute: 0, weekday: 1, day: 1 };
  it.each<[Partial<ScheduleForm>, string]>([
    [{ kind: "manual" }, ""],
    [{ kind: "hourly", intervalMinutes: 30 }, '{"interval_minutes":30}'],
    [{ kind: "daily", hour: 22, minute: 15 }, '{"hour":22,"minute":15}'],
    // A zero minute is "not set" and left out.
    [{ kind: "daily", hour: 3, minute: 0 }, '{"hour":3}'],
    [{ kind: "weekly", hour: 8, minute: 30, weekday: 5 }, '{"hour":8,"minute":30,"weekday":5}'],
    // Sunday is weekday 0: left out, which reads back as Sunday.
    [{ kind: "weekly", hour: 8, minute: 0, weekday: 0 }, '{"hour":8}'],
    // The server refuses a monthly schedule without a day of the month.
    [{ kind: "monthly", hour: 4 }, '{"hour":4,"day":1}'],
    [{ kind: "monthly", hour: 4, day: 15 }, '{"hour":4,"day":15}'],
    [{ kind: "monthly", hour: 4, day: 0 }, '{"hour":4,"day":1}'],
    [{ kind: "monthly", hour: 4, day: 32 }, '{"hour":4,"day":1}'],
    // Out-of-range values are brought into range, not sent as typed.
    [{ kind: "daily", hour: 30, minute: 75 }, '{"hour":23,"minute":59}'],
    [{ kind: "hourly", intervalMinutes: -5 }, ""],
  ])("%j → %s", (f, want) => expect(scheduleConfig({ ...base, ...f })).toBe(want));

  it("reads back what it wrote", () => {
    for (const f of [
      { ...base, kind: "weekly" as const, hour: 8, minute: 30, weekday: 5 },
      { ...base, kind: "hourly" as const, intervalMinutes: 90 },
      { ...base, kind: "monthly" as const, hour: 8, minute: 30, day: 20 },
    ]) {
      const back = parseSchedule(f.kind, scheduleConfig(f));
      expect(back.kind).toBe(f.kind);
      if (f.kind === "hourly") expect(back.intervalMinutes).toBe(90);
      else if (f.kind === "monthly") expect([back.hour, back.minute, back.day]).toEqual([8, 30, 20]);
      else expect([back.hour, back.minute, back.weekday]).toEqual([8, 30, 5]);
    }
  });

  it("takes defaults for missing, broken or foreign configurations", () => {
    expect(parseSchedule("daily", "")).toMatchObject({ hour: 2, minute: 0 });
    expect(parseSchedule("daily", "{not json")).toMatchObject({ hour: 2 });
    expect(parseSchedule("hourly", '{"interval_minutes":"x"}')).toMatchObject({ intervalMinutes: 60 });
    expect(parseSchedule("yearly", "").kind).toBe("daily");
  });
});

describe("restore requests", () => {
  it("nothing chosen restores the whole snapshot", () => {
    expect(restoreRequestFor(3, 1700000000000000, [], " /tmp/out ", { conflict: "skip" })).toEqual({
      source_id: 3,
      snapshot_time: 1700000000000000,
      dest_path: "/tmp/out",
      mode: "snapshot",
      conflict: "skip",
    });
  });

  it("only files is file mode, any folder makes it folder mode", () => {
    const files = restoreRequestFor(3, 1, [{ path: "a.txt", type: "file" }], "/d", { conflict: "skip" });
    expect([files.mode, files.paths]).toEqual(["file", ["a.txt"]]);
    const mixed = restoreRequestFor(3, 1, [{ path: "a.txt", type: "file" }, { path: "docs", type: "dir" }], "/d", { conflict: "skip" });
    expect([mixed.mode, mixed.paths]).toEqual(["folder", ["a.txt", "docs"]]);
  });

  it("sends the permissions and repository choices only when made", () => {
    const chosen = restoreRequestFor(3, 1, [], "/d", { conflict: "overwrite", preservePerms: true, repoPath: "/srv/b" });
    expect([chosen.preserve_perms, chosen.repo_path]).toEqual([true, "/srv/b"]);
    const plain = restoreRequestFor(3, 1, [], "/d", { conflict: "overwrite", preservePerms: false, repoPath: "" });
    expect("preserve_perms" in plain || "repo_path" in plain).toBe(false);
  });

  it("the form's default conflict choice is the server's, and no choice is offered twice", () => {
    expect(DEFAULT_CONFLICT).toBe("overwrite");
    expect(CONFLICT_CHOICES).toContain(DEFAULT_CONFLICT);
    // "rename" behaves as "skip" on the server.
    expect(CONFLICT_CHOICES).not.toContain("rename");
  });

  it.each([
    [{ total_files: 4, restored_files: 4, failed_files: 0, skipped_files: 0 }, "restore.summary"],
    [{ total_files: 4, restored_files: 4, failed_files: 0 }, "restore.summary"],
    [{ total_files: 2, restored_files: 2, failed_files: 0, skipped_files: 3 }, "restore.summarySkipped"],
    [{ total_files: 0, restored_files: 0, failed_files: 0, skipped_files: 5 }, "restore.allSkipped"],
    [{ total_files: 0, restored_files: 0, failed_files: 0, skipped_files: 0 }, "restore.summary"],
    // Failed before it began: no file figures, the reason instead.
    [{ status: "failed", total_files: 0, restored_files: 0, failed_files: 1, errors: [{ rel_path: "", error: "open repository: no such file", phase: "" }] }, "restore.failedBeforeStart"],
    [{ status: "failed", total_files: 0, restored_files: 0, failed_files: 0 }, "restore.failedBeforeStart"],
    // Failed after writing some: the figures stay.
    [{ status: "failed", total_files: 4, restored_files: 2, failed_files: 2, errors: [{ rel_path: "a", error: "x", phase: "write" }] }, "restore.summary"],
  ])("outcome of %j is %s", (task, key) => {
    const o = restoreOutcome(task as RestoreTask);
    expect(o.key).toBe(key);
    expect(o.vars.skipped).toBe((task as Partial<RestoreTask>).skipped_files ?? 0);
  });

  it("keeps a task's own failure apart from the files that failed", () => {
    const task = { errors: [{ rel_path: "", error: "snapshot not found", phase: "" }, { rel_path: "docs/a.txt", error: "permission denied", phase: "write" }] } as RestoreTask;
    expect(taskReasons(task)).toEqual(["snapshot not found"]);
    expect(fileFailures(task).map((e) => e.rel_path)).toEqual(["docs/a.txt"]);
  });

  it.each([
    [{ dest_path: "" }, "dest_required"],
    [{ dest_path: "   " }, "dest_required"],
    [{ dest_path: "out/dir" }, "dest_absolute"],
    [{ dest_path: "/out", mode: "file", paths: [] }, "paths_required"],
    [{ dest_path: "/out", mode: "folder" }, "paths_required"],
    [{ dest_path: "/out", mode: "snapshot" }, null],
    [{ dest_path: "/out", mode: "file", paths: ["a"] }, null],
  ] as const)("%j → %s", (r, want) => {
    expect(restoreProblem({ source_id: 1, snapshot_time: 1, mode: "snapshot", conflict: "skip", ...r } as never)).toBe(want);
  });
});

describe("charts", () => {
  const snap = (timestamp: number, total_size: number, new_bytes = 0) => ({ timestamp, total_size, new_bytes }) as Snapshot;

  it("snapshot sizes ascend in time, in seconds, and skip records without a time", () => {
    const s = snapshotSizeSeries([snap(3_000_000, 30, 3), snap(1_000_000, 10, 1), snap(0, 99)]);
    expect(s).toEqual([
      [1, 3],
      [10, 30],
      [1, 3],
    ]);
  });

  it("days are local midnights, oldest first, and bad dates are dropped", () => {
    const s = byDaySeries([
      { date: "2026-03-06", sessions: 2, new_bytes: 20, errors: 1 },
      { date: "2026-03-05", sessions: 1, new_bytes: 10, errors: 0 },
      { date: "06.03.2026", sessions: 9, new_bytes: 90, errors: 9 },
    ]);
    expect(s[0]).toEqual([localDaySeconds("2026-03-05"), localDaySeconds("2026-03-06")]);
    expect(s.slice(1)).toEqual([
      [10, 20],
      [1, 2],
      [0, 1],
    ]);
    expect(new Date(localDaySeconds("2026-03-05") * 1000).getHours()).toBe(0);
    expect(byDaySeries(undefined)).toEqual([[], [], [], []]);
  });

  it.each([
    [100, 25, 0.75],
    [100, 100, 0],
    [0, 0, undefined],
    [100, 120, undefined],
  ])("used share of %d with %d free", (total, free, want) => expect(usedShare(total, free)).toBe(want));
  // A single snapshot or a single day of backups must not stretch the time
  // axis over years (uPlot's own widening of a one-point scale).
  it.each([
    ["one point: a day around it", [1_000_000], [1_000_000 - 43200, 1_000_000 + 43200]],
    ["several points: first to last", [1_000, 5_000, 9_000], [1_000, 9_000]],
    ["no points", [], undefined],
  ])("time range, %s", (_name, xs, want) => expect(timeRange(xs as number[])).toEqual(want));

  it("the daily chart has a point for each day of the window, up to today, and for any earlier day of the data", () => {
    const now = new Date(2026, 2, 31, 15, 30);
    const day = (d: string) => localDaySeconds(d);
    const [xs, ys] = dailySlots(30, now, [[day("2026-03-31")], [500]]);
    expect(xs.length).toBe(30);
    expect(xs[0]).toBe(day("2026-03-02"));
    expect(xs[29]).toBe(day("2026-03-31"));
    expect(ys[29]).toBe(500);
    expect(ys.slice(0, 29).every((v) => v === null)).toBe(true);
    // Local midnights, across a change of summer time too.
    expect(xs.every((x) => new Date(x * 1000).getHours() === 0)).toBe(true);
    const [xs2, ys2] = dailySlots(30, now, [[day("2026-02-20"), day("2026-03-05")], [7, 9]]);
    expect(xs2[0]).toBe(day("2026-02-20"));
    expect(ys2[0]).toBe(7);
    expect(ys2[xs2.indexOf(day("2026-03-05"))]).toBe(9);
    expect(dailySlots(30, now, [[], []])[0].length).toBe(30);
  });
});

describe("forms", () => {
  const settings: Settings = {
    language: "zh-CN",
    auto_start: false,
    desktop_notify: true,
    log_retention_days: 90,
    ai_note_retention_days: 90,
    max_concurrent_backups: 4,
    upload_rate_limit: 0,
    disk_write_rate_limit: 0,
    backup_window: "",
    catchup_enabled: true,
    first_run: true,
  };

  it("sends only the settings that changed, never first_run", () => {
    expect(changedSettings(settings, { ...settings, language: "en", max_concurrent_backups: 6, first_run: false })).toEqual({
      language: "en",
      max_concurrent_backups: 6,
    });
    expect(changedSettings(settings, { ...settings })).toEqual({});
  });

  it("adds suggested exclusions once, after the typed ones", () => {
    expect(addExcludes("*.tmp\n\nnode_modules\n", ["node_modules", "web/node_modules"])).toBe("*.tmp\nnode_modules\nweb/node_modules");
  });

  const form: SourceFormState = {
    path: " /home/a/docs ",
    name: " ",
    repoPaths: ["/srv/repo"],
    schedule: { kind: "daily", intervalMinutes: 60, hour: 22, minute: 0, weekday: 1, day: 1 },
    excludes: "*.tmp\n\n",
    enabled: true,
    watchMode: "auto",
    retention: "keep_all",
  };

  it("builds the source request from the form", () => {
    expect(sourceInput(form)).toEqual({
      path: "/home/a/docs",
      name: undefined, // the server names it after the folder
      repo_paths: ["/srv/repo"],
      schedule: "daily",
      schedule_config: '{"hour":22}',
      excludes: ["*.tmp"],
      enabled: true,
      watch_mode: "auto",
      retention: "keep_all",
    });
  });

  it.each([
    [{}, null],
    [{ path: "docs" }, "sources.pathAbsolute"],
    [{ repoPaths: [] }, "sources.needRepo"],
  ])("source form %j → %s", (f, want) => expect(sourceProblem({ ...form, ...f })).toBe(want));

  it.each([
    [{ path: "/srv/r", encrypt: false, password: "", password2: "" }, null],
    [{ path: "srv/r", encrypt: false, password: "", password2: "" }, "repos.pathAbsolute"],
    [{ path: "/srv/r", encrypt: true, password: "", password2: "" }, "repos.passwordRequired"],
    [{ path: "/srv/r", encrypt: true, password: "a", password2: "b" }, "password.mismatch"],
    [{ path: "/srv/r", encrypt: true, password: "a", password2: "a" }, null],
  ])("repository form %j → %s", (f, want) => expect(newRepoProblem(f)).toBe(want));

  it.each([
    ["abcdefghij", "mix"],
    ["1234567890", "mix"],
    ["abc123", "short"],
    ["abcdefghi1", null],
    // Ten bytes of UTF-8 in six characters: long enough.
    ["密码a1字", null],
    ["密码a1", "short"],
  ])("web password %j → %s", (p, want) => expect(passwordProblem(p)).toBe(want));
});

describe("format", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.50 KiB"],
    [10 * 1024 * 1024, "10.0 MiB"],
    [123 * 1024 ** 3, "123 GiB"],
    [-2048, "-2.00 KiB"],
  ])("%d bytes → %s", (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [42_000, "42 s"],
    [185_000, "3 min 05 s"],
    [3_720_000, "1 h 02 min"],
    [-1, "–"],
  ])("%d ms → %s", (ms, want) => expect(formatDuration(ms)).toBe(want));

  it("estimates what is left only with a rate and a total", () => {
    expect(etaMs(50, 100, 10)).toBe(5000);
    expect(etaMs(100, 100, 10)).toBe(0);
    expect(etaMs(50, 100, 0)).toBeUndefined();
    expect(etaMs(50, 0, 10)).toBeUndefined();
    expect(percent(1, 4)).toBe(25);
    expect(percent(5, 4)).toBe(100);
    expect(percent(1, 0)).toBeUndefined();
  });
});
