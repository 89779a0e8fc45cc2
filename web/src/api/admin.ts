// The administration and oversight routes the pages of cloud storage,
// uploads waiting for a retry, notifications, health and the command-line
// client call.

import { del, get, patch, post, request } from "./client";

// ---- Cloud storage -------------------------------------------------------

export type BackendType = "s3" | "sftp" | "webdav" | "dropbox" | "googledrive" | "onedrive";

export const OAUTH_TYPES: BackendType[] = ["dropbox", "googledrive", "onedrive"];

// The connection settings of a backend that are shown again (secrets are
// never answered).
interface BackendSettings {
  type: string;
  name: string;
  endpoint?: string;
  region?: string;
  bucket?: string;
  access_key?: string;
  url?: string;
  username?: string;
  host?: string;
  port?: number;
  base_path?: string;
  insecure_tls?: boolean;
}

export interface CloudBackend extends BackendSettings {
  id: number;
  created_at?: number;
  has_token?: boolean;
}

// What a form sends: the settings of one backend type with its secrets.
export interface BackendConfig extends BackendSettings {
  secret_key?: string;
  password?: string;
  private_key?: string;
}

export interface HostKey {
  host: string;
  port: number;
  type: string;
  fingerprint: string;
}

export interface ConnectionTest {
  success: boolean;
  error?: string;
  latency_ms: number;
  existing_data: boolean;
  encrypted_data: boolean;
  object_count: number;
  used_bytes: number;
  // An SFTP server whose key this server has not confirmed yet.
  host_key?: HostKey;
}

export const listBackends = (signal?: AbortSignal) => get<CloudBackend[]>("/api/v1/cloud/backends", undefined, signal);
export const createBackend = (config: BackendConfig, oauth2_session_id?: string) =>
  post<CloudBackend>("/api/v1/cloud/backends", { ...config, oauth2_session_id });
// PATCH changes only the keys it carries (a rename sends the name alone).
export const renameBackend = (id: number, name: string) => patch<CloudBackend>(`/api/v1/cloud/backends/${id}`, { name });
export const deleteBackend = (id: number) =>
  del<{ deleted: boolean; removed_repositories?: string[] }>(`/api/v1/cloud/backends/${id}`);
export const reconnectBackend = (id: number, oauth2_session_id?: string) =>
  post<{ reconnected: boolean; recovered_repos: number }>(`/api/v1/cloud/backends/${id}/reconnect`, { oauth2_session_id });
export const clearBackendCache = (id: number) =>
  post<{ status: string; message: string }>(`/api/v1/cloud/backends/clear-cache/${id}`);
export const testBackendConfig = (config: BackendConfig, oauth2_session_id?: string) =>
  post<ConnectionTest>("/api/v1/cloud/test", { config, oauth2_session_id, base_path: config.base_path });
export const testStoredBackend = (backend_id: number, base_path?: string) =>
  post<ConnectionTest>("/api/v1/cloud/test", { backend_id, base_path });
export const trustHostKey = (k: HostKey) =>
  post<{ status: string }>("/api/v1/cloud/trust-host-key", { host: k.host, port: k.port, fingerprint: k.fingerprint });

// The three answers of a sign-in start: a browser address, a device code to
// enter at the provider, or an address whose resulting code is pasted back.
export interface OAuthStart {
  session_id: string;
  flow: "browser" | "device_code" | "manual_code";
  auth_url?: string;
  verification_uri?: string;
  user_code?: string;
}

export const oauthStart = (type: string, flow?: string) => post<OAuthStart>("/api/v1/cloud/oauth2/start", { type, flow });
export const oauthReauth = (id: number) => post<OAuthStart>(`/api/v1/cloud/backends/reauth/${id}`);
export const oauthStatus = (session_id: string, signal?: AbortSignal) =>
  get<{ done: boolean; session_id: string; error?: string }>("/api/v1/cloud/oauth2/status", { session_id }, signal);
export const oauthSubmitCode = (session_id: string, codeOrRedirect: string) => {
  const v = codeOrRedirect.trim();
  const body = /^https?:\/\//i.test(v) ? { session_id, redirect_url: v } : { session_id, code: v };
  return post<{ done: boolean; session_id: string }>("/api/v1/cloud/oauth2/submit-code", body);
};

// ---- Uploads waiting for a retry ----------------------------------------

export interface PendingSync {
  id: number;
  source_id: number;
  repo_path: string;
  snapshot_timestamp: string;
  status: string;
  retry_count: number;
  last_retry_at?: number;
  error_msg?: string;
  error_kind?: string;
  created_at: number;
}

export interface PendingSummary {
  pending: number;
  syncing: number;
  complete: number;
  abandoned: number;
  total: number;
}

export const listPendingSyncs = (query: { source_id?: number; status?: string; limit?: number; offset?: number }, signal?: AbortSignal) =>
  get<{ items: PendingSync[] | null; total: number }>("/api/v1/pending-syncs", query, signal);
export const pendingSummary = (signal?: AbortSignal) => get<PendingSummary>("/api/v1/pending-syncs/summary", undefined, signal);
export const retryPendingSync = (id: number) => post<{ status: string; id?: number; retried?: number }>("/api/v1/pending-syncs/retry", { id });
export const retryAllPendingSyncs = () => post<{ status: string; retried?: number }>("/api/v1/pending-syncs/retry", {});
export const retrySnapshotSync = (source_id: number, repo_path: string, snapshot_timestamp: number | string) =>
  post<{ status: string; id: number }>("/api/v1/pending-syncs/retry-snapshot", { source_id, repo_path, snapshot_timestamp });
export const pauseUploads = (source_id: number, repo_path: string) => post<{ status: string }>("/api/v1/pending-syncs/pause", { source_id, repo_path });
export const resumeUploads = (source_id: number, repo_path: string) => post<{ status: string }>("/api/v1/pending-syncs/resume", { source_id, repo_path });
export const pausedReposBySource = (source_ids: number[], signal?: AbortSignal) =>
  get<{ paused_repos_by_source: Record<string, string[]> | null }>("/api/v1/pending-syncs/paused-repos", { source_ids: source_ids.join(",") }, signal);

// ---- Notifications -------------------------------------------------------

export interface EmailConfig {
  host: string;
  port: number;
  username: string;
  // Answered masked; a masked value sent back keeps the stored one.
  password?: string;
  from: string;
  to: string;
  use_tls: boolean;
}

export interface WebhookConfig {
  url: string;
  secret?: string;
  format?: string;
  enabled: boolean;
}

export interface NotifyConfig {
  email: EmailConfig | null;
  webhook: WebhookConfig | null;
  events: Record<string, boolean>;
}

export const notifyConfig = (signal?: AbortSignal) => get<NotifyConfig>("/api/v1/notify/config", undefined, signal);
export const saveNotifyConfig = (c: Partial<NotifyConfig>) => request<{ status: string }>("/api/v1/notify/config", { method: "PUT", body: c });
// The test sends use the stored settings: a failure is a 400 with the
// mail server's or receiver's reason.
export const testEmail = () => post<{ status: string }>("/api/v1/notify/test-email");
export const testWebhook = () => post<{ status: string }>("/api/v1/notify/test-webhook");

// ---- Health and oversight ------------------------------------------------

export interface Alert {
  id: string;
  category: string;
  severity: string;
  source_id?: number;
  repo_path?: string;
  title: string;
  detail: string;
  suggestion?: string;
  detected_at: number;
  resolved: boolean;
}

export interface BackupHealth {
  source_id: number;
  source_name: string;
  healthy: boolean;
  last_backup_at: number;
  overdue_ms: number;
  consecutive_failures: number;
  manifest_missing: boolean;
  score: number;
  unchecked?: boolean;
}

export interface GCHealth {
  repo_path: string;
  healthy: boolean;
  missing_blobs: number;
  active_missing_blobs: number;
  blob_integrity_ok: boolean;
  score: number;
  verified_at: number;
  unchecked?: boolean;
}

export interface SystemHealth {
  timestamp: number;
  overall_score: number;
  overall_healthy: boolean;
  backup_healths?: BackupHealth[];
  retention_healths?: { source_id: number; source_name: string; healthy: boolean; score: number }[];
  gc_healths?: GCHealth[];
  active_alerts?: Alert[];
}

export interface PatrolResult {
  source_id: number;
  source_name: string;
  repos_checked: number;
  missing_blobs: number;
  synced_blobs: number;
  unrecoverable: number;
  error?: string;
}

export interface PatrolStatus {
  is_running: boolean;
  last_run_time?: string;
  next_run_time?: string;
  last_results?: PatrolResult[];
}

// One stored pass over one source (run_at in Unix milliseconds).
export interface PatrolHistoryEntry extends PatrolResult {
  id: number;
  duration_ms: number;
  run_at: number;
}

export interface VerifyAlert {
  repo_path: string;
  total_blobs: number;
  verified: number;
  missing: number;
  corrupt: number;
  corrupt_manifest_count: number;
}

// Manifests of a source missing from one of its repositories.
export interface CrossRepoAlert {
  source_id: number;
  source_name: string;
  repo_path: string;
  repo_tag: string;
  missing_count: number;
  total_count: number;
  detected_at: number;
}

export interface RepairResult {
  repo_path: string;
  missing_blobs: number;
  restored_blobs: number;
  still_missing: number;
}

export const systemHealth = (signal?: AbortSignal) => get<SystemHealth>("/api/v1/oversight/health", undefined, signal);
export const activeAlerts = (signal?: AbortSignal) => get<{ alerts: Alert[] | null; count: number }>("/api/v1/oversight/alerts", undefined, signal);
export const resolveAlert = (id: string) => request<{ status: string }>(`/api/v1/oversight/alerts/${encodeURIComponent(id)}`, { method: "PUT", body: {} });
export const patrolStatus = (signal?: AbortSignal) => get<PatrolStatus>("/api/v1/oversight/patrol", undefined, signal);
export const runPatrol = () => post<{ status: string }>("/api/v1/oversight/patrol");
export const patrolHistory = (limit: number, offset: number, signal?: AbortSignal) =>
  get<{ items: PatrolHistoryEntry[] | null; total: number; has_more: boolean }>("/api/v1/oversight/patrol/history", { limit, offset }, signal);
export const verifyAlerts = (signal?: AbortSignal) =>
  get<{ alerts: VerifyAlert[] | null; last_verify_time: string | null; ransomware_locked?: boolean }>("/api/v1/cross-repo/verify-alerts", undefined, signal);
export const crossRepoAlerts = (signal?: AbortSignal) => get<CrossRepoAlert[] | null>("/api/v1/cross-repo/alerts", undefined, signal);
export const repairRepo = (repo_path: string) => post<RepairResult>("/api/v1/oversight/repair", undefined, { repo_path });

// ---- The command-line client on the PATH ---------------------------------

export interface CLIStatus {
  installed: boolean;
  // The link's place, when it is installed.
  path?: string;
  in_path: boolean;
  app_dir: string;
}

export const cliStatus = (signal?: AbortSignal) => get<CLIStatus>("/api/v1/settings/cli-status", undefined, signal);
export const installCLI = () => post<{ installed: boolean; in_path: boolean; app_dir: string; message: string }>("/api/v1/settings/install-cli");
export const uninstallCLI = () => post<{ in_path: boolean; app_dir: string; message: string }>("/api/v1/settings/uninstall-cli");

// ---- Garbage collection and verification --------------------------------

export interface GCOptions {
  dry_run: boolean;
  force: boolean;
  safety_preset: string;
}

export interface GCResult {
  orphan_packs: number;
  orphan_blobs: number;
  bytes_freed: number;
  dry_run: boolean;
  deleted_packs: number;
  candidate_packs: number;
  candidate_bytes: number;
  alive_blobs: number;
  total_blobs: number;
  errors?: string[];
  status?: string;
}

export interface LocalGCStatus {
  running: boolean;
  repo_path?: string;
  phase?: string;
  started_at?: number;
  orphans_found?: number;
  orphans_deleted?: number;
}

export interface CloudGCStatus {
  cloud_id: number;
  status: string;
  progress: string;
  started_at: string;
  ended_at?: string;
  result?: GCResult;
  error?: string;
}

export interface VerifyResult {
  total_blobs: number;
  verified_blobs: number;
  corrupt_blobs: string[] | null;
  corrupt_manifests: string[] | null;
  missing_blobs: string[] | null;
  duration_ms: number;
}

export const localGC = (repo_path: string, o: GCOptions) => post<GCResult>("/api/v1/retention/gc", { repo_path, ...o });
export const localGCStatus = (repo_path: string, signal?: AbortSignal) =>
  get<LocalGCStatus>("/api/v1/retention/gc/status", { repo_path }, signal);
// A dry run answers its counts; a real run starts in the background
// (202 "started", or "already_running") and its state is asked after.
export const cloudGC = (cloud_id: number, o: GCOptions) =>
  post<GCResult | { status: "started" | "already_running"; cloud_id: number; message?: string }>("/api/v1/retention/cloud-gc", { cloud_id, ...o });
export const cloudGCStatus = (cloud_id: number, signal?: AbortSignal) =>
  get<CloudGCStatus | { running: false }>("/api/v1/retention/cloud-gc/status", { cloud_id }, signal);
export const verifyRepository = (repo_path: string) => post<VerifyResult>("/api/v1/retention/verify", { repo_path });

// ---- Retention -----------------------------------------------------------

export interface RetentionResult {
  snapshots_removed: number;
  snapshots_kept: number;
  estimated_bytes_freed: number;
  bytes_freed: number;
  dry_run: boolean;
  deleted_snapshots?: { snapshot_time: number; reason: string; file_count?: number; total_size?: number }[];
  kept_snapshots?: { snapshot_time: number; reason: string }[];
}

export interface RetentionAndGC {
  retention?: RetentionResult;
  gc_results?: { repo_path: string; result?: GCResult; error?: string }[];
}

// A dry run answers the plan; an apply with collection answers both.
export const applyRetention = (source_id: number, policy: string, custom: string | undefined, dry_run: boolean, run_gc = false) =>
  post<RetentionResult | RetentionAndGC>("/api/v1/retention/apply", { source_id, policy, custom, dry_run, run_gc });

// ---- Deleting snapshots ----------------------------------------------------

export interface SpaceEstimate {
  total_blob_count: number;
  unique_blob_count: number;
  shared_blob_count: number;
  reclaimable_bytes: number;
  total_bytes: number;
}

export interface Pin {
  source_id: number;
  repo_path: string;
  snapshot_time: number;
  note?: string;
}

export const spaceEstimate = (source_id: number, snapshot_times: number[], repo_path: string) =>
  post<SpaceEstimate>("/api/v1/snapshots/space-estimate", { source_id, snapshot_times, repo_path });
export const listPins = async (source_id: number, signal?: AbortSignal) => (await get<Pin[] | null>("/api/v1/pins", { source_id }, signal)) ?? [];
// Deletes the snapshots' copies in one repository (times in microseconds,
// as the snapshot records carry them).
export const deleteSnapshots = (source_id: number, repo_path: string, times: number[]) =>
  post<{ deleted: number }>("/api/v1/retention/delete-snapshots", { source_id, repo_path, times });
