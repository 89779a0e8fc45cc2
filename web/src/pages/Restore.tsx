// Restore: what (a whole snapshot, or what was chosen in the snapshot
// browser), where (a folder on the server, made if needed), what to do with
// files already there; then the tasks with their progress (polled while one
// runs), failures listed, and a cancel.

import { useState } from "preact/hooks";
import { cancelRestore, isRestoreActive, listSnapshots, restoreTasks, startRestore, type RestoreInput, type RestoreTask } from "../api/data";
import { lang, t } from "../i18n";
import { formatBytes, formatMicros } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { restoreProblem, restoreRequestFor } from "../lib/restore";
import { FolderField } from "../components/FolderPicker";
import { RestoreProgressView } from "../components/Progress";
import { Button, Card, ErrorBox, Field, Loading, StatusBadge, confirmAction, useAction } from "../components/ui";
import { SourcePicker, restoreSelection } from "./Snapshots";

export function RestorePage({ sourceId: qSource, snapshot: qSnapshot }: { sourceId: number; snapshot: number }) {
  const sel = useSignal(restoreSelection);
  const fromBrowser = sel && sel.sourceId === qSource && sel.snapshot === qSnapshot ? sel : null;
  const [sourceId, setSourceId] = useState(qSource);
  const [snapshot, setSnapshot] = useState(qSnapshot);
  const tasks = usePoll((s) => restoreTasks(s), (list) => list.some(isRestoreActive), 1500);
  return (
    <div class="page" data-page="restore">
      <h1>{t("nav.restore")}</h1>
      <RestoreForm
        sourceId={sourceId}
        snapshot={snapshot}
        items={fromBrowser && fromBrowser.sourceId === sourceId && fromBrowser.snapshot === snapshot ? fromBrowser.items : []}
        onSource={(id) => {
          setSourceId(id);
          if (id !== sourceId) setSnapshot(0);
        }}
        onSnapshot={setSnapshot}
        onStarted={() => {
          restoreSelection.set(null);
          tasks.kick();
        }}
      />
      <Card title={t("restore.tasks")}>
        <ErrorBox error={tasks.error} />
        {!tasks.data && !tasks.error && <Loading />}
        {tasks.data && tasks.data.length === 0 && <p class="muted">{t("restore.noTasks")}</p>}
        {(tasks.data ?? []).map((task) => (
          <TaskView key={task.id} task={task} onChange={tasks.kick} />
        ))}
      </Card>
    </div>
  );
}

function RestoreForm({
  sourceId,
  snapshot,
  items,
  onSource,
  onSnapshot,
  onStarted,
}: {
  sourceId: number;
  snapshot: number;
  items: { path: string; type: "file" | "dir" }[];
  onSource: (id: number) => void;
  onSnapshot: (t: number) => void;
  onStarted: () => void;
}) {
  const l = useSignal(lang);
  const snaps = useLoad(() => (sourceId ? listSnapshots(sourceId, { limit: 100 }) : Promise.resolve(null)), [sourceId]);
  const [dest, setDest] = useState("");
  const [conflict, setConflict] = useState<RestoreInput["conflict"]>("rename");
  const [problem, setProblem] = useState<string | null>(null);
  const act = useAction(async (r: RestoreInput) => {
    await startRestore(r);
    onStarted();
  });
  const list = snaps.data?.items ?? [];
  const current = snapshot || list[0]?.timestamp || 0;
  return (
    <form
      class="card grid-form"
      data-testid="restore-form"
      onSubmit={async (e) => {
        e.preventDefault();
        const r = restoreRequestFor(sourceId, current, items, dest, conflict);
        const p = current ? restoreProblem(r) : "snapshot_required";
        if (p) return setProblem(t(`restore.problem.${p}`));
        setProblem(null);
        // Writing over files asks first.
        if (conflict === "overwrite" && !(await confirmAction(t("restore.overwriteConfirm"), t("restore.start")))) return;
        void act.run(r);
      }}
    >
      <Field label={t("restore.source")}>
        <SourcePicker value={sourceId} onChange={onSource} />
      </Field>
      <Field label={t("restore.snapshot")}>
        <select name="snapshot" value={current} onChange={(e) => onSnapshot(Number(e.currentTarget.value))}>
          {list.map((s) => (
            <option key={s.timestamp} value={s.timestamp}>
              {formatMicros(s.timestamp, l)} · {formatBytes(s.total_size)}
            </option>
          ))}
        </select>
      </Field>
      <div class="wide">
        <p>
          {items.length === 0
            ? t("restore.whole")
            : t("restore.chosen", { n: items.length })}
        </p>
        {items.length > 0 && (
          <ul class="mono small">
            {items.slice(0, 10).map((i) => (
              <li key={i.path}>
                {i.path}
                {i.type === "dir" ? "/" : ""}
              </li>
            ))}
            {items.length > 10 && <li>…</li>}
          </ul>
        )}
      </div>
      <div class="wide">
        <Field label={t("restore.dest")} hint={t("restore.destHint")}>
          <FolderField name="dest_path" value={dest} onChange={setDest} title={t("restore.pickDest")} />
        </Field>
      </div>
      <Field label={t("restore.conflict")}>
        <select name="conflict" value={conflict} onChange={(e) => setConflict(e.currentTarget.value as RestoreInput["conflict"])}>
          <option value="rename">{t("restore.conflict.rename")}</option>
          <option value="skip">{t("restore.conflict.skip")}</option>
          <option value="overwrite">{t("restore.conflict.overwrite")}</option>
        </select>
      </Field>
      {problem && (
        <div class="notice error" role="alert">
          {problem}
        </div>
      )}
      <ErrorBox error={act.error ?? snaps.error} />
      <div class="actions">
        <Button kind="primary" icon="restore" busy={act.busy} data-testid="restore-start" type="submit">
          {t("restore.start")}
        </Button>
      </div>
    </form>
  );
}

function TaskView({ task, onChange }: { task: RestoreTask; onChange: () => void }) {
  const l = useSignal(lang);
  const cancel = useAction(async () => {
    await cancelRestore(task.id);
    onChange();
  });
  const active = isRestoreActive(task);
  return (
    <div class="task" data-task={task.id} data-status={task.status}>
      <div class="row">
        <StatusBadge status={task.status} />
        <span class="mono small break">{task.request.dest_path}</span>
        <span class="muted">{t(`restore.mode.${task.request.mode}`)}</span>
        <span class="muted">{formatMicros(task.started_at, l)}</span>
        <span class="spacer" />
        {active && (
          <Button
            icon="stop"
            kind="danger"
            busy={cancel.busy}
            onClick={async () => {
              if (await confirmAction(t("restore.cancelConfirm"), t("restore.cancel"))) void cancel.run();
            }}
          >
            {t("restore.cancel")}
          </Button>
        )}
      </div>
      {active ? (
        <RestoreProgressView task={task} />
      ) : (
        <p class="muted small">{t("restore.summary", { n: task.restored_files, total: task.total_files, failed: task.failed_files, size: formatBytes(task.restored_bytes) })}</p>
      )}
      <ErrorBox error={cancel.error} />
      {task.errors && task.errors.length > 0 && (
        <details open={task.errors.length <= 5}>
          <summary>{t("restore.failures", { n: task.errors.length })}</summary>
          <ul class="small">
            {task.errors.map((e, i) => (
              <li key={i}>
                <span class="mono break">{e.rel_path}</span>: {e.error} <span class="muted">({e.phase})</span>
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}
