// Polling of live state (backup progress, restore tasks, recovery), run only
// while work runs.
//
// A poller asks once, hands the answer to `onData`, and asks again after
// `intervalMs` only while `active(answer)` holds; once the work is over it
// stops until `kick()` (a page that starts new work kicks it). Failures back
// off: a 429 waits for the shared back-off, other failures double the
// interval up to `maxIntervalMs`. The interval is never under 1 s, the
// least the server's request limit leaves room for with several pages open.

import type { Backoff } from "./backoff";
import { ApiError } from "../api/client";

export const MIN_INTERVAL_MS = 1_000;
export const DEFAULT_MAX_INTERVAL_MS = 30_000;

export interface PollerOptions<T> {
  fetch: (signal: AbortSignal) => Promise<T>;
  onData: (data: T) => void;
  onError?: (e: unknown) => void;
  // Whether the work behind the answer still runs (ask again).
  active: (data: T) => boolean;
  intervalMs: number;
  maxIntervalMs?: number;
  backoff: Backoff;
}

export interface Poller {
  // Asks now (cancelling a planned ask) and keeps asking while work runs.
  kick(): void;
  stop(): void;
  // Whether an ask is planned or in flight.
  running(): boolean;
}

export function createPoller<T>(opts: PollerOptions<T>): Poller {
  const base = Math.max(MIN_INTERVAL_MS, opts.intervalMs);
  const max = Math.max(base, opts.maxIntervalMs ?? DEFAULT_MAX_INTERVAL_MS);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inflight: AbortController | undefined;
  let failures = 0;
  let stopped = false;
  // Bumped by kick/stop so that an answer of an older round is dropped.
  let round = 0;

  const clear = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const schedule = (ms: number, r: number) => {
    clear();
    timer = setTimeout(() => {
      timer = undefined;
      void tick(r);
    }, ms);
  };

  const tick = async (r: number) => {
    if (stopped || r !== round) return;
    const wait = opts.backoff.remaining();
    if (wait > 0) {
      schedule(wait, r);
      return;
    }
    const ctl = new AbortController();
    inflight = ctl;
    try {
      const data = await opts.fetch(ctl.signal);
      if (stopped || r !== round) return;
      failures = 0;
      opts.onData(data);
      if (opts.active(data)) schedule(base, r);
    } catch (e) {
      if (stopped || r !== round) return;
      if ((e as { name?: string })?.name === "AbortError") return;
      opts.onError?.(e);
      if (e instanceof ApiError && e.status === 429) {
        schedule(Math.max(base, opts.backoff.remaining()), r);
      } else if (e instanceof ApiError && e.status === 401) {
        // The session ended: the application shows the login; asking
        // again would only add refusals.
      } else {
        failures++;
        schedule(Math.min(max, base * 2 ** failures), r);
      }
    } finally {
      if (inflight === ctl) inflight = undefined;
    }
  };

  return {
    kick() {
      stopped = false;
      round++;
      clear();
      inflight?.abort();
      inflight = undefined;
      failures = 0;
      void tick(round);
    },
    stop() {
      stopped = true;
      round++;
      clear();
      inflight?.abort();
      inflight = undefined;
    },
    running() {
      return !stopped && (timer !== undefined || inflight !== undefined);
    },
  };
}
