import { afterEach, describe, expect, it } from "vitest";
import { ApiError, NETWORK_ERROR } from "../src/api/client";
import { setLang } from "../src/i18n";
import { describeError, fieldOf, splitError } from "../src/lib/errors";

afterEach(() => setLang("zh-CN"));

describe("failures in the chosen language", () => {
  it.each([
    ["a lost answer", new ApiError(0, NETWORK_ERROR, "Failed to fetch"), "The server did not answer. Is it running?", "Failed to fetch"],
    ["a refused login", new ApiError(401, "unauthorized", "Authentication failed"), "Wrong password or code.", "Authentication failed"],
    ["a server fault", new ApiError(500, "internal_error", "Internal server error"), "The server failed to do this (code internal_error). Its log says why.", undefined],
    ["too many requests", new ApiError(429, "rate_limited", "Too many requests"), "Too many requests: wait a moment and try again.", "Too many requests"],
    // A refusal with a reason is the server's reason itself.
    ["a reason", new ApiError(400, "invalid_setting", "backup_window: invalid hour \"25\""), "backup_window: invalid hour \"25\"", undefined],
  ])("%s", (_n, e, text, detail) => {
    setLang("en");
    expect(describeError(e)).toEqual(detail === undefined ? { text } : { text, detail });
  });

  it("follows a change of language at once", () => {
    const e = new ApiError(401, "unauthorized", "Authentication failed");
    setLang("en");
    const en = describeError(e).text;
    setLang("zh-CN");
    expect(describeError(e).text).not.toBe(en);
    expect(describeError(e).detail).toBe("Authentication failed");
  });
});

describe("the field a refusal concerns", () => {
  const fields = { dest_path: /dest_path|destination/i, conflict: /conflict/ };
  it.each([
    [new ApiError(400, "bad_request", "dest_path is required"), "dest_path"],
    [new ApiError(400, "bad_request", "conflict must be one of: skip, overwrite, rename"), "conflict"],
    [new ApiError(403, "forbidden", "restore destination is a system folder"), "dest_path"],
    [new Error("The folder /x/destination does not exist"), "dest_path"],
    // A fault or a reason naming no field stays at the form's foot.
    [new ApiError(500, "internal_error", "dest_path"), null],
    [new ApiError(400, "bad_request", "Invalid JSON body"), null],
    [undefined, null],
  ])("%s → %s", (e, want) => {
    expect(fieldOf(e, fields)).toBe(want);
    const split = splitError(e, fields);
    expect(split.field).toBe(want);
    expect(split.rest === undefined).toBe(want !== null || e === undefined);
  });
});
