// Live progress of one backup run and of one restore task.

import type { BackupProgress, RestoreTask } from "../api/data";
import { t } from "../i18n";
import { formatBytes, formatDuration, formatRate } from "../lib/format";
import { ProgressBar } from "./ui";
import { repoState } from "../lib/progress";

export function BackupProgressView({ p }: { p: BackupProgress }) {
  const bytesKnown = p.total_bytes > 0;
  return (
    <div class="run-progress" data-testid={`progress-${p.source_id}`} data-phase={p.phase}>
      <div class="row">
        <span class="badge run">{t(`phase.${p.phase || "queued"}`)}</span>
        <span>
          {t("progress.files", { done: p.processed_files, total: p.total_files })}
          {" · "}
          {bytesKnown ? `${formatBytes(p.processed_bytes)} / ${formatBytes(p.total_bytes)}` : formatBytes(p.processed_bytes)}
        </span>
        <span class="muted">{formatRate(p.bytes_per_second)}</span>
        {p.estimated_eta_sec > 0 && <span class="muted">{t("progress.eta", { time: formatDuration(p.estimated_eta_sec * 1000) })}</span>}
      </div>
      <ProgressBar done={bytesKnown ? p.processed_bytes : p.processed_files} total={bytesKnown ? p.total_bytes : p.total_files} label={t("progress.label")} />
      {p.current_file && <div class="muted small break">{p.current_file}</div>}
      {(p.errors > 0 || (p.failed_files ?? 0) > 0) && <div class="notice warn">{t("progress.errors", { n: p.errors + (p.failed_files ?? 0) })}</div>}
      {p.warning && <div class="notice warn">{p.warning}</div>}
      {(p.repo_statuses ?? []).length > 1 && <RepoStatusList p={p} />}
    </div>
  );
}

// Where a run stands in each repository it writes to.
export function RepoStatusList({ p }: { p: BackupProgress }) {
  return (
    <ul class="per-repo" data-testid="repo-statuses">
      {(p.repo_statuses ?? []).map((r) => (
        <li key={r.repo_path} data-repo={r.repo_path} data-phase={r.phase}>
          <span class="mono small">{r.repo_path}</span> <span class={`badge ${repoState(r.phase) === "done" ? "ok" : repoState(r.phase) === "failed" ? "bad" : "run"}`}>{t(`phase.${r.phase || "queued"}`)}</span>
          {r.error && <span class="muted small"> {r.error}</span>}
        </li>
      ))}
    </ul>
  );
}

export function RestoreProgressView({ task }: { task: RestoreTask }) {
  return (
    <div class="run-progress" data-testid={`restore-${task.id}`} data-status={task.status}>
      <div class="row">
        <span>{t("progress.files", { done: task.restored_files, total: task.total_files })}</span>
        <span>
          {formatBytes(task.restored_bytes)} / {formatBytes(task.total_bytes)}
        </span>
        <span class="muted">{formatRate(task.bytes_per_second)}</span>
        {(task.estimated_eta_sec ?? 0) > 0 && <span class="muted">{t("progress.eta", { time: formatDuration((task.estimated_eta_sec ?? 0) * 1000) })}</span>}
      </div>
      <ProgressBar done={task.restored_bytes} total={task.total_bytes} label={t("progress.label")} />
      {task.current_file && <div class="muted small break">{task.current_file}</div>}
    </div>
  );
}
