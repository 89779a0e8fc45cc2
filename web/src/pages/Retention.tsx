// A source's retention: keep everything, the smart buckets, or custom
// buckets (keep last, hourly to yearly, a minimum count, tags). "Preview"
// lists each snapshot that would go (time, size, reason) and each kept one
// with its reason; "Apply" asks with the count, stores the policy on the
// source, deletes and then collects the blobs no snapshot uses any more.

import { useState } from "preact/hooks";
import { applyRetention, type RetentionAndGC, type RetentionResult } from "../api/admin";
import { updateSource, type Source } from "../api/data";
import { lang, t } from "../i18n";
import { formatBytes, formatMicros } from "../lib/format";
import { useSignal } from "../lib/hooks";
import { BUCKETS, customProblem, customText, parseCustom, previewRows, reasonText, type CustomForm, type Policy } from "../lib/retention";
import { Button, Card, ErrorBox, Field, Notice, TableHead, confirmAction, useAction } from "../components/ui";

const policyOf = (s: Source): Policy => (s.retention === "smart" || s.retention === "custom" ? s.retention : "keep_all");

export function RetentionCard({ source, onApplied }: { source: Source; onApplied: () => void }) {
  const l = useSignal(lang);
  const [policy, setPolicy] = useState<Policy>(policyOf(source));
  const [form, setForm] = useState<CustomForm>(parseCustom(source.retention_custom));
  const [problem, setProblem] = useState<{ field: string; key: string } | null>(null);
  const [preview, setPreview] = useState<RetentionResult | null>(null);
  const [done, setDone] = useState<string>("");
  const custom = () => (policy === "custom" ? customText(form) : undefined);
  const check = () => {
    const p = policy === "custom" ? customProblem(form) : null;
    setProblem(p);
    return p === null;
  };
  const look = useAction(async () => {
    setPreview(null);
    setDone("");
    if (!check()) return;
    setPreview((await applyRetention(source.id, policy, custom(), true)) as RetentionResult);
  });
  const apply = useAction(async () => {
    if (!check()) return;
    const plan = preview ?? ((await applyRetention(source.id, policy, custom(), true)) as RetentionResult);
    setPreview(plan);
    const ok = await confirmAction(
      plan.snapshots_removed > 0 ? t("retention.applyConfirm", { n: plan.snapshots_removed, total: plan.snapshots_removed + plan.snapshots_kept }) : t("retention.applyNothing"),
      t("retention.apply"),
    );
    if (!ok) return;
    await updateSource(source.id, { retention: policy, retention_custom: custom() ?? "" });
    const r = (await applyRetention(source.id, policy, custom(), false, true)) as RetentionAndGC & RetentionResult;
    const ret = r.retention ?? r;
    const freed = (r.gc_results ?? []).reduce((a, g) => a + (g.result?.bytes_freed ?? 0), 0);
    const failed = (r.gc_results ?? []).filter((g) => g.error).map((g) => `${g.repo_path}: ${g.error}`);
    setPreview(null);
    setDone(t("retention.applied", { n: ret.snapshots_removed, size: formatBytes(freed) }) + (failed.length ? ` ${t("retention.gcFailed", { list: failed.join("; ") })}` : ""));
    onApplied();
  });
  const num = (k: keyof CustomForm, label: string) => (
    <Field label={label} name={`retention_${k}`} error={problem?.field === k ? t(problem.key) : null}>
      <input name={`retention_${k}`} inputMode="numeric" value={form[k]} onInput={(e) => setForm({ ...form, [k]: e.currentTarget.value })} />
    </Field>
  );
  const rows = preview ? previewRows(preview) : [];
  return (
    <Card title={t("retention.title")} id="retention">
      <div class="row" role="radiogroup" aria-label={t("retention.title")}>
        {(["keep_all", "smart", "custom"] as const).map((p) => (
          <label class="check" key={p}>
            <input
              type="radio"
              name="retention_policy"
              value={p}
              checked={policy === p}
              onChange={() => {
                setPolicy(p);
                setPreview(null);
              }}
            />
            {t(`retention.policy.${p}`)}
          </label>
        ))}
      </div>
      <p class="hint">{t(`retention.hint.${policy}`)}</p>
      {policy === "custom" && (
        <div class="grid">
          {num("keepLast", t("retention.keepLast"))}
          {num("keepAllValue", t("retention.keepAll"))}
          <Field label={t("retention.keepAllUnit")} name="retention_keepAllUnit">
            <select name="retention_keepAllUnit" value={form.keepAllUnit} onChange={(e) => setForm({ ...form, keepAllUnit: e.currentTarget.value as "hours" | "days" })}>
              <option value="hours">{t("retention.unit.hours")}</option>
              <option value="days">{t("retention.unit.days")}</option>
            </select>
          </Field>
          {BUCKETS.map((b) => num(b, t(`retention.bucket.${b}`)))}
          {num("minCount", t("retention.minCount"))}
          <Field label={t("retention.includeTags")} name="retention_includeTags" hint={t("retention.tagsHint")}>
            <input name="retention_includeTags" value={form.includeTags} onInput={(e) => setForm({ ...form, includeTags: e.currentTarget.value })} />
          </Field>
          <Field label={t("retention.excludeTags")} name="retention_excludeTags" hint={t("retention.tagsHint")}>
            <input name="retention_excludeTags" value={form.excludeTags} onInput={(e) => setForm({ ...form, excludeTags: e.currentTarget.value })} />
          </Field>
        </div>
      )}
      <ErrorBox error={look.error ?? apply.error} />
      <div class="actions">
        <Button busy={look.busy} disabled={source.read_only} onClick={() => void look.run()} data-testid="retention-preview">
          {t("retention.preview")}
        </Button>
        <Button kind="danger" busy={apply.busy} disabled={source.read_only} onClick={() => void apply.run()} data-testid="retention-apply">
          {t("retention.apply")}
        </Button>
      </div>
      <div aria-live="polite">{done && <Notice kind="ok">{done}</Notice>}</div>
      {preview && (
        <>
          <p data-testid="retention-summary">
            {t("retention.summary", { gone: preview.snapshots_removed, kept: preview.snapshots_kept, size: formatBytes(preview.estimated_bytes_freed) })}
          </p>
          {rows.length > 0 && (
            <table class="table" data-testid="retention-rows">
              <TableHead labels={[t("retention.when"), t("retention.outcome"), t("retention.size"), t("retention.reason")]} />
              <tbody>
                {rows.map((r) => (
                  <tr key={r.time} data-goes={r.goes ? "1" : "0"}>
                    <td>{formatMicros(r.time, l)}</td>
                    <td>{r.goes ? <span class="badge bad">{t("retention.goes")}</span> : <span class="badge ok">{t("retention.kept")}</span>}</td>
                    <td>{r.size !== undefined ? formatBytes(r.size) : ""}</td>
                    <td>{reasonText(r.reason)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </Card>
  );
}
