// Texts of the interface in Simplified Chinese (the default) and English.
//
// The language follows the `language` setting: any value that begins with
// "zh" (in any case) is Chinese, every other value English, and an empty
// value the default. Keys the API hands out (the exclusion presets
// "newBackup.exclude.*", "newBackup.suggestReason") are keys of these
// catalogues too; a key a catalogue lacks is shown as it is.

import { signal } from "../lib/signal";
import { en } from "./en";
import { zhCN } from "./zh-CN";

export type Lang = "zh-CN" | "en";
export type Catalogue = Record<string, string>;

export const catalogues: Record<Lang, Catalogue> = { "zh-CN": zhCN, en };

export const DEFAULT_LANG: Lang = "zh-CN";

export function langFor(setting: string | undefined | null): Lang {
  const v = (setting ?? "").trim().toLowerCase();
  if (v === "") return DEFAULT_LANG;
  return v.startsWith("zh") ? "zh-CN" : "en";
}

// Language shown before the settings can be read (login, first run): the
// last one this browser used. Only the language is kept, never a secret.
const STORE_KEY = "tarnel.lang";

function initialLang(): Lang {
  try {
    const v = globalThis.localStorage?.getItem(STORE_KEY);
    if (v === "zh-CN" || v === "en") return v;
  } catch {
    // storage refused (private mode): the default stands
  }
  return DEFAULT_LANG;
}

export const lang = signal<Lang>(initialLang());

export function setLang(l: Lang): void {
  lang.set(l);
  try {
    globalThis.localStorage?.setItem(STORE_KEY, l);
  } catch {
    // not kept; the setting decides again at the next start
  }
  if (typeof document !== "undefined") document.documentElement.lang = l;
}

// Fills "{name}" placeholders; a placeholder without a value stays visible.
export function format(text: string, vars?: Record<string, string | number>): string {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, k: string) => (k in vars ? String(vars[k]) : m));
}

export function translate(l: Lang, key: string, vars?: Record<string, string | number>): string {
  const text = catalogues[l][key] ?? catalogues[DEFAULT_LANG][key] ?? key;
  return format(text, vars);
}

// Whether the catalogues have a text for the key (for values the API
// hands out, such as a status, that may be new to this interface).
export function hasText(key: string): boolean {
  return key in catalogues[DEFAULT_LANG];
}

export function t(key: string, vars?: Record<string, string | number>): string {
  return translate(lang.get(), key, vars);
}

// Placeholders named in a text, sorted ("{a} of {b}" → ["a", "b"]).
export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}
