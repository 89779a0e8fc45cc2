// The sync job queue table.
#include "pkg/infra/sqlite/sync_job_repo.h"

#include <charconv>

#include "pkg/base/format.h"
#include "pkg/base/time.h"

namespace tarnel::sqlite {

namespace {

using sync::SyncJob;

// ReadJob reads these twelve columns by position, 0 for id to 11 for finished_at, so a change of
// order here needs the same change there. It is a macro so that it joins the neighbouring string
// literals into one statement.
#define SYNC_JOB_COLUMNS \
  "id, source_id, repo_path, blob_key, status, phase, retries, error, reason, created_at, started_at, finished_at"

// Stands in for a limit of zero or less. Passed on to SQLite, LIMIT 0 would return no rows and a
// negative limit would return all of them.
constexpr int64_t kDefaultListLimit = 100;

// Status and phase sit in text columns; a value that is not a decimal
// integer is a row this repository did not write and cannot read.
base::Status ReadNumber(const Row& r, int col, const char* name, int64_t* out) {
  std::string text = r.Text(col);
  const char* end = text.data() + text.size();
  // The parse must use up the whole text: "3x" yields 3 but stops before end and is refused, as
  // are "pending" and numbers too large for int64_t.
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  if (text.empty() || ec != std::errc() || p != end) {
    return base::Errorf("sync job %s %q is not a number", name, text);
  }
  return base::Status();
}

// Fills the job column by column and stops at the first bad number, leaving it half filled.
// Callers must drop the job when this fails.
base::Status ReadJob(const Row& r, SyncJob* j) {
  j->ID = r.Int(0);
  j->SourceID = r.Int(1);
  j->RepoPath = r.Text(2);
  j->BlobKey = r.Text(3);
  BASE_RETURN_IF_ERROR(ReadNumber(r, 4, "status", &j->Status));
  BASE_RETURN_IF_ERROR(ReadNumber(r, 5, "phase", &j->Phase));
  j->Retries = r.Int(6);
  j->Error = r.Text(7);  // NULL reads as empty
  j->Reason = r.Text(8);
  j->CreatedAt = r.Int(9);
  // NULL stays apart from 0, because 0 is a time that can be stored.
  j->StartedAt = r.IsNull(10) ? std::nullopt : std::optional<int64_t>(r.Int(10));
  j->FinishedAt = r.IsNull(11) ? std::nullopt : std::optional<int64_t>(r.Int(11));
  return base::Status();
}

// The counterpart of the IsNull checks in ReadJob: an absent time is bound as NULL and reads back
// as absent.
Arg OptionalTime(const std::optional<int64_t>& t) { return t ? Arg(*t) : Arg(nullptr); }

// A row that cannot be read fails the listing with scan_op; a failure of the
// cursor after rows were read is returned as it is.
base::Result<std::vector<SyncJob>> ListJobs(DB& db, const base::Context& ctx, std::string_view sql, Args args,
                                            std::string_view op, std::string_view scan_op) {
  std::vector<SyncJob> out;
  // An error from the callback and one from the cursor arrive in the same status; this flag tells
  // them apart.
  bool scan_failed = false;
  base::Status st = db.Query(ctx, sql, args, [&](const Row& r) -> base::Status {
    SyncJob j;
    base::Status rs = ReadJob(r, &j);
    if (!rs.ok()) {
      scan_failed = true;
      return rs;
    }
    out.push_back(std::move(j));
    return base::Status();
  });
  if (st.ok()) return out;
  // Must come before the check on out: if the third row is unreadable, out already holds two jobs,
  // and the error would otherwise lose its scan_op prefix. Jobs read before a failure are not
  // returned.
  if (scan_failed) return base::Error::Wrap(scan_op, st.error());
  if (!out.empty()) return st.error();
  return base::Error::Wrap(op, st.error());
}

}  // namespace

std::shared_ptr<SyncJobRepo> NewSyncJobRepo(std::shared_ptr<DB> db) {
  return std::make_shared<SyncJobRepo>(std::move(db));
}

base::Result<std::vector<SyncJob>> SyncJobRepo::List(const base::Context& ctx, int64_t source_id) {
  return ListJobs(*db_, ctx, "SELECT " SYNC_JOB_COLUMNS " FROM sync_jobs WHERE source_id = ? ORDER BY id ASC",
                  {source_id}, "sync job list", "sync job list scan");
}

base::Result<SyncJob> SyncJobRepo::GetByID(const base::Context& ctx, int64_t id) {
  SyncJob j;
  base::Status st = db_->QueryRow(ctx, "SELECT " SYNC_JOB_COLUMNS " FROM sync_jobs WHERE id = ?", {id},
                                  [&](const Row& r) { return ReadJob(r, &j); });
  // Tested before the general case so that a missing job gets its own message rather than a
  // wrapped database error.
  if (base::Is(st, ErrNoRows)) return base::Errorf("sync job %d not found", id);
  if (!st.ok()) return base::Errorf("sync job get: %w", st.error());
  return j;
}

// Any ID already in the record is ignored; the new row's id is written to it, and only when the
// insert succeeds. The arguments are bound by position and must follow the column list.
base::Status SyncJobRepo::Create(const base::Context& ctx, SyncJob* job) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO sync_jobs (source_id, repo_path, blob_key, status, phase, retries, error, reason, "
                     "created_at, started_at, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {job->SourceID, job->RepoPath, job->BlobKey, job->Status, job->Phase, job->Retries, job->Error,
                      job->Reason, job->CreatedAt, OptionalTime(job->StartedAt), OptionalTime(job->FinishedAt)});
  if (!r.ok()) return base::Errorf("sync job create: %w", r.error());
  job->ID = r->LastInsertID;
  return base::Status();
}

// The status decides which time is stamped: 1 sets started_at, 2 to 4 set finished_at, and other
// values set neither. The time not stamped keeps its old value, so a job started again still shows
// its earlier finish.
base::Status SyncJobRepo::UpdateStatus(const base::Context& ctx, int64_t id, sync::SyncStatus status,
                                       sync::SyncPhase phase, const std::string& error_text) {
  const int64_t now = base::Now().UnixMicro();
  // Only a placeholder, since each branch below assigns the real result.
  base::Result<ExecResult> r = base::Error("unset");
  if (status == 1) {
    r = db_->Exec(ctx, "UPDATE sync_jobs SET status = ?, phase = ?, error = ?, started_at = ? WHERE id = ?",
                  {status, phase, error_text, now, id});
  } else if (status >= 2 && status <= 4) {
    r = db_->Exec(ctx, "UPDATE sync_jobs SET status = ?, phase = ?, error = ?, finished_at = ? WHERE id = ?",
                  {status, phase, error_text, now, id});
  } else {
    r = db_->Exec(ctx, "UPDATE sync_jobs SET status = ?, phase = ?, error = ? WHERE id = ?",
                  {status, phase, error_text, id});
  }
  if (!r.ok()) return base::Errorf("sync job update status: %w", r.error());
  return base::Status();
}

base::Result<std::vector<SyncJob>> SyncJobRepo::ListByStatus(const base::Context& ctx, sync::SyncStatus status,
                                                             int64_t limit) {
  if (limit <= 0) limit = kDefaultListLimit;
  return ListJobs(*db_, ctx,
                  "SELECT " SYNC_JOB_COLUMNS " FROM sync_jobs WHERE status = ? ORDER BY created_at ASC LIMIT ?",
                  {status, limit}, "sync job list by status", "sync job list by status scan");
}

// Selects the oldest queued job, marks it running and commits before handing it out. The worker id
// is unused, so the row does not record who holds the job. Jobs with equal created_at come in no
// promised order.
base::Result<std::optional<SyncJob>> SyncJobRepo::ClaimNext(const base::Context& ctx, int64_t /*worker_id*/) {
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return base::Errorf("sync job claim begin: %w", tx.error());
  SyncJob j;
  base::Status st = (*tx)->QueryRow(
      ctx, "SELECT " SYNC_JOB_COLUMNS " FROM sync_jobs WHERE status = ? ORDER BY created_at ASC LIMIT 1",
      {sync::kSyncJobQueued}, [&](const Row& r) { return ReadJob(r, &j); });
  if (base::Is(st, ErrNoRows)) return std::optional<SyncJob>();  // rolled back as the transaction closes
  if (!st.ok()) return base::Errorf("sync job claim select: %w", st.error());

  const int64_t now = base::Now().UnixMicro();
  // The update does not check the status again. It relies on the transaction holding the write
  // lock since before the select.
  auto r = (*tx)->Exec(ctx, "UPDATE sync_jobs SET status = ?, phase = 0, started_at = ? WHERE id = ?",
                       {sync::kSyncJobRunning, now, j.ID});
  if (!r.ok()) return base::Errorf("sync job claim update: %w", r.error());
  st = (*tx)->Commit();
  if (!st.ok()) return base::Errorf("sync job claim commit: %w", st.error());
  // Brings the record read before the update in line with the row, using the same now. Error and
  // retries are left as read, so a recovered job still carries its "recovered from stall" text.
  j.Status = sync::kSyncJobRunning;
  j.Phase = 0;
  j.StartedAt = now;
  return std::optional<SyncJob>(std::move(j));
}

// Only status and error change. Because created_at stays, a recovered job goes back to its old
// place in the queue, and the next ClaimNext overwrites its phase and start time. Returns how many
// jobs were put back.
base::Result<int64_t> SyncJobRepo::RecoverStalled(const base::Context& ctx) {
  auto r = db_->Exec(ctx, "UPDATE sync_jobs SET status = ?, error = 'recovered from stall' WHERE status = ?",
                     {sync::kSyncJobQueued, sync::kSyncJobRunning});
  if (!r.ok()) return base::Errorf("sync job recover stalled: %w", r.error());
  return r->RowsAffected;
}

}  // namespace tarnel::sqlite
