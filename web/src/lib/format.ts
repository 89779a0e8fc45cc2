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

// The one way instants are written: the chosen language's locale, numeric
// day, month and year, 24-hour clock. Axis labels use its parts.
const DATE_PARTS: Intl.DateTimeFormatOptions = { year: "numeric", month: "2-digit", day: "2-digit" };
const CLOCK_PARTS: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", hourCycle: "h23" };

export function formatMicros(us: number | null | undefined, lang: Lang): string {
  if (!us) return "–";
  return formatDate(new Date(us / 1000), lang);
}

export function formatDate(d: Date, lang: Lang): string {
  if (Number.isNaN(d.getTime())) return "–";
  return d.toLocaleString(locales[lang], { ...DATE_PARTS, ...CLOCK_PARTS, second: "2-digit" });
}

// The day of an instant, as formatDate writes it.
export function formatDay(d: Date, lang: Lang): string {
  if (Number.isNaN(d.getTime())) return "–";
  return d.toLocaleDateString(locales[lang], DATE_PARTS);
}

// The clock time of an instant (hours and minutes), as formatDate writes it.
export function formatClock(d: Date, lang: Lang): string {
  if (Number.isNaN(d.getTime())) return "–";
  return d.toLocaleTimeString(locales[lang], CLOCK_PARTS);
}

// Labels of a time axis whose ticks (seconds since the epoch) are `step`
// seconds apart: days for steps of a day or more; otherwise clock times,
// with the day above the first tick and above each tick of a new day.
export function timeAxisLabels(ticks: number[], step: number, lang: Lang): string[] {
  let lastDay = "";
  return ticks.map((s) => {
    const d = new Date(s * 1000);
    const day = formatDay(d, lang);
    if (step >= 86400) return day;
    const label = day !== lastDay ? `${formatClock(d, lang)}\n${day}` : formatClock(d, lang);
    lastDay = day;
    return label;
  });
}

// Ticks of a byte axis from 0 to at least `max`, at most about `count`
// steps, each a whole number of one binary unit (1, 2 or 5 times a power
// of ten of B, KiB, MiB ...), so that every label reads in whole units.
export function byteTicks(max: number, count = 4): { ticks: number[]; unit: number } {
  const top = Number.isFinite(max) && max > 0 ? max : 1;
  let unit = 0;
  while (unit < UNITS.length - 1 && top / 1024 ** unit >= 1024) unit++;
  const scale = 1024 ** unit;
  const inUnit = top / scale;
  let step = 1;
  for (let pow = 1; ; pow *= 10) {
    const found = [1, 2, 5].map((m) => m * pow).find((s) => Math.ceil(inUnit / s) <= count);
    if (found !== undefined) {
      step = found;
      break;
    }
  }
  const ticks: number[] = [];
  const n = Math.max(1, Math.ceil(inUnit / step));
  for (let i = 0; i <= n; i++) ticks.push(i * step * scale);
  return { ticks, unit };
}

// A tick of byteTicks in its unit, without decimals ("512 KiB").
export function formatByteTick(v: number, unit: number): string {
  return `${Math.round(v / 1024 ** unit)} ${UNITS[unit]}`;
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

// A time the routes answer as a Unix number: seconds, milliseconds or
// microseconds, told apart by size (records of different stores use each;
// any date after 1973 is unambiguous). 0 or less is no time.
export function dateFromEpoch(n: number | null | undefined): Date | null {
  if (!n || n <= 0) return null;
  if (n < 1e11) return new Date(n * 1000);
  if (n < 1e14) return new Date(n);
  return new Date(Math.floor(n / 1000));
}
