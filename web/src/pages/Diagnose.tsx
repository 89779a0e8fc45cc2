// The diagnosis card of the health page: the rules' findings, most severe
// first, each with its cause, evidence and steps, and the repairs it offers.
// A repair the server calls destructive comes back asking for confirmation:
// a dialog says what it does, and only "Confirm" sends it again confirmed.

import { useState } from "preact/hooks";
import { diagnose, runRepair, type AIRepairResult, type DiagnoseResult, type Finding, type RepairAction } from "../api/admin";
import { hasText, t } from "../i18n";
import { findingsBySeverity, userActionPage } from "../lib/diagnose";
import { Button, Card, ErrorBox, Modal, Notice, useAction } from "../components/ui";
import { Link } from "../App";

interface Asked {
  action: RepairAction;
  sourceId?: number;
  message: string;
}

export function DiagnoseCard() {
  const [result, setResult] = useState<DiagnoseResult | null>(null);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const [asked, setAsked] = useState<Asked | null>(null);
  const run = useAction(async () => {
    setOutcome(null);
    setResult(await diagnose("auto"));
  });
  const finish = async (r: AIRepairResult) => {
    setOutcome({ ok: r.success, text: r.message });
    if (r.success) setResult(await diagnose("auto"));
  };
  const repair = useAction(async (a: RepairAction, sourceId?: number) => {
    setOutcome(null);
    const r = await runRepair(a.id, a.params, sourceId, false);
    if (!r.success && r.requires_user_action) {
      setAsked({ action: a, sourceId, message: r.message });
      return;
    }
    await finish(r);
  });
  const confirmed = useAction(async () => {
    if (!asked) return;
    const r = await runRepair(asked.action.id, asked.action.params, asked.sourceId, true);
    setAsked(null);
    await finish(r);
  });
  const findings = result ? findingsBySeverity(result.hints) : [];
  return (
    <Card
      title={t("diagnose.title")}
      actions={
        <Button kind="primary" busy={run.busy} onClick={() => void run.run()} data-testid="diagnose">
          {result ? t("diagnose.again") : t("diagnose.run")}
        </Button>
      }
    >
      <p class="muted small">{t("diagnose.intro")}</p>
      <ErrorBox error={run.error ?? repair.error} />
      <div aria-live="polite">{outcome && <Notice kind={outcome.ok ? "ok" : "warn"}>{outcome.text}</Notice>}</div>
      {result && findings.length === 0 && <Notice kind="ok">{t("diagnose.clean")}</Notice>}
      {findings.length > 0 && (
        <ul class="findings" data-testid="findings">
          {findings.map((f, i) => (
            <FindingItem key={i} f={f} busy={repair.busy} onRepair={(a) => void repair.run(a, sourceOf(a))} />
          ))}
        </ul>
      )}
      {asked && (
        <Modal title={t("diagnose.confirmTitle")} onClose={() => setAsked(null)}>
          <p>{asked.action.description}</p>
          <p class="muted small">
            {t("diagnose.risk", { risk: riskText(asked.action.risk) })} · {asked.action.reversible ? t("diagnose.reversible") : t("diagnose.irreversible")}
          </p>
          <details>
            <summary>{t("common.details")}</summary>
            <span class="muted small">{asked.message}</span>
          </details>
          <ErrorBox error={confirmed.error} />
          <div class="actions">
            <Button onClick={() => setAsked(null)}>{t("common.cancel")}</Button>
            <Button kind="danger" busy={confirmed.busy} onClick={() => void confirmed.run()} data-testid="repair-confirm">
              {t("common.confirm")}
            </Button>
          </div>
        </Modal>
      )}
    </Card>
  );
}

// A repair scoped to one source names it in its parameters.
function sourceOf(a: RepairAction): number | undefined {
  const v = a.params?.["source_id"];
  return typeof v === "number" && v > 0 ? v : undefined;
}

const riskText = (r: string) => (hasText(`diagnose.riskLevel.${r}`) ? t(`diagnose.riskLevel.${r}`) : r);

function FindingItem({ f, busy, onRepair }: { f: Finding; busy: boolean; onRepair: (a: RepairAction) => void }) {
  const sev = f.severity === "critical" ? "bad" : f.severity === "warning" ? "warn" : "plain";
  return (
    <li class="finding" data-testid={`finding-${f.category}`}>
      <div class="row">
        <span class={`badge ${sev}`}>{hasText(`diagnose.severity.${f.severity}`) ? t(`diagnose.severity.${f.severity}`) : f.severity}</span>
        <strong>{f.symptom}</strong>
      </div>
      {f.root_cause && <p class="small">{t("diagnose.cause", { cause: f.root_cause })}</p>}
      {(f.evidence?.length || f.fix?.steps?.length) && (
        <details>
          <summary>{t("common.details")}</summary>
          {f.evidence && f.evidence.length > 0 && (
            <ul class="small mono">
              {f.evidence.map((e) => (
                <li key={e}>{e}</li>
              ))}
            </ul>
          )}
          {f.fix?.steps && f.fix.steps.length > 0 && (
            <ol class="small">
              {f.fix.steps.map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ol>
          )}
        </details>
      )}
      {(f.repair_actions ?? []).length > 0 && (
        <div class="actions">
          {(f.repair_actions ?? []).map((a) => {
            const page = a.requires_user_action ? userActionPage(a) : null;
            return page ? (
              <Link key={a.id} to={page} class="btn">
                {a.description}
              </Link>
            ) : (
              <Button key={a.id} busy={busy} onClick={() => onRepair(a)} data-testid={`repair-${a.type}`} title={t("diagnose.risk", { risk: riskText(a.risk) })}>
                {a.description}
              </Button>
            );
          })}
        </div>
      )}
    </li>
  );
}
