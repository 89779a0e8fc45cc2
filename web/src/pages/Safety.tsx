// Safety: the anomaly guard's records (confirmed or ignored here), the
// deletion lock it sets and its release by hand behind a typed word, restore
// drills (the list, one started by hand and followed to its end), the
// reliability report and the emergency kit's export.

import { useEffect, useRef, useState } from "preact/hooks";
import {
  exportEmergencyKit,
  listAnomalies,
  listDrills,
  reliabilityReport,
  resolveAnomaly,
  runDrill,
  setRansomwareLock,
  type AnomalyRecord,
  type DrillRecord,
  type ReliabilityReport,
} from "../api/admin";
import { hasText, lang, t } from "../i18n";
import { dateFromEpoch, formatBytes, formatDate, formatDuration } from "../lib/format";
import { usePoll, useSignal } from "../lib/hooks";
import {
  DRILL_WAIT_MS,
  RELEASE_WORD,
  canResolve,
  drillFinished,
  lockChanged,
  guardRuns,
  newestDrillOf,
  ratioPercent,
  ruleText,
  splitRules,
} from "../lib/safety";
import { Button, Card, ErrorBox, Field, Loading, Modal, Notice, StatusBadge, TableHead, confirmAction, useAction } from "../components/ui";
import { Link } from "../App";

const DRILL_PAGE = 20;
// The server refuses a shorter kit password.
const KIT_PASSWORD_MIN = 12;

interface RunningDrill {
  sourceId: number;
  mark: number;
  startedAt: number;
}

export function SafetyPage() {
  const l = useSignal(lang);
  const [status, setStatus] = useState("");
  const [running, setRunning] = useState<RunningDrill | null>(null);
  const [releasing, setReleasing] = useState(false);
  const anomalies = usePoll((s) => listAnomalies(s), () => true, 5000);
  const drills = usePoll((s) => listDrills({ limit: DRILL_PAGE }, s), () => true, running ? 2000 : 5000, [running]);
  const report = usePoll((s) => reliabilityReport(s), () => true, 5000);

  // A drill started here ends when its record appears, or is given up after
  // the server's own limit for one drill.
  useEffect(() => {
    if (!running) return;
    const done = drillFinished(drills.data?.records, running.sourceId, running.mark);
    if (done) {
      setRunning(null);
      setStatus(t("safety.drillDone", { source: done.source_name, failed: done.failed_count, sampled: done.sampled_count }));
      report.kick();
    } else if (Date.now() - running.startedAt > DRILL_WAIT_MS) {
      setRunning(null);
      setStatus(t("safety.drillNoRecord"));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drills.data, running]);

  const resolve = useAction(async (r: AnomalyRecord, to: "confirmed" | "ignored") => {
    const ask = to === "confirmed" ? t("safety.confirmAsk", { source: r.source_name }) : t("safety.ignoreAsk", { source: r.source_name });
    if (!(await confirmAction(ask, to === "confirmed" ? t("safety.confirm") : t("safety.ignore")))) return;
    await resolveAnomaly(r.id, to);
    setStatus(to === "confirmed" ? t("safety.confirmed", { source: r.source_name }) : t("safety.ignored", { source: r.source_name }));
    anomalies.kick();
    report.kick();
    lockChanged.set(lockChanged.get() + 1);
  });
  const startDrill = useAction(async (sourceId: number) => {
    const mark = newestDrillOf(drills.data?.records, sourceId);
    await runDrill(sourceId);
    setStatus(t("safety.drillStarted"));
    setRunning({ sourceId, mark, startedAt: Date.now() });
    drills.kick();
  });

  const list = anomalies.data;
  const locked = list?.ransomware_locked === true;
  return (
    <div class="page" data-page="safety">
      <h1>{t("nav.safety")}</h1>
      <div aria-live="polite">{status && <Notice kind="ok">{status}</Notice>}</div>
      <ErrorBox error={anomalies.error ?? resolve.error} />
      {!list && !anomalies.error && <Loading />}
      {locked && (
        <Card title={t("safety.lockTitle")}>
          <Notice kind="warn">{t("safety.lockExplain")}</Notice>
          <div class="actions">
            <Button kind="danger" onClick={() => setReleasing(true)} data-testid="release-lock">
              {t("safety.release")}
            </Button>
          </div>
        </Card>
      )}
      {releasing && (
        <ReleaseLock
          onClose={() => setReleasing(false)}
          onReleased={() => {
            setReleasing(false);
            setStatus(t("safety.released"));
            lockChanged.set(lockChanged.get() + 1);
            anomalies.kick();
            report.kick();
          }}
        />
      )}
      {list && (
        <Card title={t("safety.anomalies")}>
          {!guardRuns(list) ? (
            <Notice kind="warn">{t("safety.noGuard")}</Notice>
          ) : (list.records ?? []).length === 0 ? (
            <Notice>{t("safety.noAnomalies")}</Notice>
          ) : (
            <>
              <p class="muted small">{t("safety.anomaliesIntro")}</p>
              <table class="table" data-testid="anomalies">
                <TableHead labels={[t("safety.when"), t("safety.source"), t("safety.snapshot"), t("safety.rules"), t("safety.modified"), t("safety.extShift"), t("safety.status"), ""]} />
                <tbody>
                  {(list.records ?? []).map((r) => (
                    <tr key={r.id} data-testid={`anomaly-${r.id}`}>
                      <td>{formatDate(dateFromEpoch(r.created_at) ?? new Date(0), l)}</td>
                      <td>{r.source_name || `#${r.source_id}`}</td>
                      <td>
                        <Link to={`/snapshots/${r.source_id}/${r.snapshot_time}`}>{formatDate(dateFromEpoch(r.snapshot_time) ?? new Date(0), l)}</Link>
                        {r.pinned_snapshot_time ? (
                          <div class="muted small">
                            {t("safety.pinnedBefore", { date: formatDate(dateFromEpoch(r.pinned_snapshot_time) ?? new Date(0), l) })}
                          </div>
                        ) : null}
                      </td>
                      <td>{splitRules(r.rules).map(ruleText).join(", ")}</td>
                      <td>{ratioPercent(r.modified_ratio)}</td>
                      <td>{ratioPercent(r.ext_shift_ratio)}</td>
                      <td>
                        <span class={r.status === "pending" ? "badge warn" : "badge plain"}>{t(`safety.state.${r.status}`)}</span>
                      </td>
                      <td class="actions">
                        {canResolve(r) && (
                          <>
                            <Button busy={resolve.busy} onClick={() => void resolve.run(r, "confirmed")} data-testid={`confirm-${r.id}`}>
                              {t("safety.confirm")}
                            </Button>
                            <Button busy={resolve.busy} onClick={() => void resolve.run(r, "ignored")}>
                              {t("safety.ignore")}
                            </Button>
                          </>
                        )}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </>
          )}
        </Card>
      )}
      <DrillsCard
        report={report.data}
        drills={drills.data?.records ?? null}
        error={drills.error ?? startDrill.error}
        running={running}
        busy={startDrill.busy}
        onRun={(id) => void startDrill.run(id)}
      />
      <ReportCard report={report.data} error={report.error} />
      <EmergencyKitCard exportedAt={report.data?.emergency_kit?.exported_at ?? 0} onExported={() => report.kick()} />
    </div>
  );
}

function ReleaseLock({ onClose, onReleased }: { onClose: () => void; onReleased: () => void }) {
  const [typed, setTyped] = useState("");
  const go = useAction(async () => {
    const r = await setRansomwareLock(false);
    if (r.ransomware_locked) throw new Error(t("safety.stillLocked"));
    onReleased();
  });
  return (
    <Modal title={t("safety.release")} onClose={onClose}>
      <p>{t("safety.releaseIntro")}</p>
      <Field label={t("safety.typeWord", { word: RELEASE_WORD })} name="release_word">
        <input name="release_word" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} autoFocus autoComplete="off" />
      </Field>
      <ErrorBox error={go.error} />
      <div class="actions">
        <Button onClick={onClose}>{t("common.cancel")}</Button>
        <Button kind="danger" busy={go.busy} disabled={typed !== RELEASE_WORD} onClick={() => void go.run()} data-testid="release-lock-ok">
          {t("safety.release")}
        </Button>
      </div>
    </Modal>
  );
}

function DrillsCard({
  report,
  drills,
  error,
  running,
  busy,
  onRun,
}: {
  report: ReliabilityReport | undefined;
  drills: DrillRecord[] | null;
  error: unknown;
  running: RunningDrill | null;
  busy: boolean;
  onRun: (sourceId: number) => void;
}) {
  const l = useSignal(lang);
  const sources = report?.sources ?? [];
  const [pick, setPick] = useState(0);
  const chosen = pick || sources[0]?.source_id || 0;
  return (
    <Card title={t("safety.drills")}>
      <p class="muted small">{t("safety.drillsIntro")}</p>
      <ErrorBox error={error} />
      {sources.length > 0 && (
        <div class="row">
          <select name="drill_source" value={String(chosen)} onChange={(e) => setPick(Number(e.currentTarget.value))} aria-label={t("safety.source")}>
            {sources.map((s) => (
              <option key={s.source_id} value={String(s.source_id)}>
                {s.source_name}
              </option>
            ))}
          </select>
          <Button kind="primary" busy={busy || !!running} disabled={!chosen || !!running} onClick={() => onRun(chosen)} data-testid="run-drill">
            {t("safety.runDrill")}
          </Button>
          {running && <span class="muted">{t("safety.drillRunning")}</span>}
        </div>
      )}
      {drills && drills.length === 0 && <Notice>{t("safety.noDrills")}</Notice>}
      {drills && drills.length > 0 && (
        <table class="table" data-testid="drills">
          <TableHead labels={[t("safety.when"), t("safety.source"), t("safety.snapshot"), t("safety.status"), t("safety.sampled"), t("safety.duration"), t("safety.trigger")]} />
          <tbody>
            {drills.map((d) => (
              <tr key={d.id} data-testid={`drill-${d.id}`}>
                <td>{formatDate(dateFromEpoch(d.created_at) ?? new Date(0), l)}</td>
                <td>{d.source_name || `#${d.source_id}`}</td>
                <td>{formatDate(dateFromEpoch(d.snapshot_time) ?? new Date(0), l)}</td>
                <td>
                  <StatusBadge status={d.status} />
                  {d.error && <div class="muted small">{d.error}</div>}
                </td>
                <td>
                  {t("safety.sampledOf", { failed: d.failed_count, sampled: d.sampled_count })}
                  {(d.files ?? []).some((f) => f.error) && (
                    <details>
                      <summary>{t("safety.failedFiles")}</summary>
                      <ul class="small">
                        {(d.files ?? [])
                          .filter((f) => f.error)
                          .map((f) => (
                            <li key={f.path}>
                              <span class="path">{f.path}</span> <span class="muted">({formatBytes(f.size)})</span>: {f.error}
                            </li>
                          ))}
                      </ul>
                    </details>
                  )}
                </td>
                <td>{formatDuration(d.duration_ms)}</td>
                <td>{hasText(`safety.trigger.${d.trigger}`) ? t(`safety.trigger.${d.trigger}`) : d.trigger}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function ReportCard({ report, error }: { report: ReliabilityReport | undefined; error: unknown }) {
  const l = useSignal(lang);
  return (
    <Card title={t("safety.report")}>
      <ErrorBox error={error} />
      {!report && !error && <Loading />}
      {report && (
        <>
          <p data-testid="report-anomalies">
            {report.anomaly.ransomware_locked ? t("safety.reportLocked", { n: report.anomaly.pending_count }) : t("safety.reportPending", { n: report.anomaly.pending_count })}
          </p>
          {(report.sources ?? []).length > 0 && (
            <table class="table" data-testid="report-sources">
              <TableHead labels={[t("safety.source"), t("safety.lastSnapshot"), t("safety.lastDrill")]} />
              <tbody>
                {(report.sources ?? []).map((s) => (
                  <tr key={s.source_id}>
                    <td>
                      {s.source_name}
                      {!s.enabled && <span class="badge plain"> {t("safety.disabled")}</span>}
                    </td>
                    <td>
                      {s.last_snapshot ? (
                        <>
                          {formatDate(dateFromEpoch(s.last_snapshot.time) ?? new Date(0), l)} · <StatusBadge status={s.last_snapshot.status} />
                          <div class="muted small">{t("safety.snapshotFacts", { files: s.last_snapshot.file_count, size: formatBytes(s.last_snapshot.total_size) })}</div>
                        </>
                      ) : (
                        <span class="muted">{t("safety.none")}</span>
                      )}
                    </td>
                    <td>
                      {s.last_drill ? (
                        <>
                          {formatDate(dateFromEpoch(s.last_drill.created_at) ?? new Date(0), l)} · <StatusBadge status={s.last_drill.status} />
                          <div class="muted small">{t("safety.sampledOf", { failed: s.last_drill.failed_count, sampled: s.last_drill.sampled_count })}</div>
                        </>
                      ) : (
                        <span class="muted">{t("safety.noDrillYet")}</span>
                      )}
                    </td>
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

// The kit is one HTML file: asked for with the kit password and saved by
// the browser under the server's own file name.
function EmergencyKitCard({ exportedAt, onExported }: { exportedAt: number; onExported: () => void }) {
  const l = useSignal(lang);
  const [pw, setPw] = useState("");
  const [again, setAgain] = useState("");
  const [fieldError, setFieldError] = useState<string | null>(null);
  const link = useRef<HTMLAnchorElement>(null);
  const go = useAction(async () => {
    const page = await exportEmergencyKit(pw, l);
    const url = URL.createObjectURL(new Blob([page], { type: "text/html;charset=utf-8" }));
    const a = link.current;
    if (a) {
      a.href = url;
      a.click();
    }
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
    setPw("");
    setAgain("");
    onExported();
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (pw === "") return setFieldError(t("safety.kitPasswordRequired"));
    if ([...pw].length < KIT_PASSWORD_MIN) return setFieldError(t("safety.kitPasswordShort", { n: KIT_PASSWORD_MIN }));
    if (pw !== again) return setFieldError(t("safety.kitPasswordMismatch"));
    setFieldError(null);
    void go.run();
  };
  const when = dateFromEpoch(exportedAt);
  return (
    <Card title={t("safety.kit")}>
      <p class="muted small">{t("safety.kitIntro")}</p>
      <p data-testid="kit-exported">{when ? t("safety.kitExportedAt", { date: formatDate(when, l) }) : t("safety.kitNever")}</p>
      <form onSubmit={submit}>
        <Field label={t("safety.kitPassword")} name="kit_password" error={fieldError}>
          <input type="password" name="kit_password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} autoComplete="new-password" />
        </Field>
        <Field label={t("safety.kitPasswordAgain")} name="kit_password_again">
          <input type="password" name="kit_password_again" value={again} onInput={(e) => setAgain(e.currentTarget.value)} autoComplete="new-password" />
        </Field>
        <ErrorBox error={go.error} />
        <div class="actions">
          <Button kind="primary" type="submit" busy={go.busy} data-testid="export-kit">
            {t("safety.kitExport")}
          </Button>
        </div>
      </form>
      <a ref={link} download="tarnel-emergency-kit.html" hidden />
    </Card>
  );
}
