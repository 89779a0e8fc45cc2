import { serverStatus } from "../api/core";
import { lang, t } from "../i18n";
import { formatBytes, formatNumber } from "../lib/format";
import { usePoll, useSignal } from "../lib/hooks";
import { Card, ErrorBox, Loading } from "../components/ui";
import { DashboardSources } from "./DashboardSources";

// Status is asked again only while a backup runs (every 2 s), else once.
export function DashboardPage() {
  const l = useSignal(lang);
  const st = usePoll(serverStatus, (s) => s.backup_running, 2000);
  return (
    <div class="page" data-page="dashboard">
      <h1>{t("nav.dashboard")}</h1>
      <ErrorBox error={st.error} />
      {!st.data && !st.error && <Loading />}
      {st.data && (
        <div class="stats">
          <Card>
            <div class="stat-label">{t("dashboard.sources")}</div>
            <div class="stat" data-testid="stat-sources">
              {formatNumber(st.data.source_count, l)}
            </div>
            <div class="muted">{t("dashboard.enabled", { n: st.data.enabled_count })}</div>
          </Card>
          <Card>
            <div class="stat-label">{t("dashboard.snapshots")}</div>
            <div class="stat" data-testid="stat-snapshots">
              {formatNumber(st.data.snapshot_count, l)}
            </div>
          </Card>
          <Card>
            <div class="stat-label">{t("dashboard.storage")}</div>
            <div class="stat">{formatBytes(st.data.storage_used)}</div>
          </Card>
          <Card>
            <div class="stat-label">{t("dashboard.backup")}</div>
            <div class="stat small" data-testid="stat-running">
              {st.data.backup_running ? t("dashboard.running") : t("dashboard.idle")}
            </div>
          </Card>
        </div>
      )}
      <DashboardSources running={st.data?.backup_running ?? false} onWorkStarted={st.kick} />
    </div>
  );
}
