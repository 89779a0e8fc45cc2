import { useState } from "preact/hooks";
import { login } from "../api/core";
import { ApiError } from "../api/client";
import { t } from "../i18n";
import { refreshAuth } from "../session";
import { Button, ErrorBox, Field, Notice, useAction } from "../components/ui";

// Whether a login refusal asks for the second factor.
export function needsTOTP(e: unknown): boolean {
  return e instanceof ApiError && e.status === 401 && (e.code === "totp_required" || (e.body as { totp_required?: boolean } | undefined)?.totp_required === true);
}

// A refused login: the password (or, with two-step login, its code) was
// wrong. Only a login that asked for a code mentions one.
export function wrongLogin(e: unknown): boolean {
  return e instanceof ApiError && e.status === 401 && !needsTOTP(e);
}

export function LoginPage({ notice }: { notice?: string }) {
  const [pw, setPw] = useState("");
  const [code, setCode] = useState("");
  const [askCode, setAskCode] = useState(false);
  const act = useAction(async () => {
    try {
      await login(pw, askCode ? code.trim() : "");
    } catch (e) {
      if (needsTOTP(e)) {
        setAskCode(true);
        return;
      }
      throw e;
    }
    await refreshAuth();
  });
  return (
    <form
      class="auth-form"
      data-page="login"
      onSubmit={(e) => {
        e.preventDefault();
        void act.run();
      }}
    >
      <h1>{t("login.title")}</h1>
      {notice && <Notice kind="warn">{t(notice)}</Notice>}
      <Field label={t("login.password")}>
        <input type="password" name="password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} required autofocus />
      </Field>
      {askCode && (
        <Field label={t("login.totp")} hint={t("login.totpHint")}>
          <input name="totp" inputMode="numeric" autocomplete="one-time-code" pattern="[0-9]*" maxLength={8} value={code} onInput={(e) => setCode(e.currentTarget.value)} required autofocus />
        </Field>
      )}
      {wrongLogin(act.error) ? (
        <div class="notice error" role="alert" data-testid="login-refused">
          <span>
            {askCode ? t("login.wrongPasswordOrCode") : t("login.wrongPassword")}
            {act.error instanceof Error && act.error.message && <span class="muted small"> ({act.error.message})</span>}
          </span>
        </div>
      ) : (
        <ErrorBox error={act.error} />
      )}
      <Button type="submit" kind="primary" busy={act.busy}>
        {t("login.submit")}
      </Button>
    </form>
  );
}
