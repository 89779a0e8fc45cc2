// The routes of the server core: login and sessions, TOTP, settings, API
// token, status and WebDAV sessions.

import { get, post, patch, request } from "./client";

export interface AuthStatus {
  authenticated: boolean;
  readonly: boolean;
  // Present for authenticated or local callers.
  is_local?: boolean;
  has_password?: boolean;
  // Present for remote callers that are not logged in.
  needs_setup?: boolean;
}

export const authStatus = () => request<AuthStatus>("/api/v1/auth/status", { quiet401: true });

export interface LoginAnswer {
  session_token: string;
  expires_in: number;
}

export const login = (password: string, totp_code: string) =>
  request<LoginAnswer>("/api/v1/auth/login", { method: "POST", body: { password, totp_code }, quiet401: true });

export const setupPassword = (password: string) =>
  request<{ status: string; session_token: string; expires_in: number }>("/api/v1/auth/setup-password", {
    method: "POST",
    body: { password },
    quiet401: true,
  });

export const logout = () => request<{ status: string }>("/api/v1/auth/logout", { method: "POST", body: {}, quiet401: true });
export const revokeSessions = () => post<{ revoked: number; remaining: number }>("/api/v1/auth/revoke-sessions");

export const totpStatus = () => get<{ totp_enabled: boolean }>("/api/v1/auth/totp/status");
export const totpSetup = () => post<{ secret: string; otpauth_url: string }>("/api/v1/auth/totp/setup");
// A wrong code or password is a refusal of the request, not the session's end.
export const totpConfirm = (code: string) =>
  request<{ totp_enabled: boolean }>("/api/v1/auth/totp/confirm", { method: "POST", body: { code }, quiet401: true });
export const totpDisable = (password: string, code: string) =>
  request<{ totp_enabled: boolean }>("/api/v1/auth/totp/disable", { method: "POST", body: { password, code }, quiet401: true });

export interface Settings {
  language: string;
  auto_start: boolean;
  desktop_notify: boolean;
  log_retention_days: number;
  ai_note_retention_days: number;
  max_concurrent_backups: number;
  upload_rate_limit: number;
  disk_write_rate_limit: number;
  backup_window: string;
  catchup_enabled: boolean;
  first_run?: boolean;
}

export const getSettings = () => get<Settings>("/api/v1/settings");
export const patchSettings = (changes: Partial<Settings>) => patch<Settings>("/api/v1/settings", changes);

export interface ApiInfo {
  token: string;
  port: number;
  listen_addr: string;
  scheme: string;
  tls_enabled: boolean;
  lan_ips: string[] | null;
}

export const apiInfo = () => get<ApiInfo>("/api/v1/settings/api-info");
export const regenerateToken = () =>
  post<{ token: string; port: number; listen_addr: string; scheme: string }>("/api/v1/settings/regenerate-token");

export const webPasswordStatus = () => get<{ has_password: boolean }>("/api/v1/settings/webui-password");
// Changing or removing a password that is set needs the current one (and
// the authenticator code while two-factor login is on); a wrong one is a
// refusal of this request, not the end of the session.
export interface PasswordProof {
  current_password: string;
  totp_code?: string;
}
export const setWebPassword = (password: string, proof: PasswordProof) =>
  request<{ status: string }>("/api/v1/settings/webui-password", { method: "PUT", body: { password, ...proof }, quiet401: true });
export const removeWebPassword = (proof: PasswordProof) =>
  request<{ status: string }>("/api/v1/settings/webui-password", { method: "DELETE", body: proof, quiet401: true });

export interface ServerStatus {
  source_count: number;
  enabled_count: number;
  storage_used: number;
  snapshot_count: number;
  backup_running: boolean;
}

export const serverStatus = (signal?: AbortSignal) => get<ServerStatus>("/api/v1/status", undefined, signal);

export interface Health {
  status: string;
  version: string;
}
export const health = () => get<Health>("/api/v1/health");

export interface WebDAVSession {
  expires_in: string;
  session_id: string;
  url: string;
}

export const webdavSession = (source_id: number, snapshot_time: number) =>
  post<WebDAVSession>("/api/v1/webdav/session", { source_id, snapshot_time });
