import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, NETWORK_ERROR, errorFromResponse, onUnauthorized, request, setFetcher, withQuery } from "../src/api/client";
import { backoff } from "../src/lib/backoff";

function answer(status: number, body: string, statusText = "") {
  return async () => new Response(body, { status, statusText });
}

describe("errorFromResponse", () => {
  const cases: { name: string; status: number; statusText?: string; text: string; code: string; message: string }[] = [
    {
      name: "the envelope's code and message",
      status: 409,
      text: '{"error":{"code":"backup_already_running","message":"Backup already running"}}',
      code: "backup_already_running",
      message: "Backup already running",
    },
    {
      name: "a 5xx envelope keeps the server's generic text",
      status: 500,
      text: '{"error":{"code":"internal_error","message":"Internal server error"}}',
      code: "internal_error",
      message: "Internal server error",
    },
    {
      name: "an envelope without a message names the status",
      status: 400,
      text: '{"error":{"code":"bad_request"}}',
      code: "bad_request",
      message: "HTTP 400",
    },
    { name: "the plain-text 404 of unknown API paths", status: 404, text: "404 page not found\n", code: "http_404", message: "404 page not found" },
    { name: "an empty body", status: 502, statusText: "Bad Gateway", text: "", code: "http_502", message: "HTTP 502 Bad Gateway" },
    { name: "JSON that is not an envelope", status: 400, text: '{"ok":false}', code: "http_400", message: '{"ok":false}' },
    { name: "a long HTML page is not shown", status: 503, statusText: "Service Unavailable", text: "<html>" + "x".repeat(300) + "</html>", code: "http_503", message: "HTTP 503 Service Unavailable" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const e = errorFromResponse(c.status, c.statusText ?? "", c.text);
      expect(e).toBeInstanceOf(ApiError);
      expect([e.status, e.code, e.message]).toEqual([c.status, c.code, c.message]);
    });
  }

  it("keeps the whole body for answers that carry more than the envelope", () => {
    const e = errorFromResponse(401, "", '{"error":{"code":"totp_required","message":"TOTP code required"},"totp_required":true}');
    expect((e.body as { totp_required: boolean }).totp_required).toBe(true);
  });
});

describe("withQuery", () => {
  it.each([
    [{ a: 1, b: "x y" }, "/p?a=1&b=x+y"],
    [{ flag: true, off: false }, "/p?flag=true&off=false"],
    [{ skip: undefined, none: null, empty: "" }, "/p"],
    [{ path: "/srv/a&b" }, "/p?path=%2Fsrv%2Fa%26b"],
  ])("%j", (q, want) => {
    expect(withQuery("/p", q)).toBe(want);
  });
  it("appends to a path that has a query", () => {
    expect(withQuery("/p?x=1", { y: 2 })).toBe("/p?x=1&y=2");
  });
});

describe("request", () => {
  beforeEach(() => backoff.noteSuccess());
  afterEach(() => setFetcher((i, init) => fetch(i, init)));

  it("sends JSON bodies with their content type and decodes the answer", async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    setFetcher(async (url, init) => {
      seen.push({ url, init });
      return new Response('{"session_id":"1_2","status":"started"}', { status: 202 });
    });
    const got = await request<{ session_id: string }>("/api/v1/backup/run", { method: "POST", body: { source_id: 3 } });
    expect(got.session_id).toBe("1_2");
    expect(seen[0].init.method).toBe("POST");
    expect((seen[0].init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(seen[0].init.body).toBe('{"source_id":3}');
    expect(seen[0].init.credentials).toBe("same-origin");
  });

  it("a GET sends no body", async () => {
    let init: RequestInit | undefined;
    setFetcher(async (_u, i) => {
      init = i;
      return new Response("{}", { status: 200 });
    });
    await request("/api/v1/status");
    expect(init?.method).toBe("GET");
    expect(init?.body).toBeUndefined();
  });

  it("throws the envelope's error", async () => {
    setFetcher(answer(400, '{"error":{"code":"path_blocked","message":"Path is not allowed"}}'));
    await expect(request("/api/v1/fs/browse")).rejects.toMatchObject({ status: 400, code: "path_blocked", message: "Path is not allowed" });
  });

  it("a 429 starts the shared back-off and a later success ends it", async () => {
    setFetcher(answer(429, '{"error":{"code":"rate_limited","message":"Too many requests, please try again later"}}'));
    await expect(request("/api/v1/status")).rejects.toMatchObject({ status: 429, code: "rate_limited" });
    expect(backoff.remaining()).toBeGreaterThan(0);
    setFetcher(answer(200, "{}"));
    await request("/api/v1/status");
    expect(backoff.remaining()).toBe(0);
  });

  it("a 429 that refuses one action is that action's answer, not a slow-down for every poller", async () => {
    setFetcher(answer(429, '{"error":{"code":"backup_too_recent","message":"Backup started too recently, please wait","retry_after_seconds":40}}'));
    await expect(request("/api/v1/backup/run", { method: "POST", body: {} })).rejects.toMatchObject({ status: 429, code: "backup_too_recent" });
    expect(backoff.remaining()).toBe(0);
  });

  it("a 401 tells the application, unless the call handles it itself", async () => {
    const seen: string[] = [];
    const off = onUnauthorized((e) => seen.push(e.message));
    setFetcher(answer(401, '{"error":{"code":"unauthorized","message":"Session expired or invalid"}}'));
    await expect(request("/api/v1/sources")).rejects.toBeInstanceOf(ApiError);
    await expect(request("/api/v1/auth/login", { method: "POST", body: {}, quiet401: true })).rejects.toBeInstanceOf(ApiError);
    off();
    expect(seen).toEqual(["Session expired or invalid"]);
  });

  it("a request that gets no answer is a network error with status 0", async () => {
    setFetcher(async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(request("/api/v1/status")).rejects.toMatchObject({ status: 0, code: NETWORK_ERROR, message: "Failed to fetch" });
  });

  it("an aborted request stays an abort", async () => {
    setFetcher(async () => {
      throw new DOMException("aborted", "AbortError");
    });
    await expect(request("/api/v1/status")).rejects.toMatchObject({ name: "AbortError" });
  });

  it("an empty 2xx answer is undefined", async () => {
    setFetcher(answer(200, ""));
    await expect(request("/api/v1/x")).resolves.toBeUndefined();
  });
});

describe("request timing", () => {
  it("does not wait on its own: the back-off is for pollers", async () => {
    vi.useFakeTimers();
    try {
      backoff.noteRateLimited();
      setFetcher(answer(200, '{"a":1}'));
      await expect(request("/api/v1/x")).resolves.toEqual({ a: 1 });
    } finally {
      vi.useRealTimers();
      backoff.noteSuccess();
    }
  });
});
