// Restore: what (a whole snapshot, or what was chosen in the snapshot
// browser), where (a folder on the server, made if needed), what to do with
// files already there; then the tasks with their progress (polled while one
// runs), failures listed, and a cancel.

import { useState } from "preact/hooks";
import { cancelRestore, fsBrowse, getSource, isRestoreActive, listSnapshots, restoreTasks, startRestore, type RestoreInput, type RestoreTask } from "../api/data";
import { ApiError } from "../api/client";
import { splitError } from "../lib/errors";
import { lang, t } from "../i18n";
import { RecordedError } from "../components/RecordedError";
import { formatBytes, formatMicros } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { CONFLICT_CHOICES, DEFAULT_CONFLICT, fileFailures, restoreOutcome, restoreProblem, restoreRequestFor, taskReasons } from "../lib/restore";
import { Name } from "../components/Name";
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
        <p class="hint">{t("restore.tasksKept")}</p>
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
  const source = useLoad(() => (sourceId ? getSource(sourceId) : Promise.resolve(null)), [sourceId]);
  const repos = source.data?.repo_paths ?? [];
  const [repo, setRepo] = useState("");
  // A repository of another source is no choice for this one.
  const repoPath = repos.includes(repo) ? repo : (repos[0] ?? "");
  const snaps = useLoad(
    () => (sourceId ? listSnapshots(sourceId, { limit: 100, repo: repos.length > 1 ? repoPath : undefined }) : Promise.resolve(null)),
    [sourceId, repos.length > 1 ? repoPath : ""],
  );
  const [dest, setDest] = useState("");
  const [conflict, setConflict] = useState<RestoreInput["conflict"]>(DEFAULT_CONFLICT);
  const [perms, setPerms] = useState(true);
  const [problem, setProblem] = useState<string | null>(null);
  const act = useAction(async (r: RestoreInput) => {
    await startRestore(r);
    onStarted();
  });
  const list = snaps.data?.items ?? [];
  const current = snapshot || list[0]?.timestamp || 0;
  const err = splitError(act.error, { dest_path: /dest_path|destination|folder/i, conflict: /conflict/i, repo_path: /repo/i, snapshot: /snapshot/i });
  const fieldText = (name: string) => (problem && problemField(problem) === name ? t(`restore.problem.${problem}`) : err.field === name ? err.text : null);
  return (
    <form
      class="card grid-form"
      data-testid="restore-form"
      onSubmit={async (e) => {
        e.preventDefault();
        act.setError(undefined);
        const r = restoreRequestFor(sourceId, current, items, dest, { conflict, preservePerms: perms, repoPath: repos.length > 1 ? repoPath : undefined });
        const p = current ? restoreProblem(r) : "snapshot_required";
        setProblem(p);
        if (p) return;
        // Writing over files asks first, when there are files to write over.
        if (conflict === "overwrite" && (await folderHoldsEntries(r.dest_path)) && !(await confirmAction(t("restore.overwriteConfirm"), t("restore.start")))) return;
        void act.run(r);
      }}
    >
      <Field label={t("restore.source")}>
        <SourcePicker value={sourceId} onChange={onSource} />
      </Field>
      {repos.length > 1 && (
        <Field label={t("restore.repo")} hint={t("restore.repoHint")} name="repo_path" error={fieldText("repo_path")}>
          <select name="repo_path" value={repoPath} onChange={(e) => setRepo(e.currentTarget.value)}>
            {repos.map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
          </select>
        </Field>
      )}
      <Field label={t("restore.snapshot")} name="snapshot" error={fieldText("snapshot")}>
        <select name="snapshot" value={current} onChange={(e) => onSnapshot(Number(e.currentTarget.value))}>
          {list.map((s) => (
            <option key={s.timestamp} value={s.timestamp}>
              {formatMicros(s.timestamp, l)} · {formatBytes(s.total_size)}
            </option>
          ))}
        </select>
      </Field>
      <div class="wide">
        <p>{items.length === 0 ? t("restore.whole") : t("restore.chosen", { n: items.length })}</p>
        {items.length > 0 && (
          <ul class="mono small">
            {items.slice(0, 10).map((i) => (
              <li key={i.path}>
                <Name text={i.path} />
                {i.type === "dir" ? "/" : ""}
              </li>
            ))}
            {items.length > 10 && <li>…</li>}
          </ul>
        )}
      </div>
      <div class="wide">
        <Field label={t("restore.dest")} hint={t("restore.destHint")} name="dest_path" error={fieldText("dest_path")}>
          <FolderField
            name="dest_path"
            value={dest}
            onChange={(d) => {
              setDest(d);
              // A new destination is checked again at the next start.
              if (problem && problemField(problem) === "dest_path") setProblem(null);
              if (err.field === "dest_path") act.setError(undefined);
            }}
            title={t("restore.pickDest")}
          />
        </Field>
      </div>
      <Field label={t("restore.conflict")} hint={t("restore.conflictDefault", { choice: t(`restore.conflict.${DEFAULT_CONFLICT}`) })} name="conflict" error={fieldText("conflict")}>
        <select name="conflict" value={conflict} onChange={(e) => setConflict(e.currentTarget.value as RestoreInput["conflict"])}>
          {CONFLICT_CHOICES.map((c) => (
            <option key={c} value={c}>
              {t(`restore.conflict.${c}`)}
            </option>
          ))}
        </select>
      </Field>
      <div class="field">
        <label class="check">
          <input type="checkbox" name="preserve_perms" checked={perms} onChange={(e) => setPerms(e.currentTarget.checked)} />
          {t("restore.preservePerms")}
        </label>
        <span class="hint">{t("restore.preservePermsHint")}</span>
      </div>
      <ErrorBox error={err.rest ?? snaps.error ?? source.error} />
      <div class="actions">
        <Button kind="primary" icon="restore" busy={act.busy} data-testid="restore-start" type="submit">
          {t("restore.start")}
        </Button>
      </div>
    </form>
  );
}

// The field a problem of the form's own check concerns.
function problemField(p: string): string {
  return p === "snapshot_required" ? "snapshot" : "dest_path";
}

// Whether a destination folder exists and holds anything (a folder that
// cannot be listed counts as holding something: the question is asked).
async function folderHoldsEntries(path: string): Promise<boolean> {
  try {
    const r = await fsBrowse(path, true);
    return (r.entries ?? []).length > 0;
  } catch (e) {
    return !(e instanceof ApiError && e.code === "browse_error");
  }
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
        <span class="mono small break">
          <Name text={task.request.dest_path} />
        </span>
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
        <p class="muted small" data-testid="restore-outcome">
          {(() => {
            const o = restoreOutcome(task);
            return t(o.key, { ...o.vars, size: formatBytes(task.restored_bytes) });
          })()}
          {task.request.preserve_perms && task.status === "completed" && <> {t("restore.permsKept")}</>}
        </p>
      )}
      {taskReasons(task).map((r, i) => (
        <div class="notice error" role="alert" key={i} data-testid="restore-reason">
          {task.error_kind ? <RecordedError kind={task.error_kind} text={r} /> : <span>{t("restore.reason", { reason: r })}</span>}
        </div>
      ))}
      <ErrorBox error={cancel.error} />
      {fileFailures(task).length > 0 && (
        <details open={fileFailures(task).length <= 5}>
          <summary>{t("restore.failures", { n: fileFailures(task).length })}</summary>
          <ul class="small">
            {fileFailures(task).map((e, i) => (
              <li key={i}>
                <span class="mono break">
                  <Name text={e.rel_path} />
                </span>
                : {e.error}
                {e.phase && <span class="muted"> ({e.phase})</span>}
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}
