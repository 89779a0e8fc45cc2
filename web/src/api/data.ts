// The data routes: folder browser, sources, backup run and progress,
// snapshots and their files, downloads and thumbnails, search, restore,
// repositories and their keys, sessions. Instants are microseconds since the
// Unix epoch unless a comment says otherwise.

import { del, get, patch, post, request, withQuery } from "./client";

// ---- Folder browser -------------------------------------------------------

export interface FsEntry {
  name: string;
  is_dir: boolean;
  size?: number;
  mod_time?: string;
  hidden?: boolean;
}

export interface Drive {
  path: string;
  name: string;
  total_bytes: number;
  free_bytes: number;
}

export interface BrowseResult {
  path: string;
  entries: FsEntry[] | null;
  drives?: Drive[];
  home_dir?: string;
}

export const fsBrowse = (path: string, showFiles = false) =>
  get<BrowseResult>("/api/v1/fs/browse", { path, show_files: showFiles ? "true" : undefined });
export const fsMkdir = (path: string) => post<{ status: string }>("/api/v1/fs/mkdir", { path });

// ---- Sources --------------------------------------------------------------

export interface Source {
  id: number;
  cloud_id?: string;
  device_id?: string;
  hostname?: string;
  os?: string;
  path: string;
  name: string;
  group?: string;
  subgroup?: string;
  enabled: boolean;
  schedule: string;
  schedule_config?: string;
  retention: string;
  retention_custom?: string;
  excludes?: string[];
  enable_ai: boolean;
  watch_mode: string;
  compression_type?: string;
  compression_level?: number;
  last_backup?: number;
  last_status?: string;
  last_error?: string;
  last_error_kind?: string;
  last_skipped_links?: number;
  last_finished_at?: number;
  file_count?: number;
  total_bytes?: number;
  repo_paths?: string[];
  source_type?: string;
  starred: boolean;
  read_only: boolean;
  created_at: number;
  updated_at: number;
  volume_backup_enabled?: boolean;
  volume_serial?: string;
  volume_label?: string;
}

export interface SourceInput {
  path?: string;
  name?: string;
  enabled?: boolean;
  schedule?: string;
  schedule_config?: string;
  retention?: string;
  retention_custom?: string;
  excludes?: string[];
  watch_mode?: string;
  compression_type?: string;
  compression_level?: number;
  repo_paths?: string[];
  starred?: boolean;
}

export const listSources = async (signal?: AbortSignal) => (await get<Source[] | null>("/api/v1/sources", undefined, signal)) ?? [];
export const getSource = (id: number, signal?: AbortSignal) => get<Source>(`/api/v1/sources/${id}`, undefined, signal);

// The create answer is the bare record, or the record with the folders the
// server excluded on its own (repositories inside the source).
export async function createSource(input: SourceInput): Promise<{ source: Source; autoExcluded: string[] }> {
  const a = await post<Source | { source: Source; auto_excluded_paths: string[] }>("/api/v1/sources", input);
  if ("source" in a && a.source && typeof a.source === "object") return { source: a.source, autoExcluded: a.auto_excluded_paths ?? [] };
  return { source: a as Source, autoExcluded: [] };
}

export const updateSource = (id: number, changes: SourceInput) => patch<Source>(`/api/v1/sources/${id}`, changes);

export const deleteSource = (id: number, deleteRepoPaths: string[]) =>
  del<{ deleted: boolean; source_id: number; manifest_errors?: string[] }>(`/api/v1/sources/${id}`, undefined, {
    delete_repo_paths: deleteRepoPaths.length ? deleteRepoPaths.join(",") : undefined,
  });

export interface CleanupStatus {
  source_id: number;
  status: string;
  repo_paths: string[];
  failed_repos?: string[];
  removed: number;
  started_at: number; // seconds
  finished_at?: number; // seconds
}
export const cleanupStatus = (signal?: AbortSignal) =>
  get<{ items: CleanupStatus[]; running: number }>("/api/v1/sources/cleanup-status", undefined, signal);

export interface PreviewHint {
  preset_id: string;
  label_key: string;
  reason_key: string;
  matched_dirs: string[];
  saved_bytes_estimate: number;
}
export interface SourcePreview {
  file_count: number;
  total_bytes: number;
  partial: boolean;
  network: boolean;
  top_dirs: { name: string; bytes: number; files: number }[];
  hints: PreviewHint[];
}
export const previewSource = (path: string) => post<SourcePreview>("/api/v1/sources/preview", { path });

export interface VolumeView {
  root_path: string;
  serial: string;
  label: string;
}
export interface VolumeBinding {
  enabled: boolean;
  bound_serial?: string;
  bound_label?: string;
  path_on_removable: boolean;
  path_volume?: VolumeView;
}
export const getVolumeBinding = (id: number) => get<VolumeBinding>(`/api/v1/sources/${id}/volume-binding`);
export const setVolumeBinding = (id: number, enabled: boolean) =>
  request<VolumeBinding>(`/api/v1/sources/${id}/volume-binding`, { method: "PUT", body: { enabled } });

// ---- Backup run and progress ---------------------------------------------

export interface BackupProgress {
  source_id: number;
  source_name: string;
  session_id?: string;
  phase: string;
  total_files: number;
  processed_files: number;
  total_bytes: number;
  processed_bytes: number;
  current_file: string;
  bytes_per_second: number;
  estimated_eta_sec: number;
  errors: number;
  skipped_files: number;
  failed_files?: number;
  warning?: string;
  started_at: number;
  finished_at: number;
  repo_statuses?: { repo_path: string; phase: string; error?: string }[];
}

export const RUNNING_PHASES = ["queued", "preparing", "scanning", "chunking", "writing", "finalizing"];
export const isRunningPhase = (phase: string | undefined) => RUNNING_PHASES.includes(phase ?? "");

// The progress route answers a list while runs are known, the idle record
// ({"status":"","phase":""...}) when none is, and null or one record for a
// single source: all become a list of progress records.
export function progressList(answer: unknown): BackupProgress[] {
  if (Array.isArray(answer)) return answer as BackupProgress[];
  if (answer && typeof answer === "object" && "source_id" in answer) return [answer as BackupProgress];
  return [];
}

// Whether any run in a progress list is still going.
export const anyRunning = (list: BackupProgress[]) => list.some((p) => isRunningPhase(p.phase));

export const backupProgress = async (signal?: AbortSignal) => progressList(await get<unknown>("/api/v1/backup/progress", undefined, signal));

export const runBackup = (source_id: number) => post<{ session_id: string; status: string }>("/api/v1/backup/run", { source_id, trigger: "manual" });
export const cancelBackup = (source_id: number) => post<{ status: string; source_id: number }>("/api/v1/backup/cancel", { source_id });

// ---- Snapshots ------------------------------------------------------------

export interface SnapshotTarget {
  repo_path: string;
  snapshot_time: number;
  status: string;
  file_count: number;
  total_size: number;
  error?: string;
}

export interface Snapshot {
  id: number;
  source_id: number;
  timestamp: number;
  file_count: number;
  dir_count: number;
  deleted_count: number;
  total_size: number;
  new_files: number;
  changed_files: number;
  new_bytes: number;
  duration_ms: number;
  status: string;
  trigger?: string;
  created_at: number;
  targets?: SnapshotTarget[];
}

export interface Page<T> {
  items: T[] | null;
  total: number;
  has_more: boolean;
}

export const listSnapshots = (source_id: number, opts: { repo?: string; limit?: number; offset?: number } = {}, signal?: AbortSignal) =>
  get<Page<Snapshot>>("/api/v1/snapshots", { source_id, repo: opts.repo, limit: opts.limit, offset: opts.offset }, signal);

export interface ChangedFile {
  file_path: string;
  file_name: string;
  change_type: "new" | "modified" | "deleted";
  size: number;
  size_delta: number;
}
export const snapshotChanges = (source_id: number, snapshot: number, opts: { type?: string; limit?: number; offset?: number } = {}) =>
  get<Page<ChangedFile>>("/api/v1/snapshots/changes", { source_id, snapshot, type: opts.type, limit: opts.limit, offset: opts.offset });

export interface DirectoryEntry {
  name: string;
  type: "file" | "dir";
  size: number;
  hash: string;
  mtime: number;
  file_count: number;
  dir_count: number;
  total_size: number;
  path: string;
  is_deleted: boolean;
  snapshot_time?: number;
}

export interface DirectoryPage {
  entries: DirectoryEntry[] | null;
  total: number;
  has_more: boolean;
  status: string; // "ok", "manifest_missing", "not_indexed"
  manifest_missing?: boolean;
}

export const listFiles = (
  q: { source_id: number; snapshot: number; dir?: string; q?: string; repo?: string; limit?: number; offset?: number },
  signal?: AbortSignal,
) => get<DirectoryPage>("/api/v1/files", q, signal);

export const searchFiles = (q: { source_id: number; q: string; include_deleted?: boolean; limit?: number; offset?: number }, signal?: AbortSignal) =>
  get<DirectoryPage>("/api/v1/search", { ...q, include_deleted: q.include_deleted ? "true" : undefined }, signal);

// File history: times in milliseconds.
export interface FileVersion {
  first_seen: number;
  last_seen: number;
  size: number;
  content_hash: string;
  size_delta: number;
  is_deleted: boolean;
}
export const fileHistory = (source_id: number, path: string) => get<FileVersion[] | null>("/api/v1/history", { source_id, path });

// A file's bytes inline (Base64), up to the server's limit of 10 MiB.
export const fileContent = (source_id: number, snapshot: number, path: string, signal?: AbortSignal) =>
  get<{ content: string; size: number }>("/api/v1/history/content", { source_id, snapshot, path, from_manifest: "true" }, signal);

// Addresses the browser opens itself (links and images send the session
// cookie; no token travels in the address).
export const downloadFileURL = (source_id: number, snapshot: number, path: string) =>
  withQuery("/api/v1/history/download-file", { source_id, snapshot, path });
export const downloadZipURL = (source_id: number, snapshot: number, path: string) =>
  withQuery("/api/v1/history/download-zip", { source_id, snapshot, path });
export const thumbnailURL = (source_id: number, snapshot: number, path: string, size = 96) =>
  withQuery("/api/v1/thumbnail", { source_id, snapshot, path, size });

const IMAGE_EXT = [".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".tif", ".webp"];
// The names the thumbnail route accepts.
export const isImageFile = (name: string) => IMAGE_EXT.some((e) => name.toLowerCase().endsWith(e));

// ---- Restore --------------------------------------------------------------

export interface RestoreInput {
  source_id: number;
  snapshot_time: number;
  dest_path: string;
  mode: "file" | "folder" | "snapshot";
  paths?: string[];
  conflict: "skip" | "overwrite" | "rename";
  repo_path?: string;
  preserve_perms?: boolean;
}

export interface RestoreTask {
  id: string;
  request: {
    source_id: number;
    snapshot_time: number;
    repo_path?: string;
    dest_path: string;
    mode: string;
    rel_paths: string[] | null;
    conflict: string;
    preserve_perms?: boolean;
  };
  status: string; // pending, running, completed, failed, cancelled
  total_files: number;
  restored_files: number;
  failed_files: number;
  // Files left alone because they were at the destination already.
  skipped_files?: number;
  total_bytes: number;
  restored_bytes: number;
  errors?: { rel_path: string; error: string; phase: string }[];
  error_kind?: string;
  started_at?: number;
  finished_at?: number;
  current_file?: string;
  bytes_per_second?: number;
  estimated_eta_sec?: number;
}

export const isRestoreActive = (t: RestoreTask) => t.status === "pending" || t.status === "running";

export const startRestore = (r: RestoreInput) => post<{ task_id: string; status: string; mode: string }>("/api/v1/restore", r);
export const restoreTasks = (signal?: AbortSignal) => get<RestoreTask[]>("/api/v1/restore/tasks", undefined, signal);
export const restoreTask = (id: string, signal?: AbortSignal) => get<RestoreTask>(`/api/v1/restore/${encodeURIComponent(id)}`, undefined, signal);
export const cancelRestore = (id: string) => del<{ task_id: string; status: string }>(`/api/v1/restore/${encodeURIComponent(id)}`);

// ---- Repositories ---------------------------------------------------------

export interface Repository {
  id: number;
  path: string;
  display_name?: string;
  type: string;
  format?: string;
  encrypted: boolean;
  unreachable_at?: number;
  unreachable_msg?: string;
  created_at: number;
  // Encrypted and its key not at hand (the list answers it).
  locked?: boolean;
}

// A repository path travels as one percent-encoded segment.
export const repoURL = (path: string) => "/api/v1/repositories/" + encodeURIComponent(path);

export const listRepositories = async (signal?: AbortSignal) => (await get<Repository[] | null>("/api/v1/repositories", undefined, signal)) ?? [];
export const addRepository = (r: { path?: string; backend_id?: number; base_path?: string; name?: string; encrypt: boolean; password?: string }) =>
  post<Repository & { auto_excluded_sources?: { source_id: number; source_name: string; excluded_path: string }[] }>("/api/v1/repositories", r);
export const renameRepository = (path: string, name: string) => patch<Repository | null>(repoURL(path), { name });
export const removeRepository = (path: string) => del<{ deleted: boolean }>(repoURL(path));

export interface CompressionStats {
  total_blobs: number;
  total_raw_bytes: number;
  total_compressed_bytes: number;
  ratio: number;
  // What the repository takes where it is stored (older servers leave it out).
  stored_bytes?: number;
}
export const compressionStats = (repo_path: string) => get<CompressionStats>("/api/v1/repo/compression-stats", { repo_path });

export const unlockRepository = (path: string, password: string) => post<{ status: string }>("/api/v1/repo/unlock", { path, password });
export const changeRepoPassword = (path: string, old_password: string, new_password: string) =>
  post<{ status: string }>("/api/v1/repo/change-password", { path, old_password, new_password });
export const exportRecoveryCode = (repo_path: string, password: string) =>
  post<{ recovery_code: string }>("/api/v1/recovery-code/export", { repo_path, password });
export const importRecoveryCode = (repo_path: string, recovery_code: string, password: string) =>
  post<{ status: string; unlocked: boolean }>("/api/v1/recovery-code/import", { repo_path, recovery_code, password });

export interface RepoScan {
  path: string;
  has_tarnel: boolean;
  encrypted: boolean;
  has_repo_key: boolean;
  display_name?: string;
  snapshot_count?: number;
  source_count?: number;
}
export const scanRepository = (path: string) => post<RepoScan>("/api/v1/repo/scan", { path });
export const connectRepository = (path: string, password?: string, recovery_code?: string) =>
  post<{ repo: Repository; status: { locked: boolean; accessible: boolean }; recovered: boolean }>("/api/v1/repo/connect", {
    path,
    password: password || undefined,
    recovery_code: recovery_code || undefined,
  });

export interface ScannedSource {
  cloud_id: string;
  name: string;
  path: string;
  hostname: string;
  last_snapshot: string;
  snapshot_count: number;
  read_only: boolean;
  encrypted: boolean;
  mapped_source_id?: number;
  local_status: "active" | "deleted" | "remote";
}
export const scanRepoSources = (path: string) =>
  post<{ sources: ScannedSource[] | null; current_device: { device_id: string; hostname: string; os: string } }>("/api/v1/repo/sources-scan", {
    type: "local",
    path,
  });
export const importRepoSources = (path: string, cloud_ids: string[], password?: string) =>
  post<{ imported: { cloud_id: string; source_id: number; name: string; read_only: boolean }[] | null; count: number }>("/api/v1/repo/import", {
    type: "local",
    path,
    cloud_ids,
    password: password || undefined,
  });

// ---- Sessions -------------------------------------------------------------

export interface BackupSession {
  id: string;
  source_id: number;
  source_name: string;
  snapshot_time: number;
  status: string;
  trigger: string;
  started_at: number;
  finished_at: number;
  duration_ms: number;
  total_files: number;
  new_files: number;
  changed_files: number;
  deleted_files: number;
  total_bytes: number;
  new_bytes: number;
  cached_bytes: number;
  uploaded_bytes: number;
  error_count: number;
  warning_count: number;
  repo_paths: string[] | null;
  error_message?: string;
  error_kind?: string;
  // Links the run did not follow, and the first of their paths.
  skipped_links?: number;
  skipped_link_paths?: string[] | null;
  // Files the run could not back up, with the server's reason (the first
  // of them; error_count counts all).
  failed_files?: { path: string; error: string }[] | null;
  phases?: { id: number; phase: string; status: string; started_at: number; finished_at: number; duration_ms: number }[];
  events?: { id: number; timestamp: number; level: string; category: string; message_key?: string; message: string }[];
}

export const listSessions = (q: { source_id?: number; status?: string; trigger?: string; limit?: number; offset?: number }, signal?: AbortSignal) =>
  get<Page<BackupSession>>("/api/v1/sessions", q, signal);
export const getSession = (id: string) => get<BackupSession>(`/api/v1/sessions/${encodeURIComponent(id)}`);

export interface SessionStats {
  total_sessions: number;
  success_rate: number;
  total_new_bytes: number;
  avg_duration_ms: number;
  avg_dedup_rate: number;
  by_trigger: Record<string, number>;
  by_day?: { date: string; sessions: number; new_bytes: number; errors: number }[];
}
export const sessionStats = (q: { source_id?: number; days?: number } = {}) => get<SessionStats>("/api/v1/sessions/stats", q);
