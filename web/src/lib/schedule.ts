// A source's schedule as the form shows it and as the server stores it:
// `schedule` is "manual", "hourly", "daily", "weekly" or "monthly";
// `schedule_config` a JSON text with integer keys, where 0 (or a missing
// key) means "not set" (an hour of 0 reads as 02:00, so the form offers
// hours from 1). A monthly schedule runs in the first week of the month at
// its time, whatever day it names, but the server refuses one without a
// `day` from 1 to 31: the stored day is kept, else 1 is sent.

export type ScheduleKind = "manual" | "hourly" | "daily" | "weekly" | "monthly";

export interface ScheduleForm {
  kind: ScheduleKind;
  intervalMinutes: number; // hourly
  hour: number; // daily, weekly, monthly: 1..23
  minute: number; // 0..59
  weekday: number; // weekly: 0 Sunday .. 6 Saturday
  day: number; // monthly: 1..31
}

export const DEFAULT_SCHEDULE: ScheduleForm = { kind: "daily", intervalMinutes: 60, hour: 2, minute: 0, weekday: 1, day: 1 };

export function scheduleConfig(f: ScheduleForm): string {
  const c: Record<string, number> = {};
  const put = (k: string, v: number) => {
    const n = Math.trunc(v);
    if (Number.isFinite(n) && n !== 0) c[k] = n;
  };
  switch (f.kind) {
    case "manual":
      return "";
    case "hourly":
      put("interval_minutes", Math.max(0, f.intervalMinutes));
      break;
    case "daily":
    case "weekly":
    case "monthly":
      put("hour", Math.min(23, Math.max(0, f.hour)));
      put("minute", Math.min(59, Math.max(0, f.minute)));
      if (f.kind === "weekly") put("weekday", Math.min(6, Math.max(0, f.weekday)));
      if (f.kind === "monthly") put("day", f.day >= 1 && f.day <= 31 ? f.day : 1);
      break;
  }
  return Object.keys(c).length ? JSON.stringify(c) : "";
}

export function parseSchedule(schedule: string, config: string | undefined): ScheduleForm {
  const kind = (["manual", "hourly", "daily", "weekly", "monthly"].includes(schedule) ? schedule : "daily") as ScheduleKind;
  let c: Record<string, unknown> = {};
  try {
    const v = config ? JSON.parse(config) : {};
    if (v && typeof v === "object" && !Array.isArray(v)) c = v as Record<string, unknown>;
  } catch {
    c = {};
  }
  const num = (k: string) => (typeof c[k] === "number" ? Math.trunc(c[k] as number) : 0);
  return {
    kind,
    intervalMinutes: num("interval_minutes") > 0 ? num("interval_minutes") : 60,
    hour: num("hour") > 0 ? num("hour") : 2,
    minute: num("minute"),
    weekday: num("weekday"),
    day: num("day") >= 1 && num("day") <= 31 ? num("day") : 1,
  };
}
