// The repositories family's endpoints (see repository_endpoints.h).
#include "pkg/api/repositories/repository_endpoints.h"

#include <optional>
#include <string>

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"

namespace tarnel::api {

namespace {

// Answers the HTTP routes for backup repositories by turning each request into calls on a shared
// repository service and its results into JSON. A handler settles what it can from the request
// alone, then checks that the service is there, and only then calls it. Creation reads the body
// into createBody, picks one of three kinds and names the record in a second step. Requests for
// one repository first resolve the URL segment to a record, then work by that record's path. After
// a change goes through, the configuration hook runs before the answer is written.
constexpr std::string_view kByPathPrefix = "/api/v1/repositories/";

// The body of POST /api/v1/repositories. `encrypt` and `backend_id` tell
// an absent (or null) key from a given one.
struct createBody {
  std::string path;
  std::string name;
  std::string password;
  std::optional<bool> encrypt;
  std::optional<int64_t> backend_id;
  std::string base_path;
};

// An absent or null key leaves *out as it was, so the caller's empty optional stays empty. The
// value is decoded into a local first, so a value of the wrong type, such as "encrypt":"no",
// returns the error without setting *out.
template <class T>
base::Status getOptional(const base::Json& j, std::string_view key, std::optional<T>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::OkStatus();
  T v{};
  if (auto st = base::JsonGet(j, key, &v); !st.ok()) return st;
  *out = v;
  return base::OkStatus();
}

// The braced list is built before the loop starts, so all six reads run and the first failure in
// list order is returned. On an error *b may be partly filled and must not be used.
base::Status decodeCreateBody(const base::Json& j, createBody* b) {
  for (auto st : {base::JsonGet(j, "path", &b->path), base::JsonGet(j, "name", &b->name),
                  base::JsonGet(j, "password", &b->password), getOptional(j, "encrypt", &b->encrypt),
                  getOptional(j, "backend_id", &b->backend_id), base::JsonGet(j, "base_path", &b->base_path)}) {
    if (!st.ok()) return st;
  }
  return base::OkStatus();
}

// The answer to a failed add: refused input 400 with the reason, a path
// registered already 409 naming the record, anything else 500.
void writeAddFailure(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, repository::ErrRepositoryExists)) return writeError(w, 409, "repository_exists", err.message());
  if (base::Is(err, repository::ErrInvalidRepository)) return writeError(w, 400, "bad_request", err.message());
  // An endpoint the address check refuses is the request's fault, said as such.
  if (base::Is(err, cloud::ErrEndpointRefused)) return writeError(w, 400, "bad_request", err.message());
  writeError(w, 500, "internal_error", err.message());
}

}  // namespace

// Writes the 503 itself when there is no service, so a caller that gets false must return without
// writing another answer.
bool RepositoryEndpoints::available(http::ResponseWriter& w) {
  if (d_.repositories) return true;
  writeError(w, 503, "service_unavailable", "repository service not available");
  return false;
}

void RepositoryEndpoints::configChanged() const {
  if (d_.onConfigChange) d_.onConfigChange();
}

void RepositoryEndpoints::handleRepositories(http::ResponseWriter& w, http::Request& r) {
  // The method is checked before the service, so a wrong method gets 405 even when no service is
  // set.
  if (r.method != "GET" && r.method != "POST") return writeError(w, 405, "method_not_allowed", "Method not allowed");
  if (!available(w)) return;
  if (r.method == "POST") return createRepository(w, r);
  auto list = d_.repositories->List(r.ctx);
  if (!list.ok()) return writeError(w, 500, "internal_error", list.error().message());
  base::Json out = base::Json::array();
  for (const auto& repo : *list) {
    base::Json j = repository::ToJson(repo);
    // Whether the repository's key is at hand: a locked one is listed, but
    // neither backed up to nor read until it is unlocked.
    auto st = d_.repositories->GetStatus(r.ctx, repo.Path);
    j["locked"] = st.ok() && st->Locked;
    out.push_back(std::move(j));
  }
  writeJSON(w, 200, out);
}

// Dereferences d_.repositories unchecked: call it only after available() returned true, as
// handleRepositories does.
void RepositoryEndpoints::createRepository(http::ResponseWriter& w, http::Request& r) {
  createBody b;
  auto body = parseJSONBody(r);
  if (!body.ok() || !decodeCreateBody(*body, &b).ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  // Tests whether backend_id was given, not its value: {"backend_id":0} passes and goes on to the
  // cloud branch, while {} is refused.
  if (b.path.empty() && !b.backend_id) return writeError(w, 400, "bad_request", "path or backend_id is required");
  // Encryption is on unless the body turns it off, so a body with only a path asks for an
  // encrypted repository.
  const bool encrypt = b.encrypt.value_or(true);
  auto& svc = *d_.repositories;
  // A placeholder that each of the three branches below overwrites.
  base::Result<repository::Repository> added = base::Error("unset");
  if (b.backend_id) {
    // A given backend_id wins over path, which is then ignored. AddCloud and AddLocal are not
    // passed the name; the Rename below sets it.
    added = svc.AddCloud(r.ctx, *b.backend_id, b.base_path, b.password, encrypt);
  } else if (repository::IsPeerPath(b.path)) {
    added = svc.AddPeer(r.ctx, b.path, b.name, b.password, encrypt);
  } else {
    added = svc.AddLocal(r.ctx, b.path, b.password, encrypt);
  }
  if (!added.ok()) return writeAddFailure(w, added.error());
  repository::Repository repo = std::move(*added);
  if (!b.name.empty()) {
    // A failed rename is only logged, because the repository exists by now; the client still gets
    // 201 with the record.
    if (auto st = svc.Rename(r.ctx, repo.Path, b.name); !st.ok()) {
      base::Log().Error("repository created but naming failed",
                        {{"component", "api"}, {"repo", repo.Path}, {"error", st.error()}});
    }
    // repo was filled before the rename, so it is read again to carry the new name into the
    // answer. If that read fails, the earlier copy is answered.
    if (auto reloaded = svc.GetByPath(r.ctx, repo.Path); reloaded.ok()) {
      repo = std::move(*reloaded);
    } else {
      base::Log().Warn("reload repository after rename failed",
                       {{"component", "api"}, {"repo", repo.Path}, {"error", reloaded.error()}});
    }
  }
  // Runs after the naming step, so a hook that reads the records finds the final name.
  configChanged();
  base::Json out = repository::ToJson(repo);
  // Sources are looked up for local repositories only, and the key is left out when none was
  // excluded.
  if (repo.Type == "local") {
    auto excluded = svc.QueryAutoExcludedSources(r.ctx, repo.Path);
    if (!excluded.empty()) {
      base::Json list = base::Json::array();
      for (const auto& e : excluded) list.push_back(repository::ToJson(e));
      out["auto_excluded_sources"] = std::move(list);
    }
  }
  writeJSON(w, 201, out);
}

void RepositoryEndpoints::handleRepositoryByID(http::ResponseWriter& w, http::Request& r) {
  const std::string decoded = r.DecodedPath();
  // The prefix is 21 characters long, so the decoded "/api/v1/repositories//srv/r" leaves
  // "/srv/r". With nothing after the prefix the result is empty and the request is handled as the
  // collection route, POST included.
  const std::string path = decoded.size() > kByPathPrefix.size() ? decoded.substr(kByPathPrefix.size()) : "";
  if (path.empty()) return handleRepositories(w, r);
  const bool rename = r.method == "PUT" || r.method == "PATCH";
  if (r.method != "GET" && r.method != "DELETE" && !rename) {
    return writeError(w, 405, "method_not_allowed", "Method not allowed");
  }
  if (!available(w)) return;
  auto& svc = *d_.repositories;
  // The segment names a record by its id when it is a number (a repository
  // path is absolute or remote, never a bare number), else by its path.
  auto found = findRecord(r, path);
  if (!found.ok()) return writeError(w, 500, "internal_error", found.error().message());
  if (!*found) return writeError(w, 404, "repo_not_found", "Repository not found");
  // Rename, GetByPath and Remove take a path, so a record found by its id is handled by its path
  // from here on.
  const std::string recordPath = (*found)->Path;
  if (r.method == "GET") return writeJSON(w, 200, repository::ToJson(**found));
  if (rename) {
    std::string name;
    auto body = parseJSONBody(r);
    if (!body.ok() || !base::JsonGet(*body, "name", &name).ok()) {
      return writeError(w, 400, "bad_request", "Invalid JSON body");
    }
    // An empty name renames nothing, yet the request still runs the configuration hook and answers
    // 200 with the record.
    if (!name.empty()) {
      if (auto st = svc.Rename(r.ctx, recordPath, name); !st.ok()) {
        return writeError(w, 500, "internal_error", st.error().message());
      }
    }
    configChanged();
    // Read again because the record found above still has the old name; if this read fails the
    // answer is 200 with a JSON null.
    auto repo = svc.GetByPath(r.ctx, recordPath);
    return writeJSON(w, 200, repo.ok() ? repository::ToJson(*repo) : base::Json(nullptr));
  }
  if (auto st = svc.Remove(r.ctx, recordPath); !st.ok()) {
    return writeError(w, 500, "internal_error", st.error().message());
  }
  configChanged();
  // Removal is the one change here that also runs the source hook; adding and renaming run only
  // the configuration hook.
  if (d_.onSourceChange) d_.onSourceChange();
  base::Json j = base::Json::object();
  j["deleted"] = true;
  writeJSON(w, 200, j);
}

// Keeps two outcomes apart for the caller: an error means the records could not be read (500), an
// empty optional means no record matches (404).
base::Result<std::optional<repository::Repository>> RepositoryEndpoints::findRecord(http::Request& r,
                                                                                    const std::string& segment) {
  auto& svc = *d_.repositories;
  // A numeric segment is settled within this branch: "3" is compared with the ids in the list and
  // is never tried as a path.
  if (auto [id, isID] = parsePathID(segment); isID) {
    auto list = BASE_TRY(svc.List(r.ctx));
    for (auto& repo : list) {
      if (repo.ID == id) return std::optional<repository::Repository>(std::move(repo));
    }
    return std::optional<repository::Repository>();
  }
  auto repo = svc.GetByPath(r.ctx, segment);
  // GetByPath fails for a path without a record and for a failed read; the
  // list tells the two apart.
  if (repo.ok()) return std::optional<repository::Repository>(std::move(*repo));
  // Called only for its error: a failed list returns from here, while a good one shows that the
  // store can be read, so the record is missing.
  BASE_TRY(svc.List(r.ctx));
  return std::optional<repository::Repository>();
}

// Does not look at the method. The parameter is checked before the service, so a request without
// repo_path gets 400 even when no service is set.
void RepositoryEndpoints::handleCompressionStats(http::ResponseWriter& w, http::Request& r) {
  const std::string repoPath = r.Query("repo_path");
  if (repoPath.empty()) return writeError(w, 400, "bad_request", "repo_path is required");
  if (!available(w)) return;
  auto stats = d_.repositories->GetCompressionStats(r.ctx, repoPath);
  if (!stats.ok()) return writeError(w, 500, "internal_error", stats.error().message());
  writeJSON(w, 200, repository::ToJson(*stats));
}

void RepositoryEndpoints::handleDrives(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Only GET is supported");
  base::Json out = base::Json::array();
  // Without a service the array stays empty and is still answered with 200, unlike the 503 of the
  // other routes.
  if (d_.repositories) {
    for (const auto& d : d_.repositories->GetDriveCandidates(r.ctx)) out.push_back(repository::ToJson(d));
  }
  writeJSON(w, 200, out);
}

}  // namespace tarnel::api
