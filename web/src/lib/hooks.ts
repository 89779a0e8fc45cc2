// Hooks shared by the pages.

import { useEffect, useRef, useState } from "preact/hooks";
import type { Signal } from "./signal";
import { createPoller, type Poller } from "./poll";
import { backoff } from "./backoff";

export function useSignal<T>(s: Signal<T>): T {
  const [v, setV] = useState(s.get());
  useEffect(() => {
    setV(s.get());
    return s.subscribe(setV);
  }, [s]);
  return v;
}

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  reload: () => void;
}

// Loads once per change of `deps`; `reload` asks again.
export function useLoad<T>(load: (signal: AbortSignal) => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error?: unknown; loading: boolean }>({ loading: true });
  const [n, setN] = useState(0);
  useEffect(() => {
    const ctl = new AbortController();
    setState((s) => ({ ...s, loading: true }));
    load(ctl.signal).then(
      (data) => !ctl.signal.aborted && setState({ data, loading: false }),
      (error) => !ctl.signal.aborted && (error as { name?: string })?.name !== "AbortError" && setState((s) => ({ data: s.data, error, loading: false })),
    );
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, n]);
  return { data: state.data, error: state.error, loading: state.loading, reload: () => setN((x) => x + 1) };
}

// Polls while `active(answer)` holds; the returned `kick` starts again
// (after starting work). Stops when the component goes away.
export function usePoll<T>(
  fetch: (signal: AbortSignal) => Promise<T>,
  active: (data: T) => boolean,
  intervalMs: number,
  deps: unknown[] = [],
): { data: T | undefined; error: unknown; kick: () => void } {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const poller = useRef<Poller | null>(null);
  useEffect(() => {
    const p = createPoller<T>({
      fetch,
      active,
      intervalMs,
      backoff,
      onData: (d) => {
        setError(undefined);
        setData(d);
      },
      onError: setError,
    });
    poller.current = p;
    p.kick();
    return () => p.stop();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return { data, error, kick: () => poller.current?.kick() };
}

// Counts down a refusal's wait, to zero.
export function useCountdown(seconds: number | null): number | null {
  const [left, setLeft] = useState<number | null>(seconds);
  useEffect(() => {
    setLeft(seconds);
    if (seconds === null || seconds <= 0) return;
    const started = Date.now();
    const id = setInterval(() => {
      const l = Math.max(0, seconds - Math.floor((Date.now() - started) / 1000));
      setLeft(l);
      if (l === 0) clearInterval(id);
    }, 1000);
    return () => clearInterval(id);
  }, [seconds]);
  return left;
}
