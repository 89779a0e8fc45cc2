// Logs: the activity log with its counts, filtered by level, source, text
// and time and paged; below it the tail of the server's own log as text.

import { useState } from "preact/hooks";
import { listLogs, logStats, rawLog, type LogEntry, type LogQuery } from "../api/admin";
import { listSources } from "../api/data";
import { hasText, lang, t } from "../i18n";
import { dateFromEpoch, formatBytes, formatDate, formatDuration, formatNumber } from "../lib/format";
import { useLoad, usePoll, useSignal } from "../lib/hooks";
import { LOG_LEVELS, LOG_PAGE, filterAround, logQuery, type LogFilter } from "../lib/logs";
import { Button, Card, ErrorBox, Field, Loading, Notice, TableHead, useAction } from "../components/ui";
import { LogMessage } from "../components/RecordedError";

const RAW_BYTES = 65536;

// `at` (Unix milliseconds, from an error's link) opens the page on the
// minutes around that moment.
export function LogsPage({ at = 0 }: { at?: number }) {
  const l = useSignal(lang);
  const [filter, setFilter] = useState<LogFilter>(() => (at > 0 ? filterAround(at) : { level: "", sourceId: 0, search: "", from: "", to: "" }));
  const [offset, setOffset] = useState(0);
  const [fieldError, setFieldError] = useState<string | null>(null);
  const sources = useLoad((s) => listSources(s), []);
  let query: LogQuery | null = null;
  try {
    query = logQuery(filter, offset);
  } catch {
    query = null;
  }
  const page = usePoll((s) => (query ? listLogs(query, s) : Promise.resolve(null)), () => true, 5000, [JSON.stringify(query)]);
  const stats = usePoll((s) => logStats(filter.sourceId || undefined, s), () => true, 5000, [filter.sourceId]);
  const change = (next: Partial<LogFilter>) => {
    const f = { ...filter, ...next };
    try {
      logQuery(f, 0);
      setFieldError(null);
    } catch (e) {
      setFieldError(e instanceof Error ? e.message : String(e));
    }
    setFilter(f);
    setOffset(0);
  };
  const items = page.data?.items ?? [];
  const total = page.data?.total ?? 0;
  const st = stats.data;
  return (
    <div class="page" data-page="logs">
      <h1>{t("nav.logs")}</h1>
      <ErrorBox error={stats.error} />
      {st && (
        <div class="stats" data-testid="log-stats">
          <div class="stat">
            <span class="label">{t("logs.total")}</span>
            <span class="value">{formatNumber(st.total, l)}</span>
          </div>
          <div class="stat">
            <span class="label">{t("logs.last24h")}</span>
            <span class="value">{formatNumber(st.last_24h, l)}</span>
          </div>
          <div class="stat">
            <span class="label">{t("logs.last7d")}</span>
            <span class="value">{formatNumber(st.last_7d, l)}</span>
          </div>
          {LOG_LEVELS.map((lv) => (
            <div class="stat" key={lv}>
              <span class="label">{t(`logs.level.${lv}`)}</span>
              <span class="value">{formatNumber(st.by_level?.[lv] ?? 0, l)}</span>
            </div>
          ))}
        </div>
      )}
      <Card>
        <form class="filters row" onSubmit={(e) => e.preventDefault()} data-testid="log-filters">
          <Field label={t("logs.level")} name="level">
            <select name="level" value={filter.level} onChange={(e) => change({ level: e.currentTarget.value })}>
              <option value="">{t("logs.all")}</option>
              {LOG_LEVELS.map((lv) => (
                <option key={lv} value={lv}>
                  {t(`logs.level.${lv}`)}
                </option>
              ))}
            </select>
          </Field>
          <Field label={t("logs.source")} name="source">
            <select name="source" value={String(filter.sourceId)} onChange={(e) => change({ sourceId: Number(e.currentTarget.value) })}>
              <option value="0">{t("logs.allSources")}</option>
              {(sources.data ?? []).map((s) => (
                <option key={s.id} value={String(s.id)}>
                  {s.name}
                </option>
              ))}
            </select>
          </Field>
          <Field label={t("logs.search")} name="search">
            <input name="search" type="search" value={filter.search} onInput={(e) => change({ search: e.currentTarget.value })} />
          </Field>
          <Field label={t("logs.from")} name="from" error={fieldError}>
            <input name="from" type="datetime-local" value={filter.from} onInput={(e) => change({ from: e.currentTarget.value })} />
          </Field>
          <Field label={t("logs.to")} name="to">
            <input name="to" type="datetime-local" value={filter.to} onInput={(e) => change({ to: e.currentTarget.value })} />
          </Field>
        </form>
        <ErrorBox error={page.error} />
        {!page.data && !page.error && query && <Loading />}
        {page.data && items.length === 0 && <Notice>{t("logs.none")}</Notice>}
        {items.length > 0 && (
          <>
            <table class="table" data-testid="log-entries">
              <TableHead labels={[t("logs.when"), t("logs.level"), t("logs.source"), t("logs.stage"), t("logs.message")]} />
              <tbody>
                {items.map((e) => (
                  <LogRow key={e.id} e={e} />
                ))}
              </tbody>
            </table>
            <div class="actions">
              <Button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - LOG_PAGE))}>
                {t("common.previous")}
              </Button>
              <span class="muted" data-testid="log-range">
                {t("common.range", { from: offset + 1, to: offset + items.length, total })}
              </span>
              <Button disabled={!page.data?.has_more} onClick={() => setOffset(offset + LOG_PAGE)}>
                {t("common.next")}
              </Button>
            </div>
          </>
        )}
      </Card>
      <RawLog />
    </div>
  );
}

function LogRow({ e }: { e: LogEntry }) {
  const l = useSignal(lang);
  const levelKind = e.level === "error" ? "bad" : e.level === "warn" ? "warn" : "plain";
  const facts: string[] = [];
  if (e.files_new || e.files_changed || e.files_deleted) facts.push(t("logs.files", { added: e.files_new, changed: e.files_changed, deleted: e.files_deleted }));
  if (e.bytes_processed) facts.push(formatBytes(e.bytes_processed));
  if (e.uploaded_bytes) facts.push(t("logs.uploaded", { size: formatBytes(e.uploaded_bytes) }));
  if (e.duration_ms) facts.push(formatDuration(e.duration_ms));
  return (
    <tr data-testid={`log-${e.id}`}>
      <td>{formatDate(dateFromEpoch(e.created_at) ?? new Date(0), l)}</td>
      <td>
        <span class={`badge ${levelKind}`}>{hasText(`logs.level.${e.level}`) ? t(`logs.level.${e.level}`) : e.level}</span>
      </td>
      <td>{e.source_name ?? (e.source_id ? `#${e.source_id}` : "")}</td>
      <td>{e.stage && (hasText(`logs.stage.${e.stage}`) ? t(`logs.stage.${e.stage}`) : e.stage)}</td>
      <td>
        <LogMessage messageKey={e.message_key} message={e.message} />
        {e.file_path && <div class="path small">{e.file_path}</div>}
        {facts.length > 0 && <div class="muted small">{facts.join(" · ")}</div>}
      </td>
    </tr>
  );
}

// The server's log is long and changes while read: it is fetched when asked.
function RawLog() {
  const [text, setText] = useState<string | null>(null);
  const load = useAction(async () => {
    const s = await rawLog(RAW_BYTES);
    setText(s ?? "");
  });
  return (
    <Card
      title={t("logs.raw")}
      actions={
        <Button busy={load.busy} onClick={() => void load.run()} data-testid="load-raw-log">
          {text === null ? t("logs.rawShow") : t("logs.rawRefresh")}
        </Button>
      }
    >
      <p class="muted small">{t("logs.rawIntro")}</p>
      <ErrorBox error={load.error} />
      {text !== null && (text === "" ? <Notice>{t("logs.rawEmpty")}</Notice> : <pre class="code raw-log" data-testid="raw-log">{text}</pre>)}
    </Card>
  );
}
