import { afterEach, describe, expect, it } from "vitest";
import { setFetcher } from "../src/api/client";
import {
  anyRunning,
  backupProgress,
  createSource,
  deleteSource,
  downloadFileURL,
  isImageFile,
  listSources,
  progressList,
  repoURL,
  thumbnailURL,
  type BackupProgress,
} from "../src/api/data";
import { viewFor } from "../src/session";
import { needsTOTP } from "../src/pages/Login";
import { ApiError, errorFromResponse } from "../src/api/client";

function recordRequests(answer: string, status = 200) {
  const seen: { url: string; init: RequestInit }[] = [];
  setFetcher(async (url, init) => {
    seen.push({ url, init });
    return new Response(answer, { status });
  });
  return seen;
}

afterEach(() => setFetcher((i, init) => fetch(i, init)));

describe("backup progress answers", () => {
  const rec = (source_id: number, phase: string) => ({ source_id, phase }) as BackupProgress;

  it("the idle record, null, one record and a list all become lists", () => {
    expect(progressList({ status: "", phase: "", message: "No backup in progress" })).toEqual([]);
    expect(progressList(null)).toEqual([]);
    expect(progressList(rec(3, "scanning"))).toEqual([rec(3, "scanning")]);
    expect(progressList([rec(1, "writing"), rec(2, "complete")])).toHaveLength(2);
  });

  it("work runs while any record is in a running phase", () => {
    expect(anyRunning([rec(1, "complete"), rec(2, "error")])).toBe(false);
    for (const p of ["queued", "preparing", "scanning", "chunking", "writing", "finalizing"]) expect(anyRunning([rec(1, "complete"), rec(2, p)])).toBe(true);
    expect(anyRunning([])).toBe(false);
  });

  it("asks the list form of the progress route", async () => {
    const seen = recordRequests('{"status":"","phase":"","message":"No backup in progress"}');
    expect(await backupProgress()).toEqual([]);
    expect(seen[0].url).toBe("/api/v1/backup/progress");
  });
});

describe("sources", () => {
  it("an empty source list (null) is an empty array", async () => {
    recordRequests("null");
    expect(await listSources()).toEqual([]);
  });

  it("a create answer with auto-excluded folders and a bare one read alike", async () => {
    recordRequests('{"source":{"id":4,"name":"docs"},"auto_excluded_paths":["/home/a/docs/repo"]}', 201);
    expect(await createSource({ path: "/home/a/docs" })).toEqual({ source: { id: 4, name: "docs" }, autoExcluded: ["/home/a/docs/repo"] });
    recordRequests('{"id":5,"name":"pics"}', 201);
    expect(await createSource({ path: "/home/a/pics" })).toEqual({ source: { id: 5, name: "pics" }, autoExcluded: [] });
  });

  it("deleting with data names the repositories comma-separated, without it none", async () => {
    let seen = recordRequests('{"deleted":true,"source_id":7}');
    await deleteSource(7, ["/srv/a", "/srv/b,c"]);
    expect(seen[0].init.method).toBe("DELETE");
    expect(seen[0].url).toBe("/api/v1/sources/7?delete_repo_paths=%2Fsrv%2Fa%2C%2Fsrv%2Fb%2Cc");
    seen = recordRequests('{"deleted":true,"source_id":7}');
    await deleteSource(7, []);
    expect(seen[0].url).toBe("/api/v1/sources/7");
  });
});

describe("addresses", () => {
  it("a repository path travels as one encoded segment", () => {
    expect(repoURL("/srv/backup repo")).toBe("/api/v1/repositories/%2Fsrv%2Fbackup%20repo");
    expect(repoURL("cloud://3/base")).toBe("/api/v1/repositories/cloud%3A%2F%2F3%2Fbase");
  });

  it("file paths with separators and non-ASCII names are encoded in download and thumbnail addresses", () => {
    expect(downloadFileURL(2, 1700000000000000, "照片/a&b.jpg")).toBe(
      "/api/v1/history/download-file?source_id=2&snapshot=1700000000000000&path=%E7%85%A7%E7%89%87%2Fa%26b.jpg",
    );
    expect(thumbnailURL(2, 5, "x.png", 96)).toBe("/api/v1/thumbnail?source_id=2&snapshot=5&path=x.png&size=96");
  });

  it.each([
    ["a.JPG", true],
    ["b.jpeg", true],
    ["c.webp", true],
    ["d.tif", true],
    ["e.svg", false],
    ["f.heic", false],
    ["jpg", false],
  ])("%s is an image: %s", (n, want) => expect(isImageFile(n)).toBe(want));
});

describe("who the browser is", () => {
  it.each([
    [{ authenticated: true, readonly: false, is_local: true, has_password: false }, "app"],
    [{ authenticated: false, readonly: false, is_local: true, has_password: false }, "setup"],
    [{ authenticated: false, readonly: false, is_local: true, has_password: true }, "login"],
    [{ authenticated: false, readonly: false, needs_setup: true }, "remote-setup"],
    [{ authenticated: false, readonly: false }, "login"],
  ])("%j → %s", (s, want) => expect(viewFor(s).kind).toBe(want));

  it("a login refusal asks for the code only when the server says so", () => {
    const totp = errorFromResponse(401, "", '{"error":{"code":"totp_required","message":"TOTP code required"},"totp_required":true}');
    expect(needsTOTP(totp)).toBe(true);
    expect(needsTOTP(errorFromResponse(401, "", '{"error":{"code":"invalid_totp","message":"Invalid TOTP code"}}'))).toBe(false);
    expect(needsTOTP(errorFromResponse(401, "", '{"error":{"code":"unauthorized","message":"Authentication failed"}}'))).toBe(false);
    expect(needsTOTP(new ApiError(429, "account_locked", "Too many login attempts. Please try again later."))).toBe(false);
  });
});
