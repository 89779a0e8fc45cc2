// The backup session tables.
#include "pkg/infra/sqlite/session_repo.h"

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::sqlite {

namespace {

using session::BackupSession;
using session::DailyStat;
using session::ListSessionsOptions;
using session::SessionEvent;
using session::SessionPage;
using session::SessionPhase;
using session::SessionStats;

// A macro and not a constant, so that it joins with the neighbouring string literals at compile
// time. scanSessionRow reads these 29 columns by position, 0 to 28, so a new column is best added
// at the end, and in both places.
#define SESSION_COLUMNS                                                                                        \
  "id, source_id, source_name, snapshot_time, status, trigger, started_at, finished_at, duration_ms, "         \
  "total_files, new_files, changed_files, deleted_files, total_bytes, new_bytes, cached_bytes, hashed_bytes, " \
  "uploaded_bytes, excluded_dirs, excluded_files, error_count, warning_count, repo_paths, is_lightweight, "    \
  "error_message, error_kind, skipped_links, skipped_link_paths, failed_files"

// The page size used when the caller gives none or a value below 1.
constexpr int64_t kSessionPageLimit = 20;
// Larger page sizes are cut to this, which bounds the memory one listing can take.
constexpr int64_t kMaxPageLimit = 200;
// Counts days that have sessions, not calendar days: the daily breakdown groups first and then
// limits.
constexpr int kMaxStatDays = 30;

std::string EncodeRepoPaths(const std::vector<std::string>& paths) {
  // No paths are stored as an empty list and not as NULL or empty text, which is also the form
  // DecodeRepoPaths recognises without parsing.
  if (paths.empty()) return "[]";
  return base::JsonEncode(base::Json(paths));
}

// "[]", empty text and anything that is not a list of texts read as none;
// entries that are not texts are skipped.
std::vector<std::string> DecodeRepoPaths(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty() || text == "[]") return out;
  auto j = base::JsonParse(text);
  // Unreadable text gives an empty list and not an error, so one damaged column does not make the
  // whole session unreadable.
  if (!j.ok() || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Failed files are kept as a list of {"path","error"} objects; rows written
// before they were kept read as none, and malformed entries are skipped.
std::string EncodeFailedFiles(const std::vector<session::FailedFile>& files) {
  base::Json arr = base::Json::array();
  for (const auto& f : files) {
    base::Json e = base::Json::object();
    e["path"] = f.Path;
    e["error"] = f.Error;
    arr.push_back(std::move(e));
  }
  return base::JsonEncode(arr);
}

// Reverses EncodeFailedFiles. Text that does not parse or is not a list gives no files, and a
// damaged entry costs that entry alone.
std::vector<session::FailedFile> DecodeFailedFiles(const std::string& text) {
  std::vector<session::FailedFile> out;
  if (text.empty() || text == "[]") return out;
  auto j = base::JsonParse(text);
  if (!j.ok() || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (!v.is_object()) continue;
    auto p = v.find("path");
    auto e = v.find("error");
    // The path is required, the error text is not: {"path":"/a"} is kept with an empty error,
    // while {"error":"x"} is skipped.
    if (p == v.end() || !p->is_string()) continue;
    out.push_back({p->get<std::string>(), e != v.end() && e->is_string() ? e->get<std::string>() : std::string()});
  }
  return out;
}

// Metrics and details are kept as object text; none is stored as "{}".
std::string EncodeTable(const std::string& text) { return text.empty() ? "{}" : text; }

// Only a non-empty JSON object is kept; anything else reads as none.
std::string DecodeTable(const std::string& text) {
  if (text.empty() || text == "{}") return "";
  auto j = base::JsonParse(text);
  // EncodeTable stores its text unchecked, so this is where the form is enforced: a stored "[1]"
  // or "{ }" comes back as empty text, just like a missing value.
  if (!j.ok() || !j->is_object() || j->empty()) return "";
  // The stored text itself is returned, not a re-encoded form, so spacing and key order stay as
  // they were written.
  return text;
}

// Maps one row selected with SESSION_COLUMNS to a session; GetSession and ListSessions share it.
// The indexes must follow the column order of the macro.
BackupSession scanSessionRow(const Row& r) {
  BackupSession s;
  s.ID = r.Text(0);
  s.SourceID = r.Int(1);
  s.SourceName = r.Text(2);
  s.SnapshotTime = r.Int(3);
  s.Status = r.Text(4);
  s.Trigger = r.Text(5);
  s.StartedAt = r.Int(6);
  s.FinishedAt = r.Int(7);
  s.DurationMs = r.Int(8);
  s.TotalFiles = r.Int(9);
  s.NewFiles = r.Int(10);
  s.ChangedFiles = r.Int(11);
  s.DeletedFiles = r.Int(12);
  s.TotalBytes = r.Int(13);
  s.NewBytes = r.Int(14);
  s.CachedBytes = r.Int(15);
  s.HashedBytes = r.Int(16);
  s.UploadedBytes = r.Int(17);
  s.ExcludedDirs = r.Int(18);
  s.ExcludedFiles = r.Int(19);
  s.ErrorCount = r.Int(20);
  s.WarningCount = r.Int(21);
  s.RepoPaths = DecodeRepoPaths(r.Text(22));
  s.IsLightweight = r.Int(23) != 0;
  s.ErrorMessage = r.Text(24);
  s.ErrorKind = r.Text(25);
  s.SkippedLinks = r.Int(26);
  // Skipped link paths are stored in the same form as the repository paths, a JSON list of texts,
  // hence the shared decoder.
  s.SkippedLinkPaths = DecodeRepoPaths(r.Text(27));
  s.FailedFiles = DecodeFailedFiles(r.Text(28));
  return s;
}

// Expects the column order of the SELECT in ListPhases; the two must change together.
SessionPhase ReadPhase(const Row& r) {
  SessionPhase p;
  p.ID = r.Int(0);
  p.SessionID = r.Text(1);
  p.Phase = r.Text(2);
  p.Status = r.Text(3);
  p.StartedAt = r.Int(4);
  p.FinishedAt = r.Int(5);
  p.DurationMs = r.Int(6);
  p.MetricsJSON = DecodeTable(r.Text(7));
  return p;
}

// Expects the column order of the SELECT in ListEvents; the two must change together.
SessionEvent ReadEvent(const Row& r) {
  SessionEvent e;
  e.ID = r.Int(0);
  e.SessionID = r.Text(1);
  e.Timestamp = r.Int(2);
  e.Level = r.Text(3);
  e.Category = r.Text(4);
  e.MessageKey = r.Text(5);  // NULL reads as empty
  e.Message = r.Text(6);
  e.DetailJSON = DecodeTable(r.Text(7));
  return e;
}

// Microseconds of the current local time moved back by that many calendar
// days (the clock time of day is kept across a change of offset).
int64_t DaysAgoMicros(int days) {
  base::Civil c = base::Now().civil();
  // The day may fall below 1, and the code relies on LocalDate to carry it into the month before:
  // 4 March less 7 days asks for day -3, meaning 25 February in a year without a leap day.
  // Subtracting days times 24 hours would shift the clock time across a daylight-saving change.
  return base::Time::LocalDate(c.year, c.month, c.day - days, c.hour, c.minute, c.second, c.nanosecond).UnixMicro();
}

// The filters of a listing as SQL text. Each filter value is always bound
// at its own number, so that the statement always takes the same
// parameters; a filter that is not used compares its value with itself,
// which always holds since the bound values are never NULL.
std::string SessionFilter(const ListSessionsOptions& o) {
  // With no source, status "failed" and no trigger the text is " WHERE ?1 = ?1 AND status = ?2 AND
  // ?3 = ?3". Values are bound and never pasted into the text. ListSessions continues the
  // numbering with ?4 and ?5, so another filter here would move those.
  std::string w = " WHERE ";
  w += o.SourceID > 0 ? "source_id = ?1" : "?1 = ?1";
  w += !o.Status.empty() ? " AND status = ?2" : " AND ?2 = ?2";
  w += !o.Trigger.empty() ? " AND trigger = ?3" : " AND ?3 = ?3";
  return w;
}

// The same scheme as SessionFilter, for the three statistics queries, which bind the source as ?1
// and the cutoff as ?2. A source id or day count of 0 or less means no restriction.
std::string StatsScope(int64_t source_id, int days) {
  std::string w = " WHERE ";
  w += source_id > 0 ? "source_id = ?1" : "?1 = ?1";
  w += days > 0 ? " AND started_at >= ?2" : " AND ?2 = ?2";
  return w;
}

// A listing's failure: the statement's error unchanged when no row came
// back, else a failure of the row set after rows were read, wrapped.
base::Error ListFailure(const base::Error& err, size_t rows_read, std::string_view op) {
  // Callers pass the number of records they have collected. With 0 the error returns as it came;
  // with 5 it carries op in front, which shows that the reading broke off partway.
  if (rows_read == 0) return err;
  return base::Error::Wrap(op, err);
}

// Runs one write through withRetry and reduces its result to a status. The affected row count is
// dropped, so an update that matches no row also counts as success.
base::Status Retried(DB& db, const base::Context& ctx, std::string_view sql, Args args) {
  // The statement may run more than once with the same arguments, so only writes that can be
  // repeated after a failed try belong here.
  return withRetry(ctx, [&]() -> base::Status {
    auto r = db.Exec(ctx, sql, args);
    if (!r.ok()) return r.error();
    return base::Status();
  });
}

constexpr std::string_view kInsertEvent =
    "INSERT INTO session_events (session_id, timestamp, level, category, message_key, message, detail) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// Shared by the single and the batch insert: it takes a Querier, so the caller decides whether the
// row goes in directly or as part of a transaction. The argument order follows the column list of
// kInsertEvent.
base::Result<ExecResult> InsertEvent(Querier& q, const base::Context& ctx, const SessionEvent& e) {
  return q.Exec(ctx, kInsertEvent,
                {e.SessionID, e.Timestamp, e.Level, e.Category, e.MessageKey, e.Message, EncodeTable(e.DetailJSON)});
}

}  // namespace

// Wraps an open handle without running a statement; the session tables must exist by the first
// call.
std::shared_ptr<SessionRepo> NewSessionRepo(std::shared_ptr<DB> db) {
  return std::make_shared<SessionRepo>(std::move(db));
}

// Stores what is known when a session starts. The counters, the finish time and the error fields
// of s are not written here; they reach the row through UpdateSession.
base::Status SessionRepo::CreateSession(const base::Context& ctx, const BackupSession& s) {
  return Retried(
      *db_, ctx,
      "INSERT INTO backup_sessions (id, source_id, source_name, snapshot_time, status, trigger, started_at, "
      "repo_paths) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {s.ID, s.SourceID, s.SourceName, s.SnapshotTime, s.Status, s.Trigger, s.StartedAt, EncodeRepoPaths(s.RepoPaths)});
}

// Rewrites every result column from s, so the caller must pass the complete session: a field left
// at its default overwrites the stored value. The source, its name, the trigger and the start time
// are not touched. The 24 assignments and the final id are bound by position, so the list below
// must keep the order of the SQL. An unknown id changes nothing and still returns success.
base::Status SessionRepo::UpdateSession(const base::Context& ctx, const BackupSession& s) {
  return Retried(*db_, ctx,
                 "UPDATE backup_sessions SET snapshot_time = ?, status = ?, finished_at = ?, duration_ms = ?, "
                 "total_files = ?, new_files = ?, changed_files = ?, deleted_files = ?, total_bytes = ?, "
                 "new_bytes = ?, cached_bytes = ?, hashed_bytes = ?, uploaded_bytes = ?, excluded_dirs = ?, "
                 "excluded_files = ?, error_count = ?, warning_count = ?, repo_paths = ?, is_lightweight = ?, "
                 "error_message = ?, error_kind = ?, skipped_links = ?, skipped_link_paths = ?, failed_files = ? "
                 "WHERE id = ?",
                 {s.SnapshotTime,
                  s.Status,
                  s.FinishedAt,
                  s.DurationMs,
                  s.TotalFiles,
                  s.NewFiles,
                  s.ChangedFiles,
                  s.DeletedFiles,
                  s.TotalBytes,
                  s.NewBytes,
                  s.CachedBytes,
                  s.HashedBytes,
                  s.UploadedBytes,
                  s.ExcludedDirs,
                  s.ExcludedFiles,
                  s.ErrorCount,
                  s.WarningCount,
                  EncodeRepoPaths(s.RepoPaths),
                  s.IsLightweight,
                  s.ErrorMessage,
                  s.ErrorKind,
                  s.SkippedLinks,
                  EncodeRepoPaths(s.SkippedLinkPaths),
                  EncodeFailedFiles(s.FailedFiles),
                  s.ID});
}

base::Result<BackupSession> SessionRepo::GetSession(const base::Context& ctx, const std::string& id) {
  BackupSession s;
  base::Status st = db_->QueryRow(ctx, "SELECT " SESSION_COLUMNS " FROM backup_sessions WHERE id = ?", {id},
                                  [&](const Row& r) -> base::Status {
                                    s = scanSessionRow(r);
                                    return base::Status();
                                  });
  // An unknown id is reported as the no-row error of QueryRow, unwrapped, so callers can test for
  // it. No empty session is returned in its place.
  if (!st.ok()) return st.error();
  return s;
}

base::Result<SessionPage> SessionRepo::ListSessions(const base::Context& ctx, const ListSessionsOptions& opts) {
  // The count and the page use the same filter text and bind the same first three values, so Total
  // refers to exactly the rows that are being paged.
  const std::string where = SessionFilter(opts);
  SessionPage page;
  base::Status st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM backup_sessions" + where,
                                  {opts.SourceID, opts.Status, opts.Trigger}, [&](const Row& r) -> base::Status {
                                    page.Total = r.Int(0);
                                    return base::Status();
                                  });
  if (!st.ok()) return base::Errorf("count sessions: %w", st.error());

  // A Limit of 0 or -5 gives 20, 50 stays 50, and 500 is cut to 200.
  int64_t limit = opts.Limit < 1 ? kSessionPageLimit : std::min(opts.Limit, kMaxPageLimit);
  // A negative offset counts as 0, which also keeps the HasMore sum below correct.
  int64_t offset = std::max<int64_t>(opts.Offset, 0);
  st = db_->Query(
      ctx, "SELECT " SESSION_COLUMNS " FROM backup_sessions" + where + " ORDER BY started_at DESC LIMIT ?4 OFFSET ?5",
      {opts.SourceID, opts.Status, opts.Trigger, limit, offset}, [&](const Row& r) -> base::Status {
        page.Items.push_back(scanSessionRow(r));
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("query sessions: %w", st.error());
  // The number of rows really read is used, not the limit. With Total 45, an offset of 40 and 5
  // rows read, 45 > 45 is false and this was the last page; an offset of 20 with 20 rows gives 45
  // > 40, so more follow.
  page.HasMore = page.Total > offset + static_cast<int64_t>(page.Items.size());
  return page;
}

// Builds the statistics from three queries over the same scope: the totals, the counts by trigger
// and the counts by day. The totals are required, and their failure fails the call.
base::Result<SessionStats> SessionRepo::GetSessionStats(const base::Context& ctx, int64_t source_id, int days) {
  const std::string where = StatsScope(source_id, days);
  // Computed once, so that all three queries use the same lower bound. Without a day limit the
  // value is still bound but just compared with itself.
  const int64_t cutoff = days > 0 ? DaysAgoMicros(days) : 0;
  SessionStats stats;

  int64_t completed = 0;
  double avg_duration = 0;
  int64_t sum_total = 0, sum_cached = 0;
  // A comparison is 0 or 1 in SQLite, so its SUM counts the matches. SUM and AVG skip the NULL
  // that a CASE without ELSE gives for other statuses, and they are NULL when nothing is left;
  // COALESCE turns that into 0. AVG therefore divides by the completed sessions and not by all of
  // them.
  base::Status st =
      db_->QueryRow(ctx,
                    "SELECT COUNT(*), COALESCE(SUM(status = 'completed'), 0), "
                    "COALESCE(SUM(CASE WHEN status = 'completed' THEN new_bytes END), 0), "
                    "COALESCE(AVG(CASE WHEN status = 'completed' THEN duration_ms END), 0), "
                    "COALESCE(SUM(CASE WHEN status = 'completed' THEN total_bytes END), 0), "
                    "COALESCE(SUM(CASE WHEN status = 'completed' THEN cached_bytes END), 0) FROM backup_sessions" +
                        where,
                    {source_id, cutoff}, [&](const Row& r) -> base::Status {
                      stats.TotalSessions = r.Int(0);
                      completed = r.Int(1);
                      stats.TotalNewBytes = r.Int(2);
                      avg_duration = r.Real(3);
                      sum_total = r.Int(4);
                      sum_cached = r.Int(5);
                      return base::Status();
                    });
  if (!st.ok()) return base::Errorf("aggregate session stats: %w", st.error());
  // The fraction is cut off, not rounded: 1500.7 becomes 1500.
  stats.AvgDurationMs = static_cast<int64_t>(avg_duration);
  // Guards the division when the scope holds no session; the rate then keeps its default. The
  // divisor counts sessions of every status, running ones too: 3 completed out of 4 give 0.75.
  if (stats.TotalSessions > 0) {
    stats.SuccessRate = static_cast<double>(completed) / static_cast<double>(stats.TotalSessions);
  }
  // The rate is a ratio of sums, so large sessions weigh more. With 100 of 100 bytes cached in one
  // session and 0 of 900 in another it is 100 / 1000 = 0.1, not the 0.5 that averaging the two
  // rates would give.
  if (sum_total > 0) stats.AvgDedupRate = static_cast<double>(sum_cached) / static_cast<double>(sum_total);

  // The two breakdowns are extras: a read that cannot run leaves its part
  // empty; only a failure after rows were read is reported.
  size_t rows = 0;
  st = db_->Query(ctx, "SELECT trigger, COUNT(*) FROM backup_sessions" + where + " GROUP BY trigger",
                  {source_id, cutoff}, [&](const Row& r) -> base::Status {
                    // Counts rows as they arrive, so that the check after the query can tell a
                    // read that never started from one that broke off.
                    ++rows;
                    stats.ByTrigger[r.Text(0)] = r.Int(1);
                    return base::Status();
                  });
  if (!st.ok() && rows > 0) return base::Errorf("session stats trigger scan: %w", st.error());

  // Without this reset the trigger rows would still count, and a day query that cannot run would
  // be reported as an error instead of leaving its part empty.
  rows = 0;
  // Integer division turns the stored microseconds into the seconds that 'unixepoch' expects:
  // 90,000,000,000 becomes 90,000. 'localtime' puts the day boundary at local midnight. The
  // descending order matters for the LIMIT, which has to keep the newest days.
  st = db_->Query(ctx,
                  "SELECT date(started_at / 1000000, 'unixepoch', 'localtime') AS day, COUNT(*), "
                  "COALESCE(SUM(CASE WHEN status = 'completed' THEN new_bytes ELSE 0 END), 0), "
                  "COALESCE(SUM(status = 'failed'), 0) FROM backup_sessions" +
                      where + " GROUP BY day ORDER BY day DESC LIMIT " + std::to_string(kMaxStatDays),
                  {source_id, cutoff}, [&](const Row& r) -> base::Status {
                    ++rows;
                    stats.ByDay.push_back(DailyStat{r.Text(0), r.Int(1), r.Int(2), r.Int(3)});
                    return base::Status();
                  });
  if (!st.ok()) {
    if (rows > 0) return base::Errorf("session stats day scan: %w", st.error());
    stats.ByDay.clear();
  }
  // The query had to deliver the newest day first to limit correctly; callers get the days from
  // oldest to newest.
  std::reverse(stats.ByDay.begin(), stats.ByDay.end());
  return stats;
}

// Deletes finished sessions that started before the cutoff, with their events and phases, and
// answers the number of sessions alone. All of it happens in one transaction, so a failure leaves
// no session stripped of its details. A value of 0 puts the cutoff at the current time and so
// covers every session started before now that is not running.
base::Result<int64_t> SessionRepo::PurgeOldSessions(const base::Context& ctx, int days) {
  // Read once, because the three deletes must select the same sessions; a later cutoff in the last
  // one could reach sessions whose events and phases are still there.
  const int64_t cutoff = DaysAgoMicros(days);
  auto tx = BASE_TRY(db_->Begin(ctx));
  // Children first: their references to the sessions would refuse the
  // delete of the session rows.
  constexpr std::string_view kOld = "SELECT id FROM backup_sessions WHERE started_at < ? AND status != 'running'";
  // An early return leaves the transaction uncommitted, and it rolls back as it closes.
  auto r = tx->Exec(ctx, "DELETE FROM session_events WHERE session_id IN (" + std::string(kOld) + ")", {cutoff});
  if (!r.ok()) return r.error();
  r = tx->Exec(ctx, "DELETE FROM session_phases WHERE session_id IN (" + std::string(kOld) + ")", {cutoff});
  if (!r.ok()) return r.error();
  // The condition repeats the one in kOld and must stay the same. Running sessions are kept
  // whatever their age, since UpdateSession still has to find their row.
  r = tx->Exec(ctx, "DELETE FROM backup_sessions WHERE started_at < ? AND status != 'running'", {cutoff});
  if (!r.ok()) return r.error();
  // Taken from the last delete, so removed events and phases are not part of the count.
  const int64_t deleted = r->RowsAffected;
  BASE_RETURN_IF_ERROR(tx->Commit());
  return deleted;
}

// Inserts a phase at its start and hands the new row id back in p, which UpdatePhase needs to find
// the row. The finish time and the duration are not written here.
base::Status SessionRepo::CreatePhase(const base::Context& ctx, SessionPhase* p) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO session_phases (session_id, phase, status, started_at, metrics) "
                     "VALUES (?, ?, ?, ?, ?)",
                     {p->SessionID, p->Phase, p->Status, p->StartedAt, EncodeTable(p->MetricsJSON)});
  if (!r.ok()) return r.error();
  p->ID = r->LastInsertID;
  return base::Status();
}

// Completes a phase by its ID. The metrics are replaced as a whole, so empty MetricsJSON
// overwrites what CreatePhase stored with "{}". An ID that matches no row is not an error.
base::Status SessionRepo::UpdatePhase(const base::Context& ctx, const SessionPhase& p) {
  auto r =
      db_->Exec(ctx, "UPDATE session_phases SET status = ?, finished_at = ?, duration_ms = ?, metrics = ? WHERE id = ?",
                {p.Status, p.FinishedAt, p.DurationMs, EncodeTable(p.MetricsJSON), p.ID});
  if (!r.ok()) return r.error();
  return base::Status();
}

// Returns the phases of a session by start time. A session without phases and an unknown session
// both give an empty list.
base::Result<std::vector<SessionPhase>> SessionRepo::ListPhases(const base::Context& ctx,
                                                                const std::string& session_id) {
  std::vector<SessionPhase> out;
  base::Status st = db_->Query(ctx,
                               "SELECT id, session_id, phase, status, started_at, finished_at, duration_ms, metrics "
                               "FROM session_phases WHERE session_id = ? ORDER BY started_at ASC",
                               {session_id}, [&](const Row& r) -> base::Status {
                                 out.push_back(ReadPhase(r));
                                 return base::Status();
                               });
  // Rows read before the failure are discarded; their number just decides whether the error is
  // wrapped.
  if (!st.ok()) return ListFailure(st.error(), out.size(), "query session phases");
  return out;
}

// Inserts a single event outside any transaction of its own making and sets its ID on success; on
// failure e is unchanged.
base::Status SessionRepo::CreateEvent(const base::Context& ctx, SessionEvent* e) {
  auto r = InsertEvent(*db_, ctx, *e);
  if (!r.ok()) return r.error();
  e->ID = r->LastInsertID;
  return base::Status();
}

// Stores the events all together or not at all. The IDs are filled in while the rows are inserted,
// before the commit, so they are valid only when the call returns success.
base::Status SessionRepo::CreateEvents(const base::Context& ctx, std::vector<SessionEvent>* events) {
  // An empty list is a success and does not open a transaction.
  if (events->empty()) return base::Status();
  auto tx = BASE_TRY(db_->Begin(ctx));
  for (auto& e : *events) {
    // Goes through the transaction and not through db_, which is what ties the rows together.
    auto r = InsertEvent(*tx, ctx, e);
    if (!r.ok()) return r.error();  // the transaction rolls back as it closes
    e.ID = r->LastInsertID;
  }
  return tx->Commit();
}

// Returns the events of a session by timestamp, with the same answers as ListPhases for an empty
// or unknown session and for a read that fails.
base::Result<std::vector<SessionEvent>> SessionRepo::ListEvents(const base::Context& ctx,
                                                                const std::string& session_id) {
  std::vector<SessionEvent> out;
  base::Status st = db_->Query(ctx,
                               "SELECT id, session_id, timestamp, level, category, message_key, message, detail "
                               "FROM session_events WHERE session_id = ? ORDER BY timestamp ASC",
                               {session_id}, [&](const Row& r) -> base::Status {
                                 out.push_back(ReadEvent(r));
                                 return base::Status();
                               });
  if (!st.ok()) return ListFailure(st.error(), out.size(), "query session events");
  return out;
}

}  // namespace tarnel::sqlite
