// The one way the interface talks to the server: JSON over fetch, with the
// session in the server's HttpOnly cookie (nothing is kept in storage).
//
// Every answer that is not 2xx becomes an ApiError carrying the error
// envelope's code and message ({"error":{"code":...,"message":...}}), so a
// page shows the server's own text. A 429 also starts the shared back-off
// (see backoff.ts), and a 401 tells the application that the session ended.

import { backoff } from "../lib/backoff";

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  // The whole decoded body, for answers that carry more than the envelope
  // (the login's `totp_required`).
  readonly body: unknown;
  // When the answer came (Unix milliseconds): a server fault links to the
  // log of that moment.
  readonly at: number;

  constructor(status: number, code: string, message: string, body?: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.body = body;
    this.at = Date.now();
  }
}

// The error a request that never got an answer reports (server stopped,
// network gone). Status 0 keeps it apart from every HTTP status.
export const NETWORK_ERROR = "network_error";

interface Envelope {
  error?: { code?: unknown; message?: unknown };
}

// Builds the ApiError of a non-2xx answer from its status and body text.
// A body that is not the envelope keeps the status visible in the message.
export function errorFromResponse(status: number, statusText: string, text: string): ApiError {
  let body: unknown = undefined;
  try {
    body = text === "" ? undefined : JSON.parse(text);
  } catch {
    body = undefined;
  }
  const env = body as Envelope | undefined;
  if (env && typeof env === "object" && env.error && typeof env.error === "object") {
    const code = typeof env.error.code === "string" && env.error.code !== "" ? env.error.code : `http_${status}`;
    const message =
      typeof env.error.message === "string" && env.error.message !== "" ? env.error.message : `HTTP ${status}`;
    return new ApiError(status, code, message, body);
  }
  const plain = text.trim();
  const message = plain !== "" && plain.length <= 200 ? plain : `HTTP ${status}${statusText ? " " + statusText : ""}`;
  return new ApiError(status, `http_${status}`, message, body);
}

export type Query = Record<string, string | number | boolean | undefined | null>;

// Appends the query parameters that have a value; flags are sent as
// "true"/"false" (the API reads a flag as on only for "true").
export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === "") continue;
    params.append(k, String(v));
  }
  const s = params.toString();
  if (s === "") return path;
  return path + (path.includes("?") ? "&" : "?") + s;
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  query?: Query;
  signal?: AbortSignal;
  // The login and status calls handle 401 themselves; every other 401
  // means the session is gone.
  quiet401?: boolean;
  // The answer is text (a log, a page) and is handed over unparsed, even
  // when it happens to read as JSON.
  text?: boolean;
}

type Listener = (e: ApiError) => void;
const unauthorizedListeners = new Set<Listener>();

// Called with the error of any 401 outside the login and status calls.
export function onUnauthorized(l: Listener): () => void {
  unauthorizedListeners.add(l);
  return () => unauthorizedListeners.delete(l);
}

export type Fetcher = (input: string, init: RequestInit) => Promise<Response>;
let fetcher: Fetcher = (input, init) => fetch(input, init);

// Tests replace the transport.
export function setFetcher(f: Fetcher): void {
  fetcher = f;
}

export async function request<T>(path: string, opts: RequestOptions = {}): Promise<T> {
  const method = opts.method ?? (opts.body === undefined ? "GET" : "POST");
  const init: RequestInit = {
    method,
    credentials: "same-origin",
    headers: { Accept: "application/json" },
    signal: opts.signal,
  };
  if (opts.body !== undefined) {
    init.headers = { ...init.headers, "Content-Type": "application/json" };
    init.body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetcher(withQuery(path, opts.query), init);
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    if ((e as { name?: string })?.name === "AbortError") throw e;
    throw new ApiError(0, NETWORK_ERROR, e instanceof Error ? e.message : String(e));
  }
  const text = await res.text();
  if (!res.ok) {
    const err = errorFromResponse(res.status, res.statusText, text);
    // Only the server's request limit slows every poller down; a 429 that
    // refuses one action (a backup started too recently) is that action's
    // own answer, shown where it was asked.
    if (res.status === 429 && err.code === "rate_limited") backoff.noteRateLimited();
    if (res.status === 401 && !opts.quiet401) for (const l of unauthorizedListeners) l(err);
    throw err;
  }
  backoff.noteSuccess();
  if (opts.text) return text as unknown as T;
  if (text === "") return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    // A 2xx answer that is not JSON (none of the routes used here sends
    // one) is handed over as text.
    return text as unknown as T;
  }
}

export const get = <T>(path: string, query?: Query, signal?: AbortSignal) =>
  request<T>(path, { method: "GET", query, signal });
export const post = <T>(path: string, body?: unknown, query?: Query) =>
  request<T>(path, { method: "POST", body: body ?? {}, query });
export const getText = (path: string, query?: Query, signal?: AbortSignal) =>
  request<string>(path, { method: "GET", query, signal, text: true });
export const put = <T>(path: string, body?: unknown) => request<T>(path, { method: "PUT", body: body ?? {} });
export const patch = <T>(path: string, body?: unknown) => request<T>(path, { method: "PATCH", body: body ?? {} });
export const del = <T>(path: string, body?: unknown, query?: Query) =>
  request<T>(path, { method: "DELETE", body, query });

// The text a page shows for any failure.
export function errorMessage(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}
