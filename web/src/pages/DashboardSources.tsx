// The dashboard's list of sources: last backup, its time and size, a run
// button and the live progress of runs (polled only while one runs).

import { useEffect, useState } from "preact/hooks";
import { anyRunning, backupProgress, isRunningPhase, listSources, runBackup } from "../api/data";
import { lang, t } from "../i18n";
import { formatBytes, formatMicros } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { Link } from "../App";
import { BackupProgressView } from "../components/Progress";
import { Button, Card, ErrorBox, Loading, StatusBadge, useAction } from "../components/ui";
import { DashboardCharts } from "./Charts";

export function DashboardSources({ running, onWorkStarted }: { running: boolean; onWorkStarted: () => void }) {
  const l = useSignal(lang);
  const sources = useLoad((s) => listSources(s), []);
  const progress = usePoll((s) => backupProgress(s), anyRunning, 1500);
  // A run the status saw (started elsewhere) starts the progress polling.
  useEffect(() => {
    if (running) progress.kick();
  }, [running]);
  // A finished run changes the sources' last status.
  const runningIds = (progress.data ?? []).filter((p) => isRunningPhase(p.phase)).map((p) => p.source_id).join(",");
  // ...and the charts.
  const [runsEnded, setRunsEnded] = useState(0);
  useEffect(() => {
    if (runningIds === "" && progress.data) {
      sources.reload();
      setRunsEnded((n) => n + 1);
    }
  }, [runningIds]);
  const run = useAction(async (id: number) => {
    await runBackup(id);
    progress.kick();
    onWorkStarted();
  });
  const byId = new Map((progress.data ?? []).map((p) => [p.source_id, p]));
  return (
    <>
      <Card title={t("nav.sources")} actions={<Link to="/sources/new" class="btn primary">{t("sources.add")}</Link>}>
        <ErrorBox error={sources.error ?? run.error} />
        {sources.loading && !sources.data && <Loading />}
        {sources.data && sources.data.length === 0 && (
          <p class="muted">
            {t("dashboard.noSources")} <Link to="/sources/new">{t("sources.add")}</Link>
          </p>
        )}
        {sources.data && sources.data.length > 0 && (
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th>{t("sources.name")}</th>
                  <th>{t("sources.lastStatus")}</th>
                  <th>{t("sources.lastBackup")}</th>
                  <th class="num">{t("sources.size")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {sources.data.map((s) => {
                  const p = byId.get(s.id);
                  const live = p && isRunningPhase(p.phase);
                  return (
                    <tr key={s.id} data-source={s.id}>
                      <td>
                        <Link to={`/sources/${s.id}`}>{s.name}</Link>
                        <div class="muted small break">{s.path}</div>
                        {live && p && <BackupProgressView p={p} />}
                      </td>
                      <td>{live ? <span class="badge run">{t("dashboard.running")}</span> : <StatusBadge status={s.last_status || "never"} />}</td>
                      <td>{formatMicros(s.last_finished_at || s.last_backup, l)}</td>
                      <td class="num">{formatBytes(s.total_bytes ?? 0)}</td>
                      <td class="num">
                        <Button icon="play" disabled={!!live || s.read_only} onClick={() => void run.run(s.id)} data-testid={`run-${s.id}`}>
                          {t("sources.run")}
                        </Button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </Card>
      <DashboardCharts key={runsEnded} />
    </>
  );
}
