// Repositories: the list; a new local repository (encrypted or not); an
// existing one connected (by password or recovery code) with its sources
// imported; rename, unlock, password change, recovery code export and
// import; removal (the data stays).

import { useState } from "preact/hooks";
import {
  addRepository,
  changeRepoPassword,
  compressionStats,
  type CompressionStats,
  connectRepository,
  exportRecoveryCode,
  importRecoveryCode,
  importRepoSources,
  listRepositories,
  listSnapshots,
  listSources,
  removeRepository,
  renameRepository,
  scanRepoSources,
  scanRepository,
  unlockRepository,
  type RepoScan,
  type Repository,
  type ScannedSource,
} from "../api/data";
import { hasText, lang, t } from "../i18n";
import { formatBytes, formatDate, formatMicros, formatNumber } from "../lib/format";
import { splitError } from "../lib/errors";
import { passwordProblem } from "../lib/password";
import { newRepoProblem } from "../lib/forms";
import { useLoad, useSignal } from "../lib/hooks";
import { FolderField, requireFolder } from "../components/FolderPicker";
import { Button, Card, ErrorBox, Field, Loading, Modal, Notice, confirmAction, useAction } from "../components/ui";
import { StorageUse } from "./Charts";
import { cloudSources, listBackends, pausedReposBySource, type CloudBackend, type CloudSource } from "../api/admin";
import { Name } from "../components/Name";
import { backendIdOfPath, backendTypeLabel, isRemoteRepo } from "../lib/storage";

// A repository's type as the user knows it: a cloud one shows its
// storage's own type, whatever its record says.
function repoTypeLabel(r: Repository, backends: CloudBackend[]): string {
  const b = backends.find((x) => x.id === backendIdOfPath(r.path));
  if (b) return backendTypeLabel(b.type);
  return hasText(`repos.type.${r.type}`) ? t(`repos.type.${r.type}`) : r.type;
}

// The field each problem of the new-repository check concerns.
const REPO_PROBLEM_FIELD: Record<string, string> = {
  "repos.pathAbsolute": "repo_path",
  "repos.passwordRequired": "repo_password",
  "password.mismatch": "repo_password2",
};

type Dialog =
  | { kind: "rename"; repo: Repository }
  | { kind: "unlock"; repo: Repository }
  | { kind: "password"; repo: Repository }
  | { kind: "export"; repo: Repository }
  | { kind: "import-code"; repo: Repository }
  | { kind: "sources"; path: string }
  | null;

export function RepositoriesPage() {
  const l = useSignal(lang);
  const repos = useLoad((s) => listRepositories(s), []);
  // The storages' own types (an SFTP repository's record says "s3").
  const backends = useLoad((sig) => listBackends(sig).catch(() => [] as CloudBackend[]), []);
  // Which sources' uploads to each remote repository are paused.
  const paused = useLoad(async (sig) => {
    const sources = await listSources(sig);
    const ids = sources.filter((x) => (x.repo_paths ?? []).some(isRemoteRepo)).map((x) => x.id);
    const by = ids.length > 0 ? ((await pausedReposBySource(ids, sig)).paused_repos_by_source ?? {}) : {};
    const out = new Map<string, string[]>();
    for (const [id, repoPaths] of Object.entries(by)) {
      const name = sources.find((x) => String(x.id) === id)?.name ?? `#${id}`;
      for (const rp of repoPaths) out.set(rp, [...(out.get(rp) ?? []), name]);
    }
    return out;
  }, []);
  const [adding, setAdding] = useState<"new" | "connect" | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const remove = useAction(async (r: Repository) => {
    await removeRepository(r.path);
    repos.reload();
  });
  const close = () => {
    setDialog(null);
    repos.reload();
  };
  return (
    <div class="page" data-page="repositories">
      <div class="card-head">
        <h1>{t("nav.repositories")}</h1>
        <div class="actions">
          <Button kind="primary" icon="plus" onClick={() => setAdding(adding === "new" ? null : "new")} data-testid="add-repo">
            {t("repos.add")}
          </Button>
          <Button icon="link" onClick={() => setAdding(adding === "connect" ? null : "connect")}>
            {t("repos.connect")}
          </Button>
        </div>
      </div>
      {adding === "new" && (
        <AddRepository
          onDone={() => {
            setAdding(null);
            repos.reload();
          }}
        />
      )}
      {adding === "connect" && (
        <ConnectRepository
          onConnected={(path) => {
            setAdding(null);
            repos.reload();
            setDialog({ kind: "sources", path });
          }}
        />
      )}
      <ErrorBox error={repos.error ?? remove.error} />
      {repos.loading && !repos.data && <Loading />}
      {repos.data && repos.data.length === 0 && <p class="muted">{t("repos.none")}</p>}
      {(repos.data ?? []).map((r) => (
        <Card key={r.path} title={r.display_name || r.path} id={`repo-${r.id}`}>
          <dl class="facts" data-repo={r.path}>
            <dt>{t("repos.path")}</dt>
            <dd class="mono">{r.path}</dd>
            <dt>{t("repos.type")}</dt>
            <dd data-testid="repo-type">{repoTypeLabel(r, backends.data ?? [])}</dd>
            <dt>{t("repos.encryption")}</dt>
            <dd data-testid="repo-lock" data-locked={r.locked ? "true" : "false"}>
              {r.encrypted ? t("repos.encrypted") : t("repos.notEncrypted")}
              {r.encrypted && <> · {r.locked ? <span class="badge warn">{t("repos.locked")}</span> : <span class="badge ok">{t("repos.unlockedState")}</span>}</>}
            </dd>
            <dt>{t("repos.created")}</dt>
            <dd>{formatMicros(r.created_at, l)}</dd>
            {r.unreachable_at ? (
              <>
                <dt>{t("repos.unreachable")}</dt>
                <dd class="bad">
                  {formatMicros(r.unreachable_at, l)} {r.unreachable_msg}
                </dd>
              </>
            ) : null}
            {(paused.data?.get(r.path) ?? []).length > 0 && (
              <>
                <dt>{t("repos.pausedUploads")}</dt>
                <dd data-testid="repo-paused">
                  <span class="badge warn">{t("syncs.paused")}</span> {(paused.data?.get(r.path) ?? []).join(", ")}
                </dd>
              </>
            )}
            <RepoStats path={r.path} />
            <RepoSnapshotCount path={r.path} />
          </dl>
          <div class="actions">
            <Button icon="edit" onClick={() => setDialog({ kind: "rename", repo: r })}>
              {t("repos.rename")}
            </Button>
            {r.encrypted && (
              <>
                {r.locked && (
                  <Button icon="unlock" onClick={() => setDialog({ kind: "unlock", repo: r })}>
                    {t("repos.unlock")}
                  </Button>
                )}
                <Button icon="lock" onClick={() => setDialog({ kind: "password", repo: r })}>
                  {t("repos.changePassword")}
                </Button>
                <Button onClick={() => setDialog({ kind: "export", repo: r })}>{t("repos.exportCode")}</Button>
                <Button onClick={() => setDialog({ kind: "import-code", repo: r })}>{t("repos.importCode")}</Button>
              </>
            )}
            <Button onClick={() => setDialog({ kind: "sources", path: r.path })}>{t("repos.importSources")}</Button>
            <Button
              icon="trash"
              kind="danger"
              busy={remove.busy}
              onClick={async () => {
                if (await confirmAction(t("repos.removeConfirm", { path: r.path }), t("repos.remove"))) void remove.run(r);
              }}
            >
              {t("repos.remove")}
            </Button>
          </div>
        </Card>
      ))}
      {dialog?.kind === "rename" && <RenameDialog repo={dialog.repo} onClose={close} />}
      {dialog?.kind === "unlock" && <UnlockDialog repo={dialog.repo} onClose={close} />}
      {dialog?.kind === "password" && <PasswordDialog repo={dialog.repo} onClose={close} />}
      {dialog?.kind === "export" && <ExportCodeDialog repo={dialog.repo} onClose={close} />}
      {dialog?.kind === "import-code" && <ImportCodeDialog repo={dialog.repo} onClose={close} />}
      {dialog?.kind === "sources" && <ImportSourcesDialog path={dialog.path} onClose={close} />}
      <StorageUse />
    </div>
  );
}

// The size a card shows: what the repository takes where it is stored;
// from a server that does not say, its blobs' bytes.
export function repoSize(s: CompressionStats): number {
  return s.stored_bytes || s.total_compressed_bytes || s.total_raw_bytes;
}

function RepoStats({ path }: { path: string }) {
  const s = useLoad(() => compressionStats(path), [path]);
  if (!s.data) return null;
  return (
    <>
      <dt>{t("repos.size")}</dt>
      <dd data-testid="repo-size">{formatBytes(repoSize(s.data))}</dd>
      {s.data.total_blobs > 0 && <RepoBlobs s={s.data} />}
    </>
  );
}

// Snapshots in one repository: those of every source that writes to it.
function RepoSnapshotCount({ path }: { path: string }) {
  const l = useSignal(lang);
  const n = useLoad(async (signal) => {
    const sources = (await listSources(signal)).filter((x) => (x.repo_paths ?? []).includes(path));
    const pages = await Promise.all(sources.map((x) => listSnapshots(x.id, { repo: path, limit: 1 }, signal)));
    return pages.reduce((sum, p) => sum + (p.total ?? 0), 0);
  }, [path]);
  if (n.data === undefined) return null;
  return (
    <>
      <dt>{t("repos.snapshots")}</dt>
      <dd data-testid="repo-snapshots">{formatNumber(n.data, l)}</dd>
    </>
  );
}

function RepoBlobs({ s }: { s: { total_blobs: number; total_raw_bytes: number; total_compressed_bytes: number; ratio: number } }) {
  return (
    <>
      <dt>{t("repos.data")}</dt>
      <dd>
        {t("repos.blobs", { n: s.total_blobs, raw: formatBytes(s.total_raw_bytes) })}
        {s.total_compressed_bytes > 0 && <> · {t("repos.stored", { size: formatBytes(s.total_compressed_bytes), ratio: (s.ratio * 100).toFixed(0) })}</>}
      </dd>
    </>
  );
}

// Where a repository can be: a local folder, or one of the cloud storages.
function WhereOptions({ backends }: { backends: CloudBackend[] }) {
  return (
    <>
      <option value="">{t("repos.whereLocal")}</option>
      {backends.map((b) => (
        <option key={b.id} value={String(b.id)}>
          {b.name} ({backendTypeLabel(b.type)})
        </option>
      ))}
    </>
  );
}

function AddRepository({ onDone }: { onDone: () => void }) {
  const backends = useLoad((sig) => listBackends(sig).catch(() => [] as CloudBackend[]), []);
  // "" is a local folder; otherwise the id of a cloud storage.
  const [where, setWhere] = useState("");
  const [basePath, setBasePath] = useState("");
  const [path, setPath] = useState("");
  const [name, setName] = useState("");
  const [encrypt, setEncrypt] = useState(true);
  const [pw, setPw] = useState("");
  const [pw2, setPw2] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [excluded, setExcluded] = useState<string[]>([]);
  const act = useAction(async () => {
    const common = { name: name.trim() || undefined, encrypt, password: encrypt ? pw : undefined };
    if (where !== "") {
      await addRepository({ backend_id: Number(where), base_path: basePath.trim().replace(/^\/+|\/+$/g, ""), ...common });
      onDone();
      return;
    }
    await requireFolder(path.trim());
    const r = await addRepository({ path: path.trim(), ...common });
    const ex = (r.auto_excluded_sources ?? []).map((s) => `${s.source_name} (${s.excluded_path})`);
    setExcluded(ex);
    if (ex.length === 0) onDone();
  });
  const err = splitError(act.error, { repo_path: /path|folder|文件夹/i, repo_password: /password/i });
  const fieldError = (name: string) => (problem && REPO_PROBLEM_FIELD[problem] === name ? t(problem) : err.field === name ? err.text : null);
  return (
    <form
      class="card grid-form"
      data-testid="repo-form"
      onSubmit={(e) => {
        e.preventDefault();
        // A cloud repository has no local folder to check.
        const p = newRepoProblem({ path: where !== "" ? "/" : path, encrypt, password: pw, password2: pw2 });
        setProblem(p);
        // The last try's server error does not stay beside a new problem.
        act.setError(undefined);
        if (!p) void act.run();
      }}
    >
      {(backends.data ?? []).length > 0 && (
        <Field label={t("repos.where")} name="repo_where">
          <select name="repo_where" value={where} onChange={(e) => setWhere(e.currentTarget.value)}>
            <WhereOptions backends={backends.data ?? []} />
          </select>
        </Field>
      )}
      {where === "" ? (
        <div class="wide">
          <Field label={t("repos.folder")} hint={t("repos.folderHint")} name="repo_path" error={fieldError("repo_path")}>
            <FolderField name="repo_path" value={path} onChange={setPath} title={t("repos.pickFolder")} />
          </Field>
        </div>
      ) : (
        <Field label={t("repos.cloudFolder")} hint={t("repos.cloudFolderHint")} name="repo_base_path">
          <input name="repo_base_path" value={basePath} onInput={(e) => setBasePath(e.currentTarget.value)} />
        </Field>
      )}
      <Field label={t("repos.name")}>
        <input name="repo_name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <label class="check">
        <input type="checkbox" name="encrypt" checked={encrypt} onChange={(e) => setEncrypt(e.currentTarget.checked)} />
        {t("repos.encrypt")}
      </label>
      {encrypt && (
        <>
          <Field label={t("repos.password")} hint={t("repos.passwordHint")} name="repo_password" error={fieldError("repo_password")}>
            <input type="password" name="repo_password" autocomplete="new-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} />
          </Field>
          <Field label={t("setup.repeat")} name="repo_password2" error={fieldError("repo_password2")}>
            <input type="password" name="repo_password2" autocomplete="new-password" value={pw2} onInput={(e) => setPw2(e.currentTarget.value)} />
          </Field>
        </>
      )}
      <ErrorBox error={err.rest} />
      {excluded.length > 0 && (
        <Notice kind="ok">
          {t("repos.autoExcluded", { sources: excluded.join(", ") })} <Button onClick={onDone}>{t("common.close")}</Button>
        </Notice>
      )}
      <div class="actions">
        <Button type="submit" kind="primary" busy={act.busy} data-testid="repo-save">
          {t("repos.create")}
        </Button>
      </div>
    </form>
  );
}

function ConnectRepository({ onConnected }: { onConnected: (path: string) => void }) {
  const backends = useLoad((sig) => listBackends(sig).catch(() => [] as CloudBackend[]), []);
  // "" is a folder on this computer; otherwise the id of a cloud storage.
  const [where, setWhere] = useState("");
  const [basePath, setBasePath] = useState("");
  const [found, setFound] = useState<CloudSource[] | null>(null);
  const cloudPath = () => `cloud://${where}/${basePath.trim().replace(/^\/+|\/+$/g, "")}`.replace(/\/$/, "");
  const look = useAction(async () => setFound((await cloudSources(Number(where), basePath.trim().replace(/^\/+|\/+$/g, ""))).sources ?? []));
  return (
    <Card title={t("repos.connect")}>
      {(backends.data ?? []).length > 0 && (
        <Field label={t("repos.where")} name="connect_where">
          <select
            name="connect_where"
            value={where}
            onChange={(e) => {
              setWhere(e.currentTarget.value);
              setFound(null);
            }}
          >
            <WhereOptions backends={backends.data ?? []} />
          </select>
        </Field>
      )}
      {where === "" ? (
        <ConnectLocal onConnected={onConnected} />
      ) : (
        <form
          class="grid-form"
          data-testid="connect-cloud"
          onSubmit={(e) => {
            e.preventDefault();
            if (found === null) void look.run();
            else onConnected(cloudPath());
          }}
        >
          <Field label={t("repos.cloudFolder")} hint={t("repos.cloudFolderHint")} name="connect_base_path">
            <input
              name="connect_base_path"
              value={basePath}
              onInput={(e) => {
                setBasePath(e.currentTarget.value);
                setFound(null);
              }}
            />
          </Field>
          <ErrorBox error={look.error} />
          {found !== null && found.length === 0 && <Notice kind="warn">{t("repos.noSourcesInRepo")}</Notice>}
          {found !== null && found.length > 0 && (
            <ul class="wide" data-testid="cloud-sources-found">
              {found.map((s) => (
                <li key={s.cloud_id}>
                  <Name text={s.name} /> <span class="muted small">{s.hostname}</span> · {t("repos.snapshotCount", { n: s.snapshot_count })}
                  {s.mapped_source_id ? <span class="badge ok">{t("repos.inUse")}</span> : null}
                </li>
              ))}
            </ul>
          )}
          <div class="actions">
            {found === null ? (
              <Button type="submit" kind="primary" busy={look.busy}>
                {t("repos.findSources")}
              </Button>
            ) : (
              <Button type="submit" kind="primary" disabled={found.length === 0}>
                {t("repos.importSources")}
              </Button>
            )}
          </div>
        </form>
      )}
    </Card>
  );
}

// An existing repository in a folder of this computer: checked, then
// connected with its password or recovery code.
function ConnectLocal({ onConnected }: { onConnected: (path: string) => void }) {
  const [path, setPath] = useState("");
  const [scan, setScan] = useState<RepoScan | null>(null);
  const [pw, setPw] = useState("");
  const [code, setCode] = useState("");
  const doScan = useAction(async () => setScan(await scanRepository(path.trim())));
  const connect = useAction(async () => {
    await connectRepository(path.trim(), pw, code.trim());
    onConnected(path.trim());
  });
  return (
      <form
        class="grid-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!scan) void doScan.run();
          else void connect.run();
        }}
      >
        <div class="wide">
          <Field label={t("repos.folder")}>
            <FolderField
              name="connect_path"
              value={path}
              onChange={(p) => {
                setPath(p);
                setScan(null);
              }}
              title={t("repos.pickFolder")}
            />
          </Field>
        </div>
        <ErrorBox error={doScan.error ?? connect.error} />
        {scan && !scan.has_tarnel && <Notice kind="warn">{t("repos.notARepo")}</Notice>}
        {scan && scan.has_tarnel && (
          <>
            <p class="wide">
              {t("repos.found", { sources: scan.source_count ?? 0, snapshots: scan.snapshot_count ?? 0 })} {scan.encrypted ? t("repos.encrypted") : t("repos.notEncrypted")}
            </p>
            {scan.encrypted && (
              <>
                <Field label={t("repos.password")}>
                  <input type="password" name="connect_password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} />
                </Field>
                <Field label={t("repos.recoveryCode")} hint={t("repos.recoveryCodeHint")}>
                  <input name="connect_code" value={code} onInput={(e) => setCode(e.currentTarget.value)} placeholder="QVR-v1-…" />
                </Field>
              </>
            )}
          </>
        )}
        <div class="actions">
          {!scan ? (
            <Button type="submit" kind="primary" busy={doScan.busy} disabled={!path.trim().startsWith("/")}>
              {t("repos.check")}
            </Button>
          ) : (
            <Button type="submit" kind="primary" busy={connect.busy} disabled={!scan.has_tarnel}>
              {t("repos.connectNow")}
            </Button>
          )}
        </div>
      </form>
  );
}

function RenameDialog({ repo, onClose }: { repo: Repository; onClose: () => void }) {
  const [name, setName] = useState(repo.display_name ?? "");
  const act = useAction(async () => {
    await renameRepository(repo.path, name.trim());
    onClose();
  });
  return (
    <Modal title={t("repos.rename")} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void act.run();
        }}
      >
        <Field label={t("repos.name")}>
          <input name="rename" value={name} onInput={(e) => setName(e.currentTarget.value)} autofocus />
        </Field>
        <ErrorBox error={act.error} />
        <div class="actions">
          <Button onClick={onClose}>{t("common.cancel")}</Button>
          <Button type="submit" kind="primary" busy={act.busy}>
            {t("common.save")}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

function UnlockDialog({ repo, onClose }: { repo: Repository; onClose: () => void }) {
  const [pw, setPw] = useState("");
  const [done, setDone] = useState(false);
  const act = useAction(async () => {
    await unlockRepository(repo.path, pw);
    setDone(true);
  });
  return (
    <Modal title={t("repos.unlock")} onClose={onClose}>
      {done ? (
        <>
          <Notice kind="ok">{t("repos.unlocked")}</Notice>
          <div class="actions">
            <Button kind="primary" onClick={onClose}>
              {t("common.close")}
            </Button>
          </div>
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act.run();
          }}
        >
          <Field label={t("repos.password")}>
            <input type="password" name="unlock_password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} autofocus required />
          </Field>
          <ErrorBox error={act.error} />
          <div class="actions">
            <Button onClick={onClose}>{t("common.cancel")}</Button>
            <Button type="submit" kind="primary" busy={act.busy}>
              {t("repos.unlock")}
            </Button>
          </div>
        </form>
      )}
    </Modal>
  );
}

function PasswordDialog({ repo, onClose }: { repo: Repository; onClose: () => void }) {
  const [oldPw, setOld] = useState("");
  const [pw, setPw] = useState("");
  const [pw2, setPw2] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const act = useAction(async () => {
    await changeRepoPassword(repo.path, oldPw, pw);
    setDone(true);
  });
  return (
    <Modal title={t("repos.changePassword")} onClose={onClose}>
      {done ? (
        <>
          <Notice kind="ok">{t("repos.passwordChanged")}</Notice>
          <div class="actions">
            <Button kind="primary" onClick={onClose}>
              {t("common.close")}
            </Button>
          </div>
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (pw === "" || passwordProblem(pw) === "short") return setProblem(t("password.short"));
            if (pw !== pw2) return setProblem(t("password.mismatch"));
            setProblem(null);
            void act.run();
          }}
        >
          <Field label={t("repos.oldPassword")}>
            <input type="password" name="old_password" autocomplete="current-password" value={oldPw} onInput={(e) => setOld(e.currentTarget.value)} required />
          </Field>
          <Field label={t("settings.newPassword")}>
            <input type="password" name="new_password" autocomplete="new-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} required />
          </Field>
          <Field label={t("setup.repeat")}>
            <input type="password" name="new_password2" autocomplete="new-password" value={pw2} onInput={(e) => setPw2(e.currentTarget.value)} required />
          </Field>
          {problem && (
            <div class="notice error" role="alert">
              {problem}
            </div>
          )}
          <ErrorBox error={act.error} />
          <div class="actions">
            <Button onClick={onClose}>{t("common.cancel")}</Button>
            <Button type="submit" kind="primary" busy={act.busy}>
              {t("repos.changePassword")}
            </Button>
          </div>
        </form>
      )}
    </Modal>
  );
}

function ExportCodeDialog({ repo, onClose }: { repo: Repository; onClose: () => void }) {
  const [pw, setPw] = useState("");
  const [code, setCode] = useState<string | null>(null);
  const act = useAction(async () => setCode((await exportRecoveryCode(repo.path, pw)).recovery_code));
  return (
    <Modal title={t("repos.exportCode")} onClose={onClose}>
      {code ? (
        <>
          <p>{t("repos.codeShown")}</p>
          <code class="secret" data-testid="recovery-code">
            {code}
          </code>
          <div class="actions">
            <Button kind="primary" onClick={onClose}>
              {t("common.close")}
            </Button>
          </div>
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act.run();
          }}
        >
          <p class="hint">{t("repos.codeHint")}</p>
          <Field label={t("repos.codePassword")}>
            <input type="password" name="code_password" autocomplete="new-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} required />
          </Field>
          <ErrorBox error={act.error} />
          <div class="actions">
            <Button onClick={onClose}>{t("common.cancel")}</Button>
            <Button type="submit" kind="primary" busy={act.busy}>
              {t("repos.exportCode")}
            </Button>
          </div>
        </form>
      )}
    </Modal>
  );
}

function ImportCodeDialog({ repo, onClose }: { repo: Repository; onClose: () => void }) {
  const [code, setCode] = useState("");
  const [pw, setPw] = useState("");
  const [result, setResult] = useState<boolean | null>(null);
  const act = useAction(async () => setResult((await importRecoveryCode(repo.path, code.trim(), pw)).unlocked));
  return (
    <Modal title={t("repos.importCode")} onClose={onClose}>
      {result !== null ? (
        <>
          <Notice kind={result ? "ok" : "warn"}>{result ? t("repos.unlocked") : t("repos.codeStoredLocked")}</Notice>
          <div class="actions">
            <Button kind="primary" onClick={onClose}>
              {t("common.close")}
            </Button>
          </div>
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act.run();
          }}
        >
          <Field label={t("repos.recoveryCode")}>
            <textarea name="code" rows={3} value={code} onInput={(e) => setCode(e.currentTarget.value)} required />
          </Field>
          <Field label={t("repos.codePassword")}>
            <input type="password" name="code_password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} required />
          </Field>
          <ErrorBox error={act.error} />
          <div class="actions">
            <Button onClick={onClose}>{t("common.cancel")}</Button>
            <Button type="submit" kind="primary" busy={act.busy}>
              {t("repos.importCode")}
            </Button>
          </div>
        </form>
      )}
    </Modal>
  );
}

function ImportSourcesDialog({ path, onClose }: { path: string; onClose: () => void }) {
  const l = useSignal(lang);
  const scan = useLoad(() => scanRepoSources(path), [path]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [pw, setPw] = useState("");
  const [count, setCount] = useState<number | null>(null);
  const act = useAction(async () => setCount((await importRepoSources(path, chosen, pw)).count));
  const list: ScannedSource[] = scan.data?.sources ?? [];
  const importable = list.filter((s) => !s.mapped_source_id);
  return (
    <Modal title={t("repos.importSources")} onClose={onClose} wide>
      <p class="mono small">{path}</p>
      <ErrorBox error={scan.error} />
      {scan.loading && <Loading />}
      {scan.data && list.length === 0 && <p class="muted">{t("repos.noSourcesInRepo")}</p>}
      {count !== null ? (
        <>
          <Notice kind="ok">{t("repos.imported", { n: count })}</Notice>
          <div class="actions">
            <Button kind="primary" onClick={onClose}>
              {t("common.close")}
            </Button>
          </div>
        </>
      ) : (
        list.length > 0 && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void act.run();
            }}
          >
            <div class="table-wrap">
              <table>
                <thead>
                  <tr>
                    <th />
                    <th>{t("sources.name")}</th>
                    <th>{t("repos.host")}</th>
                    <th class="num">{t("nav.snapshots")}</th>
                    <th>{t("repos.lastSnapshot")}</th>
                  </tr>
                </thead>
                <tbody>
                  {list.map((s) => (
                    <tr key={s.cloud_id}>
                      <td>
                        <input
                          type="checkbox"
                          disabled={!!s.mapped_source_id}
                          checked={chosen.includes(s.cloud_id)}
                          onChange={(e) => setChosen(e.currentTarget.checked ? [...chosen, s.cloud_id] : chosen.filter((c) => c !== s.cloud_id))}
                          aria-label={s.name}
                        />
                      </td>
                      <td>
                        {s.name}
                        <div class="muted small break">{s.path}</div>
                        {s.mapped_source_id ? <span class="badge ok">{t("repos.inUse")}</span> : null}
                        {s.read_only && <span class="badge warn">{t("common.readonly")}</span>}
                      </td>
                      <td>{s.hostname}</td>
                      <td class="num">{s.snapshot_count}</td>
                      <td>{s.last_snapshot ? formatDate(new Date(s.last_snapshot), l) : "–"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            {list.some((s) => s.encrypted) && (
              <Field label={t("repos.password")} hint={t("repos.importPasswordHint")}>
                <input type="password" name="import_password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} />
              </Field>
            )}
            <ErrorBox error={act.error} />
            <div class="actions">
              <Button onClick={onClose}>{t("common.cancel")}</Button>
              <Button type="submit" kind="primary" busy={act.busy} disabled={chosen.length === 0 || importable.length === 0}>
                {t("repos.importChosen", { n: chosen.length })}
              </Button>
            </div>
          </form>
        )
      )}
    </Modal>
  );
}
