// The shared back-off after the server said 429 ("Too many requests").
//
// The server counts at most 600 requests a minute per address in a fixed
// window and sends no Retry-After, so the interface cannot know when the
// window ends. After a 429 every poller waits: 5 s first, doubling with each
// further 429 up to the window's 60 s, and a successful answer ends the
// back-off. Pages show a notice while it lasts.

export const FIRST_DELAY_MS = 5_000;
export const MAX_DELAY_MS = 60_000;

export interface BackoffState {
  // Time (ms since the epoch) before which pollers should not ask again;
  // 0 when not backing off.
  until: number;
  // Consecutive 429 answers seen.
  strikes: number;
}

type Listener = (s: BackoffState) => void;

export class Backoff {
  private state: BackoffState = { until: 0, strikes: 0 };
  private listeners = new Set<Listener>();
  private now: () => number;

  constructor(now: () => number = Date.now) {
    this.now = now;
  }

  // Records a 429 and returns how long to wait before the next request.
  noteRateLimited(): number {
    const strikes = this.state.strikes + 1;
    const delay = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** (strikes - 1));
    this.set({ until: this.now() + delay, strikes });
    return delay;
  }

  noteSuccess(): void {
    if (this.state.strikes === 0 && this.state.until === 0) return;
    this.set({ until: 0, strikes: 0 });
  }

  // Milliseconds still to wait (0 when free to ask).
  remaining(): number {
    return Math.max(0, this.state.until - this.now());
  }

  current(): BackoffState {
    return { ...this.state };
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private set(s: BackoffState): void {
    this.state = s;
    for (const l of this.listeners) l({ ...s });
  }
}

export const backoff = new Backoff();
