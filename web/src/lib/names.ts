// File names as they are: spaces kept (the page shows them with
// white-space preserved), and characters that would change the layout or
// not show at all (newline, tab, other control characters) written as
// escapes, marked apart from the name's own characters.

export type NamePart = { text: string; escape: boolean };

const ESCAPES: Record<string, string> = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

export function nameParts(name: string): NamePart[] {
  const out: NamePart[] = [];
  let plain = "";
  for (const ch of name) {
    const code = ch.codePointAt(0)!;
    const control = code < 0x20 || code === 0x7f || (code >= 0x80 && code < 0xa0);
    if (!control) {
      plain += ch;
      continue;
    }
    if (plain) out.push({ text: plain, escape: false });
    plain = "";
    out.push({ text: ESCAPES[ch] ?? "\\x" + code.toString(16).padStart(2, "0"), escape: true });
  }
  if (plain || out.length === 0) out.push({ text: plain, escape: false });
  return out;
}

// The file name a download of `path` should be saved under: its last
// element, as it is.
export function downloadName(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : "download";
}

// Text files shown inline up to this size; larger ones are downloaded.
export const TEXT_PREVIEW_MAX = 1024 * 1024;

const TEXT_EXT = [
  ".txt", ".md", ".markdown", ".rst", ".log", ".csv", ".tsv", ".json", ".xml", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".conf",
  ".html", ".htm", ".css", ".js", ".mjs", ".ts", ".tsx", ".jsx", ".c", ".h", ".cc", ".cpp", ".hpp", ".cxx", ".py", ".rb", ".go",
  ".rs", ".java", ".kt", ".sh", ".bash", ".zsh", ".sql", ".tex", ".diff", ".patch", ".svg",
];
const IMAGE_EXT = [".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".tif", ".webp"];

// How a file of the snapshot is shown when clicked: as the server's
// preview picture, as text, or not at all (its download is offered).
export function previewKind(path: string, size: number): "image" | "text" | "none" {
  const name = downloadName(path).toLowerCase();
  if (IMAGE_EXT.some((e) => name.endsWith(e))) return "image";
  const plain = TEXT_EXT.some((e) => name.endsWith(e)) || /^(readme|license|copying|changelog|makefile|authors|news|todo)$/i.test(name);
  if (plain && size <= TEXT_PREVIEW_MAX) return "text";
  return "none";
}

// The text of Base64 content, or null when it is not UTF-8 text (a NUL
// byte or an invalid sequence).
export function decodeText(base64: string): string | null {
  const bin = atob(base64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}
