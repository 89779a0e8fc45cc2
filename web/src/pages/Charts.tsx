// The charts: backup sizes over time and storage use.

import type { AlignedData } from "uplot";
import { compressionStats, fsBrowse, listRepositories, sessionStats, type Snapshot } from "../api/data";
import { t } from "../i18n";
import { byDaySeries, dailySlots, snapshotSizeSeries, timeRange, usedShare } from "../lib/charts";
import { formatBytes } from "../lib/format";
import { useLoad } from "../lib/hooks";
import { Card, ErrorBox, ProgressBar } from "../components/ui";
import { Chart, barsPath } from "../components/Chart";

// The daily chart's window, in days (its title says 30).
const DAYS = 30;

const bytesAxis = { values: (_u: unknown, ticks: number[]) => ticks.map((v) => formatBytes(v)), size: 70 };

export function DashboardCharts() {
  return (
    <div class="chart-grid">
      <SessionsByDayChart />
      <StorageUse />
    </div>
  );
}

export function SessionsByDayChart({ sourceId }: { sourceId?: number }) {
  const stats = useLoad(() => sessionStats({ source_id: sourceId, days: DAYS }), [sourceId]);
  const data = byDaySeries(stats.data?.by_day);
  const slots = dailySlots(DAYS, new Date(), data);
  return (
    <Card title={t("charts.byDay")}>
      <ErrorBox error={stats.error} />
      {stats.data && (
        <p class="muted">
          {t("charts.summary", {
            n: stats.data.total_sessions,
            rate: Math.round(stats.data.success_rate * 100),
            bytes: formatBytes(stats.data.total_new_bytes),
          })}
        </p>
      )}
      {data[0].length > 0 ? (
        <Chart
          label={t("charts.byDay")}
          data={slots as AlignedData}
          options={{
            // Bars stand on zero; the x axis shows every day of the window,
            // with half a day of room so the first and last bars stay whole.
            scales: { x: { time: true, range: () => [slots[0][0] - 43200, slots[0][slots[0].length - 1] + 43200] }, y: { range: (_u, _min, max) => [0, Math.max(1, max) * 1.1] } },
            axes: [{}, bytesAxis],
            series: [{ label: t("charts.day") }, { label: t("charts.newBytes"), stroke: "#1f6feb", fill: "rgba(31,111,235,.25)", paths: barsPath, value: (_u, v) => (v == null ? "–" : formatBytes(v)) }],
          }}
        />
      ) : (
        stats.data && <p class="muted">{t("charts.noData")}</p>
      )}
    </Card>
  );
}

export function SnapshotSizeChart({ snapshots }: { snapshots: Snapshot[] }) {
  const data = snapshotSizeSeries(snapshots);
  if (data[0].length < 1) return null;
  return (
    <Card title={t("charts.snapshotSizes")}>
      <Chart
        label={t("charts.snapshotSizes")}
        data={data as AlignedData}
        options={{
          scales: { x: { time: true, range: (_u, min, max) => timeRange(data[0]) ?? [min, max] } },
          axes: [{}, bytesAxis],
          series: [
            { label: t("charts.time") },
            { label: t("charts.totalSize"), stroke: "#1f6feb", width: 2, points: { show: true }, value: (_u, v) => (v == null ? "–" : formatBytes(v)) },
            { label: t("charts.newBytes"), stroke: "#1a7f37", width: 1, points: { show: true }, value: (_u, v) => (v == null ? "–" : formatBytes(v)) },
          ],
        }}
      />
    </Card>
  );
}

// Drives (used and free, from the folder browser) and what each local
// repository holds (its blob figures).
export function StorageUse() {
  const drives = useLoad(() => fsBrowse(""), []);
  const repos = useLoad(async () => {
    const list = await listRepositories();
    return Promise.all(
      list.map(async (r) => {
        try {
          return { repo: r, stats: await compressionStats(r.path) };
        } catch {
          return { repo: r, stats: undefined };
        }
      }),
    );
  }, []);
  const rows = (repos.data ?? []).filter((x) => x.stats && x.stats.total_raw_bytes > 0);
  const xs = rows.map((_, i) => i);
  return (
    <Card title={t("charts.storage")}>
      <ErrorBox error={drives.error} />
      {(drives.data?.drives ?? []).map((d) => {
        const share = usedShare(d.total_bytes, d.free_bytes);
        return (
          <div key={d.path} class="drive">
            <div class="row">
              <strong>{d.name}</strong>
              <span class="muted">{t("picker.free", { free: formatBytes(d.free_bytes), total: formatBytes(d.total_bytes) })}</span>
            </div>
            {share !== undefined && <ProgressBar done={d.total_bytes - d.free_bytes} total={d.total_bytes} label={d.name} />}
          </div>
        );
      })}
      {rows.length > 0 && (
        <Chart
          label={t("charts.repoData")}
          height={180}
          data={[xs, rows.map((r) => r.stats!.total_raw_bytes), rows.map((r) => r.stats!.total_compressed_bytes || null)] as AlignedData}
          options={{
            scales: { x: { time: false, range: [-0.5, Math.max(0.5, rows.length - 0.5)] }, y: { range: (_u, _min, max) => [0, Math.max(1, max) * 1.1] } },
            axes: [{ values: (_u, ticks) => ticks.map((v) => (Number.isInteger(v) && rows[v] ? rows[v].repo.display_name || rows[v].repo.path : "")) }, bytesAxis],
            series: [
              {},
              { label: t("charts.rawBytes"), stroke: "#1f6feb", fill: "rgba(31,111,235,.35)", paths: barsPath },
              { label: t("charts.storedBytes"), stroke: "#1a7f37", fill: "rgba(26,127,55,.35)", paths: barsPath },
            ],
          }}
        />
      )}
    </Card>
  );
}
