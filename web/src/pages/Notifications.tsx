// Notifications: the SMTP e-mail settings, the webhook, which events are
// sent, and a test send of each with its outcome. Secrets come back masked;
// a masked value sent back keeps the stored one.

import { useEffect, useState } from "preact/hooks";
import { notifyConfig, saveNotifyConfig, testEmail, testWebhook, type EmailConfig, type NotifyConfig, type WebhookConfig } from "../api/admin";
import { t } from "../i18n";
import { describeText } from "../lib/errors";
import { useLoad } from "../lib/hooks";
import { Button, Card, ErrorBox, Field, Loading, Notice, useAction } from "../components/ui";
import { emailProblem, webhookProblem } from "../lib/notify";

const EVENTS = ["backup_complete", "backup_failed", "cloud_sync_failed", "verify_alert", "agent_offline", "storage_pool_alert"];

const emptyEmail: EmailConfig = { host: "", port: 587, username: "", password: "", from: "", to: "", use_tls: true };
const emptyWebhook: WebhookConfig = { url: "", secret: "", enabled: false };

export function NotificationsPage() {
  const cfg = useLoad((s) => notifyConfig(s), []);
  return (
    <div class="page" data-page="notifications">
      <h1>{t("nav.notifications")}</h1>
      <ErrorBox error={cfg.error} />
      {cfg.loading && !cfg.data && <Loading />}
      {cfg.data && <NotifyForms config={cfg.data} reload={cfg.reload} />}
    </div>
  );
}

function NotifyForms({ config, reload }: { config: NotifyConfig; reload: () => void }) {
  const [email, setEmail] = useState<EmailConfig>(config.email ?? emptyEmail);
  const [webhook, setWebhook] = useState<WebhookConfig>(config.webhook ?? emptyWebhook);
  const [events, setEvents] = useState<Record<string, boolean>>(config.events ?? {});
  const [status, setStatus] = useState("");
  const [problem, setProblem] = useState<{ field: string; key: string } | null>(null);
  useEffect(() => {
    setEmail(config.email ?? emptyEmail);
    setWebhook(config.webhook ?? emptyWebhook);
    setEvents(config.events ?? {});
  }, [config]);
  const saveEmail = useAction(async () => {
    const p = emailProblem(email);
    setProblem(p);
    if (p) return;
    await saveNotifyConfig({ email: { ...email, to: email.to.split(",").map((x) => x.trim()).filter(Boolean).join(",") } });
    setStatus(t("notify.emailSaved"));
    reload();
  });
  const saveWebhook = useAction(async () => {
    const p = webhookProblem(webhook);
    setProblem(p);
    if (p) return;
    await saveNotifyConfig({ webhook });
    setStatus(t("notify.webhookSaved"));
    reload();
  });
  const saveEvents = useAction(async () => {
    await saveNotifyConfig({ events });
    setStatus(t("notify.eventsSaved"));
    reload();
  });
  const [outcome, setOutcome] = useState<{ which: string; ok: boolean; text: string } | null>(null);
  const test = useAction(async (which: "email" | "webhook") => {
    setOutcome(null);
    try {
      if (which === "email") await testEmail();
      else await testWebhook();
      setOutcome({ which, ok: true, text: t("notify.testSent") });
    } catch (e) {
      setOutcome({ which, ok: false, text: t("notify.testFailed", { reason: describeText(e) }) });
    }
  });
  const err = (f: string) => (problem?.field === f ? t(problem.key) : null);
  const result = (which: string) =>
    outcome?.which === which && (
      <div class={outcome.ok ? "notice ok" : "notice error"} role={outcome.ok ? "status" : "alert"} data-testid={`test-${which}-outcome`}>
        {outcome.text}
      </div>
    );
  return (
    <>
      <div aria-live="polite">{status && <Notice kind="ok">{status}</Notice>}</div>
      <Card title={t("notify.email")}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void saveEmail.run();
          }}
        >
          <Field label={t("notify.smtpHost")} name="smtp_host" error={err("smtp_host")}>
            <input name="smtp_host" value={email.host} onInput={(e) => setEmail({ ...email, host: e.currentTarget.value })} />
          </Field>
          <Field label={t("notify.smtpPort")} name="smtp_port" error={err("smtp_port")}>
            <input name="smtp_port" inputMode="numeric" value={String(email.port)} onInput={(e) => setEmail({ ...email, port: Number(e.currentTarget.value) })} />
          </Field>
          <Field label={t("notify.username")} name="smtp_username">
            <input name="smtp_username" value={email.username} onInput={(e) => setEmail({ ...email, username: e.currentTarget.value })} autoComplete="off" />
          </Field>
          <Field label={t("notify.password")} name="smtp_password" hint={config.email?.password ? t("notify.secretKept") : undefined}>
            <input name="smtp_password" type="password" value={email.password ?? ""} onInput={(e) => setEmail({ ...email, password: e.currentTarget.value })} autoComplete="new-password" />
          </Field>
          <Field label={t("notify.from")} name="smtp_from" error={err("smtp_from")}>
            <input name="smtp_from" value={email.from} onInput={(e) => setEmail({ ...email, from: e.currentTarget.value })} />
          </Field>
          <Field label={t("notify.to")} name="smtp_to" hint={t("notify.toHint")} error={err("smtp_to")}>
            <input name="smtp_to" value={email.to} onInput={(e) => setEmail({ ...email, to: e.currentTarget.value })} />
          </Field>
          <label class="check">
            <input type="checkbox" checked={email.use_tls} onChange={(e) => setEmail({ ...email, use_tls: e.currentTarget.checked })} />
            {t("notify.useTLS")}
          </label>
          <ErrorBox error={saveEmail.error} />
          <div class="actions">
            <Button kind="primary" type="submit" busy={saveEmail.busy}>
              {t("common.save")}
            </Button>
            <Button busy={test.busy} disabled={!config.email} onClick={() => void test.run("email")} data-testid="test-email">
              {t("notify.test")}
            </Button>
          </div>
          {result("email")}
        </form>
      </Card>
      <Card title={t("notify.webhook")}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void saveWebhook.run();
          }}
        >
          <label class="check">
            <input type="checkbox" name="webhook_enabled" checked={webhook.enabled} onChange={(e) => setWebhook({ ...webhook, enabled: e.currentTarget.checked })} />
            {t("notify.webhookEnabled")}
          </label>
          <Field label={t("notify.webhookURL")} name="webhook_url" error={err("webhook_url")}>
            <input name="webhook_url" value={webhook.url} onInput={(e) => setWebhook({ ...webhook, url: e.currentTarget.value })} />
          </Field>
          <Field label={t("notify.webhookSecret")} name="webhook_secret" hint={config.webhook?.secret ? t("notify.secretKept") : t("notify.webhookSecretHint")}>
            <input name="webhook_secret" type="password" value={webhook.secret ?? ""} onInput={(e) => setWebhook({ ...webhook, secret: e.currentTarget.value })} autoComplete="new-password" />
          </Field>
          <ErrorBox error={saveWebhook.error} />
          <div class="actions">
            <Button kind="primary" type="submit" busy={saveWebhook.busy}>
              {t("common.save")}
            </Button>
            <Button busy={test.busy} disabled={!config.webhook?.enabled} onClick={() => void test.run("webhook")} data-testid="test-webhook">
              {t("notify.test")}
            </Button>
          </div>
          {result("webhook")}
        </form>
      </Card>
      <Card title={t("notify.events")}>
        {EVENTS.map((ev) => (
          <label class="check" key={ev}>
            <input type="checkbox" name={`event_${ev}`} checked={!!events[ev]} onChange={(e) => setEvents({ ...events, [ev]: e.currentTarget.checked })} />
            {t(`notify.event.${ev}`)}
          </label>
        ))}
        <ErrorBox error={saveEvents.error} />
        <div class="actions">
          <Button kind="primary" busy={saveEvents.busy} onClick={() => void saveEvents.run()}>
            {t("common.save")}
          </Button>
        </div>
      </Card>
    </>
  );
}
