// The retention form of a source: the three policies, the custom policy's
// buckets written as the server stores them, and the preview's rows.

import type { RetentionResult } from "../api/admin";
import { hasText, t } from "../i18n";

export type Policy = "keep_all" | "smart" | "custom";

export interface CustomForm {
  keepLast: string;
  keepAllValue: string;
  keepAllUnit: "hours" | "days";
  hourly: string;
  daily: string;
  weekly: string;
  monthly: string;
  yearly: string;
  minCount: string;
  includeTags: string;
  excludeTags: string;
}

export const BUCKETS = ["hourly", "daily", "weekly", "monthly", "yearly"] as const;

export const emptyCustom: CustomForm = {
  keepLast: "",
  keepAllValue: "",
  keepAllUnit: "hours",
  hourly: "",
  daily: "",
  weekly: "",
  monthly: "",
  yearly: "",
  minCount: "",
  includeTags: "",
  excludeTags: "",
};

const count = (v: string): number | undefined => {
  const s = v.trim();
  if (s === "") return undefined;
  const n = Number(s);
  return Number.isInteger(n) && n >= 0 ? n : NaN;
};

const tags = (v: string) =>
  v
    .split(",")
    .map((x) => x.trim())
    .filter(Boolean);

// The first field of the custom form that is not a whole number of zero
// or more, or that keeps nothing at all.
export function customProblem(f: CustomForm): { field: string; key: string } | null {
  for (const k of ["keepLast", "keepAllValue", ...BUCKETS, "minCount"] as const) {
    if (Number.isNaN(count(f[k]))) return { field: k, key: "retention.wholeNumber" };
  }
  const keeps = [f.keepLast, f.keepAllValue, ...BUCKETS.map((b) => f[b])].some((v) => (count(v) ?? 0) > 0);
  if (!keeps) return { field: "keepLast", key: "retention.keepsNothing" };
  return null;
}

// The custom policy's text. Buckets go as a "gfs" configuration, which
// the server lays over its smart defaults: so every bucket is sent, an
// empty one as 0, and only a keep-all period above 0 replaces the default
// hour. Without any bucket or period the policy is the counts alone.
export function customText(f: CustomForm): string {
  const out: Record<string, unknown> = {};
  const all = count(f.keepAllValue) ?? 0;
  if (all > 0 || BUCKETS.some((b) => count(f[b]) !== undefined)) {
    const config: Record<string, unknown> = {};
    if (all > 0) {
      config.keep_all_value = all;
      config.keep_all_unit = f.keepAllUnit;
    }
    for (const b of BUCKETS) config[b] = count(f[b]) ?? 0;
    out.type = "gfs";
    out.config = config;
  }
  const last = count(f.keepLast);
  if (last !== undefined) out.keep_last = last;
  const min = count(f.minCount);
  if (min !== undefined && min > 0) out.min_count = min;
  if (tags(f.includeTags).length) out.include_tags = tags(f.includeTags);
  if (tags(f.excludeTags).length) out.exclude_tags = tags(f.excludeTags);
  return JSON.stringify(out);
}

// The form of a stored custom text; anything unreadable gives the empty form.
export function parseCustom(text: string | undefined | null): CustomForm {
  if (!text) return { ...emptyCustom };
  try {
    const j = JSON.parse(text) as Record<string, unknown>;
    const c = (j.config && typeof j.config === "object" ? j.config : {}) as Record<string, unknown>;
    const s = (v: unknown) => (typeof v === "number" ? String(v) : "");
    const list = (v: unknown) => (Array.isArray(v) ? v.filter((x) => typeof x === "string").join(", ") : "");
    return {
      keepLast: s(j.keep_last),
      keepAllValue: s(c.keep_all_value),
      keepAllUnit: c.keep_all_unit === "days" ? "days" : "hours",
      hourly: s(c.hourly),
      daily: s(c.daily),
      weekly: s(c.weekly),
      monthly: s(c.monthly),
      yearly: s(c.yearly),
      minCount: s(j.min_count),
      includeTags: list(j.include_tags),
      excludeTags: list(j.exclude_tags),
    };
  } catch {
    return { ...emptyCustom };
  }
}

export interface PreviewRow {
  time: number;
  reason: string;
  size?: number;
  goes: boolean;
}

// Every snapshot of a preview, newest first: those that would go with
// their size, and those kept, each with its reason.
export function previewRows(r: RetentionResult): PreviewRow[] {
  const rows: PreviewRow[] = [
    ...(r.deleted_snapshots ?? []).map((d) => ({ time: d.snapshot_time, reason: d.reason, size: d.total_size, goes: true })),
    ...(r.kept_snapshots ?? []).map((k) => ({ time: k.snapshot_time, reason: k.reason, goes: false })),
  ];
  return rows.sort((a, b) => b.time - a.time);
}

// A reason of the plan in the page's language. The plan writes each as
// its rule, its argument in brackets and the snapshot's local time in
// square brackets ("keep_last(3)[2026-12-17 10:00:00]"); several are
// joined by commas. A rule this interface does not know is shown as it is.
export function reasonText(reason: string): string {
  return reason
    .split(",")
    .map((part) => {
      const m = /^([a-z_]+)(?:\(([^)]*)\))?(?:\[[^\]]*\])?$/.exec(part.trim());
      if (!m || !hasText(`retention.reason.${m[1]}`)) return part.trim();
      return t(`retention.reason.${m[1]}`, { n: m[2] ?? "" });
    })
    .join(", ");
}
