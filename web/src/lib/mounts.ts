// What the mount pages make of the mount routes' answers.

import type { MountInfo } from "../api/admin";
import { ApiError } from "../api/client";

// Opening a folder needs a desktop on the server's machine; without one
// the server says `no_desktop` and the page shows the path to copy instead.
export function isNoDesktop(e: unknown): boolean {
  return e instanceof ApiError && e.code === "no_desktop";
}

// A FUSE mount is a folder on the server's machine that a file manager can
// open; a WebDAV one is an address for a WebDAV client.
export const canOpen = (m: MountInfo) => m.mount_type === "fuse";

// The mount of a snapshot (and folder in it), if one is mounted.
export function mountOf(list: MountInfo[] | undefined, sourceId: number, snapshotTime: number, scope = ""): MountInfo | undefined {
  return (list ?? []).find((m) => m.source_id === sourceId && m.snapshot_time === snapshotTime && (m.scope_path ?? "") === scope);
}
