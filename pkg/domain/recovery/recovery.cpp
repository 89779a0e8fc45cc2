// JSON forms of the recovery records, keys in record order.
#include "pkg/domain/recovery/recovery.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::recovery {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Writers add keys to an object one by one, and the order of these calls is the order clients see.
// Put writes a key whatever its value, PutOmit drops it when the value is empty. Only the request
// has a reader as well.
Json ToJson(const RecoveryRequest& r) {
  Json j = Json::object();
  Put(j, "repo_path", r.RepoPath);
  PutOmit(j, "password", r.Password);
  return j;
}

base::Status FromJson(const Json& j, RecoveryRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "recovery.RecoveryRequest");
  jsonrec::Reader r(j);
  // The reads are chained and the status is taken once at the end, so a number under `repo_path`
  // still fails the call.
  r.Get("repo_path", &out->RepoPath).Get("password", &out->Password);
  return r.status();
}

Json ToJson(const RecoveryProgress& p) {
  Json j = Json::object();
  Put(j, "repo_path", p.RepoPath);
  Put(j, "status", p.Status);
  Put(j, "total_snapshots", p.TotalSnapshots);
  Put(j, "scanned_snapshots", p.ScannedSnapshots);
  Put(j, "indexed_files", p.IndexedFiles);
  PutOmit(j, "current_snapshot", p.CurrentSnapshot);
  PutOmit(j, "message", p.Message);
  Put(j, "sources_recovered", p.SourcesRecovered);
  PutOmit(j, "warnings", p.Warnings);
  Put(j, "started_at", p.StartedAt);
  // A FinishedAt of 0 means not finished and leaves the key out.
  PutOmit(j, "finished_at", p.FinishedAt);
  return j;
}

Json ToJson(const DetectedRepo& d) {
  Json j = Json::object();
  Put(j, "path", d.Path);
  Put(j, "has_tarnel", d.HasTarnel);
  Put(j, "encrypted", d.Encrypted);
  return j;
}

}  // namespace tarnel::recovery
