// A failure the server recorded: its kind as a sentence of the page's
// language, the server's own words under "Details". A record without a
// kind (an older server) shows the server's words as they are.

import { hasText, t } from "../i18n";
import { describeKind } from "../lib/errors";

export function RecordedError({ kind, text, fallback }: { kind?: string | null; text?: string | null; fallback?: string }) {
  const sentence = kind && hasText(`errorKind.${kind}`) ? describeKind(kind) : fallback;
  if (!text && !sentence) return null;
  if (!sentence) return <span class="bad">{text}</span>;
  return (
    <span class="bad" data-error-kind={kind ?? ""}>
      {sentence}
      {text && (
        <details>
          <summary>{t("common.details")}</summary>
          <span class="muted small">{text}</span>
        </details>
      )}
    </span>
  );
}

// The links a run did not follow: how many, and the first of their paths
// the server kept.
export function SkippedLinks({ count, paths }: { count: number; paths?: string[] | null }) {
  if (!count) return null;
  const shown = paths ?? [];
  return (
    <div data-testid="skipped-links">
      <span class="badge warn">{t("sessions.linksSkipped", { n: count })}</span>
      {shown.length > 0 && (
        <ul class="small">
          {shown.map((p) => (
            <li key={p} class="path break">
              {p}
            </li>
          ))}
        </ul>
      )}
      {count > shown.length && shown.length > 0 && <p class="muted small">{t("sessions.moreNotShown", { n: count - shown.length })}</p>}
    </div>
  );
}

// An activity-log entry's message: the sentence its message key names in
// the page's language with the server's words under "Details", or the
// server's words as they are for a key without a text.
export function LogMessage({ messageKey, message }: { messageKey?: string | null; message: string }) {
  if (!messageKey || !hasText(`logs.key.${messageKey}`)) return <>{message}</>;
  return (
    <>
      {t(`logs.key.${messageKey}`)}
      <details>
        <summary>{t("common.details")}</summary>
        <span class="muted small">{message}</span>
      </details>
    </>
  );
}
