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
