// Backup history: every run with its trigger, outcome, times and figures;
// one run's phases and events; statistics with the daily chart.

import { useState } from "preact/hooks";
import { getSession, listSessions, listSnapshots } from "../api/data";
import { hasText, lang, t } from "../i18n";
import { LogMessage, RecordedError, SkippedLinks } from "../components/RecordedError";
import { formatBytes, formatDuration, formatMicros, formatNumber } from "../lib/format";
import { useLoad, useSignal } from "../lib/hooks";
import { navigate } from "../lib/router";
import { byteParts } from "../lib/progress";
import { Link } from "../App";
import { Card, ErrorBox, Loading, StatusBadge } from "../components/ui";
import { SessionsByDayChart } from "./Charts";
import { Pager, SourcePicker } from "./Snapshots";

const SIZE = 20;

export function SessionsPage() {
  const l = useSignal(lang);
  const [sourceId, setSourceId] = useState(0);
  const [all, setAll] = useState(true);
  const [status, setStatus] = useState("");
  const [offset, setOffset] = useState(0);
  const page = useLoad(
    (signal) => listSessions({ source_id: all ? undefined : sourceId, status: status || undefined, limit: SIZE, offset }, signal),
    [all, sourceId, status, offset],
  );
  const items = page.data?.items ?? [];
  return (
    <div class="page" data-page="sessions">
      <h1>{t("nav.sessions")}</h1>
      <div class="row">
        <label class="check">
          <input type="checkbox" checked={all} onChange={(e) => (setOffset(0), setAll(e.currentTarget.checked))} />
          {t("sessions.allSources")}
        </label>
        {!all && <SourcePicker value={sourceId} onChange={(id) => (setOffset(0), setSourceId(id))} />}
        <select value={status} onChange={(e) => (setOffset(0), setStatus(e.currentTarget.value))} aria-label={t("snapshots.status")}>
          <option value="">{t("sessions.anyStatus")}</option>
          {["running", "completed", "failed", "cancelled"].map((s) => (
            <option key={s} value={s}>
              {t(`status.${s}`)}
            </option>
          ))}
        </select>
      </div>
      <ErrorBox error={page.error} />
      {page.loading && !page.data && <Loading />}
      {page.data && items.length === 0 && <p class="muted">{t("sessions.none")}</p>}
      {items.length > 0 && (
        <div class="card table-wrap">
          <table data-testid="session-list">
            <thead>
              <tr>
                <th>{t("sessions.started")}</th>
                <th>{t("sources.name")}</th>
                <th>{t("snapshots.status")}</th>
                <th>{t("sessions.trigger")}</th>
                <th class="num">{t("sources.files")}</th>
                <th class="num">{t("sessions.newData")}</th>
                <th class="num">{t("snapshots.duration")}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((s) => (
                <tr key={s.id} class="clickable" onClick={() => navigate(`/sessions/${encodeURIComponent(s.id)}`)} data-session={s.id} data-status={s.status}>
                  <td>
                    <Link to={`/sessions/${encodeURIComponent(s.id)}`}>{formatMicros(s.started_at, l)}</Link>
                  </td>
                  <td>{s.source_name}</td>
                  <td>
                    <StatusBadge status={s.status} />
                  </td>
                  <td>{t(`trigger.${s.trigger}`)}</td>
                  <td class="num">{formatNumber(s.total_files, l)}</td>
                  <td class="num">{formatBytes(s.new_bytes)}</td>
                  <td class="num">{formatDuration(s.duration_ms)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <Pager offset={offset} count={items.length} total={page.data?.total ?? 0} hasMore={page.data?.has_more ?? false} onChange={setOffset} size={SIZE} />
      <SessionsByDayChart sourceId={all ? undefined : sourceId} />
    </div>
  );
}

// The run's snapshot in each repository: the figures as that repository
// holds them (the session's own counts above are the source's, once).
function SessionTargets({ sourceId, snapshotTime }: { sourceId: number; snapshotTime: number }) {
  const l = useSignal(lang);
  const snaps = useLoad((signal) => (snapshotTime > 0 ? listSnapshots(sourceId, { limit: 50 }, signal) : Promise.resolve(null)), [sourceId, snapshotTime]);
  const targets = snaps.data?.items?.find((s) => s.timestamp === snapshotTime)?.targets ?? [];
  if (targets.length === 0) return null;
  return (
    <>
      <dt>{t("sessions.perRepo")}</dt>
      <dd>
        <ul class="per-repo" data-testid="session-targets">
          {targets.map((g) => (
            <li key={g.repo_path} data-repo={g.repo_path}>
              <span class="mono small">{g.repo_path}</span> <StatusBadge status={g.status} /> {t("sessions.targetCounts", { files: formatNumber(g.file_count, l), size: formatBytes(g.total_size) })}
            </li>
          ))}
        </ul>
      </dd>
    </>
  );
}

export function SessionPage({ id }: { id: string }) {
  const l = useSignal(lang);
  const s = useLoad(() => getSession(id), [id]);
  if (s.error) return <ErrorBox error={s.error} />;
  if (!s.data) return <Loading />;
  const x = s.data;
  return (
    <div class="page" data-page="session">
      <h1>
        {x.source_name} · {formatMicros(x.started_at, l)}
      </h1>
      <Card title={t("sessions.details")}>
        <dl class="facts">
          <dt>{t("snapshots.status")}</dt>
          <dd>
            <StatusBadge status={x.status} /> <RecordedError kind={x.error_kind} text={x.error_message} />
          </dd>
          {(x.skipped_links ?? 0) > 0 && (
            <>
              <dt>{t("sessions.links")}</dt>
              <dd>
                <SkippedLinks count={x.skipped_links ?? 0} paths={x.skipped_link_paths} />
              </dd>
            </>
          )}
          {(x.failed_files ?? []).length > 0 && (
            <>
              <dt>{t("sessions.failedFiles")}</dt>
              <dd data-testid="failed-files">
                <ul class="small">
                  {(x.failed_files ?? []).map((f) => (
                    <li key={f.path}>
                      <span class="path break">{f.path}</span>
                      <details>
                        <summary>{t("common.details")}</summary>
                        <span class="muted small">{f.error}</span>
                      </details>
                    </li>
                  ))}
                </ul>
                {x.error_count > (x.failed_files ?? []).length && <p class="muted small">{t("sessions.moreNotShown", { n: x.error_count - (x.failed_files ?? []).length })}</p>}
              </dd>
            </>
          )}
          <dt>{t("sessions.trigger")}</dt>
          <dd>{t(`trigger.${x.trigger}`)}</dd>
          <dt>{t("snapshots.duration")}</dt>
          <dd>{formatDuration(x.duration_ms)}</dd>
          <dt>{t("sources.files")}</dt>
          <dd>{t("sessions.fileCounts", { total: x.total_files, n: x.new_files, c: x.changed_files, d: x.deleted_files })}</dd>
          <dt>{t("sessions.data")}</dt>
          <dd data-testid="session-bytes">
            {(() => {
              const b = byteParts(x);
              const line = t("sessions.byteCounts", { total: formatBytes(b.total), n: formatBytes(b.fresh), cached: formatBytes(b.unchanged) });
              return b.stored > 0 ? `${line}${t("sessions.byteStored", { stored: formatBytes(b.stored) })}` : line;
            })()}
          </dd>
          <dt>{t("sources.repositories")}</dt>
          <dd class="mono">{(x.repo_paths ?? []).join(", ") || "–"}</dd>
          {(x.repo_paths ?? []).length > 1 && <SessionTargets sourceId={x.source_id} snapshotTime={x.snapshot_time} />}
          {x.snapshot_time > 0 && (
            <>
              <dt>{t("restore.snapshot")}</dt>
              <dd>
                <Link to={`/snapshots/${x.source_id}/${x.snapshot_time}`}>{formatMicros(x.snapshot_time, l)}</Link>
              </dd>
            </>
          )}
        </dl>
      </Card>
      {x.phases && x.phases.length > 0 && (
        <Card title={t("sessions.phases")}>
          <div class="table-wrap">
            <table>
              <tbody>
                {x.phases.map((p) => (
                  <tr key={p.id}>
                    <td>{t(`phase.${p.phase}`)}</td>
                    <td>
                      <StatusBadge status={p.status} />
                    </td>
                    <td class="num">{formatDuration(p.duration_ms)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
      )}
      {x.events && x.events.length > 0 && (
        <Card title={t("sessions.events")}>
          <ul class="events">
            {x.events.map((e) => (
              <li key={e.id} class={`lvl-${e.level}`}>
                <span class="muted small">{formatMicros(e.timestamp, l)}</span> <span class="badge">{hasText(`logs.level.${e.level}`) ? t(`logs.level.${e.level}`) : e.level}</span>{" "}
                <LogMessage messageKey={e.message_key} message={e.message} />
              </li>
            ))}
          </ul>
        </Card>
      )}
    </div>
  );
}
