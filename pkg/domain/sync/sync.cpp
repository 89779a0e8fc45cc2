// JSON forms of the pending sync and sync job records and of the
// sync-control service's status records.
#include "pkg/domain/sync/sync.h"

#include <algorithm>

#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/sync/service.h"

namespace tarnel::sync {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Keys are added in the same order as WriteJson emits them, because the two texts must be
// identical; a field added, moved or made optional here needs the same change there.
Json ToJson(const PendingSync& p) {
  Json j = Json::object();
  Put(j, "id", p.ID);
  Put(j, "source_id", p.SourceID);
  Put(j, "repo_path", p.RepoPath);
  Put(j, "snapshot_timestamp", p.SnapshotTimestamp);
  Put(j, "status", p.Status);
  Put(j, "retry_count", p.RetryCount);
  // Presence decides, not the value: a retry time of 0 is still written, and only an unset one
  // drops the key.
  if (p.LastRetryAt) j["last_retry_at"] = *p.LastRetryAt;
  PutOmit(j, "error_msg", p.ErrorMsg);
  PutOmit(j, "error_kind", p.ErrorKind);
  Put(j, "created_at", p.CreatedAt);
  return j;
}

void WriteJson(base::JsonWriter& w, const PendingSync& p) {
  w.BeginObject();
  w.Key("id").Int(p.ID);
  w.Key("source_id").Int(p.SourceID);
  w.Key("repo_path").String(p.RepoPath);
  w.Key("snapshot_timestamp").String(p.SnapshotTimestamp);
  w.Key("status").String(p.Status);
  w.Key("retry_count").Int(p.RetryCount);
  if (p.LastRetryAt) w.Key("last_retry_at").Int(*p.LastRetryAt);
  // Matches PutOmit in ToJson, which leaves the key out for an empty text.
  if (!p.ErrorMsg.empty()) w.Key("error_msg").String(p.ErrorMsg);
  if (!p.ErrorKind.empty()) w.Key("error_kind").String(p.ErrorKind);
  w.Key("created_at").Int(p.CreatedAt);
  w.EndObject();
}

// An absent or null last_retry_at leaves out->LastRetryAt as it was, so a reused record keeps its
// old retry time; pass a fresh one.
base::Status FromJson(const Json& j, PendingSync* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "sync.PendingSync");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("source_id", &out->SourceID)
      .Get("repo_path", &out->RepoPath)
      .Get("snapshot_timestamp", &out->SnapshotTimestamp)
      .Get("status", &out->Status)
      .Get("retry_count", &out->RetryCount);
  // The number is read into a plain integer first and stored only if that read succeeded, so a
  // value of the wrong type fails the call without setting a retry time of 0.
  if (const Json* v = base::JsonFind(j, "last_retry_at"); v && !v->is_null() && r.ok()) {
    int64_t t = 0;
    r.Get("last_retry_at", &t);
    if (r.ok()) out->LastRetryAt = t;
  }
  r.Get("error_msg", &out->ErrorMsg).Get("created_at", &out->CreatedAt).Get("error_kind", &out->ErrorKind);
  return r.status();
}

Json ToJson(const SyncJob& job) {
  Json j = Json::object();
  Put(j, "id", job.ID);
  Put(j, "source_id", job.SourceID);
  Put(j, "repo_path", job.RepoPath);
  Put(j, "blob_key", job.BlobKey);
  Put(j, "status", job.Status);
  Put(j, "phase", job.Phase);
  Put(j, "retries", job.Retries);
  PutOmit(j, "error", job.Error);
  PutOmit(j, "reason", job.Reason);
  Put(j, "created_at", job.CreatedAt);
  // A job not yet started or finished has no such key, rather than a 0 or null.
  if (job.StartedAt) j["started_at"] = *job.StartedAt;
  if (job.FinishedAt) j["finished_at"] = *job.FinishedAt;
  return j;
}

Json ToJson(const SyncRepoStatus& s) {
  Json j = Json::object();
  Put(j, "repo_path", s.RepoPath);
  Put(j, "paused", s.Paused);
  Put(j, "queued_jobs", s.QueuedJobs);
  Put(j, "syncing_jobs", s.SyncingJobs);
  Put(j, "failed_jobs", s.FailedJobs);
  if (s.LastSyncAt) j["last_sync_at"] = *s.LastSyncAt;
  Put(j, "backfill_status", s.BackfillStatus);
  Put(j, "backfill_percent", s.BackfillPercent);
  return j;
}

Json ToJson(const PendingSyncSummary& s) {
  Json j = Json::object();
  Put(j, "pending", s.Pending);
  Put(j, "syncing", s.Syncing);
  Put(j, "complete", s.Complete);
  Put(j, "abandoned", s.Abandoned);
  Put(j, "total", s.Total);
  return j;
}

bool IsStaleSyncing(const PendingSync& p, base::Time now) {
  // An entry never retried falls back to 0, so its creation time wins. Created 120 minutes ago but
  // retried 5 minutes ago, it counts as 5 minutes old and is not stale.
  const int64_t last = std::max(p.CreatedAt, p.LastRetryAt.value_or(0));
  // The comparison includes equality: an entry last touched exactly 30 minutes ago is already
  // stale.
  return last <= now.Add(-kStaleSyncingAge).UnixMicro();
}

}  // namespace tarnel::sync
