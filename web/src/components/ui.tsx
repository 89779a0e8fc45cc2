// Small building blocks shared by the pages.

import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { describeError } from "../lib/errors";
import { hasText, t } from "../i18n";
import { signal } from "../lib/signal";
import { useSignal } from "../lib/hooks";
import { Icon, type IconName } from "./icons";
import { percent } from "../lib/format";
import { navigate } from "../lib/router";
import { ApiError } from "../api/client";

export function ErrorBox({ error }: { error: unknown }) {
  if (error === undefined || error === null) return null;
  const d = describeError(error);
  // A server fault's answer says nothing more: its log of that moment does.
  const logAt = error instanceof ApiError && error.status >= 500 && error.status !== 503 ? `/logs?at=${error.at}` : null;
  return (
    <div class="notice error" role="alert">
      <Icon name="warning" />
      <span>
        {d.text}
        {d.detail && <span class="muted small"> ({d.detail})</span>}
        {logAt && (
          <>
            {" "}
            <a
              href={logAt}
              onClick={(e) => {
                e.preventDefault();
                navigate(logAt);
              }}
            >
              {t("error.seeLog")}
            </a>
          </>
        )}
      </span>
    </div>
  );
}

// The page of an address that names no record (an unknown source or
// snapshot): says so, with the way back, and offers nothing else.
export function NotFound({ back, backLabel }: { back: string; backLabel: string }) {
  return (
    <div class="page" data-testid="not-found">
      <h1>{t("common.notFound")}</h1>
      <p>
        <a
          href={back}
          onClick={(e) => {
            e.preventDefault();
            navigate(back);
          }}
        >
          {backLabel}
        </a>
      </p>
    </div>
  );
}

// Whether a failed read means the record is not there.
export const isNotFound = (e: unknown) => e instanceof ApiError && e.status === 404;

export function Notice({ kind = "info", children }: { kind?: "info" | "ok" | "warn"; children: ComponentChildren }) {
  return (
    <div class={`notice ${kind}`} role="status">
      {children}
    </div>
  );
}

export function Card({ title, actions, children, id }: { title?: string; actions?: ComponentChildren; children: ComponentChildren; id?: string }) {
  return (
    <section class="card" id={id}>
      {(title || actions) && (
        <header class="card-head">
          {title && <h2>{title}</h2>}
          {actions && <div class="actions">{actions}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export function Loading() {
  return <div class="loading">{t("common.loading")}</div>;
}

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> & {
  icon?: IconName;
  kind?: "primary" | "danger" | "plain";
  busy?: boolean;
  disabled?: boolean;
  type?: "button" | "submit";
};

export function Button({ icon, kind = "plain", busy, children, disabled, type = "button", ...rest }: ButtonProps) {
  return (
    <button {...rest} type={type} class={`btn ${kind}`} disabled={disabled || busy} aria-busy={busy ? "true" : undefined}>
      {icon && <Icon name={icon} />}
      {children}
    </button>
  );
}

// A labelled input; `error` is shown right below it (what was wrong with
// this field, from the form's own check or the server's refusal).
export function Field({ label, hint, error, name, children }: { label: string; hint?: string; error?: string | null; name?: string; children: ComponentChildren }) {
  return (
    <label class={error ? "field invalid" : "field"} data-field={name}>
      <span class="label">{label}</span>
      {children}
      {error && <FieldError text={error} />}
      {hint && <span class="hint">{hint}</span>}
    </label>
  );
}

export function FieldError({ text }: { text: string }) {
  return (
    <span class="field-error" role="alert">
      <Icon name="warning" />
      {text}
    </span>
  );
}

export function ProgressBar({ done, total, label }: { done: number; total: number; label?: string }) {
  const p = percent(done, total);
  return (
    <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={p === undefined ? undefined : Math.round(p)} aria-label={label}>
      <div class={p === undefined ? "bar indeterminate" : "bar"} style={p === undefined ? undefined : { width: `${p}%` }} />
    </div>
  );
}

// Confirmation of destructive actions: one dialog for the whole interface.
interface ConfirmRequest {
  text: string;
  confirmLabel: string;
  resolve: (ok: boolean) => void;
}
const pending = signal<ConfirmRequest | null>(null);

export function confirmAction(text: string, confirmLabel = t("common.confirm")): Promise<boolean> {
  return new Promise((resolve) => {
    pending.get()?.resolve(false);
    pending.set({ text, confirmLabel, resolve });
  });
}

export function ConfirmHost() {
  const req = useSignal(pending);
  // Listening from the moment the dialog is in the page: an Escape pressed
  // as soon as it shows is not lost before a later effect would listen.
  useLayoutEffect(() => {
    if (!req) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") answer(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [req]);
  if (!req) return null;
  const answer = (ok: boolean) => {
    pending.set(null);
    req.resolve(ok);
  };
  return (
    <div class="modal-backdrop">
      <div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-text">
        <p id="confirm-text">{req.text}</p>
        <div class="actions">
          <Button onClick={() => answer(false)}>{t("common.cancel")}</Button>
          <Button kind="danger" onClick={() => answer(true)} data-testid="confirm-ok">
            {req.confirmLabel}
          </Button>
        </div>
      </div>
    </div>
  );
}

// A modal of any content, closed by its own buttons or Escape.
export function Modal({ title, onClose, children, wide }: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div class="modal-backdrop">
      <div class={wide ? "modal wide" : "modal"} role="dialog" aria-modal="true" aria-label={title}>
        <header class="card-head">
          <h2>{title}</h2>
          <button type="button" class="btn plain icon-only" onClick={onClose} aria-label={t("common.close")}>
            <Icon name="close" />
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}

// Runs an action, keeping its busy flag and its error for the form.
export function useAction<A extends unknown[]>(fn: (...a: A) => Promise<unknown>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(undefined);
  const run = async (...a: A): Promise<boolean> => {
    setBusy(true);
    setError(undefined);
    try {
      await fn(...a);
      return true;
    } catch (e) {
      setError(e);
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run, setError };
}

export function StatusBadge({ status }: { status: string | undefined | null }) {
  const s = status || "unknown";
  const kind =
    s === "completed" || s === "complete" || s === "success" || s === "ok" || s === "passed"
      ? "ok"
      : s === "failed" || s === "error"
        ? "bad"
        : s === "running" || s === "pending" || s === "queued"
          ? "run"
          : "plain";
  return <span class={`badge ${kind}`}>{hasText(`status.${s}`) ? t(`status.${s}`) : s}</span>;
}

// A table's head row; an empty label leaves a column for buttons.
export function TableHead({ labels }: { labels: string[] }) {
  return (
    <thead>
      <tr>
        {labels.map((l, i) => (
          <th key={i}>{l}</th>
        ))}
      </tr>
    </thead>
  );
}
