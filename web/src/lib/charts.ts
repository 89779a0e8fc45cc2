// Data of the charts, in the column form uPlot draws: x in seconds since
// the epoch, ascending.

import type { Snapshot } from "../api/data";

export type Series = [number[], ...(number | null)[][]];

// Snapshot sizes over time (one point per snapshot).
export function snapshotSizeSeries(snaps: Snapshot[]): Series {
  const s = [...snaps].filter((x) => x.timestamp > 0).sort((a, b) => a.timestamp - b.timestamp);
  return [s.map((x) => Math.floor(x.timestamp / 1e6)), s.map((x) => x.total_size), s.map((x) => x.new_bytes)];
}

// "2026-03-05" as local midnight in seconds, or NaN.
export function localDaySeconds(date: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return NaN;
  return Math.floor(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() / 1000);
}

// Backup sessions per day: new bytes and failed runs.
export function byDaySeries(days: { date: string; sessions: number; new_bytes: number; errors: number }[] | undefined): Series {
  const d = (days ?? []).map((x) => ({ ...x, t: localDaySeconds(x.date) })).filter((x) => Number.isFinite(x.t)).sort((a, b) => a.t - b.t);
  return [d.map((x) => x.t), d.map((x) => x.new_bytes), d.map((x) => x.sessions), d.map((x) => x.errors)];
}

// Used and free space of a volume, as the share used (0..1), or undefined.
export function usedShare(total: number, free: number): number | undefined {
  if (!(total > 0) || free < 0 || free > total) return undefined;
  return (total - free) / total;
}

const HALF_DAY = 43200;

// The x range of a time chart in seconds: from the first to the last point,
// a day around a single one. uPlot widens a single point's scale to
// 86400/ms seconds (a thousand days for timestamps in seconds) before a
// range function sees it, so the range is taken from the data.
export function timeRange(xs: number[]): [number, number] | undefined {
  if (xs.length === 0) return undefined;
  const first = xs[0];
  const last = xs[xs.length - 1];
  return first === last ? [first - HALF_DAY, last + HALF_DAY] : [first, last];
}

// The daily chart's points: one per local day, from `days` days back up to
// the day of `now` (earlier when the data holds an earlier day), each with
// the new bytes of that day or null. A point for every day keeps the bars a
// day wide: uPlot sizes a bar by the gap to its neighbours, so a lone day
// would be drawn as wide as the whole chart.
export function dailySlots(days: number, now: Date, series: Series): [number[], (number | null)[]] {
  const xs = series[0];
  const values = new Map(xs.map((x, i) => [x, series[1][i] ?? null]));
  let day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (Math.max(1, days) - 1));
  if (xs.length > 0 && xs[0] * 1000 < day.getTime()) {
    const d = new Date(xs[0] * 1000);
    day = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  }
  const out: [number[], (number | null)[]] = [[], []];
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  for (; day.getTime() <= end; day = new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1)) {
    const x = Math.floor(day.getTime() / 1000);
    out[0].push(x);
    out[1].push(values.get(x) ?? null);
  }
  return out;
}
