// Which optional pages this server serves.
//
// Each optional page has one read that tells: at load it is asked once. A
// 404 "Unknown API route" means this server has no such feature (the page
// leaves the menu); a 503 means the feature exists but its service is not
// running or not configured (the page says so and is asked again every
// 30 s); any other answer means the page is there (its own errors show in
// the page).

import { ApiError, get } from "../api/client";
import { signal, type Signal } from "./signal";

export type Availability = "unknown" | "available" | "absent" | "unavailable";

export const RETRY_UNAVAILABLE_MS = 30_000;

// The availability an answer to a feature's first read means.
export function availabilityOf(outcome: { ok: true } | { ok: false; error: unknown }): Availability {
  if (outcome.ok) return "available";
  const e = outcome.error;
  if (e instanceof ApiError) {
    if (e.status === 404 && e.message.startsWith("Unknown API route")) return "absent";
    if (e.status === 503) return "unavailable";
  }
  return "available";
}

export interface Feature {
  // The interface path of the page.
  page: string;
  // The read asked at load.
  probe: string;
}

export const FEATURES: Feature[] = [
  { page: "/storage", probe: "/api/v1/cloud/backends" },
  { page: "/syncs", probe: "/api/v1/pending-syncs/summary" },
  { page: "/notifications", probe: "/api/v1/notify/config" },
  { page: "/health", probe: "/api/v1/oversight/health" },
];

export type AvailabilityMap = Record<string, Availability>;

export interface Prober {
  state: Signal<AvailabilityMap>;
  // Asks every feature once (again for those answered 503 every 30 s).
  start(): void;
  stop(): void;
  // Asks one feature again now (a page that met a 503 itself).
  recheck(page: string): void;
}

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (h: unknown) => void;
};

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function createProber(features: Feature[], ask: (path: string) => Promise<unknown>, timers: Timers = realTimers): Prober {
  const state = signal<AvailabilityMap>(Object.fromEntries(features.map((f) => [f.page, "unknown" as Availability])));
  const pendingTimers = new Map<string, unknown>();
  let stopped = true;

  const probe = async (f: Feature) => {
    const prev = pendingTimers.get(f.page);
    if (prev !== undefined) timers.clear(prev);
    pendingTimers.delete(f.page);
    let a: Availability;
    try {
      await ask(f.probe);
      a = availabilityOf({ ok: true });
    } catch (error) {
      a = availabilityOf({ ok: false, error });
    }
    if (stopped) return;
    state.set({ ...state.get(), [f.page]: a });
    if (a === "unavailable") pendingTimers.set(f.page, timers.set(() => void probe(f), RETRY_UNAVAILABLE_MS));
  };

  return {
    state,
    start() {
      if (!stopped) return;
      stopped = false;
      for (const f of features) void probe(f);
    },
    stop() {
      stopped = true;
      for (const h of pendingTimers.values()) timers.clear(h);
      pendingTimers.clear();
    },
    recheck(page: string) {
      const f = features.find((x) => x.page === page);
      if (f && !stopped) void probe(f);
    },
  };
}

// The application's one prober.
export const features = createProber(FEATURES, (p) => get(p));

// Whether a menu entry for the page is shown: only a page known to be
// absent is hidden.
export function shownInMenu(map: AvailabilityMap, page: string): boolean {
  return map[page] !== "absent";
}
