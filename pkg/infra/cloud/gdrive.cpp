// The Google Drive backend: connection, folder resolution and the object
// operations.
#include "pkg/infra/cloud/gdrive.h"

#include <set>

#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloud/oauth2_flows.h"

namespace tarnel::cloud {
namespace {

// Maps slash-separated object keys onto a store that addresses everything by opaque ID and lets
// siblings share a name. An object call resolves the key's folder one segment at a time, finds the
// file in it by name, then works on the ID it got. Resolved folder IDs sit in a path-to-ID cache
// shared by the calls, loaded at construction and written back by Close. Object calls run inside a
// retry wrapper that can refresh the access token and repeat the whole step. Failures are
// classified by searching their message text, so the wording of errors is part of the control
// flow.
constexpr char kDriveFolderMime[] = "application/vnd.google-apps.folder";
// 1 << 40 bytes is 1 TiB. It is the body limit Get and GetRange hand to send.
constexpr size_t kDriveMaxObject = size_t(1) << 40;

// Drive reports its rate limits as 403; the text then says "rate_limit" so
// that the retry classification repeats the attempt. The wait its
// Retry-After header asks for follows (retryAfterNote).
std::string driveRateLimitNote(const httpclient::Response& resp, std::string_view body) {
  // Taken for any status, so a response that is no rate limit still carries the wait its header
  // asks for.
  std::string note = retryAfterNote(resp.Header("Retry-After"));
  // The search is case-sensitive, hence the two spellings: "userRateLimitExceeded" matches the
  // first, a plain "rateLimitExceeded" the second. A 403 without either, such as a permission
  // problem, gets no rate limit mark. The body is a separate parameter because Get streams the
  // answer into its own buffer and passes that text in.
  if (resp.status == 403 &&
      (body.find("RateLimitExceeded") != std::string::npos || body.find("rateLimitExceeded") != std::string::npos)) {
    return " (rate_limit)" + note;
  }
  return note;
}
std::string driveRateLimitNote(const httpclient::Response& resp) { return driveRateLimitNote(resp, resp.body); }

// The type follows from the last suffix alone: "a.json.zst" is application/zstd, and a name with
// no known suffix is sent as plain bytes.
std::string driveMime(const std::string& name) {
  auto ends = [&](std::string_view s) {
    // The size test comes first because size() - s.size() would wrap around for a name shorter
    // than the suffix.
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".json")) return "application/json";
  if (ends(".zst")) return "application/zstd";
  return "application/octet-stream";
}

// Gives modifiedTime in Unix seconds. A missing, non-string or unparsable value becomes 0, so 0
// means "time unknown" and never raises an error.
int64_t driveTime(const base::Json& f) {
  auto* t = base::JsonFind(f, "modifiedTime");
  if (t == nullptr || !t->is_string()) return 0;
  auto parsed = base::ParseRFC3339(t->get<std::string>());
  return parsed.ok() ? parsed->Unix() : 0;
}

// The ids of an answer's "files", in order.
base::Result<std::vector<std::string>> driveIDs(const std::string& body) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  auto* files = base::JsonFind(*j, "files");
  // An absent "files" counts as an empty result, while one of the wrong type is an error. Callers
  // can then tell "nothing matched" from "answer not understood".
  if (files != nullptr && !files->is_array()) return base::Error("files is not an array");
  std::vector<std::string> ids;
  if (files == nullptr) return ids;
  for (const auto& f : *files) {
    std::string id;
    // Entries that yield no ID are dropped. The cache lookups use the empty string for "no entry",
    // so an empty ID must not get that far.
    if (f.is_object() && base::JsonGet(f, "id", &id).ok() && !id.empty()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

// Makes a name fit between the single quotes of a Drive query. The backslash is doubled because it
// is the escape character itself: O'Neil becomes O\'Neil, and a\b becomes a\\b. This is separate
// from the URL escaping, which filesURL applies to the whole query afterwards.
std::string escapeDriveQL(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Works because the request methods format the HTTP status, and mostly the response body, into
// their messages: "gdrive DELETE k: 401" is recognised by its number. An error text that omits the
// status would no longer trigger the token refresh in doWithAuthRetry.
bool isGDriveAuthError(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("401") != std::string::npos || m.find("authError") != std::string::npos ||
         m.find("Invalid Credentials") != std::string::npos;
}

// A lookup that found no file, or no folder to look in.
bool isDriveLookupMissing(const base::Error& err) { return err.message().find("not found") != std::string::npos; }

// Recognises Drive's own answer, by status or by its "notFound" reason. The lookups here word
// their failures "not found", with a space, which this does not match, so Put can tell a stale ID
// from a name that was never there.
bool isGDriveNotFound(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("404") != std::string::npos || m.find("notFound") != std::string::npos;
}

// The init list sets the clock and cache directory first, because the refresher and
// loadFolderCache in the body depend on them. A provider row, clock or retry policy given in deps
// replaces the default one.
GoogleDriveBackend::GoogleDriveBackend(const std::string& cacheDir, const std::string& clientID,
                                       const std::string& clientSecret, const std::string& accessToken,
                                       const std::string& refreshToken, int64_t tokenExpiry,
                                       const std::string& basePath, const std::string& name, OAuth2BackendDeps deps)
    : name_(name), clock_(deps.clock ? deps.clock : base::SystemClock()), cacheDir_(cacheDir) {
  const OAuth2ProviderConfig row = deps.provider ? *deps.provider : OAuth2Providers().at("googledrive");
  TokenRefresherDeps rd;
  rd.clock = clock_;
  refresher_ = NewTokenRefresher(row.TokenURL, clientID, clientSecret, refreshToken,
                                 storedToken(accessToken, refreshToken, tokenExpiry, clock_->Now()), nullptr, rd);
  // Stored without outer slashes so that joining it with "/" and a relative path gives no doubled
  // separator. Empty means objects live directly under the Drive root.
  basePath_ = trimSlashes(basePath);
  apiURL_ = row.APIURL;
  uploadURL_ = row.UploadURL;
  client_ = newProviderClient(std::chrono::seconds(120));
  if (deps.retry) {
    retry_ = *deps.retry;
  } else {
    // The predicate decides which errors are repeated, and it sees only the error object. This is
    // why the rate limit note has to be written into the message.
    retry_ = RetryPolicy{3, std::chrono::seconds(2), std::chrono::seconds(30), 2.0,
                         [](const base::Error& e) { return IsRetryableError(e); }};
  }
  loadFolderCache();
}

// The background deletions capture this and send through its client and refresher, so destruction
// gives them up to 30 seconds to end before the members go away.
GoogleDriveBackend::~GoogleDriveBackend() { (void)duplicates_.WaitFor(std::chrono::seconds(30)); }

std::shared_ptr<GoogleDriveBackend> NewGoogleDriveBackend(const std::string& cacheDir, const std::string& clientID,
                                                          const std::string& clientSecret,
                                                          const std::string& accessToken,
                                                          const std::string& refreshToken, int64_t tokenExpiry,
                                                          const std::string& basePath, const std::string& name,
                                                          OAuth2BackendDeps deps) {
  return std::make_shared<GoogleDriveBackend>(cacheDir, clientID, clientSecret, accessToken, refreshToken, tokenExpiry,
                                              basePath, name, std::move(deps));
}

void GoogleDriveBackend::SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) {
  refresher_->SetOnSave(std::move(callback));
}

// Escapes the parameter names and values but not the path, so a caller must pass a path that is
// already valid in a URL. With no parameters the path comes back unchanged, without a "?".
std::string GoogleDriveBackend::filesURL(const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& q) const {
  std::string url = path;
  for (size_t i = 0; i < q.size(); ++i) {
    url += (i == 0 ? "?" : "&") + base::QueryEscape(q[i].first) + "=" + base::QueryEscape(q[i].second);
  }
  return url;
}

// The token is fetched for each request, so a refresh during a long operation takes effect from
// the next request on. An HTTP error status still comes back as an ok result: callers must test
// both resp.ok() and resp->status.
base::Result<httpclient::Response> GoogleDriveBackend::send(const base::Context& ctx, httpclient::Request req,
                                                            size_t maxBody) {
  auto tok = refresher_->AccessToken(ctx);
  if (!tok.ok()) return base::Errorf("gdrive: get access token: %w", tok.error());
  req.headers.emplace_back("Authorization", "Bearer " + *tok);
  return sendFollowing(*client_, ctx, std::move(req), maxBody);
}

// May run op several times. An op must therefore start afresh on each run, resetting any output it
// captured and looking up IDs again instead of keeping those from an earlier attempt.
base::Status GoogleDriveBackend::doWithAuthRetry(const base::Context& ctx, const std::function<base::Status()>& op) {
  return withTokenRetry(ctx, retry_, *clock_, *refresher_, isGDriveAuthError,
                        "gdrive: auth error, forcing token refresh and retrying", op);
}

// Returns an empty string for an unknown path. The shared lock lets lookups run side by side and
// only keeps them apart from writers.
std::string GoogleDriveBackend::getCachedFolder(const std::string& path) const {
  std::shared_lock l(folderMu_);
  auto it = folderCache_.find(path);
  return it == folderCache_.end() ? "" : it->second;
}

void GoogleDriveBackend::cacheFolder(const std::string& path, const std::string& id) {
  std::unique_lock l(folderMu_);
  folderCache_[path] = id;
}

// One mutex per folder path, so different folders resolve in parallel while the same one is
// resolved by a single thread at a time. The returned reference outlives the guard: the mutex has
// its own heap allocation and stays put when the map grows. Erasing an entry would leave a thread
// holding or awaiting that lock with a dangling reference.
std::timed_mutex& GoogleDriveBackend::getFolderLock(const std::string& path) {
  std::lock_guard l(folderLockMu_);
  auto& m = folderLocks_[path];
  if (!m) m = std::make_unique<std::timed_mutex>();
  return *m;
}

// Shared by the folder and file lookups, which differ only in the query and in the texts for their
// errors. It reads a single page of results and asks for IDs alone to keep the answer small.
base::Result<std::vector<std::string>> GoogleDriveBackend::queryIDs(const base::Context& ctx, const std::string& q,
                                                                    const char* what, const std::string& subject,
                                                                    const char* decodeWhat) {
  httpclient::Request req;
  req.url = filesURL(apiURL_ + "/drive/v3/files", {{"q", q}, {"spaces", "drive"}, {"fields", "files(id)"}});
  auto resp = send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    // Status and body both go into the text, since the auth, not-found and retry checks read them
    // from there.
    return base::Errorf("%s %s: %d %s%s", what, subject, resp->status, resp->body, driveRateLimitNote(*resp));
  }
  auto ids = driveIDs(resp->body);
  if (!ids.ok()) return base::Errorf("%s: %w", decodeWhat, ids.error());
  return *ids;
}

// The MIME type condition keeps a plain file of the same name from being taken for a folder, and
// trashed items are left out because Drive still lists them under their parent. Only the name is
// escaped; parent is a Drive ID or "root".
base::Result<std::vector<std::string>> GoogleDriveBackend::queryFolders(const base::Context& ctx,
                                                                        const std::string& name,
                                                                        const std::string& parent,
                                                                        const std::string& path) {
  return queryIDs(ctx,
                  base::Format("name='%s' and '%s' in parents and mimeType='%s' and trashed=false", escapeDriveQL(name),
                               parent, kDriveFolderMime),
                  "gdrive folder list", path, "gdrive: decode folder list");
}

// Creates without looking first. Drive accepts a second folder of the same name, so callers go
// through findOrCreateFolder, which queries before it creates.
base::Result<std::string> GoogleDriveBackend::createFolder(const base::Context& ctx, const std::string& name,
                                                           const std::string& parent) {
  httpclient::Request req;
  req.method = "POST";
  req.url = apiURL_ + "/drive/v3/files";
  req.headers = {{"Content-Type", "application/json"}};
  base::Json body = base::Json::object();
  body["mimeType"] = kDriveFolderMime;
  body["name"] = name;
  body["parents"] = base::Json::array({parent});
  req.body = base::JsonEncode(body);
  auto resp = send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    return base::Errorf("gdrive create folder %s under %s: %d %s%s", name, parent, resp->status, resp->body,
                        driveRateLimitNote(*resp));
  }
  auto j = base::JsonParse(resp->body);
  if (!j.ok()) return base::Errorf("gdrive: decode create folder: %w", j.error());
  std::string id;
  (void)base::JsonGet(*j, "id", &id);
  // Covers both a missing field and an empty one, which is why the result of JsonGet can be
  // ignored. An empty ID in the cache would read as a miss and make a useless parent.
  if (id.empty()) return base::Errorf("gdrive: create folder %s returned empty ID", name);
  return id;
}

// Query and creation are two requests, so the caller must hold the lock of this path. Without it
// two threads could both find nothing and each create the folder.
base::Result<std::string> GoogleDriveBackend::findOrCreateFolder(const base::Context& ctx, const std::string& name,
                                                                 const std::string& parent, const std::string& path) {
  auto ids = queryFolders(ctx, name, parent, path);
  if (!ids.ok()) return ids.error();
  if (!ids->empty()) {
    // Duplicates are only reported, not merged or deleted, since each may hold files. The first
    // one returned is used and cached, so later calls in this process stay with the same folder.
    if (ids->size() > 1) {
      base::Log().Warn("gdrive: duplicate folders found",
                       {{"component", "cloud"}, {"path", path}, {"count", static_cast<int64_t>(ids->size())}});
    }
    cacheFolder(path, (*ids)[0]);
    return (*ids)[0];
  }
  base::Log().Debug("gdrive: creating folder", {{"component", "cloud"}, {"path", path}, {"parent", parent}});
  auto id = createFolder(ctx, name, parent);
  if (!id.ok()) return id.error();
  cacheFolder(path, *id);
  return *id;
}

// Forgets the direct parent alone: for "a/b/c" the entry "a/b" goes and "a" stays. A top-level
// path has no cached parent to forget, so the call does nothing. If an older ancestor is stale
// too, the nested retry in ensureFolderDepth reaches it one level at a time.
void GoogleDriveBackend::invalidateParentCache(const std::string& path) {
  const size_t s = path.rfind('/');
  if (s == std::string::npos || s == 0) return;
  const std::string parent = path.substr(0, s);
  {
    std::unique_lock l(folderMu_);
    folderCache_.erase(parent);
  }
  base::Log().Info("gdrive: invalidated parent folder cache",
                   {{"component", "cloud"}, {"parent", parent}, {"child", path}});
}

void GoogleDriveBackend::dropCachedBelow(const std::string& path) {
  std::unique_lock l(folderMu_);
  for (auto it = folderCache_.begin(); it != folderCache_.end();) {
    // The added "/" keeps siblings apart: dropping "a/b" removes "a/b" and "a/b/c" but leaves
    // "a/bc". Calling rfind with position 0 is a starts-with test.
    if (it->first == path || it->first.rfind(path + "/", 0) == 0) {
      // erase returns the next valid iterator; advancing the erased one would be undefined
      // behaviour.
      it = folderCache_.erase(it);
    } else {
      ++it;
    }
  }
}

// Resolves a path from the root down, creating what is missing, and returns the last folder's ID.
// For "a/b/c" with "a" cached, it takes that ID, then finds or creates "b" under it and "c" under
// "b". Callers start with depth 0, and each retry after a stale parent adds one. They handle an
// empty path themselves, because it would resolve to "root".
base::Result<std::string> GoogleDriveBackend::ensureFolderDepth(const base::Context& ctx, const std::string& path,
                                                                int depth) {
  if (depth > 3) return base::Errorf("gdrive: ensureFolder %s: max retry depth exceeded", path);
  if (auto id = getCachedFolder(path); !id.empty()) return id;
  std::string parent = "root", current;
  for (const auto& seg : pathSegments(trimSlashes(path))) {
    if (ctx.Done()) return ctx.Err().error();
    current = current.empty() ? seg : current + "/" + seg;
    // The common case needs no lock. The segment's ID becomes the parent for the next one.
    if (auto id = getCachedFolder(current); !id.empty()) {
      parent = id;
      continue;
    }
    std::timed_mutex& lock = getFolderLock(current);
    if (auto st = lockWithContext(ctx, lock); !st.ok()) {
      return base::Errorf("gdrive: ensure folder %s: lock cancelled: %w", current, st.error());
    }
    // Second look, now under the lock: another thread may have created this folder while we
    // waited. Without it the query would be repeated, and could miss a folder made a moment ago.
    if (auto id = getCachedFolder(current); !id.empty()) {
      lock.unlock();
      parent = id;
      continue;
    }
    auto id = findOrCreateFolder(ctx, seg, parent, current);
    if (id.ok()) {
      lock.unlock();
      parent = *id;
      continue;
    }
    // A failure of this kind suggests that the parent's cached ID no longer exists or is no longer
    // accessible. At depth 3 the error is passed on instead, which bounds the recursion.
    const std::string& m = id.error().message();
    if (depth < 3 && (m.find("404") != std::string::npos || m.find("not found") != std::string::npos ||
                      m.find("403") != std::string::npos)) {
      base::Log().Warn("gdrive: parent folder may be stale, invalidating cache and retrying",
                       {{"component", "cloud"},
                        {"path", current},
                        {"parent", parent},
                        {"depth", static_cast<int64_t>(depth)},
                        {"error", id.error()}});
      invalidateParentCache(current);
      // Must come before the recursive call, which takes the lock for the same path again.
      // std::timed_mutex is not recursive, so keeping it would block this thread on itself.
      lock.unlock();
      // Starts again from the root for the path up to this segment. The parent is no longer
      // cached, so it is looked up or created anew; the outer loop then goes on with the remaining
      // segments.
      auto again = ensureFolderDepth(ctx, current, depth + 1);
      if (!again.ok()) {
        return base::Errorf("gdrive: retry ensureFolder %s after cache invalidation: %w", current, again.error());
      }
      parent = *again;
      continue;
    }
    lock.unlock();
    return base::Errorf("gdrive: ensure folder %s: %w", current, id.error());
  }
  // Stored under the path exactly as it was passed, so the same spelling hits the cache at the top
  // next time.
  cacheFolder(path, parent);
  return parent;
}

// The read-only counterpart of ensureFolderDepth: it creates nothing and therefore needs no folder
// lock. Two threads may query the same segment at once, which costs a request but changes nothing
// in Drive.
base::Result<std::string> GoogleDriveBackend::getFolderID(const base::Context& ctx, const std::string& path) {
  if (auto id = getCachedFolder(path); !id.empty()) return id;
  std::string parent = "root", current;
  for (const auto& seg : pathSegments(trimSlashes(path))) {
    current = current.empty() ? seg : current + "/" + seg;
    if (auto id = getCachedFolder(current); !id.empty()) {
      parent = id;
      continue;
    }
    auto ids = queryFolders(ctx, seg, parent, current);
    if (!ids.ok()) return ids.error();
    // The words "not found" matter here, because lookups are classified by that text.
    if (ids->empty()) return base::Errorf("gdrive: folder not found: %s", current);
    parent = (*ids)[0];
    cacheFolder(current, parent);
  }
  cacheFolder(path, parent);
  return parent;
}

// Creates the given folders below the base path ahead of use, which also fills the cache. It stops
// at the first failure and leaves the folders made so far in place.
base::Status GoogleDriveBackend::PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    const std::string p = trimSlashes(basePath_ + "/" + f);
    // Happens when both the base path and the entry are empty: the Drive root needs no creating.
    if (p.empty()) continue;
    auto id = ensureFolderDepth(ctx, p, 0);
    if (!id.ok()) return base::Errorf("googledrive preflight folder %s: %w", f, id.error());
  }
  return base::OkStatus();
}

// With base path "store", the key "a/b/c.json" gives the name "c.json" and the folder "store/a/b".
// A key without a slash lands in the base path itself. Trailing slashes go first, otherwise "a/b/"
// would end in an empty name.
GoogleDriveBackend::keyParts GoogleDriveBackend::splitKey(const std::string& key) const {
  std::string k = key;
  while (!k.empty() && k.back() == '/') k.pop_back();
  const size_t s = k.rfind('/');
  keyParts p;
  p.name = s == std::string::npos ? k : k.substr(s + 1);
  const std::string rest = base::CleanPath(s == std::string::npos ? "" : k.substr(0, s));
  p.folder = (rest == "." || rest == "/") ? basePath_ : trimSlashes(basePath_ + "/" + rest);
  return p;
}

// Turns a key into a file ID. With create set, missing folders on the way are made by
// ensureFolderDepth; without it the lookup leaves Drive unchanged. The file itself is never
// created here.
base::Result<std::string> GoogleDriveBackend::findFile(const base::Context& ctx, const std::string& key, bool create) {
  const keyParts p = splitKey(key);
  std::string parent = "root";
  if (!p.folder.empty()) {
    auto id = create ? ensureFolderDepth(ctx, p.folder, 0) : getFolderID(ctx, p.folder);
    if (!id.ok()) {
      if (!create) return base::Errorf("not found: %s", key);
      return id.error();
    }
    if (id->empty()) return base::Errorf("gdrive: ensureFolder returned empty parentID for %s", p.folder);
    parent = *id;
  }
  auto ids =
      queryIDs(ctx, base::Format("name='%s' and '%s' in parents and trashed=false", escapeDriveQL(p.name), parent),
               "gdrive find file", key, "gdrive: decode find file");
  if (!ids.ok()) return ids.error();
  // Delete and isDriveLookupMissing recognise an absent object by this wording.
  if (ids->empty()) return base::Errorf("not found: %s", key);
  return (*ids)[0];
}

// Finds the file that Put should overwrite. An empty result stands for no match as well as for a
// failed lookup, and in both cases Put goes on to upload a new file.
std::string GoogleDriveBackend::findFileInParent(const base::Context& ctx, const std::string& name,
                                                 const std::string& parent) {
  httpclient::Request req;
  // Sorting by modifiedTime, newest first, decides which copy survives: the first ID is kept and
  // the older ones are deleted. Without the order the newest data could be removed.
  req.url =
      filesURL(apiURL_ + "/drive/v3/files",
               {{"q", base::Format("name='%s' and '%s' in parents and trashed=false", escapeDriveQL(name), parent)},
                {"spaces", "drive"},
                {"fields", "files(id,modifiedTime)"},
                {"orderBy", "modifiedTime desc"}});
  auto resp = send(ctx, std::move(req));
  if (!resp.ok() || resp->status >= 400) return "";
  auto ids = driveIDs(resp->body);
  if (!ids.ok() || ids->empty()) return "";
  if (ids->size() > 1) {
    base::Log().Warn("gdrive: duplicate files found in Put, cleaning up", {{"component", "cloud"},
                                                                           {"name", name},
                                                                           {"parent", parent},
                                                                           {"count", static_cast<int64_t>(ids->size())},
                                                                           {"keeping", (*ids)[0]}});
    for (size_t i = 1; i < ids->size(); ++i) deleteGDriveFile((*ids)[i]);
  }
  return (*ids)[0];
}

// Runs in the background so that Put does not wait for the clean-up. The ID is captured by value
// because the caller's list is gone by then. A failed deletion is not reported; the next Put of
// that name finds the duplicate again.
void GoogleDriveBackend::deleteGDriveFile(const std::string& id) {
  duplicates_.Go(base::Context::Background(), [this, id](const base::Context&) {
    // The task has its own 30-second limit instead of the caller's context, which may end as soon
    // as Put returns.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    httpclient::Request req;
    req.method = "DELETE";
    req.url = filesURL(apiURL_ + "/drive/v3/files/" + id, {{"supportsAllDrives", "true"}});
    auto resp = send(ctx, std::move(req));
    cancel();
    if (resp.ok() && resp->status < 400) {
      base::Log().Info("gdrive: cleaned up duplicate file", {{"component", "cloud"}, {"file_id", id}});
    }
  });
}

// An empty existing creates a file with POST; otherwise PATCH replaces the content of that ID, so
// the file keeps its identity. Data up to kDriveMultipartMax travels with its metadata in one
// request, and larger data goes to uploadResumable.
base::Status GoogleDriveBackend::uploadFile(const base::Context& ctx, const std::string& key, const std::string& name,
                                            const std::string& parent, const std::string& existing,
                                            base::ByteView data) {
  base::Json meta = base::Json::object();
  meta["name"] = name;
  // Set for new files only. Drive does not accept parents in the body of an update, and an
  // overwritten file stays where it is.
  if (existing.empty()) meta["parents"] = base::Json::array({parent});
  const std::string metaText = base::JsonEncode(meta);
  const std::string mime = driveMime(name);
  if (data.size() > kDriveMultipartMax) return uploadResumable(ctx, key, metaText, existing, mime, data);
  // The random part keeps the boundary from turning up inside the data, where it would end the
  // part early.
  auto rnd = generateRandomString(16);
  if (!rnd.ok()) return rnd.error();
  const std::string b = "tarnel_boundary_" + *rnd;
  std::string body;
  // The extra 256 bytes leave room for the boundaries and part headers, so the buffer should not
  // have to grow and copy the data again.
  body.reserve(data.size() + metaText.size() + 256);
  // Drive expects the metadata part first and the content second. The blank line ends each part's
  // headers, and the closing boundary carries two further dashes.
  body += "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metaText + "\r\n";
  body += "--" + b + "\r\nContent-Type: " + mime + "\r\n\r\n";
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  body += "\r\n--" + b + "--";
  httpclient::Request req;
  req.method = existing.empty() ? "POST" : "PATCH";
  req.url = filesURL(uploadURL_ + "/upload/drive/v3/files" + (existing.empty() ? "" : "/" + existing),
                     {{"uploadType", "multipart"}, {"fields", "id"}});
  req.headers = {{"Content-Type", "multipart/related; boundary=" + b}};
  req.body = std::move(body);
  auto resp = send(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    return base::Errorf("gdrive PUT %s: %d %s%s", key, resp->status, resp->body, driveRateLimitNote(*resp));
  }
  return base::OkStatus();
}

// Opens an upload session with the metadata alone, then sends the data to it in order, piece by
// piece. A failed piece ends the call; a retry from Put begins with a new session and the first
// byte.
base::Status GoogleDriveBackend::uploadResumable(const base::Context& ctx, const std::string& key,
                                                 const std::string& metadata, const std::string& existing,
                                                 const std::string& mime, base::ByteView data) {
  httpclient::Request start;
  start.method = existing.empty() ? "POST" : "PATCH";
  start.url = filesURL(uploadURL_ + "/upload/drive/v3/files" + (existing.empty() ? "" : "/" + existing),
                       {{"uploadType", "resumable"}, {"fields", "id"}});
  start.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                   {"X-Upload-Content-Type", mime},
                   {"X-Upload-Content-Length", std::to_string(data.size())}};
  start.body = metadata;
  auto resp = send(ctx, std::move(start));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    return base::Errorf("gdrive PUT %s: %d %s%s", key, resp->status, resp->body, driveRateLimitNote(*resp));
  }
  const std::string session = resp->Header("Location");
  // The pieces go through send, which attaches the bearer token, so the session address must pass
  // redirectAllowed against the upload address before anything is sent there.
  if (session.empty() || !redirectAllowed(uploadURL_ + "/", session)) {
    return base::Errorf("gdrive PUT %s: resumable upload without a usable session address", key);
  }
  for (size_t at = 0; at < data.size(); at += kDrivePieceSize) {
    const size_t end = std::min(at + kDrivePieceSize, data.size());
    httpclient::Request piece;
    piece.method = "PUT";
    piece.url = session;
    // The end of a Content-Range is inclusive, hence end - 1. Were the piece size 100 and the data
    // 250 bytes, the ranges would be 0-99/250, 100-199/250 and 200-249/250.
    piece.headers = {{"Content-Range", base::Format("bytes %d-%d/%d", at, end - 1, data.size())}};
    // A view into the caller's data, not a copy, so the data must stay alive until send returns.
    piece.bodyView = data.subspan(at, end - at);
    auto r = send(ctx, std::move(piece), 1 << 20);
    if (!r.ok()) return r.error();
    const bool last = end == data.size();
    // Drive answers 308 while it waits for more data, so between pieces that status means
    // progress, not a redirect or a failure.
    if ((last && r->status >= 400) || (!last && r->status != 308 && r->status >= 300)) {
      return base::Errorf("gdrive PUT %s: %d %s%s", key, r->status, r->body, driveRateLimitNote(*r));
    }
  }
  return base::OkStatus();
}

// Overwrites by name: resolve the folder, look for an existing file, then update or create it. Two
// repairs follow when an ID turns out to be stale, first the file's, then the folder's. All of it
// lies inside the retried step, so a new attempt resolves everything again.
base::Status GoogleDriveBackend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    const keyParts p = splitKey(key);
    // A lambda because the folder may have to be resolved a second time after its cache entries
    // are dropped.
    auto resolve = [&]() -> base::Result<std::string> {
      if (p.folder.empty()) return std::string("root");
      auto id = ensureFolderDepth(ctx, p.folder, 0);
      if (!id.ok()) return id.error();
      if (id->empty()) return base::Errorf("gdrive: ensureFolder returned empty parentID for %s", p.folder);
      return *id;
    };
    auto parent = resolve();
    if (!parent.ok()) return parent.error();
    const std::string existing = findFileInParent(ctx, p.name, *parent);
    base::Status st = uploadFile(ctx, key, p.name, *parent, existing, data);
    // The file vanished between lookup and update. Passing an empty existing ID turns the PATCH
    // into a POST that creates it anew in the same folder.
    if (!st.ok() && !existing.empty() && isGDriveNotFound(st.error())) {
      base::Log().Warn("gdrive: file ID stale, recreating",
                       {{"component", "cloud"}, {"key", key}, {"old_id", existing}});
      st = uploadFile(ctx, key, p.name, *parent, "", data);
    }
    // A 404 for a new file under a cached folder: the folder is gone from
    // Drive. The path and everything below it leave the cache (it would
    // fail every later upload, and Close writes it back), and the folder
    // is resolved once more.
    if (!st.ok() && !p.folder.empty() && isGDriveNotFound(st.error())) {
      base::Log().Warn("gdrive: cached folder gone, resolving again",
                       {{"component", "cloud"}, {"path", p.folder}, {"error", st.error()}});
      // Has to precede resolve(), which would otherwise return the same dead ID from the cache.
      dropCachedBelow(p.folder);
      parent = resolve();
      if (!parent.ok()) return parent.error();
      // No existing ID is passed, because the one found earlier belonged to the folder that is
      // gone.
      st = uploadFile(ctx, key, p.name, *parent, "", data);
    }
    return st;
  });
}

// Streams the content straight into out through bodyInto, so on an HTTP error out holds the error
// text. That text is used for the rate limit note, and out is not returned on failure.
base::Result<base::Bytes> GoogleDriveBackend::Get(const base::Context& ctx, const std::string& key) {
  base::Bytes out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    auto id = findFile(ctx, key, true);
    if (!id.ok()) return id.error();
    // A previous attempt may have left part of the object or an error body behind; the new answer
    // must not be appended to it.
    out.clear();
    httpclient::Request req;
    req.url = filesURL(apiURL_ + "/drive/v3/files/" + *id, {{"alt", "media"}});
    req.bodyInto = &out;
    auto resp = send(ctx, std::move(req), kDriveMaxObject);
    if (!resp.ok()) return resp.error();
    if (resp->status >= 400) {
      return base::Errorf("gdrive GET %s: %d%s", key, resp->status, driveRateLimitNote(*resp, base::AsString(out)));
    }
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// offset and length become an inclusive byte range: offset 100 and length 50 ask for
// bytes=100-149. length must be at least 1, as 0 would put the end before the start.
base::Result<base::Bytes> GoogleDriveBackend::GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                                       int64_t length) {
  base::Bytes out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    auto id = findFile(ctx, key, true);
    if (!id.ok()) return id.error();
    out.clear();
    httpclient::Request req;
    req.url = filesURL(apiURL_ + "/drive/v3/files/" + *id, {{"alt", "media"}});
    req.headers = {{"Range", base::Format("bytes=%d-%d", offset, offset + length - 1)}};
    req.bodyInto = &out;
    auto resp = send(ctx, std::move(req), kDriveMaxObject);
    if (!resp.ok()) return resp.error();
    if (resp->status == 206) return base::OkStatus();
    // A 200 means the server ignored the Range header and sent the whole object, so out does not
    // hold the requested slice and must not be returned as if it did.
    if (resp->status == 200) return ErrRangeNotSupported;
    return base::Errorf("gdrive GetRange %s: %d%s", key, resp->status, driveRateLimitNote(*resp, ""));
  });
  if (!st.ok()) return st.error();
  return out;
}

// Deleting an absent key succeeds, so a repeated Delete is harmless. The lookup runs without
// create, which keeps a deletion from making folders.
base::Status GoogleDriveBackend::Delete(const base::Context& ctx, const std::string& key) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    auto id = findFile(ctx, key, false);
    if (!id.ok()) {
      if (id.error().message().find("not found") != std::string::npos) return base::OkStatus();
      return id.error();
    }
    httpclient::Request req;
    req.method = "DELETE";
    req.url = filesURL(apiURL_ + "/drive/v3/files/" + *id, {{"supportsAllDrives", "true"}});
    auto resp = send(ctx, std::move(req));
    if (!resp.ok()) return resp.error();
    if (resp->status >= 400) {
      return base::Errorf("gdrive DELETE %s: %d%s", key, resp->status, driveRateLimitNote(*resp));
    }
    return base::OkStatus();
  });
}

// Looks the key up without creating folders. isDriveLookupMissing tells existsFromLookup which
// errors stand for an absent object.
base::Result<bool> GoogleDriveBackend::Exists(const base::Context& ctx, const std::string& key) {
  bool found = false;
  base::Status st = doWithAuthRetry(
      ctx, [&]() -> base::Status { return existsFromLookup(findFile(ctx, key, false), isDriveLookupMissing, &found); });
  if (!st.ok()) return st.error();
  return found;
}

// Returns the modification time in Unix seconds, and 0 when the answer holds no usable time. It
// asks for that single field, so no content is transferred.
base::Result<int64_t> GoogleDriveBackend::Head(const base::Context& ctx, const std::string& key) {
  int64_t t = 0;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    auto id = findFile(ctx, key, true);
    if (!id.ok()) return id.error();
    httpclient::Request req;
    req.url = filesURL(apiURL_ + "/drive/v3/files/" + *id, {{"fields", "modifiedTime"}});
    auto resp = send(ctx, std::move(req));
    if (!resp.ok()) return resp.error();
    auto j = base::JsonParse(resp->body);
    if (!j.ok()) return j.error();
    t = driveTime(*j);
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return t;
}

// prefix names a folder below the base path, not a leading part of names: "ab/" does not list a
// sibling "abc". File names are appended to it directly to form the keys, so it should be empty or
// end in "/". A folder that does not exist makes the call fail instead of giving an empty list.
base::Result<std::vector<ObjectInfo>> GoogleDriveBackend::List(const base::Context& ctx, const std::string& prefix) {
  std::vector<ObjectInfo> out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    const std::string folder = trimSlashes(prefix.empty() ? basePath_ : basePath_ + "/" + prefix);
    std::string id = "root";
    if (!folder.empty()) {
      auto got = getFolderID(ctx, folder);
      if (!got.ok()) return base::Errorf("gdrive: resolve folder %s: %w", folder, got.error());
      id = *got;
    }
    auto listed = listFolderRecursive(ctx, id, prefix);
    if (!listed.ok()) return listed.error();
    // Replaces the whole result, so an earlier attempt cannot leave doubled entries.
    out = std::move(*listed);
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// Splits one listing page into files with full keys and sub-folders still to visit. With prefix
// "data/", a file "y" of size "42" becomes "data/y" with 42 bytes, and a folder "x" becomes
// "data/x/", ready to serve as the prefix one level down.
base::Result<driveListPage> parseDriveListPage(const std::string& body, const std::string& prefix) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  driveListPage page;
  (void)base::JsonGet(*j, "nextPageToken", &page.NextPageToken);
  if (auto* files = base::JsonFind(*j, "files"); files != nullptr && files->is_array()) {
    for (const auto& f : *files) {
      std::string fid, name, mime, size;
      (void)base::JsonGet(f, "id", &fid);
      (void)base::JsonGet(f, "name", &name);
      (void)base::JsonGet(f, "mimeType", &mime);
      (void)base::JsonGet(f, "size", &size);
      if (mime == kDriveFolderMime) {
        page.Folders.emplace_back(fid, prefix + name + "/");
        continue;
      }
      int64_t n = 0;
      // Drive sends size as a decimal string and omits it for items without binary content. stoll
      // throws on text that is no number or is out of range; such a size counts as 0 so that one
      // odd entry does not fail the listing.
      try {
        n = size.empty() ? 0 : std::stoll(size);
      } catch (...) {
        n = 0;
      }
      page.Files.push_back({prefix + name, n, driveTime(f)});
    }
  }
  return page;
}

// Reads all pages of this folder first, then descends. The files of a folder therefore come before
// those of its sub-folders, and a failure at any level fails the whole listing.
base::Result<std::vector<ObjectInfo>> GoogleDriveBackend::listFolderRecursive(const base::Context& ctx,
                                                                              const std::string& id,
                                                                              const std::string& prefix) {
  const base::Time started = clock_->Now();
  std::vector<ObjectInfo> out;
  std::vector<std::pair<std::string, std::string>> subs;  // id, prefix
  std::string token;
  std::set<std::string> tokens;
  int64_t calls = 0;
  do {
    std::vector<std::pair<std::string, std::string>> q = {
        {"q", base::Format("'%s' in parents and trashed=false", id)},
        {"spaces", "drive"},
        {"fields", "files(id,name,size,modifiedTime,mimeType),nextPageToken"},
        {"pageSize", "1000"}};
    if (!token.empty()) q.emplace_back("pageToken", token);
    httpclient::Request req;
    req.url = filesURL(apiURL_ + "/drive/v3/files", q);
    // A page may hold 1000 entries, so the body limit is raised to 1 << 26 bytes, or 64 MiB.
    auto resp = send(ctx, std::move(req), size_t(1) << 26);
    if (!resp.ok()) return resp.error();
    ++calls;
    if (resp->status >= 400) {
      return base::Errorf("gdrive LIST %s: %d %s%s", prefix, resp->status, resp->body, driveRateLimitNote(*resp));
    }
    auto page = parseDriveListPage(resp->body, prefix);
    if (!page.ok()) return base::Errorf("gdrive: decode list: %w", page.error());
    for (auto& f : page->Files) out.push_back(std::move(f));
    for (auto& f : page->Folders) subs.push_back(std::move(f));
    token = std::move(page->NextPageToken);
    // A token the answers already gave would ask for a page already read:
    // a server that repeats one would keep this loop going for ever.
    if (!token.empty() && !tokens.insert(token).second) {
      return base::Errorf("gdrive LIST %s: the answer repeats its page token %q", prefix, token);
    }
    // Counts the pages of this folder only, since each recursive call has its own counter: a line
    // appears after 10, 20 and so on.
    if (calls % 10 == 0) {
      base::Log().Info(
          "gdrive: list progress",
          {{"component", "cloud"},
           {"prefix", prefix},
           {"api_calls", calls},
           {"objects", static_cast<int64_t>(out.size())},
           {"elapsed",
            base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().Sub(started)))}});
    }
  } while (!token.empty());
  if (subs.empty()) return out;
  // Sub-folders, two at a time for this folder.
  auto below = listSubfolders(ctx, subs.size(), 2, [&](const base::Context& sub, size_t i) {
    return listFolderRecursive(sub, subs[i].first, subs[i].second);
  });
  if (!below.ok()) return below.error();
  out.insert(out.end(), below->begin(), below->end());
  return out;
}

// Asks for a single file ID, the cheapest call that still proves the token is accepted and the API
// answers. It does not check that the base path exists.
base::Status GoogleDriveBackend::TestConnection(const base::Context& ctx) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    httpclient::Request req;
    req.url = filesURL(apiURL_ + "/drive/v3/files", {{"pageSize", "1"}, {"fields", "files(id)"}});
    auto resp = send(ctx, std::move(req));
    if (!resp.ok()) return resp.error();
    if (resp->status >= 400) {
      return base::Errorf("gdrive connection test failed: %d %s%s", resp->status, resp->body,
                          driveRateLimitNote(*resp));
    }
    return base::OkStatus();
  });
}

// Checks all entries before storing any, so a malformed file cannot leave the cache half filled.
// The loaded IDs may be outdated by now; ensureFolderDepth and Put deal with that when Drive
// rejects one.
void GoogleDriveBackend::loadFolderCache() {
  auto j = readFolderCacheFile(cacheDir_);
  if (!j) return;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return;  // not an object of strings: start empty
  }
  int64_t valid = 0;
  {
    std::unique_lock l(folderMu_);
    for (const auto& [k, v] : j->items()) {
      // An empty ID would look like a miss to getCachedFolder, so it is not stored. The log shows
      // the difference between entries and valid.
      if (v.get<std::string>().empty()) continue;
      folderCache_[k] = v.get<std::string>();
      ++valid;
    }
  }
  base::Log().Info("Google Drive folder cache loaded",
                   {{"component", "cloud"}, {"entries", static_cast<int64_t>(j->size())}, {"valid", valid}});
}

// Copies the map under the lock and writes the file after releasing it, so that slow disk access
// does not hold up threads resolving folders.
void GoogleDriveBackend::saveFolderCache() {
  std::map<std::string, std::string> copy;
  {
    std::shared_lock l(folderMu_);
    copy = folderCache_;
  }
  writeFolderCacheFile(cacheDir_, copy);
}

// Reports success even if the wait runs out. The destructor does not save the cache, so folder IDs
// learned since construction are lost for the next start unless this is called.
base::Status GoogleDriveBackend::Close() {
  // Duplicate deletions end within their own 30 s limit.
  (void)duplicates_.WaitFor(std::chrono::seconds(30));
  saveFolderCache();
  return base::OkStatus();
}

}  // namespace tarnel::cloud
