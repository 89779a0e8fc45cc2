// What the safety pages read out of the anomaly guard's answers: whether a
// guard runs at all, what the deletion lock's banner says, and the rules
// that fired in the page's language.

import type { AnomalyList, AnomalyRecord, DrillRecord } from "../api/admin";
import { hasText, t } from "../i18n";
import { signal } from "./signal";

// Bumped by the safety page after it resolved an anomaly or released the
// lock, so that the banner of every page asks again at once.
export const lockChanged = signal(0);

// An answer without `ransomware_locked` comes from a server where no
// anomaly guard runs: "no anomalies" would then be a false comfort.
export function guardRuns(list: AnomalyList | undefined): boolean {
  return !!list && typeof list.ransomware_locked === "boolean";
}

export interface LockFacts {
  // When the oldest pending anomaly was recorded (the one that set the
  // lock); null when the lock was set by hand and nothing is pending.
  since: Date | null;
  // Names of the sources with a pending anomaly, in the order first met.
  sources: string[];
  // The rules that fired across the pending records, each once.
  rules: string[];
}

// The facts the banner shows while deletions are locked, or null while
// they are not.
export function lockFacts(list: AnomalyList | undefined): LockFacts | null {
  if (!list || list.ransomware_locked !== true) return null;
  const pending = (list.records ?? []).filter((r) => r.status === "pending");
  let since: number | null = null;
  const sources: string[] = [];
  const rules: string[] = [];
  for (const r of pending) {
    if (since === null || r.created_at < since) since = r.created_at;
    const name = r.source_name || `#${r.source_id}`;
    if (!sources.includes(name)) sources.push(name);
    for (const rule of splitRules(r.rules)) if (!rules.includes(rule)) rules.push(rule);
  }
  return { since: since === null ? null : new Date(Math.floor(since / 1000)), sources, rules };
}

export function splitRules(rules: string): string[] {
  return rules
    .split("+")
    .map((r) => r.trim())
    .filter((r) => r !== "");
}

// A rule's name in the page's language; an unknown one as the server wrote it.
export function ruleText(rule: string): string {
  return hasText(`safety.rule.${rule}`) ? t(`safety.rule.${rule}`) : rule;
}

// The share of a snapshot's files a ratio stands for, as whole percent.
export function ratioPercent(r: number): string {
  if (!Number.isFinite(r) || r <= 0) return "0 %";
  return `${Math.round(r * 100)} %`;
}

// A pending record is the only kind that can still be resolved.
export const canResolve = (r: AnomalyRecord) => r.status === "pending";

// The word the typed release of the lock asks for.
export const RELEASE_WORD = "UNLOCK";

// The newest drill record of a source (0 when it has none), taken when a
// drill is started: the server's clock stamps records, so a later record is
// told by this mark, not by the browser's clock.
export function newestDrillOf(records: DrillRecord[] | null | undefined, sourceId: number): number {
  let n = 0;
  for (const d of records ?? []) if (d.source_id === sourceId && d.created_at > n) n = d.created_at;
  return n;
}

// A drill started by hand has finished once a record of that source newer
// than the mark taken at its start appears.
export function drillFinished(records: DrillRecord[] | null | undefined, sourceId: number, mark: number): DrillRecord | undefined {
  return (records ?? []).find((d) => d.source_id === sourceId && d.created_at > mark);
}

// A drill that leaves no record within this time failed before it began
// (another drill ran, the source has no snapshot): the server's log says why.
export const DRILL_WAIT_MS = 10 * 60 * 1000;
