// The activity log's filter as the page holds it and as the route asks it.

import type { LogQuery } from "../api/admin";
import { t } from "../i18n";

export const LOG_LEVELS = ["info", "warn", "error"] as const;
export const LOG_PAGE = 50;

export interface LogFilter {
  level: string;
  sourceId: number;
  search: string;
  // The values of two datetime-local fields, in the browser's own zone;
  // empty means unbounded.
  from: string;
  to: string;
}

// Microseconds since the Unix epoch of a datetime-local value, or null
// when the field is empty. A value the browser cannot read is an error.
export function localToMicros(v: string): number | null {
  if (v.trim() === "") return null;
  const ms = new Date(v).getTime();
  if (!Number.isFinite(ms)) throw new Error(t("logs.badTime", { value: v }));
  return ms * 1000;
}

// The route's query for a filter and page offset; throws with the reason
// when the time range is unreadable or ends before it starts. The end is
// the last microsecond of the minute (or second) it names, so "to 10:05"
// includes 10:05:30.
export function logQuery(f: LogFilter, offset: number): LogQuery {
  const start = localToMicros(f.from);
  let end = localToMicros(f.to);
  if (end !== null) end += (/T\d\d:\d\d$/.test(f.to.trim()) ? 60_000_000 : 1_000_000) - 1;
  if (start !== null && end !== null && end < start) throw new Error(t("logs.badRange"));
  return {
    limit: LOG_PAGE,
    offset: offset > 0 ? offset : undefined,
    level: f.level || undefined,
    source_id: f.sourceId > 0 ? f.sourceId : undefined,
    search: f.search.trim() || undefined,
    start_time: start ?? undefined,
    end_time: end ?? undefined,
  };
}

// A time as a datetime-local field's value (the browser's zone, minutes).
export function toLocalInput(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

// The filter a link to "the log of that moment" opens with: the five
// minutes before it and the minute after.
export function filterAround(ms: number): LogFilter {
  return { level: "", sourceId: 0, search: "", from: toLocalInput(ms - 5 * 60_000), to: toLocalInput(ms + 60_000) };
}
