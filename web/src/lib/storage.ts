// The pure parts of the cloud storage page: type names, the repositories of
// a backend, and a form's settings and their check.

import type { BackendConfig } from "../api/admin";
import type { Repository } from "../api/data";

// The name a backend's type is shown with (a record's own type word, such
// as "s3" for an SFTP repository record, is never shown).
export function backendTypeLabel(type: string): string {
  switch (type) {
    case "s3":
      return "S3";
    case "sftp":
      return "SFTP";
    case "webdav":
      return "WebDAV";
    case "dropbox":
      return "Dropbox";
    case "googledrive":
      return "Google Drive";
    case "onedrive":
      return "OneDrive";
    default:
      return type;
  }
}

// The backend a repository path names (cloud://<id>/...), or 0.
export function backendIdOfPath(path: string): number {
  const m = /^cloud:\/\/(\d+)\//.exec(path);
  return m ? Number(m[1]) : 0;
}

// The repositories that are removed with a backend.
export function repositoriesOfBackend(repos: Repository[], id: number): Repository[] {
  return repos.filter((r) => backendIdOfPath(r.path) === id);
}

// The settings a form of one type sends; empty texts are left out.
export function configOf(type: string, values: Record<string, string>, insecureTLS: boolean): BackendConfig {
  const c: BackendConfig = { type, name: values.name?.trim() ?? "" };
  const text = (k: keyof BackendConfig) => {
    const v = values[k as string]?.trim();
    if (v) (c as unknown as Record<string, unknown>)[k as string] = v;
  };
  switch (type) {
    case "s3":
      ["endpoint", "region", "bucket", "access_key", "secret_key", "base_path"].forEach((k) => text(k as keyof BackendConfig));
      break;
    case "sftp":
      ["host", "username", "password", "private_key", "base_path"].forEach((k) => text(k as keyof BackendConfig));
      if (values.port?.trim()) c.port = Number(values.port.trim());
      break;
    case "webdav":
      ["url", "username", "password", "base_path"].forEach((k) => text(k as keyof BackendConfig));
      break;
  }
  if (insecureTLS && type !== "sftp") c.insecure_tls = true;
  return c;
}

// What is missing before a form can be tested, as a catalogue key.
export function configProblem(c: BackendConfig): { field: string; key: string } | null {
  if (!c.name) return { field: "name", key: "storage.nameRequired" };
  switch (c.type) {
    case "s3":
      if (!c.bucket) return { field: "bucket", key: "storage.bucketRequired" };
      if (!c.access_key || !c.secret_key) return { field: "access_key", key: "storage.keysRequired" };
      return null;
    case "sftp":
      if (!c.host) return { field: "host", key: "storage.hostRequired" };
      if (c.port !== undefined && !(Number.isInteger(c.port) && c.port > 0 && c.port < 65536)) return { field: "port", key: "storage.portRange" };
      if (!c.username) return { field: "username", key: "storage.userRequired" };
      if (!c.password && !c.private_key) return { field: "password", key: "storage.secretRequired" };
      return null;
    case "webdav":
      if (!c.url || !/^https?:\/\//i.test(c.url)) return { field: "url", key: "storage.urlRequired" };
      return null;
  }
  return null;
}

