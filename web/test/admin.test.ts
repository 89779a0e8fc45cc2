import { afterEach, describe, expect, it } from "vitest";
import { ApiError } from "../src/api/client";
import { catalogues, setLang } from "../src/i18n";
import { ERROR_KINDS, describeError, describeKind, retryAfterSeconds } from "../src/lib/errors";
import { RETRY_UNAVAILABLE_MS, availabilityOf, createProber, shownInMenu } from "../src/lib/availability";
import { backendIdOfPath, backendTypeLabel, configOf, configProblem, repositoriesOfBackend } from "../src/lib/storage";
import { emailProblem, webhookProblem } from "../src/lib/notify";
import { dateFromEpoch } from "../src/lib/format";
import { customProblem, customText, emptyCustom, parseCustom, previewRows, reasonText } from "../src/lib/retention";
import type { Repository } from "../src/api/data";

afterEach(() => setLang("zh-CN"));

describe("availability of an optional page", () => {
  it.each([
    ["an answer", { ok: true as const }, "available"],
    ["no such route", { ok: false as const, error: new ApiError(404, "not_found", "Unknown API route: /api/v1/anomalies") }, "absent"],
    // A 404 of the feature itself (an unknown record) is not a missing route.
    ["a record not found", { ok: false as const, error: new ApiError(404, "not_found", "Cloud backend 3 not found") }, "available"],
    ["a service not running", { ok: false as const, error: new ApiError(503, "service_unavailable", "Internal server error") }, "unavailable"],
    ["not configured", { ok: false as const, error: new ApiError(503, "not_configured", "Internal server error") }, "unavailable"],
    ["a server fault", { ok: false as const, error: new ApiError(500, "internal_error", "Internal server error") }, "available"],
  ])("%s", (_n, outcome, want) => {
    expect(availabilityOf(outcome)).toBe(want);
  });

  it("asks each feature once, hides the absent ones and asks a 503 again after 30 s", async () => {
    const answers: Record<string, () => unknown> = {
      "/a": () => ({}),
      "/b": () => {
        throw new ApiError(404, "not_found", "Unknown API route: /b");
      },
      "/c": () => {
        throw new ApiError(503, "service_unavailable", "Internal server error");
      },
    };
    const asked: string[] = [];
    const timers: { fn: () => void; ms: number }[] = [];
    const p = createProber(
      [
        { page: "/pa", probe: "/a" },
        { page: "/pb", probe: "/b" },
        { page: "/pc", probe: "/c" },
      ],
      async (path) => {
        asked.push(path);
        return answers[path]();
      },
      { set: (fn, ms) => timers.push({ fn, ms }), clear: () => {} },
    );
    expect(p.state.get()).toEqual({ "/pa": "unknown", "/pb": "unknown", "/pc": "unknown" });
    p.start();
    p.start(); // a second start asks nothing more
    await new Promise((r) => setTimeout(r, 0));
    expect(asked.sort()).toEqual(["/a", "/b", "/c"]);
    const map = p.state.get();
    expect(map).toEqual({ "/pa": "available", "/pb": "absent", "/pc": "unavailable" });
    expect(["/pa", "/pb", "/pc", "/other"].filter((x) => shownInMenu(map, x))).toEqual(["/pa", "/pc", "/other"]);
    // Only the unavailable one is asked again, after 30 s; once it answers
    // it is available and no further ask is planned.
    expect(timers.map((x) => x.ms)).toEqual([RETRY_UNAVAILABLE_MS]);
    answers["/c"] = () => ({});
    timers[0].fn();
    await new Promise((r) => setTimeout(r, 0));
    expect(p.state.get()["/pc"]).toBe("available");
    expect(timers.length).toBe(1);
    p.stop();
  });
});

describe("recorded failures in the page's language", () => {
  it("every kind has a text in both catalogues, different from the fallback except for other", () => {
    for (const c of [catalogues.en, catalogues["zh-CN"]]) {
      for (const k of ERROR_KINDS) {
        expect(c[`errorKind.${k}`], k).toBeTruthy();
        if (k !== "other") expect(c[`errorKind.${k}`]).not.toBe(c["errorKind.other"]);
      }
    }
  });

  it.each([
    ["no_space", "The disk is full."],
    ["wrong_password", "Wrong password, or the key file is damaged."],
    ["something_new", "Something failed; the details say what."],
    ["", "Something failed; the details say what."],
  ])("%s", (kind, text) => {
    setLang("en");
    expect(describeKind(kind)).toBe(text);
  });

  it("a 503 says the feature is not available rather than that the server failed", () => {
    setLang("en");
    const d = describeError(new ApiError(503, "service_unavailable", "Internal server error"));
    expect(d).toEqual({ text: "This feature is not available on this server right now." });
  });
});

describe("the wait a refusal names", () => {
  const refusal = (status: number, body: unknown) => new ApiError(status, "retention_refused", "refused", body);
  it.each([
    ["in the error envelope", refusal(409, { error: { code: "retention_refused", message: "m", retry_after_seconds: 1799.2 } }), 1800],
    ["beside the envelope", refusal(429, { error: { code: "x", message: "m" }, retry_after_seconds: 30 }), 30],
    ["a lock", refusal(423, { error: { retry_after_seconds: 5 } }), 5],
    ["no wait given", refusal(409, { error: { code: "x", message: "m" } }), null],
    ["a wait of another status", refusal(400, { error: { retry_after_seconds: 5 } }), null],
    ["a wait that is not a number", refusal(409, { error: { retry_after_seconds: "5" } }), null],
    ["a wait of zero", refusal(409, { error: { retry_after_seconds: 0 } }), null],
    ["not an answer of the server", new Error("x"), null],
  ])("%s", (_n, e, want) => {
    expect(retryAfterSeconds(e)).toBe(want);
  });
});

describe("cloud storage forms", () => {
  it.each([
    ["s3", "S3"],
    ["sftp", "SFTP"],
    ["webdav", "WebDAV"],
    ["googledrive", "Google Drive"],
    ["something", "something"],
  ])("type %s is shown as %s", (type, label) => {
    expect(backendTypeLabel(type)).toBe(label);
  });

  it("names the repositories that go with a backend by their path's id only", () => {
    const repos = [
      { path: "cloud://3/a" },
      { path: "cloud://33/b" },
      { path: "cloud://3/" },
      { path: "/srv/cloud://3/x" },
      { path: "peer://3/c" },
    ] as Repository[];
    expect(repositoriesOfBackend(repos, 3).map((r) => r.path)).toEqual(["cloud://3/a", "cloud://3/"]);
    expect(backendIdOfPath("cloud://x/a")).toBe(0);
  });

  it("sends only the settings of the chosen type, trimmed, and no empty ones", () => {
    const values = { name: " box ", host: " h ", port: "2222", username: "u", password: "p", bucket: "leftover", url: "", base_path: "" };
    expect(configOf("sftp", values, true)).toEqual({ type: "sftp", name: "box", host: "h", port: 2222, username: "u", password: "p" });
    expect(configOf("webdav", { name: "d", url: "https://dav" }, true)).toEqual({ type: "webdav", name: "d", url: "https://dav", insecure_tls: true });
  });

  it.each([
    ["no name", configOf("s3", { bucket: "b", access_key: "a", secret_key: "s" }, false), "name"],
    ["no bucket", configOf("s3", { name: "n", access_key: "a", secret_key: "s" }, false), "bucket"],
    ["half the keys", configOf("s3", { name: "n", bucket: "b", access_key: "a" }, false), "access_key"],
    ["s3 complete", configOf("s3", { name: "n", bucket: "b", access_key: "a", secret_key: "s" }, false), null],
    ["port out of range", configOf("sftp", { name: "n", host: "h", port: "70000", username: "u", password: "p" }, false), "port"],
    ["port not a number", configOf("sftp", { name: "n", host: "h", port: "x", username: "u", password: "p" }, false), "port"],
    ["no secret", configOf("sftp", { name: "n", host: "h", username: "u" }, false), "password"],
    ["a key instead of a password", configOf("sftp", { name: "n", host: "h", username: "u", private_key: "k" }, false), null],
    ["an address without scheme", configOf("webdav", { name: "n", url: "dav.example.com" }, false), "url"],
  ])("%s", (_n, c, field) => {
    expect(configProblem(c)?.field ?? null).toBe(field);
  });
});

describe("notification forms", () => {
  const email = { host: "smtp.example.com", port: 587, username: "", from: "me@example.com", to: "a@example.com, b@example.com", use_tls: true };
  it.each([
    ["complete", email, null],
    ["no host", { ...email, host: " " }, "smtp_host"],
    ["port 0", { ...email, port: 0 }, "smtp_port"],
    ["a bad sender", { ...email, from: "me" }, "smtp_from"],
    ["one bad recipient among two", { ...email, to: "a@example.com, nobody" }, "smtp_to"],
    ["no recipient", { ...email, to: " , " }, "smtp_to"],
  ])("e-mail: %s", (_n, e, field) => {
    expect(emailProblem(e)?.field ?? null).toBe(field);
  });

  it("a webhook needs an address only when it is on", () => {
    expect(webhookProblem({ url: "", enabled: false })).toBeNull();
    expect(webhookProblem({ url: "ftp://x", enabled: true })?.field).toBe("webhook_url");
    expect(webhookProblem({ url: "http://127.0.0.1:8080/hook", enabled: true })).toBeNull();
  });
});

describe("times the routes answer", () => {
  it.each([
    [1_797_538_602, "2026-12-17T20:16:42.000Z"],
    [1_797_538_602_797, "2026-12-17T20:16:42.797Z"],
    [1_797_538_602_797_123, "2026-12-17T20:16:42.797Z"],
  ])("%d", (n, iso) => {
    expect(dateFromEpoch(n)?.toISOString()).toBe(iso);
  });
  it("0 and negative are no time", () => {
    expect(dateFromEpoch(0)).toBeNull();
    expect(dateFromEpoch(-5)).toBeNull();
    expect(dateFromEpoch(undefined)).toBeNull();
  });
});

describe("retention forms and previews", () => {
  const base = { ...emptyCustom };
  it("writes buckets as a gfs configuration with every bucket given, empty ones as 0", () => {
    const f = { ...base, keepLast: "3", keepAllValue: "2", keepAllUnit: "days" as const, daily: "7", minCount: "5", includeTags: "a, b,", excludeTags: "" };
    expect(JSON.parse(customText(f))).toEqual({
      type: "gfs",
      config: { keep_all_value: 2, keep_all_unit: "days", hourly: 0, daily: 7, weekly: 0, monthly: 0, yearly: 0 },
      keep_last: 3,
      min_count: 5,
      include_tags: ["a", "b"],
    });
  });

  it("writes counts alone when no bucket or period is set (no smart defaults laid under them)", () => {
    expect(JSON.parse(customText({ ...base, keepLast: "1", keepAllValue: "0" }))).toEqual({ keep_last: 1 });
  });

  it("reads back what it writes, and an unreadable text as the empty form", () => {
    const f = { ...base, keepLast: "3", hourly: "24", daily: "0", weekly: "0", monthly: "0", yearly: "3", minCount: "2", excludeTags: "x, y" };
    expect(parseCustom(customText(f))).toEqual(f);
    expect(parseCustom("{not json")).toEqual(base);
    expect(parseCustom("")).toEqual(base);
  });

  it.each([
    ["keeps nothing", base, "keepLast"],
    ["only zeros", { ...base, daily: "0", keepLast: "0" }, "keepLast"],
    ["a fraction", { ...base, daily: "1.5" }, "daily"],
    ["a negative count", { ...base, keepLast: "3", minCount: "-1" }, "minCount"],
    ["a word", { ...base, weekly: "four" }, "weekly"],
    ["a keep-all period alone", { ...base, keepAllValue: "6" }, null],
    ["one bucket", { ...base, yearly: "1" }, null],
  ])("%s", (_n, f, field) => {
    expect(customProblem(f)?.field ?? null).toBe(field);
  });

  it("lists what goes and what stays, newest first", () => {
    const rows = previewRows({
      snapshots_removed: 1,
      snapshots_kept: 2,
      estimated_bytes_freed: 10,
      bytes_freed: 0,
      dry_run: true,
      deleted_snapshots: [{ snapshot_time: 200, reason: "retention_expired[x]", total_size: 10 }],
      kept_snapshots: [
        { snapshot_time: 100, reason: "daily[x]" },
        { snapshot_time: 300, reason: "keep_last(1)[x]" },
      ],
    });
    expect(rows.map((r) => [r.time, r.goes])).toEqual([
      [300, false],
      [200, true],
      [100, false],
    ]);
    expect(rows[1].size).toBe(10);
  });

  it.each([
    ["keep_last(3)[2026-12-17 10:00:00]", "one of the last 3"],
    ["hourly[2026-12-17 10:00:00],pinned", "hourly, pinned"],
    ["keep_all(2 days)[2026-12-17 10:00:00]", "within the last 2 days"],
    ["min_count(5)[2026-12-17 10:00:00]", "among the 5 kept at least"],
    ["something_new[x]", "something_new[x]"],
  ])("reason %s", (reason, text) => {
    setLang("en");
    expect(reasonText(reason)).toBe(text);
  });
});
