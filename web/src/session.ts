// Who the browser is to the server: decides between the first-run page,
// the login page and the application, and follows the session's end.

import { authStatus, getSettings, type AuthStatus } from "./api/core";
import { onUnauthorized } from "./api/client";
import { langFor, setLang } from "./i18n";
import { signal } from "./lib/signal";

export type AuthView =
  | { kind: "loading" }
  | { kind: "setup" } // this machine, no password yet: set one
  | { kind: "remote-setup" } // another machine, no password yet: nothing to do here
  | { kind: "login"; notice?: string }
  | { kind: "app"; status: AuthStatus }
  | { kind: "error"; error: unknown };

export const auth = signal<AuthView>({ kind: "loading" });

// The view an answer of /api/v1/auth/status leads to.
export function viewFor(s: AuthStatus): AuthView {
  if (s.authenticated) return { kind: "app", status: s };
  if (s.is_local) return s.has_password ? { kind: "login" } : { kind: "setup" };
  if (s.needs_setup) return { kind: "remote-setup" };
  return { kind: "login" };
}

export async function refreshAuth(notice?: string): Promise<void> {
  try {
    const s = await authStatus();
    const v = viewFor(s);
    if (v.kind === "login" && notice) v.notice = notice;
    auth.set(v);
    if (v.kind === "app") await loadLanguage();
  } catch (error) {
    auth.set({ kind: "error", error });
  }
}

// The language setting decides the texts once the settings can be read.
export async function loadLanguage(): Promise<void> {
  try {
    const s = await getSettings();
    setLang(langFor(s.language));
  } catch {
    // the texts stay in the language already shown
  }
}

let watching = false;
export function watchSessionEnd(): void {
  if (watching) return;
  watching = true;
  onUnauthorized(() => {
    if (auth.get().kind === "app") void refreshAuth("login.sessionEnded");
  });
}
