/*
 * Turns the cross-repository records into JSON and reads three of them back: alerts, cloud
 * backends and configuration snapshots. Writers build an object key by key, and each reader must
 * use the same key names as its writer. Readers first check the kind of the value, then fill the
 * caller's record field by field, returning the first failure they meet as a status. The two
 * result records are written here but have no reader.
 */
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
  // An empty list is written as null and not as []. The readers leave a field alone on null, so a
  // default record still comes back with an empty list.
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
  // From here on, empty values are left out of the object, while id, type and name are always
  // written.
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
  // The array is built through the backend writer above, but is used only when there are backends;
  // otherwise the key holds null, like sources and settings.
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

namespace {

// Null is let through as well as an object, so reading a null record is not an error at this
// check. The type name is used only for the error text.
base::Status requireObject(const Json& j, std::string_view type) {
  if (j.is_object() || j.is_null()) return base::OkStatus();
  return jsonrec::NotAnObject(j, type);
}

}  // namespace

base::Status FromJson(const Json& j, Alert* out) {
  BASE_RETURN_IF_ERROR(requireObject(j, "crossrepo.Alert"));
  jsonrec::Reader r(j);
  r.Get("source_id", &out->SourceID)
      .Get("source_name", &out->SourceName)
      .Get("repo_path", &out->RepoPath)
      .Get("repo_tag", &out->RepoTag)
      .Get("missing_count", &out->MissingCount)
      .Get("total_count", &out->TotalCount)
      .Get("missing_list", &out->MissingList)
      .Get("detected_at", &out->DetectedAt);
  // The chain of Get calls has no checks in between, so this status is where a value of the wrong
  // type comes to light.
  return r.status();
}

base::Status FromJson(const Json& j, SnapshotCloudBackend* out) {
  BASE_RETURN_IF_ERROR(requireObject(j, "crossrepo.SnapshotCloudBackend"));
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("type", &out->Type)
      .Get("name", &out->Name)
      .Get("endpoint", &out->Endpoint)
      .Get("region", &out->Region)
      .Get("bucket", &out->Bucket)
      .Get("url", &out->URL)
      .Get("base_path", &out->BasePath)
      .Get("insecure_tls", &out->InsecureTLS);
  return r.status();
}

// The record is filled as reading goes on, so after an error it may hold some new fields and some
// old ones. Callers should use it only when the status is ok.
base::Status FromJson(const Json& j, ConfigSnapshot* out) {
  BASE_RETURN_IF_ERROR(requireObject(j, "crossrepo.ConfigSnapshot"));
  jsonrec::Reader r(j);
  r.Get("version", &out->Version).Get("created_at", &out->CreatedAt).Get("settings", &out->Settings);
  // Stops here on a bad scalar or settings value, before the two lists are touched.
  BASE_RETURN_IF_ERROR(r.status());
  if (const Json* sources = base::JsonFind(j, "sources"); sources && !sources->is_null()) {
    if (!sources->is_array()) return jsonrec::NotAnObject(*sources, "[]crossrepo.configSnapshotSource");
    // Clearing first makes the file's list replace what the record held. This happens only when
    // the key is present and not null, so [] empties the list while null keeps it.
    out->Sources.clear();
    for (const auto& s : *sources) {
      // Sources are kept as raw JSON, so their keys are not checked. A null entry is refused here,
      // whereas a null cloud backend below gets past requireObject.
      if (!s.is_object()) return jsonrec::NotAnObject(s, "crossrepo.configSnapshotSource");
      out->Sources.push_back(s);
    }
  }
  if (const Json* clouds = base::JsonFind(j, "cloud_backends"); clouds && !clouds->is_null()) {
    if (!clouds->is_array()) return jsonrec::NotAnObject(*clouds, "[]crossrepo.SnapshotCloudBackend");
    out->CloudBackends.clear();
    for (const auto& c : *clouds) {
      // A fresh backend per entry matters because missing keys leave fields unchanged. With a
      // shared one, an entry without a region would take over the region of the entry before it.
      SnapshotCloudBackend b;
      BASE_RETURN_IF_ERROR(FromJson(c, &b));
      out->CloudBackends.push_back(std::move(b));
    }
  }
  return base::OkStatus();
}

}  // namespace tarnel::crossrepo
