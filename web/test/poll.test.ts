import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPoller, MIN_INTERVAL_MS } from "../src/lib/poll";
import { Backoff } from "../src/lib/backoff";
import { ApiError } from "../src/api/client";

// A fetch that answers from a script, one entry per call; an Error entry
// is thrown.
function scripted<T>(answers: (T | Error)[]) {
  const calls: number[] = [];
  const fn = vi.fn(async (_signal: AbortSignal) => {
    calls.push(Date.now());
    const a = answers.length > 1 ? answers.shift()! : answers[0];
    if (a instanceof Error) throw a;
    return a;
  });
  return { fn, calls };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("createPoller", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => vi.useRealTimers());

  it("asks again only while the work runs, then stops", async () => {
    const { fn, calls } = scripted([{ running: true }, { running: true }, { running: false }]);
    const seen: boolean[] = [];
    const p = createPoller({ fetch: fn, active: (d) => d.running, onData: (d) => seen.push(d.running), intervalMs: 2000, backoff: new Backoff() });
    p.kick();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(seen).toEqual([true, true, false]);
    expect(calls).toEqual([0, 2000, 4000]);
    expect(p.running()).toBe(false);
  });

  it("a kick after the work ended asks again at once", async () => {
    const { fn } = scripted([{ running: false }]);
    const p = createPoller({ fetch: fn, active: (d) => d.running, onData: () => {}, intervalMs: 1000, backoff: new Backoff() });
    p.kick();
    await vi.advanceTimersByTimeAsync(5000);
    expect(fn).toHaveBeenCalledTimes(1);
    p.kick();
    await flush();
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it("never asks more often than once a second", async () => {
    const { fn, calls } = scripted([{ running: true }]);
    const p = createPoller({ fetch: fn, active: () => true, onData: () => {}, intervalMs: 10, backoff: new Backoff() });
    p.kick();
    await vi.advanceTimersByTimeAsync(3500);
    p.stop();
    expect(calls).toEqual([0, MIN_INTERVAL_MS, 2 * MIN_INTERVAL_MS, 3 * MIN_INTERVAL_MS]);
  });

  it("backs off on failures, doubling up to the maximum, and recovers", async () => {
    const fail = new ApiError(500, "internal_error", "Internal server error");
    const { fn, calls } = scripted<{ running: boolean } | Error>([fail, fail, fail, fail, fail, { running: true }, { running: false }]);
    const errors: unknown[] = [];
    const p = createPoller({
      fetch: fn as (s: AbortSignal) => Promise<{ running: boolean }>,
      active: (d) => d.running,
      onData: () => {},
      onError: (e) => errors.push(e),
      intervalMs: 1000,
      maxIntervalMs: 8000,
      backoff: new Backoff(),
    });
    p.kick();
    await vi.advanceTimersByTimeAsync(60_000);
    // Waits after each failure: 2, 4, 8, 8, 8 s; after the success 1 s again.
    expect(calls).toEqual([0, 2000, 6000, 14000, 22000, 30000, 31000]);
    expect(errors).toHaveLength(5);
  });

  it("after a 429 waits for the shared back-off", async () => {
    const shared = new Backoff();
    const limited = new ApiError(429, "rate_limited", "Too many requests, please try again later");
    const fn = vi.fn(async () => {
      if (fn.mock.calls.length === 1) {
        shared.noteRateLimited(); // what the client does on a 429
        throw limited;
      }
      shared.noteSuccess();
      return { running: false };
    });
    const p = createPoller({ fetch: fn, active: (d) => d.running, onData: () => {}, intervalMs: 1000, backoff: shared });
    p.kick();
    await vi.advanceTimersByTimeAsync(4999);
    expect(fn).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it("waits out a back-off another request started before asking", async () => {
    const shared = new Backoff();
    shared.noteRateLimited(); // 5 s
    const { fn, calls } = scripted([{ running: false }]);
    const p = createPoller({ fetch: fn, active: () => false, onData: () => {}, intervalMs: 1000, backoff: shared });
    p.kick();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toEqual([5000]);
  });

  it("stops asking once the session ended (401)", async () => {
    const { fn } = scripted<Error>([new ApiError(401, "unauthorized", "Session expired or invalid")]);
    const p = createPoller({ fetch: fn as (s: AbortSignal) => Promise<unknown>, active: () => true, onData: () => {}, intervalMs: 1000, backoff: new Backoff() });
    p.kick();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("stop cancels the planned ask and drops an answer still on its way", async () => {
    let resolve!: (v: { running: boolean }) => void;
    let aborted = false;
    const fn = vi.fn(
      (signal: AbortSignal) =>
        new Promise<{ running: boolean }>((r) => {
          resolve = r;
          signal.addEventListener("abort", () => (aborted = true));
        }),
    );
    const seen: unknown[] = [];
    const p = createPoller({ fetch: fn, active: () => true, onData: (d) => seen.push(d), intervalMs: 1000, backoff: new Backoff() });
    p.kick();
    p.stop();
    resolve({ running: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(aborted).toBe(true);
    expect(seen).toEqual([]);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("an answer of a round that a kick replaced is dropped", async () => {
    const resolvers: ((v: number) => void)[] = [];
    const fn = vi.fn(() => new Promise<number>((r) => resolvers.push(r)));
    const seen: number[] = [];
    const p = createPoller({ fetch: fn, active: () => false, onData: (d) => seen.push(d), intervalMs: 1000, backoff: new Backoff() });
    p.kick();
    p.kick();
    resolvers[0](1);
    resolvers[1](2);
    await flush();
    expect(seen).toEqual([2]);
  });
});
