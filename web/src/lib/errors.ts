// What a page says about a failure: the server's own reason in the chosen
// language where the interface knows the kind of failure, and the field of
// a form that the reason concerns.

import { ApiError, NETWORK_ERROR } from "../api/client";
import { hasText, t } from "../i18n";

export interface Described {
  // The sentence in the chosen language.
  text: string;
  // The server's own words when they differ from `text` (kept visible, so
  // that a report quotes what the server said).
  detail?: string;
}

// Failures whose kind the interface knows get a text of its catalogues:
// no answer, the login refused, too many requests, a refusal of a
// read-only source, and any server fault (whose body only ever says
// "Internal server error"). Every other answer is the server's reason.
export function describeError(e: unknown): Described {
  if (e instanceof ApiError) {
    let key: string | null = null;
    if (e.status === 0 || e.code === NETWORK_ERROR) key = "error.network";
    else if (e.status === 401) key = "error.auth";
    else if (e.status === 429) key = "error.rateLimited";
    else if (e.status === 403 && e.code === "read_only") key = "error.readOnly";
    else if (e.status === 503) key = "error.unavailable";
    else if (e.status >= 500) key = "error.server";
    else if (hasText(`error.code.${e.code}`)) key = `error.code.${e.code}`;
    if (key) {
      const text = t(key, { status: e.status, code: e.code });
      // A fault's body says only "Internal server error": the code tells
      // the cause, and the text above names it.
      if (e.status >= 500) return { text };
      return e.message && e.message !== text ? { text, detail: e.message } : { text };
    }
    return { text: e.message };
  }
  if (e instanceof Error) return { text: e.message };
  return { text: String(e) };
}

export function describeText(e: unknown): string {
  const d = describeError(e);
  return d.detail ? `${d.text} (${d.detail})` : d.text;
}

// The field of a form that a refusal names: the first field whose pattern
// matches the server's reason (a 400 or 403 answer, or an error the page
// raised itself before sending). Server faults and lost answers concern no
// field.
export function fieldOf(e: unknown, fields: Record<string, RegExp>): string | null {
  if (e === undefined || e === null) return null;
  if (e instanceof ApiError && !(e.status === 400 || e.status === 403 || e.status === 404 || e.status === 409)) return null;
  const message = e instanceof Error ? e.message : String(e);
  for (const [name, re] of Object.entries(fields)) if (re.test(message)) return name;
  return null;
}

// A form's failure split into the text beside one field and the rest,
// which the form shows at its foot.
export function splitError(e: unknown, fields: Record<string, RegExp>): { field: string | null; text: string | null; rest: unknown } {
  const field = fieldOf(e, fields);
  if (field) return { field, text: describeText(e), rest: undefined };
  return { field: null, text: null, rest: e };
}

// The kinds of failure the server records with an error (`error_kind`).
export const ERROR_KINDS = ["no_space", "permission", "not_found", "unreachable", "auth", "wrong_password", "locked", "cancelled", "other"] as const;

// A recorded failure's kind in the page's language; a kind this interface
// does not know reads as "other".
export function describeKind(kind: string | undefined | null): string {
  return kind && hasText(`errorKind.${kind}`) ? t(`errorKind.${kind}`) : t("errorKind.other");
}

// The wait a refusal names (a collection in its cool-down, a run refused
// for too many at once): `retry_after_seconds` of its body, or null.
export function retryAfterSeconds(e: unknown): number | null {
  if (!(e instanceof ApiError) || !(e.status === 409 || e.status === 423 || e.status === 429)) return null;
  const b = e.body as { retry_after_seconds?: unknown; error?: { retry_after_seconds?: unknown } } | undefined;
  const v = b?.error?.retry_after_seconds ?? b?.retry_after_seconds;
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.ceil(v) : null;
}
