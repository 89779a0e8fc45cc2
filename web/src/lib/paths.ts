// Paths inside a snapshot ("/"-separated, relative to the source folder)
// and folders on the server.

// "a/b" + "c" → "a/b/c"; "" + "c" → "c".
export function joinSnapshotPath(dir: string, name: string): string {
  const d = dir.replace(/^\/+|\/+$/g, "");
  return d === "" ? name : `${d}/${name}`;
}

export function parentSnapshotDir(dir: string): string {
  const d = dir.replace(/^\/+|\/+$/g, "");
  const i = d.lastIndexOf("/");
  return i < 0 ? "" : d.slice(0, i);
}

// Breadcrumbs of a snapshot folder: [{name, dir}] from the root down.
export function snapshotCrumbs(dir: string): { name: string; dir: string }[] {
  const parts = dir.split("/").filter(Boolean);
  return parts.map((name, i) => ({ name, dir: parts.slice(0, i + 1).join("/") }));
}

// A folder on the server joined with a child name ("/" + "srv" → "/srv").
export function joinServerPath(dir: string, name: string): string {
  if (dir === "" || dir.endsWith("/")) return dir + name;
  return `${dir}/${name}`;
}

// The folder above a server folder; "/" stays "/".
export function parentServerPath(p: string): string {
  const t = p.replace(/\/+$/, "");
  if (t === "") return "/";
  const i = t.lastIndexOf("/");
  return i <= 0 ? "/" : t.slice(0, i);
}

// Breadcrumbs of a server folder: "/" first, then each folder below it.
export function serverCrumbs(p: string): { name: string; path: string }[] {
  const parts = p.split("/").filter(Boolean);
  return [{ name: "/", path: "/" }, ...parts.map((name, i) => ({ name, path: "/" + parts.slice(0, i + 1).join("/") }))];
}

// A folder name typed by a person, for the "new folder" action: one
// segment, no separators, not "." or "..".
export function validFolderName(name: string): boolean {
  const n = name.trim();
  return n !== "" && n !== "." && n !== ".." && !n.includes("/") && !n.includes("\0");
}

// The WebDAV address of a session as this page reaches the server: its own
// origin (the answer's `url` names the scheme of the main listener, which
// can differ from the one the page came through).
export function webdavAddress(origin: string, sessionId: string): string {
  return `${origin.replace(/\/+$/, "")}/webdav/${encodeURIComponent(sessionId)}/`;
}

const EVERY_INTERFACE = ["", "0.0.0.0", "::", "[::]"];

// The address of the API a browser can reach: the listening address,
// unless the server listens on every interface (which no browser can
// open), then the host this page was loaded from. IPv6 hosts get brackets.
export function reachableAddress(info: { scheme: string; listen_addr: string; port: number }, pageHost: string): string {
  let host = EVERY_INTERFACE.includes(info.listen_addr) ? pageHost || "localhost" : info.listen_addr;
  if (host.includes(":") && !host.startsWith("[")) host = `[${host}]`;
  return `${info.scheme}://${host}:${info.port}`;
}
