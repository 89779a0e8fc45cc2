// The OneDrive backend over Microsoft Graph.
#include "pkg/infra/cloud/onedrive.h"

#include <semaphore>
#include <set>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/infra/cloud/providers.h"

namespace tarnel::cloud {
namespace {

// Stores objects as files in a OneDrive drive through Microsoft Graph, addressed by path below
// basePath_. Object operations and the connection test run inside doWithAuthRetry, while folder
// creation runs outside it; requests to Graph carry a bearer token from refresher_ and leave
// through send. Put makes the parent folders first, then sends the data in one request or, above a
// size limit, in pieces through an upload session. folderCache_, guarded by folderMu_, remembers
// folders already found or created; the constructor loads it from cacheDir_ and Close writes it
// back. Listings walk the folder tree recursively, page by page.
constexpr size_t kMaxObject = size_t(1) << 40;

// A time that is absent, not a string or unparsable becomes 0, so one odd item does not fail a
// whole listing.
int64_t graphTime(const base::Json& item) {
  auto* t = base::JsonFind(item, "lastModifiedDateTime");
  if (t == nullptr || !t->is_string()) return 0;
  auto parsed = base::ParseRFC3339(t->get<std::string>());
  return parsed.ok() ? parsed->Unix() : 0;
}

base::Result<std::string> graphID(const std::string& body) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  std::string id;
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "id", &id));
  return id;
}

// The empty "folder" object is what tells Graph to create a folder. No conflict behaviour is
// given, so a name already taken is answered with 409, which both callers handle.
std::string folderBody(const std::string& name) {
  base::Json j = base::Json::object();
  j["name"] = name;
  j["folder"] = base::Json::object();
  return base::JsonEncode(j);
}

// A provider in deps replaces the whole table row, so the token URL and the API URL always come
// from the same source.
OAuth2ProviderConfig providerOf(const OAuth2BackendDeps& deps, const char* type) {
  if (deps.provider) return *deps.provider;
  return OAuth2Providers().at(type);
}

}  // namespace

// The decision rests on the message text alone. Errors built in the operations below must
// therefore keep the status number or Graph's error code in their text, as in "onedrive DELETE
// a/b: 401", or withTokenRetry is not told of an auth error.
bool isOneDriveAuthError(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("401") != std::string::npos || m.find("InvalidAuthenticationToken") != std::string::npos ||
         m.find("TokenExpired") != std::string::npos;
}

OneDriveBackend::OneDriveBackend(const std::string& cacheDir, const std::string& clientID,
                                 const std::string& clientSecret, const std::string& accessToken,
                                 const std::string& refreshToken, int64_t tokenExpiry, const std::string& basePath,
                                 const std::string& name, OAuth2BackendDeps deps)
    : name_(name), clock_(deps.clock ? deps.clock : base::SystemClock()), cacheDir_(cacheDir) {
  base::Log().Info("NewOneDriveBackend", {{"component", "cloud"},
                                          {"has_access_token", !accessToken.empty()},
                                          {"has_refresh_token", !refreshToken.empty()},
                                          {"has_client_id", !clientID.empty()},
                                          {"token_expiry", tokenExpiry},
                                          {"access_token_len", static_cast<int64_t>(accessToken.size())}});
  const OAuth2Token tok = storedToken(accessToken, refreshToken, tokenExpiry, clock_->Now());
  base::Log().Info("NewOneDriveBackend token state", {{"component", "cloud"},
                                                      {"expires_in", tok.ExpiresIn},
                                                      {"is_expired", tok.IsExpired(clock_->Now())},
                                                      {"obtained_at", tok.obtainedAt.Unix()}});
  const OAuth2ProviderConfig row = providerOf(deps, "onedrive");
  TokenRefresherDeps rd;
  rd.clock = clock_;
  // rd.client stays unset, so the refresher makes its own HTTP client, apart from client_ and its
  // 60 s limit. The save callback is null until SetOnTokenSave: a token refreshed before that is
  // held but not reported.
  refresher_ = NewTokenRefresher(row.TokenURL, clientID, clientSecret, refreshToken, tok, nullptr, rd);
  basePath_ = trimSlashes(basePath);
  apiURL_ = row.APIURL;
  client_ = newProviderClient(std::chrono::seconds(60));
  retry_ = deps.retry ? *deps.retry : DefaultRetryPolicy();
  loadFolderCache();
}

std::shared_ptr<OneDriveBackend> NewOneDriveBackend(const std::string& cacheDir, const std::string& clientID,
                                                    const std::string& clientSecret, const std::string& accessToken,
                                                    const std::string& refreshToken, int64_t tokenExpiry,
                                                    const std::string& basePath, const std::string& name,
                                                    OAuth2BackendDeps deps) {
  return std::make_shared<OneDriveBackend>(cacheDir, clientID, clientSecret, accessToken, refreshToken, tokenExpiry,
                                           basePath, name, std::move(deps));
}

void OneDriveBackend::SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) {
  refresher_->SetOnSave(std::move(callback));
}

// Builds Graph's path address of an object. The closing colon ends the path, so callers can append
// "/content", "/children" or "/createUploadSession" to it. With basePath_ "bk" the key "a/b" gives
// "/root:/bk/a/b:"; when base path and key are both empty the drive's root has its own form,
// "/root".
std::string OneDriveBackend::itemPath(const std::string& key) const {
  std::string p = trimSlashes(basePath_ + "/" + key);
  if (p.empty()) return "/root";
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    // A key that starts with a slash doubles it in the join: "bk" and "/a/b" make "bk//a/b", which
    // is brought back to "bk/a/b" here.
    if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/') {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(p[i]);
    }
  }
  return "/root:/" + escapePathSegments(out) + ":";
}

// The way out for requests that carry the bearer token; upload session pieces go straight to
// client_ instead. maxBody bounds the answer's body.
base::Result<httpclient::Response> OneDriveBackend::send(const base::Context& ctx, httpclient::Request req,
                                                         size_t maxBody) {
  return sendFollowing(*client_, ctx, std::move(req), maxBody);
}

// An error means that no token was to be had or that the exchange itself failed. An HTTP failure
// comes back as an ordinary response, so each caller has to look at the status. With into set, the
// answer's body is written there.
base::Result<httpclient::Response> OneDriveBackend::doRequest(const base::Context& ctx, const std::string& method,
                                                              const std::string& path, const std::string& body,
                                                              base::Bytes* into) {
  // The token is fetched anew for each request, so an operation repeated after a forced refresh
  // picks up the new one.
  auto tok = refresher_->AccessToken(ctx);
  if (!tok.ok()) return base::Errorf("onedrive: get access token: %w", tok.error());
  base::Log().Debug(
      "OneDrive doRequest",
      {{"component", "cloud"}, {"method", method}, {"path", path}, {"token_len", static_cast<int64_t>(tok->size())}});
  httpclient::Request req;
  req.method = method;
  req.url = apiURL_ + "/v1.0/me/drive" + path;
  req.headers = {{"Authorization", "Bearer " + *tok}};
  // The bodies passed in here are JSON texts; raw object data takes its own route in Put and
  // uploadSessionChunk.
  if (method == "POST" && !body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.bodyInto = into;
  // Metadata answers are held to 16 MiB, and object data written to into to 1 TiB.
  return send(ctx, std::move(req), into != nullptr ? kMaxObject : size_t(1) << 24);
}

bool OneDriveBackend::cached(const std::string& path) const {
  std::shared_lock l(folderMu_);
  return folderCache_.count(path) > 0;
}

// The tasks of EnsureBlobDirs call this at the same time, and a std::map may not be changed by two
// threads at once, hence the exclusive lock.
void OneDriveBackend::store(const std::string& path, const std::string& id) {
  std::unique_lock l(folderMu_);
  folderCache_[path] = id;
}

// Walks the path from the top down, because a folder can only be created in a parent that exists.
// A level found in the cache costs no request; any other is looked up, created when absent, and
// cached with its id. The first failure ends the walk, but the levels done so far stay cached.
base::Status OneDriveBackend::ensureFolder(const base::Context& ctx, const std::string& path) {
  std::string p, parent;
  for (const auto& seg : pathSegments(path)) {
    parent = p;
    // For "x/y/z" the rounds see p as "x", "x/y" and "x/y/z", with parent as "", "x" and "x/y".
    p = p.empty() ? seg : p + "/" + seg;
    if (cached(p)) continue;
    const std::string item = "/root:/" + escapePathSegments(p) + ":";
    auto check = doRequest(ctx, "GET", item, "");
    if (!check.ok()) return base::Errorf("onedrive ensureFolder check %s: %w", p, check.error());
    if (check->status == 200) {
      auto id = graphID(check->body);
      if (!id.ok()) return base::Errorf("onedrive ensureFolder decode %s: %w", p, id.error());
      store(p, *id);
      continue;
    }
    // Only a 404 shows that the folder is absent. Any other status, such as a throttling answer,
    // ends the walk rather than leading to a create; the Retry-After note travels in the error
    // text.
    if (check->status != 404)
      return base::Errorf("onedrive ensureFolder check %s: %d%s", p, check->status,
                          retryAfterNote(check->Header("Retry-After")));
    // A top-level folder has no parent path to put between the colons, so it is created through
    // the root's own children address.
    const std::string children =
        parent.empty() ? "/root/children" : "/root:/" + escapePathSegments(parent) + ":/children";
    auto created = doRequest(ctx, "POST", children, folderBody(seg));
    if (!created.ok()) return base::Errorf("onedrive ensureFolder create %s: %w", p, created.error());
    if (created->status == 200 || created->status == 201) {
      auto id = graphID(created->body);
      if (!id.ok()) return base::Errorf("onedrive ensureFolder decode created %s: %w", p, id.error());
      store(p, *id);
    } else if (created->status == 409) {
      // Someone else created the folder between the check and the create. That is as good as
      // creating it here, so only its id is fetched.
      auto again = doRequest(ctx, "GET", item, "");
      if (!again.ok()) return base::Errorf("onedrive ensureFolder re-check %s: %w", p, again.error());
      if (again->status != 200)
        return base::Errorf("onedrive ensureFolder re-check %s: %d%s", p, again->status,
                            retryAfterNote(again->Header("Retry-After")));
      auto id = graphID(again->body);
      if (!id.ok()) return base::Errorf("onedrive ensureFolder decode re-check %s: %w", p, id.error());
      store(p, *id);
    } else {
      return base::Errorf("onedrive ensureFolder create %s: %d %s%s", p, created->status, created->body,
                          retryAfterNote(created->Header("Retry-After")));
    }
  }
  return base::OkStatus();
}

// Creates one folder without looking first, which saves a request for each folder that is absent.
// The parent must already exist and must not be empty, and full must be parent, a slash and name,
// since it serves both as the cache key and as the path of the re-check.
base::Status OneDriveBackend::ensureSingleFolder(const base::Context& ctx, const std::string& parent,
                                                 const std::string& name, const std::string& full) {
  auto created = doRequest(ctx, "POST", "/root:/" + escapePathSegments(parent) + ":/children", folderBody(name));
  if (!created.ok()) return base::Errorf("onedrive ensureSingleFolder create %s: %w", full, created.error());
  if (created->status == 200 || created->status == 201) {
    auto id = graphID(created->body);
    if (!id.ok()) return base::Errorf("onedrive ensureSingleFolder decode %s: %w", full, id.error());
    store(full, *id);
    return base::OkStatus();
  }
  // The folder is already there, perhaps from an earlier run whose cache was not kept; a lookup by
  // its full path supplies the id.
  if (created->status == 409) {
    auto again = doRequest(ctx, "GET", "/root:/" + escapePathSegments(full) + ":", "");
    if (!again.ok()) return base::Errorf("onedrive ensureSingleFolder re-check %s: %w", full, again.error());
    if (again->status != 200)
      return base::Errorf("onedrive ensureSingleFolder re-check %s: %d%s", full, again->status,
                          retryAfterNote(again->Header("Retry-After")));
    auto id = graphID(again->body);
    if (!id.ok()) return base::Errorf("onedrive ensureSingleFolder decode re-check %s: %w", full, id.error());
    store(full, *id);
    return base::OkStatus();
  }
  return base::Errorf("onedrive ensureSingleFolder create %s: %d %s%s", full, created->status, created->body,
                      retryAfterNote(created->Header("Retry-After")));
}

// Prepares the 256 folders "00" to "ff" below "qz": with basePath_ "bk" they run from "bk/qz/00"
// to "bk/qz/ff". Only those not in the cache are created.
base::Status OneDriveBackend::EnsureBlobDirs(const base::Context& ctx) {
  const std::string q = trimSlashes(basePath_ + "/qz");
  std::vector<std::string> missing;
  for (int i = 0; i < 256; ++i) {
    const std::string hh = base::Format("%02x", i);
    if (!cached(q + "/" + hh)) missing.push_back(hh);
  }
  // With everything cached no request is made at all. Otherwise "qz" has to be settled before the
  // tasks start, since ensureSingleFolder relies on its parent.
  if (cached(q) && missing.empty()) return base::OkStatus();
  if (auto st = ensureFolder(ctx, q); !st.ok()) return base::Errorf("ensure qz dir: %w", st.error());
  std::counting_semaphore<8> slots(8);
  std::mutex errMu;
  std::optional<base::Error> first;
  std::vector<std::thread> tasks;
  for (const auto& hh : missing) {
    // The slot is taken before the thread is started, so at most 8 creations run at once and this
    // loop waits for the next free slot.
    slots.acquire();
    tasks.emplace_back([&, hh] {
      // An exception leaving a thread's function would end the process. Catching it here also
      // makes sure that the slot below is released; a lost slot could leave the loop waiting for
      // ever.
      auto crash = base::CatchPanic([&] {
        base::Status st = ensureSingleFolder(ctx, q, hh, q + "/" + hh);
        // Taken after the request has finished, so the lock covers only the error and the requests
        // still run side by side.
        std::lock_guard l(errMu);
        if (!st.ok() && !first) first = st.error();
      });
      if (crash) {
        std::lock_guard l(errMu);
        if (!first) first = base::Error(*crash);
      }
      slots.release();
    });
  }
  // The tasks refer to this function's locals, so all of them must be joined before it returns,
  // also after a failure.
  for (auto& t : tasks) t.join();
  // Only the first error recorded is reported. The other folders were still attempted and those
  // that worked are cached, so a repeated call asks for the remaining ones alone.
  if (first) return *first;
  return base::OkStatus();
}

base::Status OneDriveBackend::PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    const std::string p = trimSlashes(basePath_ + "/" + f);
    // An empty base path with an empty folder name means the drive's root, which needs no
    // creating.
    if (p.empty()) continue;
    if (auto st = ensureFolder(ctx, p); !st.ok())
      return base::Errorf("onedrive preflight folder %s: %w", f, st.error());
  }
  return base::OkStatus();
}

// op may run more than once. It must therefore start afresh each time, resetting whatever it fills
// in the caller, and must return errors that isOneDriveAuthError can recognise.
base::Status OneDriveBackend::doWithAuthRetry(const base::Context& ctx, const std::function<base::Status()>& op) {
  return withTokenRetry(ctx, retry_, *clock_, *refresher_, isOneDriveAuthError,
                        "onedrive: auth error, forcing token refresh and retrying", op);
}

base::Status OneDriveBackend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  const size_t slash = key.rfind('/');
  // The key "a/b/c" gives "a/b", so that with basePath_ "bk" the folder "bk/a/b" is ensured. A key
  // without a slash gives "." and asks for no folder.
  const std::string dir = slash == std::string::npos ? "." : key.substr(0, slash);
  if (dir != "." && dir != "/") {
    const std::string p = trimSlashes(basePath_ + "/" + dir);
    if (!p.empty()) {
      if (auto st = ensureFolder(ctx, p); !st.ok())
        return base::Errorf("onedrive ensureFolder for PUT %s: %w", key, st.error());
    }
  }
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    // Data of exactly the limit still goes in one request. The choice is made inside the retried
    // operation, so a repeated large upload opens a new session and starts again from its first
    // byte.
    if (data.size() > kOneDriveSimpleUploadMax) return uploadSession(ctx, key, data);
    auto tok = refresher_->AccessToken(ctx);
    if (!tok.ok()) return base::Errorf("onedrive: get access token: %w", tok.error());
    // Built by hand instead of through doRequest, because the data goes out as a byte view and not
    // as a JSON string.
    httpclient::Request req;
    req.method = "PUT";
    req.url = apiURL_ + "/v1.0/me/drive" + itemPath(key) + "/content";
    req.headers = {{"Authorization", "Bearer " + *tok}};
    req.bodyView = data;
    auto resp = send(ctx, std::move(req));
    if (!resp.ok()) return resp.error();
    if (resp->status >= 400)
      return base::Errorf("onedrive PUT %s: %d %s%s", key, resp->status, resp->body,
                          retryAfterNote(resp->Header("Retry-After")));
    return base::OkStatus();
  });
}

// Asks Graph for an upload URL and then sends the data to it in pieces. The "replace" behaviour
// makes an existing file at the key give way to the new one instead of causing a conflict.
base::Status OneDriveBackend::uploadSession(const base::Context& ctx, const std::string& key, base::ByteView data) {
  auto resp = doRequest(ctx, "POST", itemPath(key) + "/createUploadSession",
                        R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
  if (!resp.ok()) return base::Errorf("onedrive createUploadSession %s: %w", key, resp.error());
  if (resp->status >= 400) {
    return base::Errorf("onedrive createUploadSession %s: %d %s%s", key, resp->status, resp->body,
                        retryAfterNote(resp->Header("Retry-After")));
  }
  auto j = base::JsonParse(resp->body);
  std::string url;
  if (j.ok()) {
    // A failed lookup of "uploadUrl" is moved into j, so that it and an unparsable body share the
    // one decode error below.
    if (auto st = base::JsonGet(*j, "uploadUrl", &url); !st.ok()) j = st.error();
  }
  if (!j.ok()) return base::Errorf("onedrive createUploadSession decode %s: %w", key, j.error());
  if (url.empty()) return base::Errorf("onedrive createUploadSession %s: empty uploadUrl", key);
  // The upload URL carries its own authorisation: it goes only to https
  // (or the Graph setting's own loopback origin).
  if (!redirectAllowed(apiURL_ + "/", url)) {
    return base::Errorf("onedrive createUploadSession %s: upload URL refused", key);
  }
  // Pieces are half-open ranges sent one after the other, since an upload session takes its bytes
  // in order. Data of two and a half piece sizes makes three pieces, the last one cut short by
  // std::min. The first failed piece ends the upload.
  for (size_t start = 0; start < data.size(); start += kOneDrivePieceSize) {
    const size_t end = std::min(start + kOneDrivePieceSize, data.size());
    BASE_RETURN_IF_ERROR(uploadSessionChunk(ctx, url, key, start, end, data));
  }
  return base::OkStatus();
}

base::Status OneDriveBackend::uploadSessionChunk(const base::Context& ctx, const std::string& url,
                                                 const std::string& key, size_t start, size_t end,
                                                 base::ByteView data) {
  httpclient::Request req;
  req.method = "PUT";
  req.url = url;
  // Content-Range names the last byte inclusively, hence end - 1: for 25 bytes in pieces of 10 the
  // headers read "bytes 0-9/25", "bytes 10-19/25" and "bytes 20-24/25". No bearer token is added,
  // as the URL carries its own authorisation.
  req.headers = {{"Content-Length", std::to_string(end - start)},
                 {"Content-Range", base::Format("bytes %d-%d/%d", start, end - 1, data.size())}};
  req.bodyView = data.subspan(start, end - start);
  auto resp = client_->Do(ctx, req, 1 << 20);
  if (!resp.ok()) return base::Errorf("onedrive uploadSession chunk %s [%d-%d]: %w", key, start, end - 1, resp.error());
  if (resp->status >= 400) {
    return base::Errorf("onedrive uploadSession chunk %s [%d-%d]: %d %s%s", key, start, end - 1, resp->status,
                        resp->body, retryAfterNote(resp->Header("Retry-After")));
  }
  return base::OkStatus();
}

base::Result<base::Bytes> OneDriveBackend::Get(const base::Context& ctx, const std::string& key) {
  base::Bytes out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    // A failed attempt may have left part of an object or an error body in out; without clearing,
    // the next attempt's data could follow it.
    out.clear();
    auto resp = doRequest(ctx, "GET", itemPath(key) + "/content", "", &out);
    if (!resp.ok()) return resp.error();
    if (resp->status == 404) return base::Errorf("not found: %s", key);
    if (resp->status >= 400) {
      // doRequest was given out for the body, so the service's error text is found there and not
      // in resp->body.
      return base::Errorf("onedrive GET %s: %d %s%s", key, resp->status, std::string(base::AsString(out)),
                          retryAfterNote(resp->Header("Retry-After")));
    }
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// Reads length bytes from offset. The Range header counts its end inclusively: offset 100 and
// length 50 ask for "bytes=100-149". The length must be at least 1, since 0 would put the end
// before the start.
base::Result<base::Bytes> OneDriveBackend::GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                                    int64_t length) {
  base::Bytes out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    out.clear();
    auto tok = refresher_->AccessToken(ctx);
    if (!tok.ok()) return base::Errorf("onedrive: get access token: %w", tok.error());
    httpclient::Request req;
    req.url = apiURL_ + "/v1.0/me/drive" + itemPath(key) + "/content";
    req.headers = {{"Authorization", "Bearer " + *tok},
                   {"Range", base::Format("bytes=%d-%d", offset, offset + length - 1)}};
    req.bodyInto = &out;
    auto resp = send(ctx, std::move(req), kMaxObject);
    if (!resp.ok()) return resp.error();
    if (resp->status == 206) return base::OkStatus();
    // A 200 means that the range was ignored and the whole object sent. Passing that on as the
    // range would hand the caller the wrong bytes, so it becomes an error of its own.
    if (resp->status == 200) return ErrRangeNotSupported;
    return base::Errorf("onedrive GetRange %s: %d%s", key, resp->status, retryAfterNote(resp->Header("Retry-After")));
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Status OneDriveBackend::Delete(const base::Context& ctx, const std::string& key) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    auto resp = doRequest(ctx, "DELETE", itemPath(key), "");
    if (!resp.ok()) return resp.error();
    // An object that is already gone counts as deleted, which lets a retry follow a delete whose
    // answer was lost.
    if (resp->status == 404 || resp->status < 400) return base::OkStatus();
    return base::Errorf("onedrive DELETE %s: %d%s", key, resp->status, retryAfterNote(resp->Header("Retry-After")));
  });
}

// Only 200 and 404 decide the answer; any other status is an error, so a service failure is never
// reported as an absent object. The item's kind is not looked at: a folder at the key is found as
// well.
base::Result<bool> OneDriveBackend::Exists(const base::Context& ctx, const std::string& key) {
  bool found = false;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    auto resp = doRequest(ctx, "GET", itemPath(key), "");
    if (!resp.ok()) return resp.error();
    if (resp->status == 200) {
      found = true;
      return base::OkStatus();
    }
    if (resp->status == 404) {
      found = false;
      return base::OkStatus();
    }
    return base::Errorf("onedrive EXISTS %s: %d%s", key, resp->status, retryAfterNote(resp->Header("Retry-After")));
  });
  if (!st.ok()) return st.error();
  return found;
}

// Gives the modification time as a Unix time, not the size. An absent object is an error here,
// unlike in Exists, while an answer without a readable time gives 0.
base::Result<int64_t> OneDriveBackend::Head(const base::Context& ctx, const std::string& key) {
  int64_t t = 0;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    auto resp = doRequest(ctx, "GET", itemPath(key), "");
    if (!resp.ok()) return resp.error();
    if (resp->status != 200)
      return base::Errorf("onedrive HEAD %s: %d%s", key, resp->status, retryAfterNote(resp->Header("Retry-After")));
    auto j = base::JsonParse(resp->body);
    t = j.ok() ? graphTime(*j) : 0;
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return t;
}

base::Result<std::vector<ObjectInfo>> OneDriveBackend::List(const base::Context& ctx, const std::string& prefix) {
  std::vector<ObjectInfo> out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    auto got = listRecursive(ctx, prefix);
    if (!got.ok()) return got.error();
    // Assigned only after a complete walk, so a repeated attempt replaces the result and leaves no
    // duplicates.
    out = std::move(*got);
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// Names are appended to prefix as it stands, so it must be empty or end in a slash. With prefix
// "a/", a folder "b" and a file "c" give the items "a/b/" and "a/c", and the folder "a/b/" for the
// caller to descend into. An answer without a "value" array is a page without items, but its next
// link is kept.
base::Result<graphListPage> parseGraphListPage(const std::string& body, const std::string& prefix) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  graphListPage page;
  if (auto* n = base::JsonFind(*j, "@odata.nextLink"); n != nullptr && n->is_string()) {
    page.NextLink = n->get<std::string>();
  }
  auto* value = base::JsonFind(*j, "value");
  if (value == nullptr || !value->is_array()) return page;
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    std::string name;
    int64_t size = 0;
    (void)base::JsonGet(item, "name", &name);
    (void)base::JsonGet(item, "size", &size);
    const std::string key = prefix + name;
    if (base::JsonFind(item, "folder") != nullptr) {
      page.Items.push_back({key + "/", size, graphTime(item)});
      page.Folders.push_back(key + "/");
    } else {
      page.Items.push_back({key, size, graphTime(item)});
    }
  }
  return page;
}

// Reads all pages of one folder, then descends into the sub-folders found. An error anywhere
// discards what was gathered, so a caller never takes a partial listing for a full one.
base::Result<std::vector<ObjectInfo>> OneDriveBackend::listRecursive(const base::Context& ctx,
                                                                     const std::string& prefix) {
  std::vector<ObjectInfo> out;
  std::vector<std::string> subs;
  // The service pages its answers: "@odata.nextLink" leads to the next page
  // until the last one, which has none.
  std::string next;
  std::set<std::string> links;
  // firstPage lets the loop start while next is still empty; from then on only a next link keeps
  // it going.
  for (bool firstPage = true; firstPage || !next.empty(); firstPage = false) {
    base::Result<httpclient::Response> resp = base::Error("unsent");
    if (firstPage) {
      resp = doRequest(ctx, "GET", itemPath(prefix) + "/children", "");
    } else {
      // The bearer token is sent along with this request, so the link has to lie below apiURL_.
      // The slash in the comparison keeps a longer host name that merely begins with the same text
      // from matching.
      if (!redirectAllowed(apiURL_ + "/", next) || next.rfind(apiURL_ + "/", 0) != 0) {
        return base::Errorf("onedrive LIST %s: next page outside the service", prefix);
      }
      auto tok = refresher_->AccessToken(ctx);
      if (!tok.ok()) return base::Errorf("onedrive: get access token: %w", tok.error());
      httpclient::Request req;
      req.url = next;
      req.headers = {{"Authorization", "Bearer " + *tok}};
      resp = send(ctx, std::move(req), size_t(1) << 26);
    }
    if (!resp.ok()) return resp.error();
    // A folder that does not exist lists as empty. On a later page a 404 falls through to the
    // error below, since the pages already read would be an incomplete listing.
    if (resp->status == 404 && firstPage) return out;
    if (resp->status >= 400)
      return base::Errorf("onedrive LIST %s: %d%s", prefix, resp->status, retryAfterNote(resp->Header("Retry-After")));
    auto page = parseGraphListPage(resp->body, prefix);
    if (!page.ok()) return base::Errorf("onedrive list decode: %w", page.error());
    for (auto& o : page->Items) out.push_back(std::move(o));
    for (auto& f : page->Folders) subs.push_back(std::move(f));
    next = std::move(page->NextLink);
    // A link the answers already gave would ask for a page already read:
    // a server that repeats one would keep this loop going for ever.
    if (!next.empty() && !links.insert(next).second) {
      return base::Errorf("onedrive LIST %s: the answer repeats its next link %q", prefix, next);
    }
  }
  if (subs.empty()) return out;
  // Sub-folders, at most 6 at a time for this folder.
  auto below = listSubfolders(ctx, subs.size(), 6,
                              [&](const base::Context& sub, size_t i) { return listRecursive(sub, subs[i]); });
  if (!below.ok()) return below.error();
  // This folder's own entries come first, followed by those from below; the result is not sorted
  // by key.
  out.insert(out.end(), below->begin(), below->end());
  return out;
}

// Asks for the drive's root and not for basePath_, so the test also passes before the base folder
// has been created.
base::Status OneDriveBackend::TestConnection(const base::Context& ctx) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    auto resp = doRequest(ctx, "GET", "/root", "");
    if (!resp.ok()) return resp.error();
    if (resp->status >= 400)
      return base::Errorf("onedrive connection test failed: %d%s", resp->status,
                          retryAfterNote(resp->Header("Retry-After")));
    return base::OkStatus();
  });
}

void OneDriveBackend::loadFolderCache() {
  auto j = readFolderCacheFile(cacheDir_);
  if (!j) return;
  std::unique_lock l(folderMu_);
  for (const auto& [k, v] : j->items()) {
    // Entries that are not strings are passed over, since a cached folder is a path with its id.
    if (v.is_string()) folderCache_[k] = v.get<std::string>();
  }
  base::Log().Info("OneDrive folder cache loaded",
                   {{"component", "cloud"}, {"entries", static_cast<int64_t>(j->size())}});
}

void OneDriveBackend::saveFolderCache() {
  std::map<std::string, std::string> copy;
  {
    // The map is copied under the lock and written after it is released, so other threads need not
    // wait for the disk.
    std::shared_lock l(folderMu_);
    copy = folderCache_;
  }
  writeFolderCacheFile(cacheDir_, copy);
}

// store changes only the map in memory, so folders learned during the run reach the cache file
// through this call. The status is OK whatever became of the write: without the file the folders
// are merely looked up again.
base::Status OneDriveBackend::Close() {
  saveFolderCache();
  return base::OkStatus();
}

}  // namespace tarnel::cloud
