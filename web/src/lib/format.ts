// Numbers and times as people read them. Instants from the API are
// microseconds since the Unix epoch unless a route says otherwise.

import type { Lang } from "../i18n";

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "–";
  const neg = n < 0;
  let v = Math.abs(n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const text = u === 0 ? String(Math.round(v)) : v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2);
  return (neg ? "-" : "") + text + " " + UNITS[u];
}

export function formatRate(bytesPerSecond: number | null | undefined): string {
  if (!bytesPerSecond || bytesPerSecond <= 0) return "–";
  return formatBytes(bytesPerSecond) + "/s";
}

// "1 h 02 min", "3 min 05 s", "42 s".
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms < 0) return "–";
  const s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (h > 0) return `${h} h ${String(m).padStart(2, "0")} min`;
  if (m > 0) return `${m} min ${String(sec).padStart(2, "0")} s`;
  return `${sec} s`;
}

const locales: Record<Lang, string> = { "zh-CN": "zh-CN", en: "en-GB" };

export function formatMicros(us: number | null | undefined, lang: Lang): string {
  if (!us) return "–";
  return formatDate(new Date(us / 1000), lang);
}

export function formatDate(d: Date, lang: Lang): string {
  if (Number.isNaN(d.getTime())) return "–";
  return d.toLocaleString(locales[lang], {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
}

export function formatNumber(n: number | null | undefined, lang: Lang): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "–";
  return n.toLocaleString(locales[lang]);
}

// Remaining time of work done at a steady rate; undefined when it cannot
// be told (no rate yet, or no total).
export function etaMs(done: number, total: number, bytesPerSecond: number): number | undefined {
  if (!(total > 0) || !(bytesPerSecond > 0) || done >= total) return done >= total && total > 0 ? 0 : undefined;
  return ((total - done) / bytesPerSecond) * 1000;
}

// Share of work done, 0..100, or undefined without a total.
export function percent(done: number, total: number): number | undefined {
  if (!(total > 0)) return undefined;
  return Math.max(0, Math.min(100, (done / total) * 100));
}
