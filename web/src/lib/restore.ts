// The restore form's rules, checked before sending (the server checks
// them again and its message is shown when it refuses).

import type { RestoreInput } from "../api/data";

export type RestoreProblem = "dest_required" | "dest_absolute" | "paths_required" | null;

export function restoreProblem(r: RestoreInput): RestoreProblem {
  const d = r.dest_path.trim();
  if (d === "") return "dest_required";
  if (!d.startsWith("/")) return "dest_absolute";
  if (r.mode !== "snapshot" && (!r.paths || r.paths.length === 0)) return "paths_required";
  return null;
}

// The request for a selection in the snapshot browser: nothing selected is
// the whole snapshot; otherwise folders select everything below them.
export function restoreRequestFor(
  sourceId: number,
  snapshotTime: number,
  selected: { path: string; type: "file" | "dir" }[],
  dest: string,
  conflict: RestoreInput["conflict"],
): RestoreInput {
  if (selected.length === 0) return { source_id: sourceId, snapshot_time: snapshotTime, dest_path: dest.trim(), mode: "snapshot", conflict };
  const mode = selected.every((s) => s.type === "file") ? "file" : "folder";
  return { source_id: sourceId, snapshot_time: snapshotTime, dest_path: dest.trim(), mode, paths: selected.map((s) => s.path), conflict };
}
