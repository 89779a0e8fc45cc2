// What the live progress of a source says once its run has left the
// running phases: a run is "complete" only when every repository it writes
// to has finished; a repository still at work keeps the page asking.

import { isRunningPhase, type BackupProgress } from "../api/data";

export type RepoState = "done" | "failed" | "working";

export function repoState(phase: string): RepoState {
  if (phase === "complete" || phase === "completed") return "done";
  if (phase === "error" || phase === "failed" || phase === "cancelled") return "failed";
  return "working";
}

export interface RunOutcome {
  // The phase to show: the record's own, except that a "complete" record
  // with a repository still at work reads "finishing".
  phase: string;
  working: string[];
  failed: string[];
}

export function runOutcome(p: BackupProgress): RunOutcome {
  const repos = p.repo_statuses ?? [];
  const working = repos.filter((r) => repoState(r.phase) === "working").map((r) => r.repo_path);
  const failed = repos.filter((r) => repoState(r.phase) === "failed").map((r) => r.repo_path);
  const phase = p.phase === "complete" && working.length > 0 ? "finishing" : p.phase;
  return { phase, working, failed };
}

// Whether the page keeps asking: a run goes on, or its end is not final in
// every repository yet.
export function stillWorking(p: BackupProgress): boolean {
  return isRunningPhase(p.phase) || runOutcome(p).phase === "finishing";
}

// The source's figures that a finished run changes, to tell when the
// source record has taken the run in.
export function sourceMark(s: { last_status?: string; last_backup?: number; last_finished_at?: number } | undefined): string {
  if (!s) return "";
  return `${s.last_status ?? ""}|${s.last_finished_at ?? 0}|${s.last_backup ?? 0}`;
}

// A run's data line that adds up: what was written new, what was found
// unchanged, and the rest of the total, which was already stored (the same
// content in the repository from another file or an earlier run).
export function byteParts(x: { total_bytes: number; new_bytes: number; cached_bytes: number }): { total: number; fresh: number; unchanged: number; stored: number } {
  const total = Math.max(0, x.total_bytes || 0);
  const fresh = Math.max(0, x.new_bytes || 0);
  const unchanged = Math.max(0, x.cached_bytes || 0);
  return { total, fresh, unchanged, stored: Math.max(0, total - fresh - unchanged) };
}
