// Client-side routes on the History API. The server answers every path
// that is not a file with the index page, so a reload of any route works.

import { signal } from "./signal";

const current = () => (typeof location === "undefined" ? "/" : location.pathname + location.search);

export const path = signal<string>(current());

export function navigate(to: string, replace = false): void {
  if (to === path.get()) return;
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  path.set(current());
  if (typeof window !== "undefined") window.scrollTo?.(0, 0);
}

if (typeof window !== "undefined") {
  window.addEventListener("popstate", () => path.set(current()));
}

export interface Match {
  params: Record<string, string>;
  query: URLSearchParams;
}

// Matches "/sources/:id" against a path (query ignored for the match).
export function match(pattern: string, full: string): Match | null {
  const [p, q = ""] = full.split("?", 2);
  const want = pattern.split("/").filter(Boolean);
  const got = p.split("/").filter(Boolean);
  if (want.length !== got.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(":")) {
      try {
        params[want[i].slice(1)] = decodeURIComponent(got[i]);
      } catch {
        return null;
      }
    } else if (want[i] !== got[i]) {
      return null;
    }
  }
  return { params, query: new URLSearchParams(q) };
}
