// Health: the scores of sources and repositories with the active alerts
// (each can be resolved), the daily patrol (state, "Run now", history), the
// verification alerts and the cross-repository guard's alerts, and the
// repair of a repository's missing blobs, asked first.

import { useState } from "preact/hooks";
import {
  activeAlerts,
  crossRepoAlerts,
  patrolHistory,
  patrolStatus,
  repairRepo,
  resolveAlert,
  runPatrol,
  systemHealth,
  verifyAlerts,
  type Alert,
  type GCHealth,
  type PatrolStatus,
} from "../api/admin";
import { lang, t } from "../i18n";
import { dateFromEpoch, formatDate, formatDuration } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { Button, Card, ErrorBox, Loading, Notice, TableHead, confirmAction, useAction } from "../components/ui";

const HISTORY_PAGE = 20;

// The word a score is shown with.
export function scoreLevel(score: number): "good" | "fair" | "poor" {
  if (score >= 80) return "good";
  if (score >= 50) return "fair";
  return "poor";
}

export function HealthPage() {
  const l = useSignal(lang);
  const [status, setStatus] = useState("");
  const health = usePoll((s) => systemHealth(s), () => true, 5000);
  const alerts = usePoll((s) => activeAlerts(s), () => true, 5000);
  const [patrolBusy, setPatrolBusy] = useState(false);
  const patrol = usePoll<PatrolStatus>(
    async (s) => {
      const p = await patrolStatus(s);
      setPatrolBusy(p.is_running);
      return p;
    },
    () => true,
    patrolBusy ? 2000 : 5000,
    [patrolBusy],
  );
  const verify = usePoll((s) => verifyAlerts(s), () => true, 5000);
  const cross = useLoad((s) => crossRepoAlerts(s), []);
  const resolve = useAction(async (a: Alert) => {
    await resolveAlert(a.id);
    setStatus(t("health.resolved", { title: a.title }));
    alerts.kick();
    health.kick();
  });
  const trigger = useAction(async () => {
    await runPatrol();
    setStatus(t("health.patrolTriggered"));
    setPatrolBusy(true);
    patrol.kick();
  });
  const repair = useAction(async (g: GCHealth) => {
    const ok = await confirmAction(t("health.repairAsk", { repo: g.repo_path, n: g.active_missing_blobs || g.missing_blobs }), t("health.repair"));
    if (!ok) return;
    const r = await repairRepo(g.repo_path);
    setStatus(t("health.repairDone", { restored: r.restored_blobs, missing: r.missing_blobs, left: r.still_missing }));
    health.kick();
  });
  const h = health.data;
  const list = alerts.data?.alerts ?? [];
  return (
    <div class="page" data-page="health">
      <h1>{t("nav.health")}</h1>
      <div aria-live="polite">{status && <Notice kind="ok">{status}</Notice>}</div>
      <ErrorBox error={health.error ?? resolve.error ?? repair.error} />
      {!h && !health.error && <Loading />}
      {h && (
        <Card title={t("health.overall")}>
          <p class={`score ${scoreLevel(h.overall_score)}`} data-testid="overall-score">
            <strong>{h.overall_score}</strong> / 100 · {h.overall_healthy ? t("health.healthy") : t("health.unhealthy")}
          </p>
          {(h.backup_healths?.length ?? 0) > 0 && (
            <table class="table">
              <TableHead labels={[t("health.source"), t("health.score"), t("health.lastBackup"), t("health.failures")]} />
              <tbody>
                {h.backup_healths!.map((b) => (
                  <tr key={b.source_id}>
                    <td>{b.source_name}</td>
                    <td>{b.unchecked ? t("health.unchecked") : `${b.score} (${t(`health.level.${scoreLevel(b.score)}`)})`}</td>
                    <td>
                      {dateFromEpoch(b.last_backup_at) ? formatDate(dateFromEpoch(b.last_backup_at)!, l) : t("health.never")}
                      {b.overdue_ms > 0 && <span class="badge warn"> {t("health.overdue", { d: formatDuration(b.overdue_ms) })}</span>}
                    </td>
                    <td>{b.consecutive_failures}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {(h.gc_healths?.length ?? 0) > 0 && (
            <table class="table">
              <TableHead labels={[t("health.repo"), t("health.score"), t("health.missing"), ""]} />
              <tbody>
                {h.gc_healths!.map((g) => (
                  <tr key={g.repo_path}>
                    <td class="path">{g.repo_path}</td>
                    <td>{g.unchecked ? t("health.unchecked") : g.score}</td>
                    <td>{g.active_missing_blobs || g.missing_blobs}</td>
                    <td>
                      {(g.active_missing_blobs > 0 || g.missing_blobs > 0) && (
                        <Button busy={repair.busy} onClick={() => void repair.run(g)}>
                          {t("health.repair")}
                        </Button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Card>
      )}
      <Card title={t("health.alerts")}>
        <ErrorBox error={alerts.error} />
        {alerts.data && list.length === 0 && <p class="muted">{t("health.noAlerts")}</p>}
        {list.map((a) => (
          <div class={`notice ${a.severity === "critical" || a.severity === "error" ? "error" : "warn"}`} key={a.id} data-testid={`alert-${a.id}`}>
            <span>
              <strong>{a.title}</strong> {a.detail}
              {a.suggestion && <span class="muted small"> {a.suggestion}</span>}
              {dateFromEpoch(a.detected_at) && <span class="muted small"> · {formatDate(dateFromEpoch(a.detected_at)!, l)}</span>}
            </span>
            <span class="spacer" />
            <Button busy={resolve.busy} onClick={() => void resolve.run(a)}>
              {t("health.resolve")}
            </Button>
          </div>
        ))}
      </Card>
      <Card
        title={t("health.patrol")}
        actions={
          <Button busy={trigger.busy} disabled={patrol.data?.is_running} onClick={() => void trigger.run()} data-testid="patrol-run">
            {t("health.runNow")}
          </Button>
        }
      >
        <ErrorBox error={patrol.error ?? trigger.error} />
        {patrol.data && (
          <p data-testid="patrol-state">
            {patrol.data.is_running ? t("health.patrolRunning") : t("health.patrolIdle")}
            {patrol.data.last_run_time && ` · ${t("health.patrolLast", { date: formatDate(new Date(patrol.data.last_run_time), l) })}`}
            {patrol.data.next_run_time && ` · ${t("health.patrolNext", { date: formatDate(new Date(patrol.data.next_run_time), l) })}`}
          </p>
        )}
        <PatrolHistory />
      </Card>
      <Card title={t("health.verifyAlerts")}>
        <ErrorBox error={verify.error} />
        {verify.data && (
          <p class="muted small">
            {verify.data.last_verify_time ? t("health.lastVerify", { date: formatDate(new Date(verify.data.last_verify_time), l) }) : t("health.neverVerified")}
          </p>
        )}
        {verify.data && (verify.data.alerts ?? []).length === 0 && <p class="muted">{t("health.noVerifyAlerts")}</p>}
        {(verify.data?.alerts ?? []).map((v) => (
          <div class="notice error" key={v.repo_path} data-testid="verify-alert">
            <span>{t("health.verifyAlert", { repo: v.repo_path, missing: v.missing, corrupt: v.corrupt, manifests: v.corrupt_manifest_count, total: v.total_blobs })}</span>
          </div>
        ))}
      </Card>
      <Card title={t("health.crossRepo")}>
        <ErrorBox error={cross.error} />
        {cross.data && (cross.data ?? []).length === 0 && <p class="muted">{t("health.noCrossRepo")}</p>}
        {(cross.data ?? []).map((a) => (
          <div class="notice warn" key={`${a.source_id}|${a.repo_path}`} data-testid="cross-repo-alert">
            <span>{t("health.crossRepoAlert", { source: a.source_name, repo: a.repo_path, missing: a.missing_count, total: a.total_count })}</span>
          </div>
        ))}
      </Card>
    </div>
  );
}

function PatrolHistory() {
  const l = useSignal(lang);
  const [offset, setOffset] = useState(0);
  const hist = useLoad((s) => patrolHistory(HISTORY_PAGE, offset, s), [offset]);
  const items = hist.data?.items ?? [];
  return (
    <>
      <ErrorBox error={hist.error} />
      {hist.data && items.length === 0 && <p class="muted">{t("health.noHistory")}</p>}
      {items.length > 0 && (
        <table class="table" data-testid="patrol-history">
          <TableHead labels={[t("health.when"), t("health.source"), t("health.reposChecked"), t("health.missing"), t("health.synced"), t("health.unrecoverable")]} />
          <tbody>
            {items.map((e) => (
              <tr key={e.id}>
                <td>{dateFromEpoch(e.run_at) ? formatDate(dateFromEpoch(e.run_at)!, l) : ""}</td>
                <td>{e.source_name}</td>
                <td>{e.repos_checked}</td>
                <td>{e.missing_blobs}</td>
                <td>{e.synced_blobs}</td>
                <td>
                  {e.unrecoverable}
                  {e.error && <span class="muted small"> {e.error}</span>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {hist.data && (hist.data.has_more || offset > 0) && (
        <div class="actions">
          <Button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - HISTORY_PAGE))}>
            {t("syncs.prev")}
          </Button>
          <Button disabled={!hist.data.has_more} onClick={() => setOffset(offset + HISTORY_PAGE)}>
            {t("syncs.next")}
          </Button>
        </div>
      )}
    </>
  );
}
