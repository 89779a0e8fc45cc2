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
  retrySnapshotSync,
  type PendingSync,
  type PendingSummary,
} from "../api/admin";
import { listSources, type Source } from "../api/data";
import { lang, t } from "../i18n";
import { dateFromEpoch, formatDate, snapshotRFC3339 } from "../lib/format";
import { isRemoteRepo } from "../lib/storage";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { RecordedError } from "../components/RecordedError";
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
export function SyncError({ p }: { p: PendingSync }) {
  if (!p.error_msg) return null;
  return <RecordedError kind={p.error_kind} text={p.error_msg} fallback={t("syncs.failed")} />;
}

// The uploads of one snapshot: each remote repository of its source, the
// retry list's state for that snapshot there, and "Retry upload".
export function SnapshotUploads({ source, snapshot }: { source: Source; snapshot: number }) {
  const remote = (source.repo_paths ?? []).filter(isRemoteRepo);
  const when = snapshotRFC3339(snapshot);
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);
  const list = usePoll<PendingSync[]>(
    async (signal) => {
      const page = await listPendingSyncs({ source_id: source.id, limit: 200 }, signal);
      const mine = (page.items ?? []).filter((p) => p.snapshot_timestamp === when);
      setBusy(mine.some((p) => p.status === "pending" || p.status === "syncing"));
      return mine;
    },
    () => true,
    busy ? 2000 : 5000,
    [source.id, when, busy],
  );
  const paused = useLoad((sig) => pausedReposBySource([source.id], sig), [source.id]);
  const isPaused = (repo: string) => (paused.data?.paused_repos_by_source?.[String(source.id)] ?? []).includes(repo);
  const retry = useAction(async (repo: string) => {
    await retrySnapshotSync(source.id, repo, when);
    setStatus(t("syncs.retryStarted"));
    list.kick();
  });
  if (remote.length === 0) return null;
  return (
    <Card title={t("syncs.snapshotTitle")}>
      <div aria-live="polite">{status && <Notice kind="ok">{status}</Notice>}</div>
      <ErrorBox error={list.error ?? retry.error} />
      <table class="table" data-testid="snapshot-uploads">
        <tbody>
          {remote.map((repo) => {
            const p = list.data?.find((x) => x.repo_path === repo);
            return (
              <tr key={repo} data-repo={repo} data-status={p?.status ?? "none"}>
                <td class="path">{repo}</td>
                <td>{p ? <StatusBadge status={p.status} /> : <span class="muted small">{t("syncs.noneWaiting")}</span>}</td>
                <td>{isPaused(repo) ? <span class="badge warn">{t("syncs.paused")}</span> : p && p.status !== "complete" && <SyncError p={p} />}</td>
                <td>
                  <Button busy={retry.busy} disabled={p?.status === "syncing"} onClick={() => void retry.run(repo)} aria-label={t("syncs.retryUploadTo", { repo })}>
                    {t("syncs.retryUpload")}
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

// Every remote repository of every source with its pause switch.
function PausedUploads({ sources, onChange }: { sources: Source[]; onChange: () => void }) {
  const remote = sources.flatMap((s) => (s.repo_paths ?? []).filter(isRemoteRepo).map((r) => ({ source: s, repo: r })));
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
