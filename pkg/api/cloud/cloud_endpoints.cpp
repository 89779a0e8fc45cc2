/*
 * Serves the cloud backend routes by turning JSON bodies into requests for the cloud service and
 * its records back into a summary without credentials. A handler returns at the first check that
 * fails, after an error answer has been written. Paths below the backends prefix enter through
 * handleCloudBackendByID, which splits them by suffix and method into reconnect, read, replace and
 * delete. Where the backend store changed, configChanged runs before the answer is written. Create
 * and reconnect close an OAuth2 session only after the service has taken its tokens. The
 * dependencies in d_ are the only shared state, and no handler changes them once the constructor
 * has run.
 */
#include "pkg/api/cloud/cloud_endpoints.h"

#include <map>
#include <nlohmann/json.hpp>

#include "pkg/api/cloud/oauth2_endpoints.h"
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/cloud/oauth2_flows.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/platform/host.h"

namespace tarnel::api {

using maintenance::requireMethod;

namespace {

constexpr std::string_view kBackendsPrefix = "/api/v1/cloud/backends/";
// This prefix begins with kBackendsPrefix, so the router has to send such paths to the clear-cache
// handler. In handleCloudBackendByID the rest "clear-cache/5" would be read as a backend id.
constexpr std::string_view kClearCachePrefix = "/api/v1/cloud/backends/clear-cache/";
constexpr std::string_view kReconnectSuffix = "/reconnect";

base::Logger CloudLog() { return base::Log().With({{"component", "api"}}); }

// An integer key of a body: 0 when absent or null; false when it holds
// anything but an integer (the body then does not decode).
bool intKey(const base::Json& body, const char* key, int64_t* out) {
  *out = 0;
  // find on a JSON value that is not an object gives end(), so a body such as an array reads here
  // as one without the key.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // The check goes by the JSON type and nothing is converted: 7 passes, while 7.0 and "7" are
  // refused.
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  *out = it->get<int64_t>();
  return true;
}

// A text key of a body: "" when absent or null; false for another type.
bool textKey(const base::Json& body, const char* key, std::string* out) {
  // Cleared before the checks, so the caller holds "" and no old text when the result is false.
  out->clear();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Shared by bodies that do not parse and bodies with a key of the wrong type, so a client sees the
// same 400 for both.
void invalidBody(http::ResponseWriter& w) { writeError(w, 400, "bad_request", "Invalid JSON body"); }

void invalidSession(http::ResponseWriter& w) {
  writeError(w, 400, "oauth2_session_invalid",
             "OAuth2 session not found, expired, or incomplete. Please re-authorize.");
}

void invalidID(http::ResponseWriter& w) { writeError(w, 400, "bad_request", "Invalid backend ID"); }

// The configuration of a stored backend as a request, with its credentials
// and without tokens (the reconnect adds them).
cloud::CloudBackendCreateRequest requestFromStored(const cloud::CloudBackendInfo& b) {
  // AccessToken, RefreshToken and TokenExpiry keep their defaults. A setting added to the record
  // has to be copied here as well, or a PATCH and a reconnect would hand it to Update empty.
  cloud::CloudBackendCreateRequest q;
  q.Type = b.Type;
  q.Name = b.Name;
  q.Endpoint = b.Endpoint;
  q.Region = b.Region;
  q.Bucket = b.Bucket;
  q.AccessKey = b.AccessKey;
  q.SecretKey = b.SecretKey;
  q.URL = b.URL;
  q.Username = b.Username;
  q.Password = b.Password;
  q.Host = b.Host;
  q.Port = b.Port;
  q.PrivateKey = b.PrivateKey;
  q.BasePath = b.BasePath;
  q.InsecureTLS = b.InsecureTLS;
  q.ClientID = b.ClientID;
  q.ClientSecret = b.ClientSecret;
  return q;
}

// Whether a repository path lies on backend id.
bool onBackend(const std::string& path, int64_t id) { return repository::ParseCloudPath(path).BackendID == id; }

}  // namespace

// Names each key it shows instead of removing secrets from a full dump, so a field added to the
// record stays out of the answers until it is listed here. The token flag is copied as it stands:
// callers set b.HasToken from the credential read first.
base::Json cloudBackendSummary(const cloud::CloudBackendInfo& b) {
  base::Json j = base::Json::object();
  j["id"] = b.ID;
  j["type"] = b.Type;
  j["name"] = b.Name;
  j["endpoint"] = b.Endpoint;
  j["region"] = b.Region;
  j["bucket"] = b.Bucket;
  j["url"] = b.URL;
  j["host"] = b.Host;
  j["port"] = b.Port;
  j["base_path"] = b.BasePath;
  j["created_at"] = b.CreatedAt;
  j["has_token"] = b.HasToken;
  return j;
}

base::Json maskCloudBackendInfos(const std::vector<cloud::CloudBackendInfo>& list) {
  // A default Json is null, so the array is made explicitly to keep an empty list from being
  // answered as null.
  base::Json out = base::Json::array();
  for (const auto& b : list) out.push_back(cloudBackendSummary(b));
  return out;
}

// Fills in the host-key confirmation once, so handleCloudTrustHostKey can call it without testing
// for an empty function. A function passed in the deps takes precedence, which lets a caller
// replace the network access.
CloudEndpoints::CloudEndpoints(CloudDeps deps) : d_(std::move(deps)) {
  if (!d_.trustHostKey) {
    d_.trustHostKey = [](const base::Context& ctx, const std::string& host, int port, const std::string& fingerprint) {
      return cloud::TrustSFTPHostKeyChecked(ctx, host, port, fingerprint);
    };
  }
}

// Writes the 503 itself, so a caller just returns on false. Handlers call it before they
// dereference d_.cloud.
bool CloudEndpoints::available(http::ResponseWriter& w) const {
  if (d_.cloud) return true;
  writeError(w, 503, "service_unavailable", "Cloud service not available");
  return false;
}

// Takes the record by value because it overwrites the token flag. When the credential read fails,
// the flag stays as the record had it and the summary is still answered.
base::Json CloudEndpoints::summary(const base::Context& ctx, cloud::CloudBackendInfo b) const {
  // The service's plain reads leave the token flag to the credential form.
  if (auto cred = d_.cloud->GetByIDWithCredentials(ctx, b.ID); cred.ok()) b.HasToken = cred->HasToken;
  return cloudBackendSummary(b);
}

// Runs the callback on the request's own task, so a slow callback delays the answer that follows
// it.
void CloudEndpoints::configChanged() const {
  if (d_.onConfigChange) d_.onConfigChange();
}

void CloudEndpoints::handleCloudBackends(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    if (!d_.cloud) {
      writeJSON(w, 200, base::Json::array());
      return;
    }
    auto list = d_.cloud->List(r.ctx);
    if (!list.ok()) {
      CloudLog().Error("list cloud backends", {{"error", list.error()}});
      writeError(w, 500, "internal_error", list.error().message());
      return;
    }
    // Costs one extra read per backend: three backends mean one List and three credential reads. A
    // failed read leaves that entry's flag alone and does not fail the list.
    for (auto& b : *list) {
      if (auto cred = d_.cloud->GetByIDWithCredentials(r.ctx, b.ID); cred.ok()) b.HasToken = cred->HasToken;
    }
    writeJSON(w, 200, maskCloudBackendInfos(*list));
    return;
  }
  if (r.method == "POST") {
    createBackend(w, r);
    return;
  }
  writeError(w, 405, "method_not_allowed", "Method not allowed");
}

// Checks the body before the service, so a bad request gets its 400 even where no cloud service is
// configured. The session's tokens are merged into the request before Create sees it.
void CloudEndpoints::createBackend(http::ResponseWriter& w, http::Request& r) {
  auto body = parseJSONBody(r);
  cloud::CloudBackendCreateRequest req;
  std::string sessionID;
  if (!body.ok() || !cloud::FromJson(*body, &req).ok() || !textKey(*body, "oauth2_session_id", &sessionID)) {
    invalidBody(w);
    return;
  }
  if (req.Type.empty() || req.Name.empty()) {
    writeError(w, 400, "bad_request", "type and name are required");
    return;
  }
  if (!available(w)) return;
  auto sessions = d_.sessions ? d_.sessions->oauthSessions() : nullptr;
  // The session id is no part of the backend request, which is why it is read from the body
  // separately. An id that cannot be applied stops the create before anything is stored.
  if (!sessionID.empty() && !applyOAuth2SessionToken(sessions.get(), sessionID, &req)) {
    invalidSession(w);
    return;
  }
  // Logged after the session was applied, so the flags describe the tokens about to be stored.
  // Secrets are logged as present or absent and not by value.
  CloudLog().Info("Cloud backend create", {{"type", req.Type},
                                           {"name", req.Name},
                                           {"has_access_token", !req.AccessToken.empty()},
                                           {"has_refresh_token", !req.RefreshToken.empty()},
                                           {"has_client_id", !req.ClientID.empty()},
                                           {"token_expiry", req.TokenExpiry}});
  auto created = d_.cloud->Create(r.ctx, req);
  if (!created.ok()) {
    CloudLog().Error("create cloud backend", {{"error", created.error()}});
    writeError(w, 500, "internal_error", created.error().message());
    return;
  }
  // A failed create has returned by now with the session still open, so the client can try again
  // with the same session id.
  if (!sessionID.empty() && sessions) sessions->CloseSession(sessionID);
  configChanged();
  // The service may answer with a backend that already existed for the same storage. That case
  // also ends in 201, with the existing id.
  writeJSON(w, 201, summary(r.ctx, *created));
}

void CloudEndpoints::handleCloudBackendByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = std::string_view(r.path).substr(kBackendsPrefix.size());
  // The suffix is 10 characters long, so the size test guarantees the subtraction cannot wrap. For
  // "99/reconnect", 12 characters, the id text is the first 2, "99". This test comes before the id
  // is parsed, because the whole rest is not a number.
  if (rest.size() > 9 && rest.ends_with(kReconnectSuffix)) {
    handleCloudBackendReconnect(w, r, rest.substr(0, rest.size() - kReconnectSuffix.size()));
    return;
  }
  auto [id, ok] = parsePathID(rest);
  if (!ok) {
    invalidID(w);
    return;
  }
  // Comes after the id check and before the service check: POST on id 7 is a 405 whether or not
  // the backend exists, while a bad id is a 400 for any method.
  if (r.method != "GET" && r.method != "PUT" && r.method != "PATCH" && r.method != "DELETE") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  if (!available(w)) return;
  if (r.method == "GET") {
    // Any error of the read is answered as 404, not only a missing record.
    auto b = d_.cloud->GetByID(r.ctx, id);
    if (!b.ok()) {
      writeError(w, 404, "backend_not_found", base::Format("Cloud backend %d not found", id));
      return;
    }
    writeJSON(w, 200, summary(r.ctx, *b));
  } else if (r.method == "DELETE") {
    deleteBackend(w, r, id);
  } else {
    replaceBackend(w, r, id);
  }
}

// Serves both PUT and PATCH. A PUT hands the body to the service as it came; a PATCH is first laid
// over the stored settings. The body is decoded once for both, so a malformed PATCH is refused
// before the store is read.
void CloudEndpoints::replaceBackend(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto body = parseJSONBody(r);
  cloud::CloudBackendCreateRequest req;
  if (!body.ok() || !cloud::FromJson(*body, &req).ok()) {
    invalidBody(w);
    return;
  }
  // A PATCH changes the keys it carries: the stored settings with those
  // keys over them (a PATCH with a name alone renames).
  if (r.method == "PATCH") {
    // Read with credentials because requestFromStored copies them into the merged request.
    auto stored = d_.cloud->GetByIDWithCredentials(r.ctx, id);
    if (!stored.ok()) {
      CloudLog().Error("update cloud backend", {{"backend_id", id}, {"error", stored.error()}});
      writeError(w, 500, "internal_error", stored.error().message());
      return;
    }
    base::Json merged = cloud::ToJson(requestFromStored(*stored));
    // Replaces whole values at the top level. With stored name "old" and region "eu", the body
    // {"name":"new"} gives name "new" and region "eu".
    for (const auto& [key, value] : body->items()) merged[key] = value;
    // Drops what the first decoding filled in, so the request comes from the merged settings
    // alone.
    req = {};
    if (!cloud::FromJson(merged, &req).ok()) {
      invalidBody(w);
      return;
    }
  }
  // The service keeps what the request leaves empty (secrets, tokens,
  // object lock) and refuses a change of type.
  if (auto st = d_.cloud->Update(r.ctx, id, req); !st.ok()) {
    // A change of type is the client's mistake and gets a 400. Other errors of the update are
    // logged and answered as 500.
    if (base::Is(st.error(), cloud::ErrBackendTypeChange)) {
      writeError(w, 400, "bad_request", st.error().message());
      return;
    }
    CloudLog().Error("update cloud backend", {{"backend_id", id}, {"error", st.error()}});
    writeError(w, 500, "internal_error", st.error().message());
    return;
  }
  configChanged();
  auto b = d_.cloud->GetByID(r.ctx, id);
  // The update is already stored at this point, so a failed read back is not reported as an error.
  // The client gets a plain confirmation instead of the summary.
  if (!b.ok()) {
    base::Json j = base::Json::object();
    j["updated"] = true;
    writeJSON(w, 200, j);
    return;
  }
  writeJSON(w, 200, summary(r.ctx, *b));
}

// Works from the dependants inwards: sources are detached from a repository, the repository is
// removed, and the backend record goes last. Trouble with a single repository is logged and does
// not stop the delete.
void CloudEndpoints::deleteBackend(http::ResponseWriter& w, http::Request& r, int64_t id) {
  std::vector<std::string> removed;
  if (d_.repositories) {
    auto repos = d_.repositories->List(r.ctx);
    // The loop runs over a copy of the list, so removing repositories inside it does not disturb
    // the iteration. If the list cannot be read it counts as empty and the backend is still
    // deleted.
    for (const auto& repo : repos.ok() ? *repos : std::vector<repository::Repository>{}) {
      if (!onBackend(repo.Path, id)) continue;
      if (d_.sources) {
        if (auto det = d_.sources->DetachRepository(r.ctx, repo.Path); !det.ok()) {
          CloudLog().Warn("detach repository of deleted cloud backend", {{"path", repo.Path}, {"error", det.error()}});
        }
      }
      if (auto st = d_.repositories->Remove(r.ctx, repo.Path); !st.ok()) {
        CloudLog().Warn("remove repository of deleted cloud backend", {{"path", repo.Path}, {"error", st.error()}});
        // Skips the entry below, so removed names just the repositories that are really gone.
        continue;
      }
      removed.push_back(repo.Path);
    }
  }
  if (auto st = d_.cloud->Delete(r.ctx, id); !st.ok()) {
    CloudLog().Error("delete cloud backend", {{"backend_id", id}, {"error", st.error()}});
    writeError(w, 500, "internal_error", st.error().message());
    return;
  }
  configChanged();
  base::Json j = base::Json::object();
  j["deleted"] = true;
  // The key is left out when no repository was removed, so clients must not rely on its presence.
  if (!removed.empty()) j["removed_repositories"] = removed;
  writeJSON(w, 200, j);
}

// Stores new tokens on an existing backend and then marks its unreachable repositories as
// reachable. The method is checked before the id is parsed, so a GET is a 405 even for an unknown
// backend.
void CloudEndpoints::handleCloudBackendReconnect(http::ResponseWriter& w, http::Request& r, std::string_view idText) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  auto [id, ok] = parsePathID(idText);
  if (!ok) {
    invalidID(w);
    return;
  }
  auto body = parseJSONBody(r);
  std::string access, refresh, sessionID;
  int64_t expiry = 0;
  if (!body.ok() || !textKey(*body, "access_token", &access) || !textKey(*body, "refresh_token", &refresh) ||
      !intKey(*body, "token_expiry", &expiry) || !textKey(*body, "oauth2_session_id", &sessionID)) {
    invalidBody(w);
    return;
  }
  if (!available(w)) return;
  auto stored = d_.cloud->GetByIDWithCredentials(r.ctx, id);
  if (!stored.ok()) {
    writeError(w, 404, "backend_not_found", base::Format("Cloud backend %d not found", id));
    return;
  }
  cloud::CloudBackendCreateRequest req = requestFromStored(*stored);
  // The tokens of the body go in first and a session is applied after them. Empty ones are passed
  // on empty, which the service takes as keeping what it has.
  req.AccessToken = access;
  req.RefreshToken = refresh;
  req.TokenExpiry = expiry;
  auto sessions = d_.sessions ? d_.sessions->oauthSessions() : nullptr;
  if (!sessionID.empty() && !applyOAuth2SessionToken(sessions.get(), sessionID, &req)) {
    invalidSession(w);
    return;
  }
  if (auto st = d_.cloud->Update(r.ctx, id, req); !st.ok()) {
    CloudLog().Error("reconnect cloud backend", {{"backend_id", id}, {"error", st.error()}});
    writeError(w, 500, "internal_error", st.error().message());
    return;
  }
  // Closed only once the update succeeded, so a failed reconnect can be repeated with the same
  // session.
  if (!sessionID.empty() && sessions) sessions->CloseSession(sessionID);
  int64_t recovered = 0;
  if (d_.repositories) {
    auto repos = d_.repositories->List(r.ctx);
    for (const auto& repo : repos.ok() ? *repos : std::vector<repository::Repository>{}) {
      // Repositories that were reachable already are skipped and not counted. With r1 unreachable
      // and r2 reachable, recovered ends at 1.
      if (!onBackend(repo.Path, id) || !repo.IsUnreachable()) continue;
      if (d_.repositories->MarkReachable(r.ctx, repo.Path).ok()) ++recovered;
    }
  }
  configChanged();
  CloudLog().Info("cloud backend reconnected", {{"backend_id", id}, {"recovered_repos", recovered}});
  base::Json j = base::Json::object();
  j["reconnected"] = true;
  j["recovered_repos"] = recovered;
  writeJSON(w, 200, j);
}

// Tests either a stored backend or a configuration from the body. The service tests by id, so a
// configuration is stored first and the record is taken out again if it does not connect.
void CloudEndpoints::handleCloudTest(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t backendID = 0;
  std::string basePath, sessionID;
  if (!intKey(*body, "backend_id", &backendID) || !textKey(*body, "base_path", &basePath) ||
      !textKey(*body, "oauth2_session_id", &sessionID)) {
    invalidBody(w);
    return;
  }
  // Dereferences d_.cloud, so both uses come after available(w). The request's base path replaces
  // the plain test when it is not empty.
  auto test = [&](int64_t id) {
    return basePath.empty() ? d_.cloud->TestConnection(r.ctx, id)
                            : d_.cloud->TestConnectionWithBasePath(r.ctx, id, basePath);
  };
  // A positive backend_id wins even when a config is also sent. Zero, which an absent key reads
  // as, and negative values fall through to the config.
  if (backendID > 0) {
    if (!available(w)) return;
    auto res = test(backendID);
    if (!res.ok()) {
      CloudLog().Error("test cloud connection", {{"backend_id", backendID}, {"error", res.error()}});
      writeError(w, 500, "internal_error", res.error().message());
      return;
    }
    writeJSON(w, 200, cloud::ToJson(*res));
    return;
  }
  auto cfg = body->find("config");
  if (cfg == body->end() || cfg->is_null()) {
    writeError(w, 400, "bad_request", "backend_id or config is required");
    return;
  }
  cloud::CloudBackendCreateRequest req;
  if (!cfg->is_object() || !cloud::FromJson(*cfg, &req).ok()) {
    invalidBody(w);
    return;
  }
  if (!available(w)) return;
  // The session stays open: a following create consumes it.
  auto sessions = d_.sessions ? d_.sessions->oauthSessions() : nullptr;
  if (!sessionID.empty() && !applyOAuth2SessionToken(sessions.get(), sessionID, &req)) {
    invalidSession(w);
    return;
  }
  auto created = d_.cloud->Create(r.ctx, req);
  if (!created.ok()) {
    CloudLog().Error("create cloud backend", {{"error", created.error()}});
    writeError(w, 500, "internal_error", created.error().message());
    return;
  }
  auto res = test(created->ID);
  // Only a record this request stored goes again when the test fails; a
  // backend that was stored before stays whatever the outcome.
  if (created->Stored && (!res.ok() || !res->Success)) {
    if (auto st = d_.cloud->Delete(r.ctx, created->ID); !st.ok()) {
      CloudLog().Warn("failed to remove temporary cloud backend record", {{"id", created->ID}, {"error", st.error()}});
    }
  }
  // Reported even when the record was deleted again just above, because the store did change in
  // between.
  if (created->Stored) configChanged();
  // Looked at only after the cleanup, so an error of the test does not leave the temporary record
  // behind.
  if (!res.ok()) {
    CloudLog().Error("test cloud connection", {{"backend_id", created->ID}, {"error", res.error()}});
    writeError(w, 500, "internal_error", res.error().message());
    return;
  }
  // A connection that was tried and failed is still a 200, with success false in the body. The 500
  // above is for a test that returned an error.
  writeJSON(w, 200, cloud::ToJson(*res));
}

void CloudEndpoints::handleCloudTrustHostKey(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  std::string host, fingerprint;
  int64_t port = 0;
  if (!textKey(*body, "host", &host) || !textKey(*body, "fingerprint", &fingerprint) || !intKey(*body, "port", &port)) {
    invalidBody(w);
    return;
  }
  if (host.empty() || fingerprint.empty()) {
    writeError(w, 400, "bad_request", "host and fingerprint are required");
    return;
  }
  // Checked on the 64-bit value before the cast to int: 4294967318 would otherwise turn into 22.
  // An absent port reads as 0 and is handed on as 0.
  if (port < 0 || port > 65535) {
    writeError(w, 400, "bad_request", "port must be between 1 and 65535");
    return;
  }
  auto st = d_.trustHostKey(r.ctx, host, static_cast<int>(port), fingerprint);
  if (!st.ok()) {
    // Gets a code of its own so a client can tell a different key from a host that was refused or
    // could not be reached.
    if (base::Is(st.error(), cloud::ErrHostKeyMismatch)) {
      writeError(w, 400, "fingerprint_mismatch", st.error().message());
    } else {
      writeError(w, 400, "bad_request", st.error().message());
    }
    return;
  }
  CloudLog().Info("sftp host key confirmed via API", {{"host", host}, {"port", port}});
  base::Json j = base::Json::object();
  j["status"] = "trusted";
  writeJSON(w, 200, j);
}

// Lists the source registries found under a base path of a backend, relates each to the local
// sources and merges duplicates into one entry per path and host name.
void CloudEndpoints::handleCloudSourceDiscovery(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t id = 0;
  std::string prefix;
  if (!intKey(*body, "backend_id", &id) || !textKey(*body, "base_path", &prefix)) {
    invalidBody(w);
    return;
  }
  if (id == 0) {
    writeError(w, 400, "bad_request", "backend_id is required");
    return;
  }
  if (!available(w)) return;
  auto rec = d_.cloud->GetBackendConfig(r.ctx, id);
  if (!rec.ok()) {
    writeError(w, 404, "not_found", "Cloud backend not found");
    return;
  }
  if (!d_.factory) {
    writeError(w, 503, "service_unavailable", "Cloud backend factory not available");
    return;
  }
  auto backend = d_.factory->Create(cloud::CloudConfigFromBackend(*rec, ""), "");
  if (!backend.ok()) {
    CloudLog().Error("create cloud backend factory", {{"backend_id", id}, {"error", backend.error()}});
    writeError(w, 500, "internal_error", backend.error().message());
    return;
  }
  // Closes the backend on every return below. It is declared before the store, so it is destroyed
  // after it and the store does not outlive an open backend.
  struct Closer {
    std::shared_ptr<cloud::Backend> b;
    ~Closer() { (void)b->Close(); }
  } closer{*backend};
  // "team" becomes "team/" and "team/" stays as it is. An empty base path stays empty and gets no
  // slash.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  cloudstore::CloudBlobStore store(*backend, prefix);
  auto listed = store.ListSourceRegistries(r.ctx);
  if (!listed.ok()) {
    CloudLog().Error("list source registries", {{"backend_id", id}, {"error", listed.error()}});
    writeError(w, 500, "internal_error", listed.error().message());
    return;
  }
  if (listed->err) {
    // This error type means that some registries failed to load, and the rest are still answered.
    // Any other error ends the request, since the list cannot be relied on.
    if (!base::As<ombrel::simple::SourceRegistryLoadError>(*listed->err)) {
      CloudLog().Error("list source registries", {{"backend_id", id}, {"error", *listed->err}});
      writeError(w, 500, "internal_error", listed->err->message());
      return;
    }
    CloudLog().Warn("list source registries: partial load failure", {{"backend_id", id}, {"error", *listed->err}});
  }
  const std::string here = platform::Hostname();
  // Keyed by path and host name: the entry with more snapshots wins, the
  // first listed on a tie.
  std::vector<std::string> order;
  std::map<std::string, std::pair<int64_t, base::Json>> kept;
  for (const auto& reg : listed->registries) {
    base::Json e = base::Json::object();
    e["cloud_id"] = reg.CloudID;
    e["name"] = reg.Name;
    e["path"] = reg.Path;
    e["device_id"] = reg.DeviceID;
    e["hostname"] = reg.Hostname;
    e["os"] = reg.OS;
    e["last_snapshot"] = reg.LastSnapshot;
    e["snapshot_count"] = reg.SnapshotCount;
    e["created_at"] = reg.CreatedAt;
    std::optional<source::Source> local;
    if (d_.sources) {
      // A lookup that fails for any reason counts as no local source, so the entry falls to the
      // host name comparison below.
      if (auto found = d_.sources->GetByCloudID(r.ctx, reg.CloudID); found.ok()) local = *found;
    }
    if (local) {
      e["mapped_source_id"] = local->ID;
      e["local_status"] = "active";
    } else {
      // Without a local source, a registry written under this machine's host name is "deleted" and
      // one from another host is "remote".
      e["local_status"] = reg.Hostname == here ? "deleted" : "remote";
    }
    const std::string key = reg.Path + "|" + reg.Hostname;
    auto it = kept.find(key);
    if (it == kept.end()) {
      order.push_back(key);
      kept.emplace(key, std::make_pair(reg.SnapshotCount, std::move(e)));
    } else if (reg.SnapshotCount > it->second.first) {
      it->second = std::make_pair(reg.SnapshotCount, std::move(e));
    }
  }
  base::Json j = base::Json::object();
  if (order.empty()) {
    j["sources"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    // The map sorts by key, so order supplies the sequence of the listing. Each key in it was put
    // into kept at the same moment, so the lookup creates no empty entry.
    for (const auto& k : order) list.push_back(kept[k].second);
    j["sources"] = std::move(list);
  }
  j["count"] = static_cast<int64_t>(order.size());
  writeJSON(w, 200, j);
}

void CloudEndpoints::handleCloudBackendClearCache(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "POST", "Use POST")) return;
  // Starts at the slash that ends the prefix, so a path without it still yields a rest. For
  // ".../clear-cache/5/" the rest is "/5/", and the two trims leave "5".
  std::string_view rest = std::string_view(r.path).substr(kClearCachePrefix.size() - 1);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto [id, ok] = parsePathID(rest);
  if (!ok) {
    invalidID(w);
    return;
  }
  // The backend's own folder and every repository folder below it.
  const std::string dir = cloud::BackendCacheDir(d_.dataDir, repository::FormatCloudPath(id, ""));
  base::Json j = base::Json::object();
  j["status"] = "ok";
  // Works on the cache folder alone and does not ask the service whether the backend exists, so
  // leftovers of a deleted backend can be cleared too.
  if (cloud::InvalidateCloudCache(dir) == 0) {
    j["message"] = "no cache to clear";
  } else {
    CloudLog().Info("cloud cache invalidated via API", {{"backend_id", id}, {"cache_dir", dir}});
    j["message"] = "cloud cache invalidated";
  }
  writeJSON(w, 200, j);
}

}  // namespace tarnel::api
