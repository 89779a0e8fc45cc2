// The repository import family's endpoints (see repo_import_endpoints.h).
#include "pkg/api/repositories/repo_import_endpoints.h"

#include <chrono>
#include <string>
#include <vector>

#include "ombrel-core/simple/cloud_id.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/source/service.h"

namespace tarnel::api {

namespace {

using base::Json;

// Body fields by their JSON type: absent or null leaves the default; a
// value of another type makes the body one of the wrong shape (false).
template <class T>
bool field(const Json& b, const char* key, T* out) {
  return base::JsonGet(b, key, out).ok();
}

// The repository fields that scan and import share.
bool readRepoFields(const Json& b, std::string* type, std::string* path, int64_t* backend, std::string* base) {
  return field(b, "type", type) && field(b, "path", path) && field(b, "backend_id", backend) &&
         field(b, "base_path", base);
}

// A client-given cloud id names folders inside the repository: it must be
// the two-segment "<device>/<source>" form before any service sees it.
bool badCloudID(http::ResponseWriter& w, const std::string& id) {
  auto st = ombrel::simple::validateSourceCloudID(id);
  if (st.ok()) return false;
  writeError(w, 400, "bad_request", st.message());
  return true;
}

// Logs a failed service call under its own text and answers 500.
void serviceFailed(http::ResponseWriter& w, const char* what, const base::Error& err) {
  base::Log().Error(what, {{"component", "api"}, {"error", err.message()}});
  writeError(w, 500, "internal_error", err.message());
}

template <class T>
Json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& i : items) out.push_back(source::ToJson(i));
  return out;
}

// The collection after a source's data went: the default safety set with
// no margin, no trash retention, the post-backup check skipped and force
// on. The 5-minute minimum blob age stays in force: on a repository shared
// with another device, blobs uploaded there before their manifest would
// otherwise be swept.
retention::SafetyParams postDeleteParams() {
  auto p = retention::DefaultSafetyParams();
  p.MarginBetweenGC = retention::Duration{0};
  p.TrashRetention = retention::Duration{0};
  p.SkipPostBackupCheck = true;
  p.Force = true;
  return p;
}

constexpr auto kPostDeleteDelay = std::chrono::seconds(3);
constexpr auto kPostDeleteLimit = std::chrono::hours(1);

}  // namespace

void RepoImportEndpoints::handleRepoSourcesScan(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  source::ScanRepoParams p;
  if (!readRepoFields(*body, &p.Type, &p.Path, &p.BackendID, &p.BasePath)) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (auto nb = body->find("new_backend"); nb != body->end() && !nb->is_null()) {
    source::NewCloudBackendConfig c;
    bool ok = nb->is_object() && field(*nb, "type", &c.Type) && field(*nb, "name", &c.Name) &&
              field(*nb, "endpoint", &c.Endpoint) && field(*nb, "region", &c.Region) &&
              field(*nb, "bucket", &c.Bucket) && field(*nb, "access_key", &c.AccessKey) &&
              field(*nb, "secret_key", &c.SecretKey) && field(*nb, "url", &c.URL) &&
              field(*nb, "username", &c.Username) && field(*nb, "password", &c.Password);
    if (!ok) {
      writeError(w, 400, "bad_request", "Invalid new_backend config");
      return;
    }
    p.NewBackend = std::move(c);
  }
  if (!d_.imports) {
    writeError(w, 503, "service_unavailable", "repository import service not available");
    return;
  }
  auto res = d_.imports->ScanRepoSources(r.ctx, p);
  if (!res.ok()) {
    serviceFailed(w, "repo scan", res.error());
    return;
  }
  const auto& dev = res->CurrentDevice;
  writeJSON(w, 200,
            {{"sources", listOrNull(res->Sources)},
             {"current_device", {{"device_id", dev.DeviceID}, {"hostname", dev.Hostname}, {"os", dev.OS}}}});
}

void RepoImportEndpoints::handleRepoImport(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  source::ImportRepoParams p;
  if (!readRepoFields(*body, &p.Type, &p.Path, &p.BackendID, &p.BasePath) || !field(*body, "cloud_ids", &p.CloudIDs) ||
      !field(*body, "password", &p.Password)) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (p.CloudIDs.empty()) {
    writeError(w, 400, "bad_request", "cloud_ids is required");
    return;
  }
  for (const auto& id : p.CloudIDs) {
    if (badCloudID(w, id)) return;
  }
  if (!d_.imports) {
    writeError(w, 503, "service_unavailable", "repository import service not available");
    return;
  }
  auto res = d_.imports->ImportRepoSources(r.ctx, p);
  if (!res.ok()) {
    serviceFailed(w, "repo import", res.error());
    return;
  }
  writeJSON(w, 200, {{"imported", listOrNull(res->Imported)}, {"count", res->Count}});
}

void RepoImportEndpoints::handleRepoDeleteSourceData(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  std::string repoPath, cloudID;
  if (!field(*body, "repo_path", &repoPath) || !field(*body, "cloud_id", &cloudID)) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (repoPath.empty() || cloudID.empty()) {
    writeError(w, 400, "bad_request", "repo_path and cloud_id are required");
    return;
  }
  if (badCloudID(w, cloudID)) return;
  if (!d_.retention) {
    writeError(w, 500, "internal_error", "retention service not available");
    return;
  }
  auto deleted = d_.retention->DeleteSourceDataByCloudID(r.ctx, repoPath, cloudID);
  if (!deleted.ok()) {
    serviceFailed(w, "delete source data", deleted.error());
    return;
  }
  // Started also when nothing was deleted.
  startPostDeleteGC(repoPath);
  writeJSON(w, 200, {{"deleted", *deleted}});
}

void RepoImportEndpoints::startPostDeleteGC(const std::string& repo_path) {
  base::Go(
      base::Context::Background(),
      [retention = d_.retention, clock = d_.clock, repo_path](const base::Context& bg) {
        if (clock && !clock->Sleep(bg, kPostDeleteDelay)) return;
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPostDeleteLimit);
        auto res = retention->RunGCWithParamsQueued(ctx, repo_path, postDeleteParams());
        cancel();
        if (!res.ok()) {
          base::Log().Warn("post-delete GC failed",
                           {{"component", "api"}, {"repo", repo_path}, {"error", res.error().message()}});
        }
      },
      [](const std::string& what) {
        base::Log().Info("post-delete GC crashed", {{"component", "repo-delete-source"}, {"panic", what}});
      });
}

}  // namespace tarnel::api
