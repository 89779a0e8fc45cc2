// The charts: backup sizes over time and storage use.

import type { AlignedData, Axis } from "uplot";
import { compressionStats, fsBrowse, listRepositories, sessionStats, type Snapshot } from "../api/data";
import { lang, t, type Lang } from "../i18n";
import { byDaySeries, dailySlots, snapshotSizeSeries, timeRange, usedShare } from "../lib/charts";
import { byteTicks, formatByteTick, formatBytes, formatDate, formatDay, timeAxisLabels } from "../lib/format";
import { useLoad, useSignal } from "../lib/hooks";
import { Card, ErrorBox, ProgressBar } from "../components/ui";
import { Chart, barsPath } from "../components/Chart";

// The daily chart's window, in days (its title says 30).
const DAYS = 30;

// A byte axis from 0 in whole units: the ticks are chosen from the scale's
// top, and the labels keep the unit of those ticks.
function bytesAxis(): Axis {
  let unit = 0;
  return {
    size: 70,
    splits: (_u, _i, _min, max) => {
      const b = byteTicks(max);
      unit = b.unit;
      return b.ticks;
    },
    values: (_u, ticks) => ticks.map((v) => formatByteTick(v, unit)),
  };
}

// The top of a byte scale: the last whole-unit tick at or above the data.
const bytesRange = (_u: unknown, _min: number, max: number): [number, number] => {
  const ticks = byteTicks(max).ticks;
  return [0, ticks[ticks.length - 1]];
};

// A time axis in the chosen language's date and clock format.
function timeAxis(l: Lang, daysOnly = false): Axis {
  return {
    space: daysOnly ? 80 : 60,
    values: (_u, ticks, _i, _space, incr) => timeAxisLabels(ticks, daysOnly ? Math.max(incr, 86400) : incr, l),
  };
}

export function DashboardCharts() {
  return (
    <div class="chart-grid">
      <SessionsByDayChart />
      <StorageUse />
    </div>
  );
}

export function SessionsByDayChart({ sourceId }: { sourceId?: number }) {
  const l = useSignal(lang);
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
            scales: { x: { time: true, range: () => [slots[0][0] - 43200, slots[0][slots[0].length - 1] + 43200] }, y: { range: bytesRange } },
            axes: [timeAxis(l, true), bytesAxis()],
            series: [{ label: t("charts.day"), value: (_u, v) => (v == null ? "–" : formatDay(new Date(v * 1000), l)) }, { label: t("charts.newBytes"), stroke: "#1f6feb", fill: "rgba(31,111,235,.25)", paths: barsPath, value: (_u, v) => (v == null ? "–" : formatBytes(v)) }],
          }}
        />
      ) : (
        stats.data && <p class="muted">{t("charts.noData")}</p>
      )}
    </Card>
  );
}

export function SnapshotSizeChart({ snapshots }: { snapshots: Snapshot[] }) {
  const l = useSignal(lang);
  const data = snapshotSizeSeries(snapshots);
  if (data[0].length < 1) return null;
  // A line needs two points: a single snapshot is drawn as bars.
  const single = data[0].length === 1;
  return (
    <Card title={t("charts.snapshotSizes")}>
      <Chart
        label={t("charts.snapshotSizes")}
        data={data as AlignedData}
        options={{
          scales: { x: { time: true, range: (_u, min, max) => timeRange(data[0]) ?? [min, max] }, y: { range: bytesRange } },
          axes: [timeAxis(l), bytesAxis()],
          series: [
            { label: t("charts.time"), value: (_u, v) => (v == null ? "–" : formatDate(new Date(v * 1000), l)) },
            {
              label: t("charts.totalSize"),
              stroke: "#1f6feb",
              width: 2,
              points: { show: true },
              ...(single ? { fill: "rgba(31,111,235,.25)", paths: barsPath } : {}),
              value: (_u, v) => (v == null ? "–" : formatBytes(v)),
            },
            {
              label: t("charts.newBytes"),
              stroke: "#1a7f37",
              width: 1,
              points: { show: true },
              ...(single ? { fill: "rgba(26,127,55,.35)", paths: barsPath } : {}),
              value: (_u, v) => (v == null ? "–" : formatBytes(v)),
            },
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
            scales: { x: { time: false, range: [-0.5, Math.max(0.5, rows.length - 0.5)] }, y: { range: bytesRange } },
            axes: [{ splits: () => xs, values: (_u, ticks) => ticks.map((v) => (Number.isInteger(v) && rows[v] ? rows[v].repo.display_name || rows[v].repo.path : "")) }, bytesAxis()],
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
