// Sources: the list, a new source (folder picked on the server, preview of
// what it holds with suggested exclusions), editing, the removable-volume
// binding and deletion (optionally with the source's data in chosen
// repositories).

import { useEffect, useRef, useState } from "preact/hooks";
import { RetentionCard } from "./Retention";
import {
  backupProgress,
  cancelBackup,
  cleanupStatus,
  createSource,
  deleteSource,
  getSource,
  getVolumeBinding,
  isRunningPhase,
  listRepositories,
  listSources,
  previewSource,
  runBackup,
  setVolumeBinding,
  updateSource,
  type Source,
  type SourcePreview,
} from "../api/data";
import { lang, t } from "../i18n";
import { RecordedError, SkippedLinks } from "../components/RecordedError";
import { formatBytes, formatDuration, formatMicros, formatNumber } from "../lib/format";
import { useCountdown, useLoad, usePoll, useSignal } from "../lib/hooks";
import { navigate } from "../lib/router";
import { DEFAULT_SCHEDULE, parseSchedule, type ScheduleForm } from "../lib/schedule";
import { addExcludes, sourceInput, sourceProblem, type SourceFormState } from "../lib/forms";
import { Link } from "../App";
import { FolderField, requireFolder } from "../components/FolderPicker";
import { BackupProgressView, RepoStatusList } from "../components/Progress";
import { runOutcome, sourceMark, stillWorking } from "../lib/progress";
import { Button, Card, ErrorBox, Field, FieldError, Loading, Modal, NotFound, Notice, StatusBadge, confirmAction, isNotFound, useAction } from "../components/ui";
import { retryAfterSeconds, splitError } from "../lib/errors";
import { ApiError } from "../api/client";
import { flash, takeFlash } from "../lib/flash";

// The field each problem of the form's own check concerns.
const PROBLEM_FIELD: Record<string, string> = { "sources.pathAbsolute": "source_path", "sources.needRepo": "repo" };
import { SessionsByDayChart } from "./Charts";

export function SourcesPage() {
  const l = useSignal(lang);
  const sources = useLoad((s) => listSources(s), []);
  const cleanup = usePoll((s) => cleanupStatus(s), (c) => c.running > 0, 2000);
  return (
    <div class="page" data-page="sources">
      <div class="card-head">
        <h1>{t("nav.sources")}</h1>
        <Link to="/sources/new" class="btn primary" data-testid="add-source">
          {t("sources.add")}
        </Link>
      </div>
      <ErrorBox error={sources.error} />
      {cleanup.data && cleanup.data.items.length > 0 && (
        <Card title={t("sources.cleanup")}>
          <ul>
            {cleanup.data.items.map((c) => (
              <li key={`${c.source_id}-${c.started_at}`}>
                <StatusBadge status={c.status} /> {t("sources.cleanupLine", { id: c.source_id, n: c.removed, repos: c.repo_paths.join(", ") })}
                {c.failed_repos && c.failed_repos.length > 0 && <span class="muted"> {t("sources.cleanupFailed", { repos: c.failed_repos.join(", ") })}</span>}
              </li>
            ))}
          </ul>
        </Card>
      )}
      {sources.loading && !sources.data && <Loading />}
      {sources.data && sources.data.length === 0 && <p class="muted">{t("dashboard.noSources")}</p>}
      {sources.data && sources.data.length > 0 && (
        <div class="card table-wrap">
          <table>
            <thead>
              <tr>
                <th>{t("sources.name")}</th>
                <th>{t("sources.schedule")}</th>
                <th>{t("sources.lastStatus")}</th>
                <th>{t("sources.lastBackup")}</th>
                <th class="num">{t("sources.files")}</th>
                <th class="num">{t("sources.size")}</th>
              </tr>
            </thead>
            <tbody>
              {sources.data.map((s) => (
                <tr key={s.id} class="clickable" onClick={() => navigate(`/sources/${s.id}`)}>
                  <td>
                    <Link to={`/sources/${s.id}`}>{s.name}</Link>
                    {!s.enabled && <span class="badge"> {t("sources.disabled")}</span>}
                    {s.read_only && <span class="badge warn"> {t("common.readonly")}</span>}
                    <div class="muted small break">{s.path}</div>
                  </td>
                  <td>{t(`schedule.${s.schedule}`)}</td>
                  <td>
                    <StatusBadge status={s.last_status || "never"} />
                  </td>
                  <td>{formatMicros(s.last_finished_at || s.last_backup, l)}</td>
                  <td class="num">{formatNumber(s.file_count ?? 0, l)}</td>
                  <td class="num">{formatBytes(s.total_bytes ?? 0)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

function formFor(s?: Source): SourceFormState {
  return {
    path: s?.path ?? "",
    name: s?.name ?? "",
    repoPaths: s?.repo_paths ?? [],
    schedule: s ? parseSchedule(s.schedule, s.schedule_config) : { ...DEFAULT_SCHEDULE },
    excludes: (s?.excludes ?? []).join("\n"),
    enabled: s?.enabled ?? true,
    watchMode: s?.watch_mode || "auto",
    retention: s?.retention || "keep_all",
  };
}

export function NewSourcePage() {
  return (
    <div class="page" data-page="source-new">
      <h1>{t("sources.add")}</h1>
      <SourceForm />
    </div>
  );
}

function SourceForm({ source, onSaved }: { source?: Source; onSaved?: (s: Source) => void }) {
  const [f, setF] = useState<SourceFormState>(() => formFor(source));
  const repos = useLoad(() => listRepositories(), []);
  const [preview, setPreview] = useState<SourcePreview | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const set = <K extends keyof SourceFormState>(k: K, v: SourceFormState[K]) => setF((x) => ({ ...x, [k]: v }));
  const doPreview = useAction(async () => setPreview(await previewSource(f.path.trim())));
  const save = useAction(async () => {
    const input = sourceInput(f);
    if (input.path && (!source || input.path !== source.path)) await requireFolder(input.path);
    if (source) {
      const { path: _p, ...changes } = input;
      const s = await updateSource(source.id, input.path === source.path ? changes : input);
      onSaved?.(s);
    } else {
      const r = await createSource(input);
      // The new source's own page says it was made (and what was left out
      // on its own): a form left filled in would make a second source.
      flash.set({
        text: t("sources.created", { name: r.source.name }),
        detail: r.autoExcluded.length > 0 ? t("sources.autoExcluded", { paths: r.autoExcluded.join(", ") }) : undefined,
      });
      navigate(`/sources/${r.source.id}`);
    }
  });
  // The name follows the folder's last element (picked or typed letter by
  // letter) until a name is typed; an existing source keeps its name.
  const [nameTyped, setNameTyped] = useState(!!source);
  const pickPath = (p: string) => {
    setF((x) => ({ ...x, path: p, name: nameTyped ? x.name : (p.split("/").filter(Boolean).pop() ?? "") }));
    setPreview(null);
  };
  const sch = f.schedule;
  // The form's own problems and the server's reasons, beside their field.
  const err = splitError(save.error, { source_path: /path|folder|文件夹/i, repo: /repo/i, source_name: /name/i, schedule: /schedule/i, excludes: /exclude/i });
  const fieldError = (name: string) => (problem && PROBLEM_FIELD[problem] === name ? t(problem) : err.field === name ? err.text : null);
  return (
    <form
      class="card grid-form"
      data-testid="source-form"
      onSubmit={(e) => {
        e.preventDefault();
        const p = sourceProblem(f);
        setProblem(p);
        // The last try's server error does not stay beside a new problem.
        save.setError(undefined);
        if (p) return;
        void save.run();
      }}
    >
      <div class="wide">
        <Field label={t("sources.path")} name="source_path" error={fieldError("source_path")}>
          <FolderField name="source_path" value={f.path} onChange={pickPath} title={t("sources.pickFolder")} />
        </Field>
      </div>
      <Field label={t("sources.name")} name="source_name" error={fieldError("source_name")}>
        <input
          name="source_name"
          value={f.name}
          onInput={(e) => {
            setNameTyped(e.currentTarget.value !== "");
            set("name", e.currentTarget.value);
          }}
        />
      </Field>
      <Field label={t("sources.schedule")}>
        <select name="schedule" value={sch.kind} onChange={(e) => set("schedule", { ...sch, kind: e.currentTarget.value as ScheduleForm["kind"] })}>
          {["manual", "hourly", "daily", "weekly", "monthly"].map((k) => (
            <option key={k} value={k}>
              {t(`schedule.${k}`)}
            </option>
          ))}
        </select>
      </Field>
      {sch.kind === "hourly" && (
        <Field label={t("sources.interval")}>
          <input type="number" min={1} name="interval_minutes" value={sch.intervalMinutes} onInput={(e) => set("schedule", { ...sch, intervalMinutes: Number(e.currentTarget.value) })} />
        </Field>
      )}
      {(sch.kind === "daily" || sch.kind === "weekly" || sch.kind === "monthly") && (
        <Field label={t("sources.time")}>
          <div class="row" style={{ flexWrap: "nowrap" }}>
            <select name="hour" value={sch.hour} onChange={(e) => set("schedule", { ...sch, hour: Number(e.currentTarget.value) })}>
              {Array.from({ length: 24 }, (_, i) => i).map((h) => (
                <option key={h} value={h}>
                  {String(h).padStart(2, "0")}
                </option>
              ))}
            </select>
            <span>:</span>
            <select name="minute" value={sch.minute} onChange={(e) => set("schedule", { ...sch, minute: Number(e.currentTarget.value) })}>
              {[...new Set([...Array.from({ length: 12 }, (_, i) => i * 5), sch.minute])].sort((a, b) => a - b).map((m) => (
                <option key={m} value={m}>
                  {String(m).padStart(2, "0")}
                </option>
              ))}
            </select>
          </div>
        </Field>
      )}
      {sch.kind === "weekly" && (
        <Field label={t("sources.weekday")}>
          <select name="weekday" value={sch.weekday} onChange={(e) => set("schedule", { ...sch, weekday: Number(e.currentTarget.value) })}>
            {[1, 2, 3, 4, 5, 6, 0].map((d) => (
              <option key={d} value={d}>
                {t(`weekday.${d}`)}
              </option>
            ))}
          </select>
        </Field>
      )}
      <Field label={t("sources.watch")}>
        <select name="watch_mode" value={f.watchMode} onChange={(e) => set("watchMode", e.currentTarget.value)}>
          {["auto", "poll", "disabled"].map((w) => (
            <option key={w} value={w}>
              {t(`watch.${w}`)}
            </option>
          ))}
        </select>
      </Field>
      <Field label={t("sources.retention")}>
        <select name="retention" value={f.retention} onChange={(e) => set("retention", e.currentTarget.value)}>
          {["keep_all", "smart"].map((w) => (
            <option key={w} value={w}>
              {t(`retention.${w}`)}
            </option>
          ))}
          {f.retention === "custom" && <option value="custom">{t("retention.custom")}</option>}
        </select>
      </Field>
      <label class="check">
        <input type="checkbox" name="enabled" checked={f.enabled} onChange={(e) => set("enabled", e.currentTarget.checked)} />
        {t("sources.enabled")}
      </label>
      <fieldset class="wide" data-field="repo">
        <legend>{t("sources.repositories")}</legend>
        {fieldError("repo") && <FieldError text={fieldError("repo")!} />}
        <ErrorBox error={repos.error} />
        {repos.data && repos.data.length === 0 && (
          <p class="muted">
            {t("sources.noRepos")} <Link to="/repositories">{t("repos.add")}</Link>
          </p>
        )}
        {(repos.data ?? []).map((r) => (
          <label class="check" key={r.path}>
            <input
              type="checkbox"
              name="repo"
              value={r.path}
              checked={f.repoPaths.includes(r.path)}
              onChange={(e) => set("repoPaths", e.currentTarget.checked ? [...f.repoPaths, r.path] : f.repoPaths.filter((p) => p !== r.path))}
            />
            {r.display_name || r.path}
            {r.display_name && <span class="muted small">{r.path}</span>}
          </label>
        ))}
      </fieldset>
      <div class="wide">
        <div class="row">
          <Button icon="search" busy={doPreview.busy} disabled={!f.path.trim().startsWith("/")} onClick={() => void doPreview.run()} data-testid="preview">
            {t("sources.preview")}
          </Button>
          <span class="hint">{t("sources.previewHint")}</span>
        </div>
        <ErrorBox error={doPreview.error} />
        {preview && <PreviewView preview={preview} onExclude={(dirs) => set("excludes", addExcludes(f.excludes, dirs))} />}
      </div>
      <div class="wide">
        <Field label={t("sources.excludes")} hint={t("sources.excludesHint")} name="excludes" error={fieldError("excludes")}>
          <textarea name="excludes" rows={4} value={f.excludes} onInput={(e) => set("excludes", e.currentTarget.value)} />
        </Field>
      </div>
      <ErrorBox error={err.rest} />
      <div class="actions">
        <Button type="submit" kind="primary" busy={save.busy} data-testid="source-save">
          {source ? t("common.save") : t("sources.create")}
        </Button>
      </div>
    </form>
  );
}

function PreviewView({ preview, onExclude }: { preview: SourcePreview; onExclude: (dirs: string[]) => void }) {
  const l = useSignal(lang);
  return (
    <div class="preview" data-testid="preview-result">
      <p>
        {t("sources.previewCounts", { files: formatNumber(preview.file_count, l), size: formatBytes(preview.total_bytes) })}
        {preview.partial && <span class="muted"> {t("sources.previewPartial")}</span>}
      </p>
      {preview.network && <Notice kind="warn">{t("sources.network")}</Notice>}
      {preview.top_dirs.length > 0 && (
        <details>
          <summary>{t("sources.topDirs")}</summary>
          <ul>
            {preview.top_dirs.map((d) => (
              <li key={d.name}>
                {d.name} <span class="muted">{t("sources.dirStat", { files: formatNumber(d.files, l), size: formatBytes(d.bytes) })}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
      {preview.hints.map((h) => (
        <div class="hint-row" key={h.preset_id} data-preset={h.preset_id}>
          <div>
            <strong>{t(h.label_key)}</strong>
            <div class="muted small">{t(h.reason_key, { size: formatBytes(h.saved_bytes_estimate) })}</div>
            <div class="small mono break">{h.matched_dirs.join(", ")}</div>
          </div>
          <Button onClick={() => onExclude(h.matched_dirs)}>{t("sources.exclude")}</Button>
        </div>
      ))}
    </div>
  );
}

// How often an idle source page looks for a run started elsewhere (the
// schedule, file changes, another browser).
const IDLE_LOOK_MS = 10_000;
// How long the page waits for the source record to take in a finished run.
const SOURCE_SETTLE_TRIES = 20;

export function SourceDetailPage({ id }: { id: number }) {
  const l = useSignal(lang);
  const [carried] = useState(takeFlash);
  // The source record is asked for again after a run until its figures
  // change (the run's end is written just after its last progress).
  const settle = useRef<{ mark: string; tries: number } | null>(null);
  const src = usePoll(
    (sig) => getSource(id, sig),
    (s) => {
      const w = settle.current;
      if (!w) return false;
      if (sourceMark(s) !== w.mark || ++w.tries >= SOURCE_SETTLE_TRIES) {
        settle.current = null;
        return false;
      }
      return true;
    },
    1000,
    [id],
  );
  const srcNow = useRef(src.data);
  srcNow.current = src.data;
  // A run is watched from its start (here, or seen running) to its end in
  // every repository; the first answers after a start asked for here may
  // still be the idle record or the last run's end.
  const watch = useRef<{ prevFinished?: number; tries: number; sawWork: boolean } | null>(null);
  const [runsEnded, setRunsEnded] = useState(0);
  const progress = usePoll(
    async (sig) => (await backupProgress(sig)).filter((p) => p.source_id === id),
    (list) => {
      const w = watch.current;
      if (list.some(stillWorking)) {
        if (w) w.sawWork = true;
        else watch.current = { tries: 0, sawWork: true };
        return true;
      }
      if (!w) return false;
      const last = list.find((p) => !isRunningPhase(p.phase));
      if (w.sawWork || (last && last.finished_at !== w.prevFinished)) {
        // The run ended: its figures and its daily chart change.
        watch.current = null;
        if (!settle.current) settle.current = { mark: sourceMark(srcNow.current), tries: 0 };
        src.kick();
        setRunsEnded((n) => n + 1);
        return false;
      }
      if (++w.tries >= SOURCE_SETTLE_TRIES) watch.current = null;
      return watch.current !== null;
    },
    1500,
    [id],
  );
  const [editing, setEditing] = useState(false);
  const run = useAction(async () => {
    const prev = (progress.data ?? []).find((p) => !isRunningPhase(p.phase));
    await runBackup(id);
    watch.current = { prevFinished: prev?.finished_at, tries: 0, sawWork: false };
    settle.current = { mark: sourceMark(src.data), tries: 0 };
    progress.kick();
  });
  const cancel = useAction(async () => {
    await cancelBackup(id);
    progress.kick();
  });
  // A run refused for the last one's start being too recent: one message
  // with the wait, and the button back once it is over.
  const tooSoon = run.error instanceof ApiError && run.error.code === "backup_too_recent";
  const wait = useCountdown(tooSoon ? retryAfterSeconds(run.error) : null);
  const list = progress.data ?? [];
  const live = list.find((p) => isRunningPhase(p.phase));
  const finished = list.find((p) => !isRunningPhase(p.phase));
  const outcome = finished ? runOutcome(finished) : null;
  const working = !!live || outcome?.phase === "finishing";
  // An idle page looks now and then for a run started elsewhere.
  useEffect(() => {
    if (working) return;
    const t = setInterval(() => progress.kick(), IDLE_LOOK_MS);
    return () => clearInterval(t);
  }, [working, id]);
  if (id <= 0 || (isNotFound(src.error) && !src.data)) return <NotFound back="/sources" backLabel={t("nav.sources")} />;
  if (src.error && !src.data) return <ErrorBox error={src.error} />;
  if (!src.data) return <Loading />;
  const s = src.data;
  return (
    <div class="page" data-page="source">
      <div class="card-head">
        <h1>{s.name}</h1>
        <div class="actions">
          <Link to={`/snapshots?source=${s.id}`} class="btn">
            {t("nav.snapshots")}
          </Link>
          {live ? (
            <Button
              icon="stop"
              kind="danger"
              busy={cancel.busy}
              onClick={async () => {
                if (await confirmAction(t("sources.cancelConfirm"), t("sources.cancel"))) void cancel.run();
              }}
              data-testid="cancel-backup"
            >
              {t("sources.cancel")}
            </Button>
          ) : (
            <Button icon="play" kind="primary" busy={run.busy} disabled={s.read_only || (wait !== null && wait > 0)} onClick={() => void run.run()} data-testid="run-backup">
              {t("sources.run")}
            </Button>
          )}
        </div>
      </div>
      <div aria-live="polite">
        {carried && (
          <Notice kind="ok">
            <span data-testid="source-created">{carried.text}</span>
            {carried.detail && <div class="small">{carried.detail}</div>}
          </Notice>
        )}
      </div>
      {tooSoon ? (
        <div class="notice warn" role="alert" data-testid="run-refused">
          <span>
            {t("sources.runTooSoon")}
            {wait !== null && wait > 0 && ` ${t("maint.waitLeft", { d: formatDuration(wait * 1000) })}`} {t("sources.runNotQueued")}
          </span>
        </div>
      ) : (
        <ErrorBox error={run.error} />
      )}
      <ErrorBox error={cancel.error ?? progress.error} />
      {live && (
        <Card title={t("sources.running")}>
          <BackupProgressView p={live} />
        </Card>
      )}
      {!live && finished && outcome && (
        <Notice kind={outcome.phase === "complete" && outcome.failed.length === 0 ? "ok" : outcome.phase === "finishing" ? "info" : "warn"}>
          <span data-testid="run-finished" data-phase={outcome.phase}>
            {t(`phase.${outcome.phase}`)}
            {outcome.working.length > 0 && <> · {t("progress.reposWorking", { repos: outcome.working.join(", ") })}</>}
            {outcome.failed.length > 0 && <> · {t("progress.reposFailed", { repos: outcome.failed.join(", ") })}</>}
          </span>
          {(finished.repo_statuses ?? []).length > 1 && <RepoStatusList p={finished} />}
        </Notice>
      )}
      <Card title={t("sources.details")}>
        <dl class="facts">
          <dt>{t("sources.path")}</dt>
          <dd class="mono">{s.path}</dd>
          <dt>{t("sources.lastStatus")}</dt>
          <dd data-testid="source-last-status" data-status={s.last_status || "never"}>
            <StatusBadge status={s.last_status || "never"} /> <RecordedError kind={s.last_error_kind} text={s.last_error} />
            <SkippedLinks count={s.last_skipped_links ?? 0} />
          </dd>
          <dt>{t("sources.lastBackup")}</dt>
          <dd>{formatMicros(s.last_finished_at || s.last_backup, l)}</dd>
          <dt>{t("sources.size")}</dt>
          <dd data-testid="source-size">
            {formatBytes(s.total_bytes ?? 0)} · {t("sources.filesN", { n: formatNumber(s.file_count ?? 0, l) })}
          </dd>
          <dt>{t("sources.schedule")}</dt>
          <dd>{t(`schedule.${s.schedule}`)}</dd>
          <dt>{t("sources.repositories")}</dt>
          <dd class="mono">{(s.repo_paths ?? []).join(", ") || "–"}</dd>
          {s.excludes && s.excludes.length > 0 && (
            <>
              <dt>{t("sources.excludes")}</dt>
              <dd class="mono">{s.excludes.join(", ")}</dd>
            </>
          )}
        </dl>
        <div class="actions">
          <Button icon="edit" onClick={() => setEditing(!editing)} disabled={s.read_only}>
            {t("common.edit")}
          </Button>
          <DeleteSource source={s} />
        </div>
      </Card>
      {editing && (
        <SourceForm
          source={s}
          onSaved={() => {
            setEditing(false);
            src.kick();
          }}
        />
      )}
      <RetentionCard source={s} onApplied={() => src.kick()} />
      <VolumeBindingCard id={s.id} readOnly={s.read_only} />
      <SessionsByDayChart key={runsEnded} sourceId={s.id} />
    </div>
  );
}

function DeleteSource({ source }: { source: Source }) {
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<string[]>([]);
  const act = useAction(async () => {
    await deleteSource(source.id, chosen);
    navigate("/sources");
  });
  return (
    <>
      <Button icon="trash" kind="danger" onClick={() => setOpen(true)} data-testid="delete-source">
        {t("common.delete")}
      </Button>
      {open && (
        <Modal title={t("sources.deleteTitle", { name: source.name })} onClose={() => setOpen(false)}>
          <p>{t("sources.deleteText")}</p>
          {(source.repo_paths ?? []).map((p) => (
            <label class="check" key={p}>
              <input type="checkbox" checked={chosen.includes(p)} onChange={(e) => setChosen(e.currentTarget.checked ? [...chosen, p] : chosen.filter((x) => x !== p))} />
              {t("sources.deleteData", { repo: p })}
            </label>
          ))}
          <ErrorBox error={act.error} />
          <div class="actions">
            <Button onClick={() => setOpen(false)}>{t("common.cancel")}</Button>
            <Button kind="danger" busy={act.busy} onClick={() => void act.run()} data-testid="confirm-delete-source">
              {chosen.length ? t("sources.deleteWithData") : t("common.delete")}
            </Button>
          </div>
        </Modal>
      )}
    </>
  );
}

function VolumeBindingCard({ id, readOnly }: { id: number; readOnly: boolean }) {
  const b = useLoad(() => getVolumeBinding(id), [id]);
  const act = useAction(async (enabled: boolean) => {
    await setVolumeBinding(id, enabled);
    b.reload();
  });
  if (b.error || !b.data) return null;
  // Only worth showing when the folder is on a removable volume or bound.
  if (!b.data.path_on_removable && !b.data.enabled) return null;
  return (
    <Card title={t("sources.volume")}>
      <p>
        {b.data.enabled
          ? t("sources.volumeBound", { label: b.data.bound_label || "–", serial: b.data.bound_serial || "–" })
          : t("sources.volumeUnbound", { label: b.data.path_volume?.label || b.data.path_volume?.root_path || "–" })}
      </p>
      <ErrorBox error={act.error} />
      <Button busy={act.busy} disabled={readOnly} onClick={() => void act.run(!b.data!.enabled)}>
        {b.data.enabled ? t("sources.volumeOff") : t("sources.volumeOn")}
      </Button>
    </Card>
  );
}
