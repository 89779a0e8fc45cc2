// JSON forms of the restore records, keys in record order.
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/restore/restore.h"

namespace tarnel::restore {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

Json ToJson(const RestoreRequest& r) {
  Json j = Json::object();
  Put(j, "source_id", r.SourceID);
  Put(j, "snapshot_time", r.SnapshotTime);
  Put(j, "repo_path", r.RepoPath);
  PutOmit(j, "manifest_path", r.ManifestPath);
  Put(j, "dest_path", r.DestPath);
  Put(j, "mode", r.Mode);
  // An empty list is no list: null, as the whole-snapshot request carries it.
  if (r.RelPaths.empty()) {
    j["rel_paths"] = nullptr;
  } else {
    j["rel_paths"] = r.RelPaths;
  }
  Put(j, "conflict", r.Conflict);
  Put(j, "preserve_perms", r.PreservePerms);
  return j;
}

Json ToJson(const RestoreFileError& e) {
  Json j = Json::object();
  Put(j, "rel_path", e.RelPath);
  Put(j, "error", e.Error);
  Put(j, "phase", e.Phase);
  return j;
}

Json ToJson(const RestoreTask& t) {
  Json j = Json::object();
  Put(j, "id", t.ID);
  // The nested request goes through its own overload, so a task for a whole snapshot also carries
  // rel_paths as null inside "request".
  j["request"] = ToJson(t.Request);
  Put(j, "status", t.Status);
  Put(j, "total_files", t.TotalFiles);
  Put(j, "restored_files", t.RestoredFiles);
  Put(j, "failed_files", t.FailedFiles);
  Put(j, "skipped_files", t.SkippedFiles);
  Put(j, "total_bytes", t.TotalBytes);
  Put(j, "restored_bytes", t.RestoredBytes);
  // With no errors the key is left out altogether, unlike rel_paths, which stays present as null.
  // Otherwise the array keeps the order of the task's list.
  if (!t.Errors.empty()) {
    Json errs = Json::array();
    for (const auto& e : t.Errors) errs.push_back(ToJson(e));
    j["errors"] = std::move(errs);
  }
  PutOmit(j, "error_kind", t.ErrorKind);
  // Presence is tested, not the value: a start time of 0 is still written, while a task that has
  // not started has no such key.
  if (t.StartedAt) Put(j, "started_at", *t.StartedAt);
  if (t.FinishedAt) Put(j, "finished_at", *t.FinishedAt);
  PutOmit(j, "current_file", t.CurrentFile);
  PutOmit(j, "bytes_per_second", t.BytesPerSecond);
  PutOmit(j, "estimated_eta_sec", t.EstimatedETASec);
  return j;
}

// Only requests are read back; tasks and file errors are only written. When the input is not an
// object, *out is left untouched.
base::Status FromJson(const Json& j, RestoreRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "restore.RestoreRequest");
  jsonrec::Reader r(j);
  // The keys must match those the request's ToJson writes. Get receives pointers straight into
  // *out with no temporary in between, so callers should use *out only after an ok status.
  r.Get("source_id", &out->SourceID)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("repo_path", &out->RepoPath)
      .Get("manifest_path", &out->ManifestPath)
      .Get("dest_path", &out->DestPath)
      .Get("mode", &out->Mode)
      .Get("rel_paths", &out->RelPaths)
      .Get("conflict", &out->Conflict)
      .Get("preserve_perms", &out->PreservePerms);
  // One status answers for the whole chain, since no single Get is checked on its own.
  return r.status();
}

}  // namespace tarnel::restore
