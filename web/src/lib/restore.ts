// The restore form's rules, checked before sending (the server checks
// them again and its message is shown when it refuses).

import type { RestoreInput, RestoreTask } from "../api/data";

export type RestoreProblem = "dest_required" | "dest_absolute" | "paths_required" | null;

// The conflict choices the form offers. The server knows a third value,
// "rename", which does what "skip" does; the form does not offer the same
// behaviour twice. The form's default is the server's default.
export const CONFLICT_CHOICES = ["overwrite", "skip"] as const;
export const DEFAULT_CONFLICT: RestoreInput["conflict"] = "overwrite";

export function restoreProblem(r: RestoreInput): RestoreProblem {
  const d = r.dest_path.trim();
  if (d === "") return "dest_required";
  if (!d.startsWith("/")) return "dest_absolute";
  if (r.mode !== "snapshot" && (!r.paths || r.paths.length === 0)) return "paths_required";
  return null;
}

export interface RestoreOptions {
  conflict: RestoreInput["conflict"];
  preservePerms?: boolean;
  // The repository to read from; empty lets the server choose (the
  // source's first repository, then the others).
  repoPath?: string;
}

// The request for a selection in the snapshot browser: nothing selected is
// the whole snapshot; otherwise folders select everything below them.
export function restoreRequestFor(
  sourceId: number,
  snapshotTime: number,
  selected: { path: string; type: "file" | "dir" }[],
  dest: string,
  opts: RestoreOptions,
): RestoreInput {
  const r: RestoreInput = { source_id: sourceId, snapshot_time: snapshotTime, dest_path: dest.trim(), mode: "snapshot", conflict: opts.conflict };
  if (selected.length > 0) {
    r.mode = selected.every((s) => s.type === "file") ? "file" : "folder";
    r.paths = selected.map((s) => s.path);
  }
  if (opts.preservePerms) r.preserve_perms = true;
  if (opts.repoPath) r.repo_path = opts.repoPath;
  return r;
}

// The sentence that ends a finished task: what was written, what failed
// and what was left alone because it was there already (a catalogue key
// and its values).
export function restoreOutcome(task: RestoreTask): { key: string; vars: Record<string, number> } {
  const skipped = task.skipped_files ?? 0;
  const vars = { n: task.restored_files, total: task.total_files, failed: task.failed_files, skipped };
  // A task that failed before it wrote or even counted a file has no file
  // figures to tell: its reason is what the page shows.
  if (task.status === "failed" && task.restored_files === 0 && skipped === 0 && (task.total_files === 0 || taskReasons(task).length > 0)) {
    return { key: "restore.failedBeforeStart", vars };
  }
  if (task.total_files === 0 && skipped > 0) return { key: "restore.allSkipped", vars };
  if (skipped > 0) return { key: "restore.summarySkipped", vars };
  return { key: "restore.summary", vars };
}

// The task's own failures (those naming no file: the repository could not
// be read, the snapshot was not found), apart from the files that failed.
export function taskReasons(task: RestoreTask): string[] {
  return (task.errors ?? []).filter((e) => !e.rel_path).map((e) => e.error);
}

export function fileFailures(task: RestoreTask): NonNullable<RestoreTask["errors"]> {
  return (task.errors ?? []).filter((e) => !!e.rel_path);
}
