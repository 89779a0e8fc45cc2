// Snapshots of a source, and the browser of one snapshot: folders, search
// (in this snapshot, or across older ones for deleted files), file history,
// downloads of a file or a folder as ZIP, thumbnails of images (loaded when
// they scroll into view), the WebDAV address, and the selection to restore.

import { useEffect, useState } from "preact/hooks";
import { webdavSession } from "../api/core";
import {
  downloadFileURL,
  downloadZipURL,
  fileContent,
  fileHistory,
  isImageFile,
  listFiles,
  getSource,
  listSnapshots,
  listSources,
  searchFiles,
  snapshotChanges,
  thumbnailURL,
  type DirectoryEntry,
  type Snapshot,
} from "../api/data";
import { lang, t } from "../i18n";
import { formatBytes, formatDate, formatDuration, formatMicros, formatNumber } from "../lib/format";
import { useLoad, useSignal } from "../lib/hooks";
import { joinSnapshotPath, parentSnapshotDir, snapshotCrumbs, webdavAddress } from "../lib/paths";
import { navigate } from "../lib/router";
import { signal } from "../lib/signal";
import { Link } from "../App";
import { Icon } from "../components/icons";
import { Button, ErrorBox, Field, Loading, Modal, Notice, StatusBadge, useAction } from "../components/ui";
import { deleteSnapshots, listPins, spaceEstimate } from "../api/admin";
import { Name } from "../components/Name";
import { decodeText, downloadName, previewKind } from "../lib/names";
import { SnapshotSizeChart } from "./Charts";

export const PAGE = 50;

// What the browser hands to the restore page.
export interface RestoreSelection {
  sourceId: number;
  snapshot: number;
  items: { path: string; type: "file" | "dir" }[];
}
export const restoreSelection = signal<RestoreSelection | null>(null);

export function SourcePicker({ value, onChange }: { value: number; onChange: (id: number) => void }) {
  const sources = useLoad(() => listSources(), []);
  useEffect(() => {
    if (!value && sources.data && sources.data.length > 0) onChange(sources.data[0].id);
  }, [sources.data]);
  return (
    <>
      <ErrorBox error={sources.error} />
      <select name="source" value={value || ""} onChange={(e) => onChange(Number(e.currentTarget.value))} aria-label={t("nav.sources")}>
        {(sources.data ?? []).map((s) => (
          <option key={s.id} value={s.id}>
            {s.name}
          </option>
        ))}
      </select>
    </>
  );
}

export function SnapshotsPage({ sourceId }: { sourceId: number }) {
  const l = useSignal(lang);
  const [offset, setOffset] = useState(0);
  const snaps = useLoad(() => (sourceId ? listSnapshots(sourceId, { limit: PAGE, offset }) : Promise.resolve(null)), [sourceId, offset]);
  const items = snaps.data?.items ?? [];
  const [deleting, setDeleting] = useState<Snapshot | null>(null);
  return (
    <div class="page" data-page="snapshots">
      {deleting && (
        <DeleteSnapshot
          snapshot={deleting}
          onClose={(deleted) => {
            setDeleting(null);
            if (deleted) snaps.reload();
          }}
        />
      )}
      <div class="card-head">
        <h1>{t("nav.snapshots")}</h1>
        <SourcePicker
          value={sourceId}
          onChange={(id) => {
            setOffset(0);
            navigate(`/snapshots?source=${id}`, true);
          }}
        />
      </div>
      <ErrorBox error={snaps.error} />
      {snaps.loading && !snaps.data && sourceId > 0 && <Loading />}
      {snaps.data && items.length === 0 && <p class="muted">{t("snapshots.none")}</p>}
      {items.length > 0 && (
        <>
          <SnapshotSizeChart snapshots={items} />
          <div class="card table-wrap">
            <table data-testid="snapshot-list">
              <thead>
                <tr>
                  <th>{t("snapshots.time")}</th>
                  <th>{t("snapshots.status")}</th>
                  <th class="num">{t("sources.files")}</th>
                  <th class="num">{t("sources.size")}</th>
                  <th class="num">{t("snapshots.changes")}</th>
                  <th class="num">{t("snapshots.duration")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {items.map((s) => (
                  <tr key={s.id} class="clickable" onClick={() => navigate(`/snapshots/${s.source_id}/${s.timestamp}`)} data-snapshot={s.timestamp}>
                    <td>
                      <Link to={`/snapshots/${s.source_id}/${s.timestamp}`}>{formatMicros(s.timestamp, l)}</Link>
                    </td>
                    <td>
                      <StatusBadge status={s.status} />
                    </td>
                    <td class="num">
                      {formatNumber(s.file_count, l)}
                      <PerRepository snapshot={s} what="files" />
                    </td>
                    <td class="num">
                      {formatBytes(s.total_size)}
                      <PerRepository snapshot={s} what="size" />
                    </td>
                    <td class="num">{t("snapshots.changeCounts", { n: s.new_files, c: s.changed_files, d: s.deleted_count })}</td>
                    <td class="num">{formatDuration(s.duration_ms)}</td>
                    <td onClick={(e) => e.stopPropagation()}>
                      <button type="button" class="btn plain icon-only" aria-label={t("snapshots.deleteOne", { time: formatMicros(s.timestamp, l) })} onClick={() => setDeleting(s)} data-testid="snapshot-delete">
                        <Icon name="trash" />
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <Pager offset={offset} count={items.length} total={snaps.data?.total ?? 0} hasMore={snaps.data?.has_more ?? false} onChange={setOffset} />
        </>
      )}
    </div>
  );
}

// A snapshot's figures in each of its repositories, where it has several
// (the row's own figures are the source's, once).
export function PerRepository({ snapshot, what }: { snapshot: Snapshot; what: "files" | "size" }) {
  const l = useSignal(lang);
  const targets = snapshot.targets ?? [];
  if (targets.length < 2) return null;
  return (
    <ul class="per-repo muted small" data-testid={`per-repo-${what}`}>
      {targets.map((x) => (
        <li key={x.repo_path} data-repo={x.repo_path} title={x.repo_path}>
          {x.repo_path.split("/").filter(Boolean).pop() ?? x.repo_path}: {what === "files" ? formatNumber(x.file_count, l) : formatBytes(x.total_size)}
        </li>
      ))}
    </ul>
  );
}

export function Pager({ offset, count, total, hasMore, onChange, size = PAGE }: { offset: number; count: number; total: number; hasMore: boolean; onChange: (o: number) => void; size?: number }) {
  if (offset === 0 && !hasMore) return null;
  return (
    <div class="row pager">
      <Button disabled={offset === 0} onClick={() => onChange(Math.max(0, offset - size))}>
        {t("common.previous")}
      </Button>
      <span class="muted">{t("common.range", { from: offset + 1, to: offset + count, total })}</span>
      <Button disabled={!hasMore} onClick={() => onChange(offset + size)}>
        {t("common.next")}
      </Button>
    </div>
  );
}

export function SnapshotBrowserPage({ sourceId, snapshot, dir: initialDir }: { sourceId: number; snapshot: number; dir: string }) {
  const l = useSignal(lang);
  const [dir, setDir] = useState(initialDir);
  const [offset, setOffset] = useState(0);
  const [query, setQuery] = useState("");
  const [search, setSearch] = useState<{ q: string; deleted: boolean } | null>(null);
  const [selected, setSelected] = useState<Map<string, "file" | "dir">>(new Map());
  const [historyOf, setHistoryOf] = useState<string | null>(null);
  const [previewOf, setPreviewOf] = useState<{ path: string; at: number; size: number } | null>(null);
  const [tab, setTab] = useState<"files" | "changes">("files");
  const started = useState(() => performance.now())[0];
  const listing = useLoad(
    (signal) =>
      search
        ? search.deleted
          ? searchFiles({ source_id: sourceId, q: search.q, include_deleted: true, limit: PAGE, offset }, signal)
          : listFiles({ source_id: sourceId, snapshot, q: search.q, limit: PAGE, offset }, signal)
        : listFiles({ source_id: sourceId, snapshot, dir, limit: PAGE, offset }, signal),
    [sourceId, snapshot, dir, offset, search?.q, search?.deleted],
  );
  // How long the first listing took to show, for the end-to-end timings.
  useEffect(() => {
    if (listing.data && !document.body.dataset.firstListingMs) document.body.dataset.firstListingMs = String(Math.round(performance.now() - started));
  }, [listing.data]);
  const go = (d: string) => {
    setSearch(null);
    setOffset(0);
    setDir(d);
    navigate(`/snapshots/${sourceId}/${snapshot}${d ? "?dir=" + encodeURIComponent(d) : ""}`, true);
  };
  const toggle = (e: DirectoryEntry, on: boolean) => {
    const next = new Map(selected);
    if (on) next.set(e.path || joinSnapshotPath(dir, e.name), e.type);
    else next.delete(e.path || joinSnapshotPath(dir, e.name));
    setSelected(next);
  };
  const restoreChosen = () => {
    restoreSelection.set({ sourceId, snapshot, items: [...selected].map(([path, type]) => ({ path, type })) });
    navigate(`/restore?source=${sourceId}&snapshot=${snapshot}`);
  };
  const entries = listing.data?.entries ?? [];
  return (
    <div class="page" data-page="snapshot">
      <div class="card-head">
        <h1>{t("snapshots.browse", { time: formatMicros(snapshot, l) })}</h1>
        <div class="actions">
          <WebDAVButton sourceId={sourceId} snapshot={snapshot} />
          <a class="btn" href={downloadZipURL(sourceId, snapshot, dir)} download>
            <Icon name="download" /> {dir ? t("snapshots.zipFolder") : t("snapshots.zipAll")}
          </a>
          <Button kind="primary" icon="restore" onClick={restoreChosen} data-testid="restore-selected">
            {selected.size > 0 ? t("snapshots.restoreSelected", { n: selected.size }) : t("snapshots.restoreAll")}
          </Button>
        </div>
      </div>
      <div class="tabs">
        <button type="button" class={tab === "files" ? "active" : ""} onClick={() => setTab("files")}>
          {t("snapshots.files")}
        </button>
        <button type="button" class={tab === "changes" ? "active" : ""} onClick={() => setTab("changes")}>
          {t("snapshots.changes")}
        </button>
      </div>
      {tab === "changes" && <ChangesView sourceId={sourceId} snapshot={snapshot} />}
      {tab === "files" && (
        <>
          <form
            class="row"
            onSubmit={(e) => {
              e.preventDefault();
              setOffset(0);
              setSearch(query.trim() ? { q: query.trim(), deleted: search?.deleted ?? false } : null);
            }}
          >
            <input name="q" type="search" placeholder={t("snapshots.searchPlaceholder")} value={query} onInput={(e) => setQuery(e.currentTarget.value)} style={{ flex: 1, minWidth: "12rem" }} />
            <label class="check">
              <input
                type="checkbox"
                checked={search?.deleted ?? false}
                onChange={(e) => {
                  const deleted = e.currentTarget.checked;
                  if (query.trim()) setSearch({ q: query.trim(), deleted });
                }}
              />
              {t("snapshots.includeDeleted")}
            </label>
            <Button type="submit" icon="search">
              {t("snapshots.search")}
            </Button>
          </form>
          {!search && (
            <div class="crumbs">
              <button type="button" onClick={() => go("")}>
                {t("snapshots.root")}
              </button>
              {snapshotCrumbs(dir).map((c) => (
                <span key={c.dir}>
                  <span class="muted">/</span>
                  <button type="button" onClick={() => go(c.dir)}>
                    {c.name}
                  </button>
                </span>
              ))}
            </div>
          )}
          {search && <Notice>{t("snapshots.searching", { q: search.q })}</Notice>}
          <ErrorBox error={listing.error} />
          {listing.data?.status === "manifest_missing" && <Notice kind="warn">{t("snapshots.manifestMissing")}</Notice>}
          {listing.data?.status === "not_indexed" && <Notice kind="warn">{t("snapshots.notIndexed")}</Notice>}
          {listing.loading && !listing.data && <Loading />}
          <div class="card table-wrap">
            <table data-testid="file-list">
              <thead>
                <tr>
                  <th />
                  <th>{t("snapshots.name")}</th>
                  <th class="num">{t("sources.size")}</th>
                  <th>{t("snapshots.modified")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {!search && dir !== "" && (
                  <tr>
                    <td />
                    <td colSpan={4}>
                      <button type="button" class="linkish" onClick={() => go(parentSnapshotDir(dir))}>
                        <Icon name="up" /> ..
                      </button>
                    </td>
                  </tr>
                )}
                {entries.map((e) => {
                  const path = e.path || joinSnapshotPath(dir, e.name);
                  const at = e.snapshot_time || snapshot;
                  return (
                    <tr key={path} data-entry={e.name} class={e.is_deleted ? "deleted" : undefined}>
                      <td>
                        <input type="checkbox" checked={selected.has(path)} onChange={(ev) => toggle(e, ev.currentTarget.checked)} aria-label={t("snapshots.select", { name: e.name })} />
                      </td>
                      <td>
                        <span class="entry-name">
                          {e.type === "file" && isImageFile(e.name) ? (
                            <img class="thumb" loading="lazy" decoding="async" alt="" src={thumbnailURL(sourceId, at, path)} />
                          ) : (
                            <Icon name={e.type === "dir" ? "folder" : "file"} />
                          )}
                          {e.type === "dir" ? (
                            <button type="button" onClick={() => go(path)}>
                              <Name text={e.name} />
                            </button>
                          ) : e.is_deleted ? (
                            <span class="break">
                              <Name text={search ? path : e.name} />
                            </span>
                          ) : (
                            <button type="button" class="break" onClick={() => setPreviewOf({ path, at, size: e.size })} data-testid="open-file">
                              <Name text={search ? path : e.name} />
                            </button>
                          )}
                          {e.is_deleted && <span class="badge bad">{t("snapshots.deleted")}</span>}
                        </span>
                      </td>
                      <td class="num">
                        {e.type === "dir" ? (e.file_count > 0 ? t("snapshots.dirSummary", { files: formatNumber(e.file_count, l) }) : "–") : formatBytes(e.size)}
                      </td>
                      <td>{e.mtime ? formatMicros(e.mtime, l) : "–"}</td>
                      <td class="num">
                        {e.type === "file" ? (
                          <span class="actions" style={{ justifyContent: "flex-end" }}>
                            <Button icon="history" onClick={() => setHistoryOf(path)} aria-label={t("snapshots.history")}>
                              <span class="wide-only">{t("snapshots.history")}</span>
                            </Button>
                            <a class="btn" href={downloadFileURL(sourceId, at, path)} download={downloadName(path)} aria-label={t("snapshots.download")}>
                              <Icon name="download" />
                            </a>
                          </span>
                        ) : (
                          <a class="btn" href={downloadZipURL(sourceId, at, path)} download aria-label={t("snapshots.zipFolder")}>
                            <Icon name="download" />
                          </a>
                        )}
                      </td>
                    </tr>
                  );
                })}
                {listing.data && entries.length === 0 && (
                  <tr>
                    <td />
                    <td colSpan={4} class="muted">
                      {search ? t("snapshots.noMatch") : t("snapshots.emptyDir")}
                    </td>
                  </tr>
                )}
              </tbody>
            </table>
          </div>
          <Pager offset={offset} count={entries.length} total={listing.data?.total ?? 0} hasMore={listing.data?.has_more ?? false} onChange={setOffset} />
        </>
      )}
      {historyOf && <HistoryDialog sourceId={sourceId} path={historyOf} onClose={() => setHistoryOf(null)} />}
      {previewOf && <PreviewDialog sourceId={sourceId} {...previewOf} onClose={() => setPreviewOf(null)} />}
    </div>
  );
}

function ChangesView({ sourceId, snapshot }: { sourceId: number; snapshot: number }) {
  const [type, setType] = useState("");
  const [offset, setOffset] = useState(0);
  const ch = useLoad(() => snapshotChanges(sourceId, snapshot, { type, limit: PAGE, offset }), [sourceId, snapshot, type, offset]);
  const items = ch.data?.items ?? [];
  return (
    <>
      <div class="row">
        <select value={type} onChange={(e) => (setOffset(0), setType(e.currentTarget.value))} aria-label={t("snapshots.changeType")}>
          <option value="">{t("snapshots.allChanges")}</option>
          <option value="new">{t("change.new")}</option>
          <option value="modified">{t("change.modified")}</option>
          <option value="deleted">{t("change.deleted")}</option>
        </select>
      </div>
      <ErrorBox error={ch.error} />
      {ch.loading && !ch.data && <Loading />}
      <div class="card table-wrap">
        <table>
          <tbody>
            {items.map((c) => (
              <tr key={c.file_path}>
                <td>
                  <span class={`badge ${c.change_type === "deleted" ? "bad" : c.change_type === "new" ? "ok" : "run"}`}>{t(`change.${c.change_type}`)}</span>
                </td>
                <td class="break">
                  <Name text={c.file_path} />
                </td>
                <td class="num">{formatBytes(c.size)}</td>
                <td class="num muted">{c.size_delta ? (c.size_delta > 0 ? "+" : "") + formatBytes(c.size_delta) : ""}</td>
              </tr>
            ))}
            {ch.data && items.length === 0 && (
              <tr>
                <td class="muted">{t("snapshots.noChanges")}</td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
      <Pager offset={offset} count={items.length} total={ch.data?.total ?? 0} hasMore={ch.data?.has_more ?? false} onChange={setOffset} />
    </>
  );
}

function HistoryDialog({ sourceId, path, onClose }: { sourceId: number; path: string; onClose: () => void }) {
  const l = useSignal(lang);
  const h = useLoad(() => fileHistory(sourceId, path), [sourceId, path]);
  const versions = h.data ?? [];
  return (
    <Modal title={t("snapshots.historyOf", { name: path.split("/").pop() ?? path })} onClose={onClose} wide>
      <p class="mono small break">
        <Name text={path} />
      </p>
      <ErrorBox error={h.error} />
      {h.loading && <Loading />}
      {h.data && versions.length === 0 && <p class="muted">{t("snapshots.noHistory")}</p>}
      {versions.length > 0 && (
        <div class="table-wrap">
          <table data-testid="history">
            <thead>
              <tr>
                <th>{t("snapshots.firstSeen")}</th>
                <th>{t("snapshots.lastSeen")}</th>
                <th class="num">{t("sources.size")}</th>
                <th class="num">{t("snapshots.delta")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {versions.map((v) => (
                <tr key={`${v.first_seen}-${v.content_hash}`}>
                  <td>{formatDate(new Date(v.first_seen), l)}</td>
                  <td>{formatDate(new Date(v.last_seen), l)}</td>
                  <td class="num">{v.is_deleted ? <span class="badge bad">{t("snapshots.deleted")}</span> : formatBytes(v.size)}</td>
                  <td class="num muted">{v.size_delta ? (v.size_delta > 0 ? "+" : "") + formatBytes(v.size_delta) : ""}</td>
                  <td class="num">
                    {!v.is_deleted && (
                      // History times are milliseconds; the download takes them as they are.
                      <a class="btn" href={downloadFileURL(sourceId, v.last_seen, path)} download={downloadName(path)} aria-label={t("snapshots.download")}>
                        <Icon name="download" />
                      </a>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Modal>
  );
}

// A file of the snapshot: images as the server's preview picture, text as
// text (up to the inline limit), anything else as its download.
function PreviewDialog({ sourceId, path, at, size, onClose }: { sourceId: number; path: string; at: number; size: number; onClose: () => void }) {
  const kind = previewKind(path, size);
  const text = useLoad(async (signal) => (kind === "text" ? decodeText((await fileContent(sourceId, at, path, signal)).content) : null), [sourceId, at, path]);
  const name = downloadName(path);
  return (
    <Modal title={name} onClose={onClose} wide>
      <div data-testid="file-preview" data-kind={kind}>
        <p class="mono small break">
          <Name text={path} />
          <span class="muted"> · {formatBytes(size)}</span>
        </p>
        {kind === "image" && <img class="preview-image" alt={name} src={thumbnailURL(sourceId, at, path, 800)} />}
        {kind === "text" && (
          <>
            <ErrorBox error={text.error} />
            {text.loading && <Loading />}
            {text.data === undefined ? null : text.data === null ? (
              <p class="muted">{t("snapshots.noPreview")}</p>
            ) : (
              <pre class="preview-text" data-testid="preview-text">
                {text.data}
              </pre>
            )}
          </>
        )}
        {kind === "none" && <p class="muted">{t("snapshots.noPreview")}</p>}
        <div class="actions">
          <a class="btn primary" href={downloadFileURL(sourceId, at, path)} download={name} data-testid="preview-download">
            <Icon name="download" /> {t("snapshots.download")}
          </a>
        </div>
      </div>
    </Modal>
  );
}

function WebDAVButton({ sourceId, snapshot }: { sourceId: number; snapshot: number }) {
  const [addr, setAddr] = useState<string | null>(null);
  const act = useAction(async () => {
    const s = await webdavSession(sourceId, snapshot);
    setAddr(webdavAddress(location.origin, s.session_id));
  });
  return (
    <>
      <Button icon="link" busy={act.busy} onClick={() => void act.run()} data-testid="webdav">
        {t("snapshots.webdav")}
      </Button>
      {(addr || act.error) && (
        <Modal title={t("snapshots.webdav")} onClose={() => (setAddr(null), act.setError(undefined))}>
          <ErrorBox error={act.error} />
          {addr && (
            <>
              <p>{t("snapshots.webdavHint")}</p>
              <code class="secret" data-testid="webdav-address">
                {addr}
              </code>
            </>
          )}
        </Modal>
      )}
    </>
  );
}

export type { Snapshot };

// Deletes one snapshot's copy in one of its repositories, after showing
// the space it frees there and whether it is pinned.
function DeleteSnapshot({ snapshot, onClose }: { snapshot: Snapshot; onClose: (deleted: boolean) => void }) {
  const l = useSignal(lang);
  const src = useLoad((sig) => getSource(snapshot.source_id, sig), [snapshot.source_id]);
  const repos = (snapshot.targets ?? []).map((x) => x.repo_path);
  const choices = repos.length > 0 ? repos : (src.data?.repo_paths ?? []);
  const [repo, setRepo] = useState("");
  const chosen = repo || choices[0] || "";
  const estimate = useLoad(() => (chosen ? spaceEstimate(snapshot.source_id, [snapshot.timestamp], chosen) : Promise.resolve(null)), [chosen]);
  const pins = useLoad((sig) => listPins(snapshot.source_id, sig), [snapshot.source_id]);
  const pinned = (pins.data ?? []).some((p) => p.snapshot_time === snapshot.timestamp && (p.repo_path === "" || p.repo_path === chosen));
  const go = useAction(async () => {
    await deleteSnapshots(snapshot.source_id, chosen, [snapshot.timestamp]);
    onClose(true);
  });
  return (
    <Modal title={t("snapshots.deleteTitle")} onClose={() => onClose(false)}>
      <p>{t("snapshots.deleteIntro", { time: formatMicros(snapshot.timestamp, l) })}</p>
      {choices.length > 1 && (
        <Field label={t("snapshots.deleteFrom")} name="delete_repo">
          <select name="delete_repo" value={chosen} onChange={(e) => setRepo(e.currentTarget.value)}>
            {choices.map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </select>
        </Field>
      )}
      {choices.length === 1 && <p class="muted small mono">{chosen}</p>}
      <div aria-live="polite">
        {estimate.data && (
          <p data-testid="snapshot-space">{t("snapshots.deleteFrees", { size: formatBytes(estimate.data.reclaimable_bytes), shared: estimate.data.shared_blob_count })}</p>
        )}
        {pinned && (
          <Notice kind="warn">
            <span data-testid="snapshot-pinned">{t("snapshots.deletePinned")}</span>
          </Notice>
        )}
      </div>
      <ErrorBox error={go.error ?? estimate.error} />
      <div class="actions">
        <Button onClick={() => onClose(false)}>{t("common.cancel")}</Button>
        <Button kind="danger" busy={go.busy} disabled={!chosen || pinned} onClick={() => void go.run()} data-testid="snapshot-delete-ok">
          {t("snapshots.delete")}
        </Button>
      </div>
    </Modal>
  );
}
