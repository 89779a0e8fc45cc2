// Maintenance: per repository a dry run of garbage collection, then the
// run itself with the chosen safety preset (and "force" behind a warning),
// its state while it runs, a refusal with its reason and the time left, and
// a verification of the repository's blobs.

import { useEffect, useState } from "preact/hooks";
import { cloudGC, cloudGCStatus, localGC, localGCStatus, verifyRepository, type GCOptions, type GCResult, type VerifyResult } from "../api/admin";
import { listRepositories, type Repository } from "../api/data";
import { t } from "../i18n";
import { formatBytes, formatDuration } from "../lib/format";
import { describeText, retryAfterSeconds } from "../lib/errors";
import { backendIdOfPath } from "../lib/storage";
import { useLoad, usePoll } from "../lib/hooks";
import { Button, Card, ErrorBox, Loading, Notice, confirmAction, useAction } from "../components/ui";

const PRESETS = ["normal", "aggressive", "paranoid"] as const;

// A cloud collection's answer is its counts only for a dry run.
function asResult(x: GCResult | { status: string }): GCResult | null {
  return "orphan_blobs" in x ? x : null;
}

export function MaintenancePage() {
  const repos = useLoad((s) => listRepositories(s), []);
  return (
    <div class="page" data-page="maintenance">
      <h1>{t("nav.maintenance")}</h1>
      <p class="muted">{t("maint.intro")}</p>
      <ErrorBox error={repos.error} />
      {repos.loading && !repos.data && <Loading />}
      {repos.data && repos.data.length === 0 && <Notice>{t("maint.none")}</Notice>}
      {repos.data?.map((r) => <RepoMaintenance key={r.path} repo={r} />)}
    </div>
  );
}

// Counts down a refusal's wait, to zero.
function useCountdown(seconds: number | null): number | null {
  const [left, setLeft] = useState<number | null>(seconds);
  useEffect(() => {
    setLeft(seconds);
    if (seconds === null || seconds <= 0) return;
    const started = Date.now();
    const id = setInterval(() => {
      const l = Math.max(0, seconds - Math.floor((Date.now() - started) / 1000));
      setLeft(l);
      if (l === 0) clearInterval(id);
    }, 1000);
    return () => clearInterval(id);
  }, [seconds]);
  return left;
}

function RepoMaintenance({ repo }: { repo: Repository }) {
  const cloudId = backendIdOfPath(repo.path);
  const [preset, setPreset] = useState<(typeof PRESETS)[number]>("normal");
  const [force, setForce] = useState(false);
  const [result, setResult] = useState<GCResult | null>(null);
  const [verified, setVerified] = useState<VerifyResult | null>(null);
  const [running, setRunning] = useState(false);
  const run = useAction(async (dryRun: boolean) => {
    if (!dryRun && force && !(await confirmAction(t("maint.forceConfirm", { repo: repo.display_name || repo.path }), t("maint.run")))) return;
    setResult(null);
    const opts: GCOptions = { dry_run: dryRun, force, safety_preset: preset };
    setRunning(true);
    try {
      if (cloudId > 0 && !dryRun) {
        await cloudGC(cloudId, opts);
      } else {
        setResult(cloudId > 0 ? asResult(await cloudGC(cloudId, opts)) : await localGC(repo.path, opts));
        setRunning(false);
      }
    } catch (e) {
      setRunning(false);
      throw e;
    }
  });
  const verify = useAction(async () => {
    setVerified(null);
    setVerified(await verifyRepository(repo.path));
  });
  // While a collection runs its state is asked every 2 s; a cloud one
  // runs in the background and ends with its result.
  const status = usePoll(
    async (signal) => (cloudId > 0 ? await cloudGCStatus(cloudId, signal) : await localGCStatus(repo.path, signal)),
    (s) => {
      const busy = "status" in s ? s.status === "running" : s.running;
      if (!busy && running && cloudId > 0) {
        setRunning(false);
        if ("result" in s && s.result) setResult(s.result);
      }
      return busy || running;
    },
    2000,
    [running],
  );
  const wait = useCountdown(run.error ? retryAfterSeconds(run.error) : null);
  const st = status.data;
  const phase = st && ("phase" in st ? st.phase : "progress" in st ? st.progress : undefined);
  const cloudFailure = st && "error" in st ? st.error : undefined;
  return (
    <Card title={repo.display_name || repo.path}>
      <p class="muted small path">{repo.path}</p>
      <div class="row">
        <label class="field inline">
          <span class="label">{t("maint.preset")}</span>
          <select name="safety_preset" value={preset} onChange={(e) => setPreset(e.currentTarget.value as (typeof PRESETS)[number])}>
            {PRESETS.map((p) => (
              <option key={p} value={p}>
                {t(`maint.preset.${p}`)}
              </option>
            ))}
          </select>
        </label>
        <label class="check">
          <input type="checkbox" name="force" checked={force} onChange={(e) => setForce(e.currentTarget.checked)} />
          {t("maint.force")}
        </label>
      </div>
      <p class="hint">{t(`maint.presetHint.${preset}`)}</p>
      {force && <Notice kind="warn">{t("maint.forceWarning")}</Notice>}
      <div class="actions">
        <Button busy={run.busy} onClick={() => void run.run(true)} data-testid="gc-dry-run">
          {t("maint.dryRun")}
        </Button>
        <Button kind="primary" busy={run.busy || running} disabled={wait !== null && wait > 0} onClick={() => void run.run(false)} data-testid="gc-run">
          {t("maint.run")}
        </Button>
        <Button busy={verify.busy} onClick={() => void verify.run()} data-testid="verify-run">
          {t("maint.verify")}
        </Button>
      </div>
      <div aria-live="polite">
        {running && (
          <Notice>
            {t("maint.running")}
            {phase ? ` (${phase})` : ""}
          </Notice>
        )}
        {run.error !== undefined && run.error !== null && (
          <div class="notice error" role="alert" data-testid="gc-refused">
            <span>
              {describeText(run.error)}
              {wait !== null && wait > 0 && ` ${t("maint.waitLeft", { d: formatDuration(wait * 1000) })}`}
            </span>
          </div>
        )}
        {result && (
          <Notice kind="ok">
            <span data-testid="gc-result">
              {result.dry_run
                ? t("maint.dryResult", { blobs: result.orphan_blobs, packs: result.orphan_packs, size: formatBytes(result.candidate_bytes || result.bytes_freed) })
                : t("maint.result", { blobs: result.orphan_blobs, packs: result.deleted_packs, size: formatBytes(result.bytes_freed) })}
            </span>
            {(result.errors?.length ?? 0) > 0 && <span class="muted small"> {result.errors!.join("; ")}</span>}
          </Notice>
        )}
        {cloudFailure && !running && (
          <div class="notice error" role="alert">
            {t("maint.cloudFailed", { reason: cloudFailure })}
          </div>
        )}
        <ErrorBox error={verify.error ?? status.error} />
        {verified && (
          <div class={verified.missing_blobs?.length || verified.corrupt_blobs?.length || verified.corrupt_manifests?.length ? "notice error" : "notice ok"} data-testid="verify-result">
            {t("maint.verifyResult", {
              verified: verified.verified_blobs,
              total: verified.total_blobs,
              missing: verified.missing_blobs?.length ?? 0,
              corrupt: verified.corrupt_blobs?.length ?? 0,
              manifests: verified.corrupt_manifests?.length ?? 0,
            })}
          </div>
        )}
      </div>
    </Card>
  );
}
