// What the forms send, built from what a person typed.

import type { Settings } from "../api/core";
import type { SourceInput } from "../api/data";
import { scheduleConfig, type ScheduleForm } from "./schedule";

// The settings keys a form sends: only those whose value changed
// (`first_run` is read-only).
export function changedSettings(before: Settings, after: Settings): Partial<Settings> {
  const out: Partial<Settings> = {};
  for (const k of Object.keys(after) as (keyof Settings)[]) {
    if (k === "first_run") continue;
    if (after[k] !== before[k]) (out as Record<string, unknown>)[k] = after[k];
  }
  return out;
}

// Exclusions as typed: one per line, blank lines dropped.
export function excludesFromText(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// Adds suggested folders to the exclusions, each once.
export function addExcludes(current: string, dirs: string[]): string {
  const have = excludesFromText(current);
  for (const d of dirs) if (!have.includes(d)) have.push(d);
  return have.join("\n");
}

export interface SourceFormState {
  path: string;
  name: string;
  repoPaths: string[];
  schedule: ScheduleForm;
  excludes: string;
  enabled: boolean;
  watchMode: string;
  retention: string;
}

export function sourceInput(f: SourceFormState): SourceInput {
  return {
    path: f.path.trim(),
    name: f.name.trim() || undefined,
    repo_paths: f.repoPaths,
    schedule: f.schedule.kind,
    schedule_config: scheduleConfig(f.schedule),
    excludes: excludesFromText(f.excludes),
    enabled: f.enabled,
    watch_mode: f.watchMode,
    retention: f.retention,
  };
}

// What keeps the source form from being sent (a catalogue key), or null.
export function sourceProblem(f: SourceFormState): string | null {
  if (!f.path.trim().startsWith("/")) return "sources.pathAbsolute";
  if (f.repoPaths.length === 0) return "sources.needRepo";
  return null;
}

// What keeps the new-repository form from being sent (a catalogue key).
export function newRepoProblem(f: { path: string; encrypt: boolean; password: string; password2: string }): string | null {
  if (!f.path.trim().startsWith("/")) return "repos.pathAbsolute";
  if (f.encrypt) {
    if (f.password === "") return "repos.passwordRequired";
    if (f.password !== f.password2) return "password.mismatch";
  }
  return null;
}

// The backup window as the server reads it: empty (no window), or
// "HH:MM-HH:MM" with hours 0-23 and minutes 0-59, blanks around each part
// allowed. Answers what is wrong (a catalogue key), or null.
export function backupWindowProblem(text: string): string | null {
  const v = text.trim();
  if (v === "") return null;
  const dash = v.indexOf("-");
  if (dash < 0) return "settings.window.format";
  for (const part of [v.slice(0, dash), v.slice(dash + 1)]) {
    const m = /^\s*\+?(\d{1,18}):\+?(\d{1,18})\s*$/.exec(part);
    if (!m) return "settings.window.format";
    if (Number(m[1]) > 23) return "settings.window.hour";
    if (Number(m[2]) > 59) return "settings.window.minute";
  }
  return null;
}
