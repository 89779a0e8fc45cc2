// Mounts: the mounted snapshots (open, copy the path, unmount) and whether
// this machine mounts through FUSE or serves snapshots over WebDAV; the
// snapshot page mounts through MountButton.

import { useState } from "preact/hooks";
import { fuseStatus, listMounts, mountSnapshot, openMountedPath, unmountSnapshot, type MountInfo } from "../api/admin";
import { listSources } from "../api/data";
import { lang, t } from "../i18n";
import { dateFromEpoch, formatDate, formatMicros } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { canOpen, isNoDesktop, mountOf } from "../lib/mounts";
import { features } from "../lib/availability";
import { Button, Card, ErrorBox, Loading, Modal, Notice, TableHead, useAction } from "../components/ui";
import { Link } from "../App";

export function MountsPage() {
  const l = useSignal(lang);
  const [status, setStatus] = useState("");
  const [copyPath, setCopyPath] = useState<string | null>(null);
  const mounts = usePoll((s) => listMounts(s), () => true, 5000);
  const fuse = useLoad((s) => fuseStatus(s), []);
  const sources = useLoad((s) => listSources(s), []);
  const nameOf = (id: number) => sources.data?.find((s) => s.id === id)?.name ?? `#${id}`;
  const open = useAction(async (m: MountInfo) => {
    try {
      await openMountedPath(m.mount_point);
      setStatus(t("mounts.opened", { path: m.mount_point }));
    } catch (e) {
      if (!isNoDesktop(e)) throw e;
      setCopyPath(m.mount_point);
    }
  });
  const unmount = useAction(async (m: MountInfo) => {
    await unmountSnapshot(m.source_id, m.snapshot_time, m.scope_path ?? "");
    setStatus(t("mounts.unmounted", { path: m.mount_point }));
    mounts.kick();
  });
  const list = mounts.data;
  return (
    <div class="page" data-page="mounts">
      <h1>{t("nav.mounts")}</h1>
      <div aria-live="polite">{status && <Notice kind="ok">{status}</Notice>}</div>
      {fuse.data && (
        <p class="muted" data-testid="fuse-status">
          {fuse.data.available ? t("mounts.fuse") : t("mounts.webdavOnly")}
          {!fuse.data.available && fuse.data.install_guide && (
            <>
              {" "}
              <a href={fuse.data.install_guide} target="_blank" rel="noopener noreferrer">
                {t("mounts.installGuide")}
              </a>
            </>
          )}
        </p>
      )}
      <ErrorBox error={mounts.error ?? open.error ?? unmount.error ?? fuse.error} />
      {!list && !mounts.error && <Loading />}
      {list && list.length === 0 && <Notice>{t("mounts.none")}</Notice>}
      {list && list.length > 0 && (
        <Card>
          <table class="table" data-testid="mounts">
            <TableHead labels={[t("mounts.source"), t("mounts.snapshot"), t("mounts.where"), t("mounts.since"), t("mounts.until"), ""]} />
            <tbody>
              {list.map((m) => (
                <tr key={`${m.source_id}/${m.snapshot_time}/${m.scope_path ?? ""}`} data-testid={`mount-${m.source_id}-${m.snapshot_time}`}>
                  <td>{nameOf(m.source_id)}</td>
                  <td>
                    <Link to={`/snapshots/${m.source_id}/${m.snapshot_time}`}>{formatMicros(m.snapshot_time, l)}</Link>
                    {m.scope_path && <div class="path small">{m.scope_path}</div>}
                  </td>
                  <td>
                    <span class={`badge plain`}>{m.mount_type === "fuse" ? "FUSE" : "WebDAV"}</span> <span class="path">{m.mount_point}</span>
                  </td>
                  <td>{dateFromEpoch(m.mounted_at) ? formatDate(dateFromEpoch(m.mounted_at)!, l) : ""}</td>
                  <td>{dateFromEpoch(m.timeout_at) ? formatDate(dateFromEpoch(m.timeout_at)!, l) : t("mounts.noTimeout")}</td>
                  <td class="actions">
                    {canOpen(m) && (
                      <Button busy={open.busy} onClick={() => void open.run(m)}>
                        {t("mounts.open")}
                      </Button>
                    )}
                    <Button onClick={() => setCopyPath(m.mount_point)}>{t("mounts.copy")}</Button>
                    <Button kind="danger" busy={unmount.busy} onClick={() => void unmount.run(m)} data-testid="unmount">
                      {t("mounts.unmount")}
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}
      {copyPath && <MountPath path={copyPath} onClose={() => setCopyPath(null)} />}
    </div>
  );
}

// The mount's place, selected for copying (a server without a desktop
// cannot open it, and a WebDAV address goes to a client).
function MountPath({ path, onClose }: { path: string; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(path);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  return (
    <Modal title={t("mounts.pathTitle")} onClose={onClose}>
      <p>{t("mounts.pathIntro")}</p>
      <code class="secret" data-testid="mount-path">
        {path}
      </code>
      <div class="actions">
        <Button onClick={() => void copy()}>{copied ? t("mounts.copied") : t("mounts.copy")}</Button>
        <Button kind="primary" onClick={onClose}>
          {t("common.close")}
        </Button>
      </div>
    </Modal>
  );
}

// On the snapshot page: mounts the snapshot (or the folder shown) and says
// where, or unmounts it; shown only where the server mounts at all.
export function MountButton({ sourceId, snapshot, dir }: { sourceId: number; snapshot: number; dir: string }) {
  const available = useSignal(features.state);
  const mounts = useLoad((s) => listMounts(s), [sourceId, snapshot]);
  const [where, setWhere] = useState<string | null>(null);
  const current = mountOf(mounts.data, sourceId, snapshot, dir);
  const act = useAction(async () => {
    if (current) {
      await unmountSnapshot(sourceId, snapshot, dir);
      mounts.reload();
      return;
    }
    const r = await mountSnapshot(sourceId, snapshot, dir);
    setWhere(r.path);
    mounts.reload();
  });
  if (available["/mounts"] !== "available") return null;
  return (
    <>
      <Button icon="link" busy={act.busy} onClick={() => void act.run()} data-testid="mount">
        {current ? t("mounts.unmount") : dir ? t("mounts.mountFolder") : t("mounts.mount")}
      </Button>
      {(where || act.error) && (
        <Modal title={t("mounts.mount")} onClose={() => (setWhere(null), act.setError(undefined))}>
          <ErrorBox error={act.error} />
          {where && (
            <>
              <p>{t("mounts.mountedAt")}</p>
              <code class="secret" data-testid="mounted-at">
                {where}
              </code>
              <p>
                <Link to="/mounts">{t("mounts.all")}</Link>
              </p>
            </>
          )}
        </Modal>
      )}
    </>
  );
}
