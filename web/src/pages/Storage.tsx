// Cloud storage: the configured backends, a new one (S3, SFTP and WebDAV
// forms tested before they are saved; Dropbox, Google Drive and OneDrive
// signed in at the provider), rename, reconnect, re-authorise, cache
// clearing and removal with the repositories that go with it.

import { useEffect, useRef, useState } from "preact/hooks";
import {
  OAUTH_TYPES,
  clearBackendCache,
  createBackend,
  deleteBackend,
  listBackends,
  oauthReauth,
  oauthStart,
  oauthStatus,
  oauthSubmitCode,
  reconnectBackend,
  renameBackend,
  testBackendConfig,
  testStoredBackend,
  trustHostKey,
  type CloudBackend,
  type ConnectionTest,
  type HostKey,
  type OAuthStart,
} from "../api/admin";
import { listRepositories } from "../api/data";
import { lang, t } from "../i18n";
import { dateFromEpoch, formatBytes, formatDate } from "../lib/format";
import { useLoad, useSignal } from "../lib/hooks";
import { describeText } from "../lib/errors";
import { Button, Card, ErrorBox, Field, Loading, Modal, Notice, useAction } from "../components/ui";
import { backendTypeLabel, configOf, configProblem, repositoriesOfBackend } from "../lib/storage";

type Dialog = { kind: "rename"; b: CloudBackend } | { kind: "delete"; b: CloudBackend } | { kind: "reauth"; b: CloudBackend } | null;

export function StoragePage() {
  const l = useSignal(lang);
  const backends = useLoad((s) => listBackends(s), []);
  const [adding, setAdding] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [status, setStatus] = useState("");
  const act = useAction(async (fn: () => Promise<string>) => {
    setStatus(await fn());
    backends.reload();
  });
  const close = () => {
    setDialog(null);
    backends.reload();
  };
  return (
    <div class="page" data-page="storage">
      <div class="card-head">
        <h1>{t("nav.storage")}</h1>
        <div class="actions">
          <Button kind="primary" icon="plus" onClick={() => setAdding(!adding)} aria-expanded={adding} data-testid="add-backend">
            {t("storage.add")}
          </Button>
        </div>
      </div>
      <div aria-live="polite" class="sr-status">
        {status && <Notice kind="ok">{status}</Notice>}
      </div>
      {adding && (
        <AddBackend
          onDone={(b) => {
            setAdding(false);
            setStatus(t("storage.saved", { name: b.name }));
            backends.reload();
          }}
          onCancel={() => setAdding(false)}
        />
      )}
      <ErrorBox error={backends.error ?? act.error} />
      {backends.loading && !backends.data && <Loading />}
      {backends.data && backends.data.length === 0 && <Notice>{t("storage.none")}</Notice>}
      {backends.data?.map((b) => (
        <Card key={b.id} title={b.name} actions={<span class="badge plain">{backendTypeLabel(b.type)}</span>}>
          <p class="muted small" data-testid={`backend-${b.id}`}>
            {[b.endpoint, b.bucket, b.host && `${b.host}${b.port ? ":" + b.port : ""}`, b.url, b.base_path].filter(Boolean).join(" · ")}
            {dateFromEpoch(b.created_at) ? ` · ${t("storage.created", { date: formatDate(dateFromEpoch(b.created_at)!, l) })}` : ""}
          </p>
          <div class="actions">
            <Button onClick={() => setDialog({ kind: "rename", b })}>{t("storage.rename")}</Button>
            <Button
              busy={act.busy}
              onClick={() =>
                void act.run(async () => {
                  const r = await testStoredBackend(b.id);
                  return r.success ? t("storage.testOk", { ms: r.latency_ms }) : t("storage.testFailed", { reason: r.error ?? "" });
                })
              }
            >
              {t("storage.test")}
            </Button>
            {OAUTH_TYPES.includes(b.type as never) ? (
              <Button onClick={() => setDialog({ kind: "reauth", b })}>{t("storage.reauth")}</Button>
            ) : (
              <Button
                busy={act.busy}
                onClick={() =>
                  void act.run(async () => {
                    const r = await reconnectBackend(b.id);
                    return t("storage.reconnected", { n: r.recovered_repos });
                  })
                }
              >
                {t("storage.reconnect")}
              </Button>
            )}
            <Button
              busy={act.busy}
              onClick={() =>
                void act.run(async () => {
                  const r = await clearBackendCache(b.id);
                  return r.message === "no cache to clear" ? t("storage.noCache") : t("storage.cacheCleared");
                })
              }
            >
              {t("storage.clearCache")}
            </Button>
            <Button kind="danger" icon="trash" onClick={() => setDialog({ kind: "delete", b })}>
              {t("storage.delete")}
            </Button>
          </div>
        </Card>
      ))}
      {dialog?.kind === "rename" && <RenameBackend b={dialog.b} onClose={close} />}
      {dialog?.kind === "delete" && (
        <DeleteBackend
          b={dialog.b}
          onClose={close}
          onDeleted={(n) => {
            setStatus(t("storage.deleted", { name: dialog.b.name, n }));
            close();
          }}
        />
      )}
      {dialog?.kind === "reauth" && (
        <Modal title={t("storage.reauth")} onClose={close}>
          <SignIn
            start={() => oauthReauth(dialog.b.id)}
            onSignedIn={async (session) => {
              const r = await reconnectBackend(dialog.b.id, session);
              setStatus(t("storage.reconnected", { n: r.recovered_repos }));
              close();
            }}
          />
        </Modal>
      )}
    </div>
  );
}

function RenameBackend({ b, onClose }: { b: CloudBackend; onClose: () => void }) {
  const [name, setName] = useState(b.name);
  const save = useAction(async () => {
    if (!name.trim()) throw new Error(t("storage.nameRequired"));
    await renameBackend(b.id, name.trim());
    onClose();
  });
  return (
    <Modal title={t("storage.rename")} onClose={onClose}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save.run();
        }}
      >
        <Field label={t("storage.name")} name="name" error={save.error ? describeText(save.error) : null}>
          <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} autoFocus />
        </Field>
        <div class="actions">
          <Button onClick={onClose}>{t("common.cancel")}</Button>
          <Button kind="primary" type="submit" busy={save.busy}>
            {t("common.save")}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

function DeleteBackend({ b, onClose, onDeleted }: { b: CloudBackend; onClose: () => void; onDeleted: (n: number) => void }) {
  const repos = useLoad((s) => listRepositories(s), []);
  const [typed, setTyped] = useState("");
  const go = useAction(async () => {
    const r = await deleteBackend(b.id);
    onDeleted(r.removed_repositories?.length ?? 0);
  });
  const gone = repos.data ? repositoriesOfBackend(repos.data, b.id) : [];
  return (
    <Modal title={t("storage.delete")} onClose={onClose}>
      <p>{t("storage.deleteIntro", { name: b.name })}</p>
      {repos.loading && <Loading />}
      {gone.length > 0 ? (
        <>
          <p>{t("storage.deleteRepos", { n: gone.length })}</p>
          <ul data-testid="delete-repos">
            {gone.map((r) => (
              <li key={r.path}>
                {r.display_name || r.path} <span class="muted small">{r.path}</span>
              </li>
            ))}
          </ul>
        </>
      ) : (
        repos.data && <p class="muted">{t("storage.deleteNoRepos")}</p>
      )}
      <p class="muted small">{t("storage.deleteDataStays")}</p>
      <Field label={t("storage.typeName", { name: b.name })} name="confirm_name">
        <input name="confirm_name" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} autoFocus autoComplete="off" />
      </Field>
      <ErrorBox error={go.error} />
      <div class="actions">
        <Button onClick={onClose}>{t("common.cancel")}</Button>
        <Button kind="danger" busy={go.busy} disabled={typed !== b.name} onClick={() => void go.run()} data-testid="delete-backend-ok">
          {t("storage.delete")}
        </Button>
      </div>
    </Modal>
  );
}

const FORM_TYPES = ["s3", "sftp", "webdav", ...OAUTH_TYPES];

function AddBackend({ onDone, onCancel }: { onDone: (b: CloudBackend) => void; onCancel: () => void }) {
  const [type, setType] = useState("s3");
  const [values, setValues] = useState<Record<string, string>>({});
  const [insecure, setInsecure] = useState(false);
  const [tested, setTested] = useState<ConnectionTest | null>(null);
  const [hostKey, setHostKey] = useState<HostKey | null>(null);
  const [problem, setProblem] = useState<{ field: string; key: string } | null>(null);
  const config = configOf(type, values, insecure);
  const set = (k: string) => (e: { currentTarget: HTMLInputElement | HTMLTextAreaElement }) => {
    setValues({ ...values, [k]: e.currentTarget.value });
    setTested(null);
  };
  const runTest = useAction(async () => {
    setTested(null);
    const p = configProblem(config);
    setProblem(p);
    if (p) return;
    const r = await testBackendConfig(config);
    if (r.host_key) {
      setHostKey(r.host_key);
      return;
    }
    setTested(r);
  });
  const save = useAction(async () => {
    const b = await createBackend(config);
    onDone(b);
  });
  const trust = useAction(async () => {
    if (!hostKey) return;
    await trustHostKey(hostKey);
    setHostKey(null);
    await runTest.run();
  });
  const oauth = OAUTH_TYPES.includes(type as never);
  const field = (k: string, label: string, opts: { type?: "text" | "password"; hint?: string; area?: boolean } = {}) => (
    <Field label={label} name={k} hint={opts.hint} error={problem?.field === k ? t(problem.key) : null}>
      {opts.area ? (
        <textarea name={k} value={values[k] ?? ""} onInput={set(k)} rows={4} />
      ) : (
        opts.type === "password" ? (
          <input name={k} type="password" value={values[k] ?? ""} onInput={set(k)} autoComplete="new-password" />
        ) : (
          <input name={k} type="text" value={values[k] ?? ""} onInput={set(k)} autoComplete="off" />
        )
      )}
    </Field>
  );
  return (
    <Card title={t("storage.add")}>
      <Field label={t("storage.type")} name="type">
        <select
          name="type"
          value={type}
          onChange={(e) => {
            setType(e.currentTarget.value);
            setTested(null);
            setProblem(null);
          }}
        >
          {FORM_TYPES.map((x) => (
            <option key={x} value={x}>
              {backendTypeLabel(x)}
            </option>
          ))}
        </select>
      </Field>
      {field("name", t("storage.name"))}
      {type === "s3" && (
        <>
          {field("endpoint", t("storage.endpoint"), { hint: t("storage.endpointHint") })}
          {field("region", t("storage.region"))}
          {field("bucket", t("storage.bucket"))}
          {field("access_key", t("storage.accessKey"))}
          {field("secret_key", t("storage.secretKey"), { type: "password" })}
        </>
      )}
      {type === "sftp" && (
        <>
          {field("host", t("storage.host"))}
          {field("port", t("storage.port"), { hint: "22" })}
          {field("username", t("storage.username"))}
          {field("password", t("storage.password"), { type: "password" })}
          {field("private_key", t("storage.privateKey"), { area: true, hint: t("storage.privateKeyHint") })}
        </>
      )}
      {type === "webdav" && (
        <>
          {field("url", t("storage.url"))}
          {field("username", t("storage.username"))}
          {field("password", t("storage.password"), { type: "password" })}
        </>
      )}
      {!oauth && field("base_path", t("storage.basePath"), { hint: t("storage.basePathHint") })}
      {(type === "s3" || type === "webdav") && (
        <label class="check">
          <input type="checkbox" checked={insecure} onChange={(e) => setInsecure(e.currentTarget.checked)} />
          {t("storage.insecureTLS")}
        </label>
      )}
      {oauth ? (
        values.name?.trim() ? (
          <SignIn
            start={() => oauthStart(type)}
            onSignedIn={async (session) => {
              const b = await createBackend({ type, name: values.name.trim() }, session);
              onDone(b);
            }}
          />
        ) : (
          <p class="muted">{t("storage.nameFirst")}</p>
        )
      ) : (
        <>
          <ErrorBox error={runTest.error ?? save.error} />
          <div aria-live="polite">
            {tested &&
              (tested.success ? (
                <Notice kind="ok">
                  {t("storage.testOk", { ms: tested.latency_ms })}
                  {tested.existing_data && ` ${t("storage.existingData", { n: tested.object_count, size: formatBytes(tested.used_bytes) })}`}
                </Notice>
              ) : (
                <div class="notice error" role="alert">
                  {t("storage.testFailed", { reason: tested.error ?? "" })}
                </div>
              ))}
          </div>
          <div class="actions">
            <Button onClick={onCancel}>{t("common.cancel")}</Button>
            <Button busy={runTest.busy} onClick={() => void runTest.run()} data-testid="backend-test">
              {t("storage.test")}
            </Button>
            <Button kind="primary" busy={save.busy} disabled={!tested?.success} onClick={() => void save.run()} data-testid="backend-save">
              {t("common.save")}
            </Button>
          </div>
        </>
      )}
      {hostKey && (
        <Modal title={t("storage.hostKeyTitle")} onClose={() => setHostKey(null)}>
          <p>{t("storage.hostKeyIntro")}</p>
          <dl class="facts" data-testid="host-key">
            <dt>{t("storage.host")}</dt>
            <dd>{hostKey.host}</dd>
            <dt>{t("storage.port")}</dt>
            <dd>{hostKey.port}</dd>
            <dt>{t("storage.keyType")}</dt>
            <dd>{hostKey.type}</dd>
            <dt>{t("storage.fingerprint")}</dt>
            <dd>
              <code data-testid="host-key-fingerprint">{hostKey.fingerprint}</code>
            </dd>
          </dl>
          <p class="muted small">{t("storage.hostKeyCompare")}</p>
          <ErrorBox error={trust.error} />
          <div class="actions">
            <Button onClick={() => setHostKey(null)}>{t("common.cancel")}</Button>
            <Button kind="primary" busy={trust.busy} onClick={() => void trust.run()} data-testid="host-key-trust">
              {t("storage.trust")}
            </Button>
          </div>
        </Modal>
      )}
    </Card>
  );
}

// Sign-in at a provider: a new tab for the browser flow, the code to enter
// for the device flow, the pasted code or address for the manual flow; the
// session is asked after until it is done.
function SignIn({ start, onSignedIn }: { start: () => Promise<OAuthStart>; onSignedIn: (session: string) => Promise<void> }) {
  const [flow, setFlow] = useState<OAuthStart | null>(null);
  const [code, setCode] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const finishing = useRef(false);
  const begin = useAction(async () => {
    setFailure(null);
    const f = await start();
    setFlow(f);
    if (f.flow !== "device_code" && f.auth_url) window.open(f.auth_url, "_blank", "noopener");
  });
  const finish = useAction(async (session: string) => {
    await onSignedIn(session);
  });
  const submit = useAction(async () => {
    if (!flow) return;
    await oauthSubmitCode(flow.session_id, code);
  });
  useEffect(() => {
    if (!flow) return;
    const ctl = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const s = await oauthStatus(flow.session_id, ctl.signal);
        if (s.done) {
          if (s.error) {
            setFailure(s.error);
            setFlow(null);
          } else if (!finishing.current) {
            finishing.current = true;
            void finish.run(flow.session_id);
          }
          return;
        }
      } catch (e) {
        if ((e as { name?: string })?.name === "AbortError") return;
        setFailure(describeText(e));
        setFlow(null);
        return;
      }
      timer = setTimeout(() => void ask(), 2000);
    };
    void ask();
    return () => {
      ctl.abort();
      if (timer) clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [flow?.session_id]);
  return (
    <div class="signin" aria-live="polite">
      {failure && (
        <div class="notice error" role="alert">
          {t("storage.signInFailed", { reason: failure })}
        </div>
      )}
      <ErrorBox error={begin.error ?? finish.error ?? submit.error} />
      {!flow ? (
        <Button kind="primary" busy={begin.busy} onClick={() => void begin.run()} data-testid="oauth-sign-in">
          {t("storage.signIn")}
        </Button>
      ) : flow.flow === "device_code" ? (
        <Notice>
          {t("storage.deviceCode", { url: flow.verification_uri ?? "" })} <code data-testid="oauth-user-code">{flow.user_code}</code>
        </Notice>
      ) : (
        <>
          <Notice>
            {t("storage.signInTab")}{" "}
            <a href={flow.auth_url} target="_blank" rel="noopener noreferrer">
              {t("storage.openAgain")}
            </a>
          </Notice>
          {flow.flow === "manual_code" && (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void submit.run();
              }}
            >
              <Field label={t("storage.pasteCode")} name="oauth_code" hint={t("storage.pasteCodeHint")}>
                <input name="oauth_code" value={code} onInput={(e) => setCode(e.currentTarget.value)} autoComplete="off" />
              </Field>
              <Button type="submit" busy={submit.busy} disabled={!code.trim()}>
                {t("storage.submitCode")}
              </Button>
            </form>
          )}
          <p class="muted small">{t("storage.waiting")}</p>
        </>
      )}
      {finish.busy && <Loading />}
    </div>
  );
}
