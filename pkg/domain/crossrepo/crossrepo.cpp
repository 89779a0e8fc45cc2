#include "pkg/domain/crossrepo/crossrepo.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::crossrepo {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

Json ToJson(const Alert& a) {
  Json j = Json::object();
  Put(j, "source_id", a.SourceID);
  Put(j, "source_name", a.SourceName);
  Put(j, "repo_path", a.RepoPath);
  Put(j, "repo_tag", a.RepoTag);
  Put(j, "missing_count", a.MissingCount);
  Put(j, "total_count", a.TotalCount);
  j["missing_list"] = a.MissingList.empty() ? Json() : Json(a.MissingList);
  Put(j, "detected_at", a.DetectedAt);
  return j;
}

Json ToJson(const GuardResult& r) {
  Json j = Json::object();
  Put(j, "replicated", r.Replicated);
  Put(j, "cleaned", r.Cleaned);
  Put(j, "recovered", r.Recovered);
  Put(j, "alerts", r.Alerts);
  return j;
}

Json ToJson(const SnapshotCloudBackend& b) {
  Json j = Json::object();
  Put(j, "id", b.ID);
  Put(j, "type", b.Type);
  Put(j, "name", b.Name);
  PutOmit(j, "endpoint", b.Endpoint);
  PutOmit(j, "region", b.Region);
  PutOmit(j, "bucket", b.Bucket);
  PutOmit(j, "url", b.URL);
  PutOmit(j, "base_path", b.BasePath);
  PutOmit(j, "insecure_tls", b.InsecureTLS);
  return j;
}

Json ToJson(const ConfigSnapshot& s) {
  Json j = Json::object();
  Put(j, "version", s.Version);
  Put(j, "created_at", s.CreatedAt);
  j["sources"] = s.Sources.empty() ? Json() : Json(s.Sources);
  Json clouds = Json::array();
  for (const auto& b : s.CloudBackends) clouds.push_back(ToJson(b));
  j["cloud_backends"] = s.CloudBackends.empty() ? Json() : clouds;
  j["settings"] = s.Settings.empty() ? Json() : Json(s.Settings);
  return j;
}

Json ToJson(const ConfigRestoreResult& r) {
  Json j = Json::object();
  Put(j, "sources_created", r.SourcesCreated);
  Put(j, "clouds_created", r.CloudsCreated);
  Put(j, "clouds_updated", r.CloudsUpdated);
  Put(j, "keys_restored", r.KeysRestored);
  Put(j, "keys_skipped", r.KeysSkipped);
  return j;
}

}  // namespace tarnel::crossrepo
