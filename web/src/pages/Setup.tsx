import { useState } from "preact/hooks";
import { setupPassword } from "../api/core";
import { t } from "../i18n";
import { passwordProblem } from "../lib/password";
import { refreshAuth } from "../session";
import { Button, ErrorBox, Field, useAction } from "../components/ui";

// First run on this machine: no web password yet. The server takes it only
// from a browser on this machine.
export function SetupPage() {
  const [pw, setPw] = useState("");
  const [pw2, setPw2] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const act = useAction(async () => {
    await setupPassword(pw);
    await refreshAuth();
  });
  const submit = (e: Event) => {
    e.preventDefault();
    const p = passwordProblem(pw);
    if (p) return setProblem(t(p === "short" ? "password.short" : "password.mix"));
    if (pw !== pw2) return setProblem(t("password.mismatch"));
    setProblem(null);
    void act.run();
  };
  return (
    <form class="auth-form" onSubmit={submit} data-page="setup">
      <h1>{t("setup.title")}</h1>
      <p class="muted">{t("setup.intro")}</p>
      <Field label={t("setup.password")} hint={t("password.rule")}>
        <input type="password" name="password" autocomplete="new-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} required />
      </Field>
      <Field label={t("setup.repeat")}>
        <input type="password" name="password2" autocomplete="new-password" value={pw2} onInput={(e) => setPw2(e.currentTarget.value)} required />
      </Field>
      {problem && <div class="notice error" role="alert">{problem}</div>}
      <ErrorBox error={act.error} />
      <Button type="submit" kind="primary" busy={act.busy}>
        {t("setup.submit")}
      </Button>
    </form>
  );
}

export function RemoteSetupPage() {
  return (
    <div class="auth-form" data-page="remote-setup">
      <h1>{t("setup.title")}</h1>
      <p>{t("setup.remote")}</p>
      <Button onClick={() => void refreshAuth()}>{t("common.retry")}</Button>
    </div>
  );
}
