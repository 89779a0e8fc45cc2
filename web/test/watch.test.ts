import { afterEach, describe, expect, it } from "vitest";
import { ApiError, getText, request, setFetcher } from "../src/api/client";
import { catalogues, setLang } from "../src/i18n";
import type { AnomalyRecord, DrillRecord, Finding, MountInfo, RepairAction } from "../src/api/admin";
import { drillFinished, guardRuns, lockFacts, newestDrillOf, ratioPercent, ruleText, splitRules } from "../src/lib/safety";
import { LOG_PAGE, filterAround, localToMicros, logQuery, toLocalInput } from "../src/lib/logs";
import { flash, takeFlash } from "../src/lib/flash";
import { maskedToken } from "../src/pages/Settings";
import { wrongLogin } from "../src/pages/Login";
import { byteParts } from "../src/lib/progress";
import { findingsBySeverity, userActionPage } from "../src/lib/diagnose";
import { canOpen, isNoDesktop, mountOf } from "../src/lib/mounts";

afterEach(() => {
  setLang("zh-CN");
  setFetcher((input, init) => fetch(input, init));
});

const anomaly = (over: Partial<AnomalyRecord>): AnomalyRecord => ({
  id: "anm_1_1",
  source_id: 1,
  source_name: "Documents",
  snapshot_time: 1_765_000_000_000_000,
  rules: "mass_modify",
  modified_ratio: 0.8,
  ext_shift_ratio: 0.1,
  status: "pending",
  created_at: 1_765_000_100_000_000,
  ...over,
});

describe("the deletion lock's banner", () => {
  it("says nothing while deletions are not locked, whatever is pending", () => {
    expect(lockFacts({ records: [anomaly({})], ransomware_locked: false })).toBeNull();
    expect(lockFacts(undefined)).toBeNull();
    // A server without a guard answers no lock field at all.
    expect(lockFacts({ records: [] })).toBeNull();
  });

  it("names the oldest pending record's time, each source and each rule once", () => {
    const f = lockFacts({
      ransomware_locked: true,
      records: [
        anomaly({ id: "c", source_name: "Photos", source_id: 2, rules: "ext_shift", created_at: 1_765_000_300_000_000 }),
        anomaly({ id: "b", rules: "mass_modify+ext_shift", created_at: 1_765_000_200_000_000 }),
        anomaly({ id: "a", created_at: 1_765_000_100_000_000 }),
        // Resolved records no longer explain the lock.
        anomaly({ id: "z", source_name: "Old", status: "ignored", created_at: 1_700_000_000_000_000 }),
      ],
    });
    expect(f).not.toBeNull();
    expect(f!.since?.getTime()).toBe(1_765_000_100_000);
    expect(f!.sources).toEqual(["Photos", "Documents"]);
    expect(f!.rules).toEqual(["ext_shift", "mass_modify"]);
  });

  it("still shows a lock set by hand with nothing pending", () => {
    const f = lockFacts({ ransomware_locked: true, records: [anomaly({ status: "confirmed" })] });
    expect(f).toEqual({ since: null, sources: [], rules: [] });
  });

  it("tells a server without a guard from one with no anomalies", () => {
    expect(guardRuns({ records: [] })).toBe(false);
    expect(guardRuns({ records: null, ransomware_locked: false })).toBe(true);
  });

  it.each([
    ["mass_modify+ext_shift", ["mass_modify", "ext_shift"]],
    ["ext_shift", ["ext_shift"]],
    ["", []],
    [" mass_modify + ", ["mass_modify"]],
  ])("splits the rules text %j", (text, want) => {
    expect(splitRules(text)).toEqual(want);
  });

  it("names rules in both languages and keeps an unknown one as written", () => {
    for (const lang of ["en", "zh-CN"] as const) {
      setLang(lang);
      expect(ruleText("mass_modify")).toBe(catalogues[lang]["safety.rule.mass_modify"]);
      expect(ruleText("entropy_jump")).toBe("entropy_jump");
    }
  });

  it.each([
    [0.8, "80 %"],
    [0.005, "1 %"],
    [0, "0 %"],
    [Number.NaN, "0 %"],
  ])("shows the ratio %d as %s", (r, want) => {
    expect(ratioPercent(r)).toBe(want);
  });
});

describe("following a drill started by hand", () => {
  const drill = (source_id: number, created_at: number): DrillRecord => ({
    id: `d${source_id}_${created_at}`,
    source_id,
    source_name: `S${source_id}`,
    snapshot_time: 1,
    status: "passed",
    sampled_count: 10,
    failed_count: 0,
    duration_ms: 5,
    trigger: "manual",
    created_at,
  });

  it("waits for a record of that source newer than the mark taken at the start", () => {
    const before = [drill(1, 500), drill(2, 900)];
    const mark = newestDrillOf(before, 1);
    expect(mark).toBe(500);
    // Another source's newer drill, or the old record, does not end the wait.
    expect(drillFinished([drill(2, 1000), ...before], 1, mark)).toBeUndefined();
    expect(drillFinished([drill(1, 501), drill(2, 1000), ...before], 1, mark)?.created_at).toBe(501);
    // A source that never had a drill: any record of it ends the wait.
    expect(newestDrillOf(before, 3)).toBe(0);
    expect(drillFinished([drill(3, 1)], 3, 0)?.source_id).toBe(3);
  });
});

describe("the activity log's filter", () => {
  const base = { level: "", sourceId: 0, search: "", from: "", to: "" };

  it("asks nothing it was not given", () => {
    expect(logQuery(base, 0)).toEqual({ limit: LOG_PAGE, offset: undefined, level: undefined, source_id: undefined, search: undefined, start_time: undefined, end_time: undefined });
  });

  it("passes level, source, text and page, trimming the text", () => {
    const q = logQuery({ ...base, level: "error", sourceId: 7, search: "  disk full " }, 100);
    expect(q).toMatchObject({ level: "error", source_id: 7, search: "disk full", offset: 100, limit: LOG_PAGE });
  });

  it("turns the local times into microseconds, the end inclusive of its minute", () => {
    const from = "2026-12-17T10:00";
    const to = "2026-12-17T10:05";
    const q = logQuery({ ...base, from, to }, 0);
    expect(q.start_time).toBe(new Date(from).getTime() * 1000);
    expect(q.end_time).toBe(new Date(to).getTime() * 1000 + 60_000_000 - 1);
    // With seconds given, the end is inclusive of its second only.
    const withSeconds = logQuery({ ...base, to: "2026-12-17T10:05:30" }, 0);
    expect(withSeconds.end_time).toBe(new Date("2026-12-17T10:05:30").getTime() * 1000 + 999_999);
  });

  it("refuses an end before the start and an unreadable time, saying why", () => {
    setLang("en");
    expect(() => logQuery({ ...base, from: "2026-12-17T10:05", to: "2026-12-17T10:00" }, 0)).toThrow(catalogues.en["logs.badRange"]);
    expect(() => localToMicros("yesterday")).toThrow(/yesterday/);
    // One minute both ways is a valid range.
    expect(() => logQuery({ ...base, from: "2026-12-17T10:05", to: "2026-12-17T10:05" }, 0)).not.toThrow();
  });
});

describe("a link to the log of a moment", () => {
  it("opens on the five minutes before it and the minute after, in the browser's zone", () => {
    const at = new Date(2026, 11, 17, 10, 7, 42).getTime();
    const f = filterAround(at);
    expect(f.from).toBe("2026-12-17T10:02");
    expect(f.to).toBe("2026-12-17T10:08");
    // The moment itself falls inside the query it makes.
    const q = logQuery(f, 0);
    expect(q.start_time! <= at * 1000 && at * 1000 <= q.end_time!).toBe(true);
    expect(toLocalInput(new Date(2027, 0, 1, 0, 0).getTime())).toBe("2027-01-01T00:00");
  });
});

describe("messages carried to the next page and masked secrets", () => {
  it("shows a carried message once", () => {
    flash.set({ text: "made" });
    expect(takeFlash()).toEqual({ text: "made" });
    expect(takeFlash()).toBeNull();
  });

  it("masks a token to its length, at most 32 dots, and shows none of it", () => {
    const token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0";
    expect(maskedToken(token)).toBe("•".repeat(32));
    expect(maskedToken("abc")).toBe("•••");
    expect(maskedToken(token)).not.toMatch(/[a-f0-9]/);
  });
});

describe("diagnosis findings and repairs", () => {
  const finding = (category: string, severity: string): Finding => ({ category, severity, symptom: category });

  it("puts the most severe first and keeps the rules' order within a severity", () => {
    const got = findingsBySeverity([finding("a", "info"), finding("b", "critical"), finding("c", "warning"), finding("d", "critical"), finding("e", "odd")]);
    expect(got.map((f) => f.category)).toEqual(["b", "d", "c", "a", "e"]);
    expect(findingsBySeverity(null)).toEqual([]);
  });

  const action = (type: string, user_action_url?: string): RepairAction => ({ id: type, type, description: "", risk: "none", reversible: false, requires_user_action: true, user_action_url });

  it.each([
    ["a page of this interface", action("cloud_reauth", "/storage?id=3"), "/storage?id=3"],
    // Another site, a scheme-relative address or an API route is never followed.
    ["another site", action("cloud_reauth", "https://evil.example/"), "/storage"],
    ["a scheme-relative address", action("cloud_reauth", "//evil.example/x"), "/storage"],
    ["an API route", action("trust_ca", "/api/v1/settings/tls"), "/settings"],
    ["no address", action("restart_server"), "/health"],
  ])("sends a user's own repair to %s", (_n, a, want) => {
    expect(userActionPage(a)).toBe(want);
  });
});

describe("mounts", () => {
  const m = (over: Partial<MountInfo>): MountInfo => ({
    drive_letter: "Z",
    mount_point: "/data/mounts/Z",
    mount_type: "fuse",
    source_id: 1,
    snapshot_time: 10,
    scope_path: "",
    mounted_at: 1,
    timeout_at: 0,
    ...over,
  });

  it("finds a snapshot's mount by source, time and folder", () => {
    const list = [m({ scope_path: "docs" }), m({ snapshot_time: 11 }), m({})];
    expect(mountOf(list, 1, 10, "")).toBe(list[2]);
    expect(mountOf(list, 1, 10, "docs")).toBe(list[0]);
    expect(mountOf(list, 2, 10, "")).toBeUndefined();
  });

  it("opens only FUSE folders and tells a server without a desktop", () => {
    expect(canOpen(m({}))).toBe(true);
    expect(canOpen(m({ mount_type: "webdav", mount_point: "http://127.0.0.1:9000/" }))).toBe(false);
    expect(isNoDesktop(new ApiError(409, "no_desktop", "no desktop"))).toBe(true);
    expect(isNoDesktop(new ApiError(500, "internal_error", "Internal server error"))).toBe(false);
  });
});

describe("text answers", () => {
  it("hands a text answer over unparsed even when it reads as JSON", async () => {
    const line = '{"level":"info","msg":"started"}';
    setFetcher(async () => new Response(line, { status: 200, headers: { "Content-Type": "text/plain" } }));
    expect(await getText("/api/v1/logs/raw")).toBe(line);
    // The JSON reader would have made it an object.
    expect(await request<unknown>("/api/v1/logs/raw")).toEqual({ level: "info", msg: "started" });
  });

  it("still raises a text route's error envelope as an error", async () => {
    setFetcher(async () => new Response('{"error":{"code":"not_available","message":"raw log not available"}}', { status: 404 }));
    await expect(getText("/api/v1/logs/raw")).rejects.toMatchObject({ status: 404, code: "not_available" });
  });
});

describe("what a run and a login say", () => {
  it.each([
    // A first run whose content was mostly stored already adds up.
    [{ total_bytes: 656, new_bytes: 83, cached_bytes: 0 }, { total: 656, fresh: 83, unchanged: 0, stored: 573 }],
    [{ total_bytes: 100, new_bytes: 0, cached_bytes: 100 }, { total: 100, fresh: 0, unchanged: 100, stored: 0 }],
    // Figures that overlap never make a negative rest.
    [{ total_bytes: 10, new_bytes: 8, cached_bytes: 8 }, { total: 10, fresh: 8, unchanged: 8, stored: 0 }],
  ])("splits %j", (x, want) => {
    expect(byteParts(x)).toEqual(want);
  });

  it("tells a wrong password from a request for the second factor", () => {
    expect(wrongLogin(new ApiError(401, "unauthorized", "Authentication failed"))).toBe(true);
    expect(wrongLogin(new ApiError(401, "totp_required", "TOTP code required"))).toBe(false);
    expect(wrongLogin(new ApiError(429, "account_locked", "Too many login attempts"))).toBe(false);
  });
});
