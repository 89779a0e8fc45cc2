// Uploads waiting for a retry: the counts by state, the list with each
// upload's error and retries, "Retry" and "Retry all", and the uploads of
// each source paused or resumed per repository.

import { useState } from "preact/hooks";
import {
  listPendingSyncs,
  pauseUploads,
  pausedReposBySource,
  pendingSummary,
  resumeUploads,
  retryAllPendingSyncs,
  retryPendingSync,
  type PendingSync,
  type PendingSummary,
} from "../api/admin";
import { listSources, type Source } from "../api/data";
import { hasText, lang, t } from "../i18n";
import { dateFromEpoch, formatDate } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { describeKind } from "../lib/errors";
import { Button, Card, ErrorBox, Loading, Notice, StatusBadge, TableHead, useAction } from "../components/ui";

const PAGE = 50;

interface SyncsView {
  summary: PendingSummary;
  items: PendingSync[];
  total: number;
}

// Uploads run while any waits or syncs: the page asks every 2 s then,
// every 5 s otherwise.
export function syncsBusy(s: PendingSummary | undefined): boolean {
  return !!s && (s.pending > 0 || s.syncing > 0);
}

export function SyncsPage() {
  const l = useSignal(lang);
  const [offset, setOffset] = useState(0);
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);
  const view = usePoll<SyncsView>(
    async (signal) => {
      const [summary, list] = await Promise.all([pendingSummary(signal), listPendingSyncs({ limit: PAGE, offset }, signal)]);
      const next = { summary, items: list.items ?? [], total: list.total };
      setBusy(syncsBusy(summary));
      return next;
    },
    () => true,
    busy ? 2000 : 5000,
    [offset, busy],
  );
  const sources = useLoad((s) => listSources(s), []);
  const nameOf = (id: number) => sources.data?.find((s) => s.id === id)?.name ?? `#${id}`;
  const retry = useAction(async (id?: number) => {
    const r = id ? await retryPendingSync(id) : await retryAllPendingSyncs();
    setStatus(id ? t("syncs.retryStarted") : t("syncs.retriedAll", { n: r.retried ?? 0 }));
    view.kick();
  });
  const s = view.data?.summary;
  return (
    <div class="page" data-page="syncs">
      <div class="card-head">
        <h1>{t("nav.syncs")}</h1>
        <div class="actions">
          <Button kind="primary" busy={retry.busy} disabled={!s || s.pending + s.abandoned === 0} onClick={() => void retry.run()} data-testid="retry-all">
            {t("syncs.retryAll")}
          </Button>
        </div>
      </div>
      <div aria-live="polite">{status && <Notice kind="ok">{status}</Notice>}</div>
      <ErrorBox error={view.error ?? retry.error} />
      {!view.data && !view.error && <Loading />}
      {s && (
        <div class="stats" data-testid="syncs-summary">
          {(["pending", "syncing", "complete", "abandoned"] as const).map((k) => (
            <div class="stat" key={k}>
              <span class="label">{t(`syncs.state.${k}`)}</span>
              <span class="value">{s[k]}</span>
            </div>
          ))}
        </div>
      )}
      {view.data && view.data.items.length === 0 && <Notice>{t("syncs.none")}</Notice>}
      {view.data && view.data.items.length > 0 && (
        <Card>
          <table class="table">
            <TableHead labels={[t("syncs.source"), t("syncs.repo"), t("syncs.snapshot"), t("syncs.status"), t("syncs.retries"), t("syncs.error"), ""]} />
            <tbody>
              {view.data.items.map((p) => (
                <tr key={p.id} data-testid={`pending-${p.id}`}>
                  <td>{nameOf(p.source_id)}</td>
                  <td class="path">{p.repo_path}</td>
                  <td>{p.snapshot_timestamp}</td>
                  <td>
                    <StatusBadge status={p.status} />
                  </td>
                  <td>
                    {p.retry_count}
                    {dateFromEpoch(p.last_retry_at) && <span class="muted small"> · {formatDate(dateFromEpoch(p.last_retry_at)!, l)}</span>}
                  </td>
                  <td>
                    <SyncError p={p} />
                  </td>
                  <td>
                    {(p.status === "pending" || p.status === "abandoned") && (
                      <Button busy={retry.busy} onClick={() => void retry.run(p.id)} aria-label={t("syncs.retryOne", { id: p.id })}>
                        {t("syncs.retry")}
                      </Button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {view.data.total > PAGE && (
            <div class="actions">
              <Button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
                {t("syncs.prev")}
              </Button>
              <span class="muted">{t("syncs.page", { from: offset + 1, to: Math.min(view.data.total, offset + PAGE), total: view.data.total })}</span>
              <Button disabled={offset + PAGE >= view.data.total} onClick={() => setOffset(offset + PAGE)}>
                {t("syncs.next")}
              </Button>
            </div>
          )}
        </Card>
      )}
      {sources.data && <PausedUploads sources={sources.data} onChange={() => view.kick()} />}
    </div>
  );
}

// An upload's error: its kind in the page's language, the server's words
// under "Details".
function SyncError({ p }: { p: PendingSync }) {
  if (!p.error_msg) return null;
  const kind = p.error_kind && hasText(`errorKind.${p.error_kind}`) ? describeKind(p.error_kind) : null;
  return (
    <span>
      {kind ?? t("syncs.failed")}
      <details>
        <summary>{t("common.details")}</summary>
        <span class="muted small">{p.error_msg}</span>
      </details>
    </span>
  );
}

// Every remote repository of every source with its pause switch.
function PausedUploads({ sources, onChange }: { sources: Source[]; onChange: () => void }) {
  const remote = sources.flatMap((s) => (s.repo_paths ?? []).filter((r) => /^[a-z][a-z0-9+.-]*:\/\//i.test(r)).map((r) => ({ source: s, repo: r })));
  const paused = useLoad((sig) => pausedReposBySource(sources.map((s) => s.id), sig), [sources.map((s) => s.id).join(",")]);
  const flip = useAction(async (sourceId: number, repo: string, pause: boolean) => {
    if (pause) await pauseUploads(sourceId, repo);
    else await resumeUploads(sourceId, repo);
    paused.reload();
    onChange();
  });
  if (remote.length === 0) return null;
  const isPaused = (id: number, repo: string) => (paused.data?.paused_repos_by_source?.[String(id)] ?? []).includes(repo);
  return (
    <Card title={t("syncs.pauseTitle")}>
      <p class="muted small">{t("syncs.pauseIntro")}</p>
      <ErrorBox error={paused.error ?? flip.error} />
      <table class="table">
        <tbody>
          {remote.map(({ source, repo }) => {
            const p = isPaused(source.id, repo);
            return (
              <tr key={`${source.id}|${repo}`} data-testid={`pause-${source.id}`}>
                <td>{source.name}</td>
                <td class="path">{repo}</td>
                <td>{p ? <span class="badge warn">{t("syncs.paused")}</span> : <span class="badge ok">{t("syncs.uploading")}</span>}</td>
                <td>
                  <Button busy={flip.busy} onClick={() => void flip.run(source.id, repo, !p)}>
                    {p ? t("syncs.resume") : t("syncs.pause")}
                  </Button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Card>
  );
}
