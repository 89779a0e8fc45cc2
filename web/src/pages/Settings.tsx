import { useEffect, useState } from "preact/hooks";
import {
  apiInfo,
  getSettings,
  patchSettings,
  regenerateToken,
  removeWebPassword,
  revokeSessions,
  setWebPassword,
  totpConfirm,
  totpDisable,
  totpSetup,
  totpStatus,
  webPasswordStatus,
  type Settings,
} from "../api/core";
import { langFor, setLang, t } from "../i18n";
import { passwordProblem } from "../lib/password";
import { backupWindowProblem, changedSettings } from "../lib/forms";
import { describeText, splitError } from "../lib/errors";
import { reachableAddress } from "../lib/paths";
import { useLoad, type Loaded } from "../lib/hooks";
import { refreshAuth } from "../session";
import { Button, Card, ErrorBox, Field, Loading, Notice, confirmAction, useAction } from "../components/ui";
import { cliStatus, installCLI, uninstallCLI } from "../api/admin";

export function SettingsPage() {
  // The two-factor state is shared: the password card asks for a code while
  // it is on.
  const totp = useLoad(() => totpStatus(), []);
  return (
    <div class="page" data-page="settings">
      <h1>{t("nav.settings")}</h1>
      <GeneralSettings />
      <PasswordSettings totp={totp} />
      <TOTPSettings status={totp} />
      <TokenSettings />
      <SessionSettings />
      <CLISettings />
    </div>
  );
}

const MiB = 1024 * 1024;

// The server's reasons name the setting they refuse.
const SETTING_FIELDS: Record<string, RegExp> = {
  backup_window: /backup_window|window/i,
  log_retention_days: /log_retention_days/,
  ai_note_retention_days: /ai_note_retention_days/,
  upload_rate_limit: /upload_rate_limit/,
  disk_write_rate_limit: /disk_write_rate_limit/,
  max_concurrent_backups: /max_concurrent_backups/,
};

function GeneralSettings() {
  const loaded = useLoad(() => getSettings(), []);
  // What the server holds: the form sends what differs from it.
  const [base, setBase] = useState<Settings | null>(null);
  const [form, setForm] = useState<Settings | null>(null);
  const [saved, setSaved] = useState(false);
  const [windowProblem, setWindowProblem] = useState<string | null>(null);
  useEffect(() => {
    if (loaded.data) {
      setBase({ ...loaded.data });
      setForm({ ...loaded.data });
    }
  }, [loaded.data]);
  const act = useAction(async () => {
    if (!form || !base) return;
    const changes = changedSettings(base, form);
    if (Object.keys(changes).length === 0) return;
    const next = await patchSettings(changes);
    setLang(langFor(next.language));
    setBase({ ...next });
    setForm({ ...next });
  });
  // A language chosen applies at once and is kept at once: every page and
  // message follows it without a Save.
  const chooseLang = useAction(async (language: string) => {
    setLang(langFor(language));
    const next = await patchSettings({ language });
    setBase((b) => (b ? { ...b, language: next.language } : b));
  });
  if (loaded.error) return <ErrorBox error={loaded.error} />;
  if (!form) return <Loading />;
  const err = splitError(act.error, SETTING_FIELDS);
  const fieldError = (name: string) => (name === "backup_window" && windowProblem ? t(windowProblem) : err.field === name ? err.text : null);
  const set = <K extends keyof Settings>(k: K, v: Settings[K]) => {
    setSaved(false);
    setForm({ ...form, [k]: v });
  };
  const num = (v: string) => (v.trim() === "" ? 0 : Math.trunc(Number(v)));
  return (
    <Card title={t("settings.general")} id="general">
      <form
        class="grid-form"
        onSubmit={async (e) => {
          e.preventDefault();
          act.setError(undefined);
          const w = backupWindowProblem(form.backup_window);
          setWindowProblem(w);
          if (w) return;
          if (await act.run()) setSaved(true);
        }}
      >
        <Field label={t("settings.language")} name="language" error={chooseLang.error ? describeText(chooseLang.error) : null}>
          <select
            name="language"
            value={langFor(form.language)}
            onChange={(e) => {
              const v = e.currentTarget.value;
              set("language", v);
              void chooseLang.run(v);
            }}
          >
            <option value="zh-CN">简体中文</option>
            <option value="en">English</option>
          </select>
        </Field>
        <Field label={t("settings.maxConcurrent")} hint={t("settings.maxConcurrentHint")} name="max_concurrent_backups" error={fieldError("max_concurrent_backups")}>
          <input type="number" name="max_concurrent_backups" min={2} max={8} value={form.max_concurrent_backups} onInput={(e) => set("max_concurrent_backups", num(e.currentTarget.value))} />
        </Field>
        <Field label={t("settings.uploadLimit")} hint={t("settings.rateHint")} name="upload_rate_limit" error={fieldError("upload_rate_limit")}>
          <input type="number" name="upload_rate_limit" min={0} step="0.1" value={form.upload_rate_limit / MiB} onInput={(e) => set("upload_rate_limit", Math.round(Number(e.currentTarget.value || 0) * MiB))} />
        </Field>
        <Field label={t("settings.diskLimit")} hint={t("settings.rateHint")} name="disk_write_rate_limit" error={fieldError("disk_write_rate_limit")}>
          <input type="number" name="disk_write_rate_limit" min={0} step="0.1" value={form.disk_write_rate_limit / MiB} onInput={(e) => set("disk_write_rate_limit", Math.round(Number(e.currentTarget.value || 0) * MiB))} />
        </Field>
        <Field label={t("settings.backupWindow")} hint={t("settings.backupWindowHint")} name="backup_window" error={fieldError("backup_window")}>
          <input
            name="backup_window"
            value={form.backup_window}
            placeholder="22:00-06:00"
            aria-invalid={fieldError("backup_window") ? "true" : undefined}
            onInput={(e) => {
              set("backup_window", e.currentTarget.value);
              setWindowProblem(null);
            }}
          />
        </Field>
        <Field label={t("settings.logRetention")} name="log_retention_days" error={fieldError("log_retention_days")}>
          <input type="number" name="log_retention_days" min={1} value={form.log_retention_days} onInput={(e) => set("log_retention_days", num(e.currentTarget.value))} />
        </Field>
        <Field label={t("settings.noteRetention")} name="ai_note_retention_days" error={fieldError("ai_note_retention_days")}>
          <input type="number" name="ai_note_retention_days" min={1} value={form.ai_note_retention_days} onInput={(e) => set("ai_note_retention_days", num(e.currentTarget.value))} />
        </Field>
        <label class="check">
          <input type="checkbox" name="auto_start" checked={form.auto_start} onChange={(e) => set("auto_start", e.currentTarget.checked)} />
          {t("settings.autoStart")}
        </label>
        <label class="check">
          <input type="checkbox" name="desktop_notify" checked={form.desktop_notify} onChange={(e) => set("desktop_notify", e.currentTarget.checked)} />
          {t("settings.desktopNotify")}
        </label>
        <label class="check">
          <input type="checkbox" name="catchup_enabled" checked={form.catchup_enabled} onChange={(e) => set("catchup_enabled", e.currentTarget.checked)} />
          {t("settings.catchUp")}
        </label>
        <ErrorBox error={err.rest} />
        {saved && <Notice kind="ok">{t("common.saved")}</Notice>}
        <div class="actions">
          <Button type="submit" kind="primary" busy={act.busy} data-testid="settings-save">
            {t("common.save")}
          </Button>
        </div>
      </form>
    </Card>
  );
}

function PasswordSettings({ totp }: { totp: Loaded<{ totp_enabled: boolean }> }) {
  const status = useLoad(() => webPasswordStatus(), []);
  const [current, setCurrent] = useState("");
  const [code, setCode] = useState("");
  const [pw, setPw] = useState("");
  const [pw2, setPw2] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const hasPassword = status.data?.has_password ?? false;
  const totpOn = totp.data?.totp_enabled ?? false;
  const proof = () => ({ current_password: current, totp_code: totpOn ? code.trim() : undefined });
  // What the server will ask for besides the new password, or null.
  const proofProblem = () => (hasPassword && current === "" ? t("settings.currentRequired") : hasPassword && totpOn && code.trim() === "" ? t("settings.codeRequired") : null);
  // Every web session ends with a new or removed password, this one too;
  // a browser the server trusts without a session stays on this page,
  // which then shows the new state with empty fields.
  const done = async () => {
    setCurrent("");
    setCode("");
    setPw("");
    setPw2("");
    status.reload();
    await refreshAuth("login.passwordChanged");
  };
  const change = useAction(async () => {
    await setWebPassword(pw, proof());
    await done();
    setSaved(true);
  });
  const remove = useAction(async () => {
    await removeWebPassword(proof());
    await done();
  });
  return (
    <Card title={t("settings.password")} id="password">
      {status.data && <p class="muted">{status.data.has_password ? t("settings.passwordSet") : t("settings.passwordNotSet")}</p>}
      <form
        class="grid-form"
        onSubmit={(e) => {
          e.preventDefault();
          setSaved(false);
          change.setError(undefined);
          const p = passwordProblem(pw);
          if (p) return setProblem(t(p === "short" ? "password.short" : "password.mix"));
          if (pw !== pw2) return setProblem(t("password.mismatch"));
          const q = proofProblem();
          setProblem(q);
          if (!q) void change.run();
        }}
      >
        {hasPassword && (
          <Field label={t("settings.currentPassword")}>
            <input type="password" name="current_password" autocomplete="current-password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
          </Field>
        )}
        {hasPassword && totpOn && (
          <Field label={t("login.totp")}>
            <input name="password_totp_code" inputMode="numeric" autocomplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} />
          </Field>
        )}
        <Field label={t("settings.newPassword")} hint={t("password.rule")}>
          <input type="password" name="new_password" autocomplete="new-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} />
        </Field>
        <Field label={t("setup.repeat")}>
          <input type="password" name="new_password2" autocomplete="new-password" value={pw2} onInput={(e) => setPw2(e.currentTarget.value)} />
        </Field>
        <p class="hint">{t("settings.passwordEndsSessions")}</p>
        {problem && <div class="notice error" role="alert">{problem}</div>}
        <ErrorBox error={change.error ?? remove.error} />
        {saved && <Notice kind="ok">{t("settings.passwordSaved")}</Notice>}
        <div class="actions">
          <Button type="submit" kind="primary" busy={change.busy} data-testid="password-save">
            {hasPassword ? t("settings.changePassword") : t("settings.setPassword")}
          </Button>
          {hasPassword && (
            <Button
              kind="danger"
              busy={remove.busy}
              onClick={async () => {
                const q = proofProblem();
                setProblem(q);
                if (!q && (await confirmAction(t("settings.removePasswordConfirm"), t("settings.removePassword")))) void remove.run();
              }}
            >
              {t("settings.removePassword")}
            </Button>
          )}
        </div>
      </form>
    </Card>
  );
}

function TOTPSettings({ status }: { status: Loaded<{ totp_enabled: boolean }> }) {
  const [pending, setPending] = useState<{ secret: string; otpauth_url: string } | null>(null);
  const [code, setCode] = useState("");
  const [pw, setPw] = useState("");
  const setup = useAction(async () => setPending(await totpSetup()));
  const confirm = useAction(async () => {
    await totpConfirm(code.trim());
    setPending(null);
    setCode("");
    status.reload();
  });
  const disable = useAction(async () => {
    await totpDisable(pw, code.trim());
    setPw("");
    setCode("");
    status.reload();
  });
  const enabled = status.data?.totp_enabled;
  return (
    <Card title={t("settings.totp")} id="totp">
      <ErrorBox error={status.error} />
      {status.data && <p class="muted" data-testid="totp-state">{enabled ? t("settings.totpOn") : t("settings.totpOff")}</p>}
      {!enabled && !pending && (
        <>
          <ErrorBox error={setup.error} />
          <Button kind="primary" busy={setup.busy} onClick={() => void setup.run()}>
            {t("settings.totpSetup")}
          </Button>
        </>
      )}
      {!enabled && pending && (
        <form
          class="grid-form"
          onSubmit={(e) => {
            e.preventDefault();
            void confirm.run();
          }}
        >
          <p>{t("settings.totpScan")}</p>
          <Field label={t("settings.totpSecret")}>
            <code class="secret" data-testid="totp-secret">{pending.secret}</code>
          </Field>
          <Field label={t("settings.totpLink")}>
            <a href={pending.otpauth_url} class="break">{pending.otpauth_url}</a>
          </Field>
          <Field label={t("login.totp")}>
            <input name="totp_code" inputMode="numeric" autocomplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} required />
          </Field>
          <ErrorBox error={confirm.error} />
          <div class="actions">
            <Button onClick={() => setPending(null)}>{t("common.cancel")}</Button>
            <Button type="submit" kind="primary" busy={confirm.busy}>
              {t("settings.totpConfirm")}
            </Button>
          </div>
        </form>
      )}
      {enabled && (
        <form
          class="grid-form"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await confirmAction(t("settings.totpDisableConfirm"), t("settings.totpDisable"))) void disable.run();
          }}
        >
          <Field label={t("login.password")}>
            <input type="password" name="totp_password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} required />
          </Field>
          <Field label={t("login.totp")}>
            <input name="totp_disable_code" inputMode="numeric" autocomplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} required />
          </Field>
          <ErrorBox error={disable.error} />
          <div class="actions">
            <Button type="submit" kind="danger" busy={disable.busy}>
              {t("settings.totpDisable")}
            </Button>
          </div>
        </form>
      )}
    </Card>
  );
}

function TokenSettings() {
  const info = useLoad(() => apiInfo(), []);
  const [shown, setShown] = useState<string | null>(null);
  const regen = useAction(async () => {
    const r = await regenerateToken();
    setShown(r.token);
    info.reload();
  });
  return (
    <Card title={t("settings.token")} id="token">
      <ErrorBox error={info.error} />
      {info.data && (
        <dl class="facts">
          <dt>{t("settings.token")}</dt>
          <dd>
            <code class="secret" data-testid="api-token">{shown ?? info.data.token}</code>
          </dd>
          <dt>{t("settings.address")}</dt>
          <dd data-testid="api-address">{reachableAddress(info.data, location.hostname)}</dd>
          {info.data.lan_ips && info.data.lan_ips.length > 0 && (
            <>
              <dt>{t("settings.lanAddresses")}</dt>
              <dd>{info.data.lan_ips.map((ip) => reachableAddress({ ...info.data!, listen_addr: ip }, ip)).join(", ")}</dd>
            </>
          )}
        </dl>
      )}
      <p class="hint">{t("settings.tokenHint")}</p>
      <ErrorBox error={regen.error} />
      <Button
        kind="danger"
        busy={regen.busy}
        onClick={async () => {
          if (await confirmAction(t("settings.regenerateConfirm"), t("settings.regenerate"))) void regen.run();
        }}
      >
        {t("settings.regenerate")}
      </Button>
    </Card>
  );
}

function SessionSettings() {
  const [result, setResult] = useState<number | null>(null);
  const act = useAction(async () => setResult((await revokeSessions()).revoked));
  return (
    <Card title={t("settings.webSessions")} id="web-sessions">
      <p class="hint">{t("settings.revokeHint")}</p>
      <ErrorBox error={act.error} />
      {result !== null && <Notice kind="ok">{t("settings.revoked", { n: result })}</Notice>}
      <Button
        busy={act.busy}
        onClick={async () => {
          if (await confirmAction(t("settings.revokeConfirm"), t("settings.revoke"))) void act.run();
        }}
      >
        {t("settings.revoke")}
      </Button>
    </Card>
  );
}

// The line that calls the client from another computer: the server's
// address and its CA certificate (certs/ca.crt in the server's data
// folder), which the client finds by itself on the server's own computer.
export function cliCommandLine(host: string, port: number): string {
  return `tarnel --host ${host} --port ${port} --tls --ca-file ca.crt status`;
}

function CLISettings() {
  const st = useLoad((s) => cliStatus(s), []);
  const [message, setMessage] = useState("");
  const act = useAction(async (install: boolean) => {
    if (install) await installCLI();
    else await uninstallCLI();
    setMessage(install ? t("settings.cli.installed") : t("settings.cli.removed"));
    st.reload();
  });
  return (
    <Card title={t("settings.cli")} id="cli">
      <ErrorBox error={st.error} />
      {st.loading && !st.data && <Loading />}
      {st.data && (
        <dl class="facts" data-testid="cli-status">
          <dt>{t("settings.cli.state")}</dt>
          <dd>{st.data.installed && st.data.in_path ? t("settings.cli.onPath") : st.data.installed ? t("settings.cli.notOnPath") : t("settings.cli.absent")}</dd>
          {st.data.path && (
            <>
              <dt>{t("settings.cli.link")}</dt>
              <dd>
                <code>{st.data.path}</code>
              </dd>
            </>
          )}
          <dt>{t("settings.cli.programs")}</dt>
          <dd>
            <code>{st.data.app_dir}</code>
          </dd>
        </dl>
      )}
      <p class="hint">{t("settings.cli.remoteHint")}</p>
      <pre class="code" data-testid="cli-line">{cliCommandLine(location.hostname || "127.0.0.1", Number(location.port) || 9275)}</pre>
      <div aria-live="polite">{message && <Notice kind="ok">{message}</Notice>}</div>
      <ErrorBox error={act.error} />
      {st.data && (
        <div class="actions">
          {st.data.installed ? (
            <Button busy={act.busy} onClick={() => void act.run(false)} data-testid="cli-uninstall">
              {t("settings.cli.remove")}
            </Button>
          ) : (
            <Button kind="primary" busy={act.busy} onClick={() => void act.run(true)} data-testid="cli-install">
              {t("settings.cli.install")}
            </Button>
          )}
        </div>
      )}
    </Card>
  );
}
