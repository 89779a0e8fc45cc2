// The Dropbox backend over the Dropbox API v2.
#include "pkg/infra/cloud/dropbox.h"

#include <set>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"

namespace tarnel::cloud {
namespace {

// 1 TiB, the limit download() passes for an answer's size. The shift needs a 64-bit size_t.
constexpr size_t kDropboxMaxObject = size_t(1) << 40;

// Gives Unix seconds, or 0 for text that is empty or does not parse, so one odd date does not fail
// a whole listing. For example, "1970-01-01T00:01:00Z" gives 60.
int64_t dropboxTime(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t.ok() ? t->Unix() : 0;
}

base::Json pathArg(const std::string& path) { return base::Json{{"path", path}}; }

}  // namespace

// Errors carry the HTTP status and the service's answer only as message text, so this searches the
// text. The messages built by rpc, contentUpload, Get and GetRange must keep the status in them,
// or withTokenRetry would no longer see that a token was refused.
bool isDropboxAuthError(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("401") != std::string::npos || m.find("expired_access_token") != std::string::npos ||
         m.find("invalid_access_token") != std::string::npos;
}

// Works on an error made by rpc as well as on a bare answer body wrapped in base::Error, as Get
// and GetRange do.
bool isDropboxPathNotFound(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("path/not_found") != std::string::npos || m.find("path_not_found") != std::string::npos ||
         m.find("path_lookup/not_found") != std::string::npos;
}

std::string dropboxHeaderJSON(const base::Json& j) {
  const std::string text = base::JsonEncode(j, {-1, false});
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence: from 0xF0 four bytes, from 0xE0 three,
    // otherwise two. The mask on the next line keeps only its payload bits.
    const int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
    // The size check stops a sequence cut off at the end of the text from being read past it. The
    // step by n afterwards then ends the outer loop.
    for (int k = 1; k < n && i + static_cast<size_t>(k) < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 0x3F);
    }
    i += static_cast<size_t>(n);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += base::Format("\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += base::Format("\\u%04x", cp);
    }
  }
  return out;
}

DropboxBackend::DropboxBackend(const std::string& clientID, const std::string& clientSecret,
                               const std::string& accessToken, const std::string& refreshToken, int64_t tokenExpiry,
                               const std::string& basePath, const std::string& name, OAuth2BackendDeps deps)
    : name_(name), clock_(deps.clock ? deps.clock : base::SystemClock()) {
  // An injected provider replaces the whole row, so the token, API and content addresses all come
  // from the same place.
  const OAuth2ProviderConfig row = deps.provider ? *deps.provider : OAuth2Providers().at("dropbox");
  TokenRefresherDeps rd;
  // The refresher runs on the same clock as the backend's waits, so a test clock governs both
  // token expiry and retries.
  rd.clock = clock_;
  refresher_ = NewTokenRefresher(row.TokenURL, clientID, clientSecret, refreshToken,
                                 storedToken(accessToken, refreshToken, tokenExpiry, clock_->Now()), nullptr, rd);
  basePath_ = trimSlashes(basePath);
  apiURL_ = row.APIURL;
  contentURL_ = row.ContentURL;
  client_ = newProviderClient(std::chrono::seconds(120));
  retry_ = deps.retry ? *deps.retry : DefaultRetryPolicy();
}

std::shared_ptr<DropboxBackend> NewDropboxBackend(const std::string& clientID, const std::string& clientSecret,
                                                  const std::string& accessToken, const std::string& refreshToken,
                                                  int64_t tokenExpiry, const std::string& basePath,
                                                  const std::string& name, OAuth2BackendDeps deps) {
  return std::make_shared<DropboxBackend>(clientID, clientSecret, accessToken, refreshToken, tokenExpiry, basePath,
                                          name, std::move(deps));
}

// The refresher holds the tokens and each request asks it for the current one, so the callback
// belongs there.
void DropboxBackend::SetOnTokenSave(std::function<void(const OAuth2Token&)> callback) {
  refresher_->SetOnSave(std::move(callback));
}

// Joins base folder and key into an absolute path without a trailing slash: base "repo" and key
// "a/b" give "/repo/a/b". With both empty the result is "/", which List has to translate for the
// service.
std::string DropboxBackend::fullPath(const std::string& key) const {
  const std::string p = trimSlashes(basePath_ + "/" + key);
  return p.empty() ? "/" : "/" + p;
}

// op may run more than once. It must therefore fetch its token anew through rpc, contentUpload or
// download, and reset whatever results an earlier attempt left behind.
base::Status DropboxBackend::doWithAuthRetry(const base::Context& ctx, const std::function<base::Status()>& op) {
  return withTokenRetry(ctx, retry_, *clock_, *refresher_, isDropboxAuthError,
                        "dropbox: auth error, forcing token refresh and retrying", op);
}

// Makes one call with a JSON argument, or with an empty body when arg is null, and returns the
// answer undecoded. It does not retry: most callers wrap it in doWithAuthRetry.
base::Result<std::string> DropboxBackend::rpc(const base::Context& ctx, const std::string& endpoint,
                                              const base::Json* arg) {
  const std::string body = arg != nullptr ? base::JsonEncode(*arg, {-1, false}) : "";
  auto tok = refresher_->AccessToken(ctx);
  if (!tok.ok()) return base::Errorf("dropbox: get access token: %w", tok.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = apiURL_ + "/2" + endpoint;
  req.headers = {{"Authorization", "Bearer " + *tok}, {"Content-Type", "application/json"}};
  req.body = body;
  // The answer may take up to 64 MiB, since listing pages come through here too.
  auto resp = sendFollowing(*client_, ctx, std::move(req), size_t(1) << 26);
  if (!resp.ok()) return resp.error();
  // Status, body and Retry-After note all go into the message because the error predicates and the
  // retry code have nothing else to read.
  if (resp->status >= 400)
    return base::Errorf("dropbox %s: %d %s%s", endpoint, resp->status, resp->body,
                        retryAfterNote(resp->Header("Retry-After")));
  return resp->body;
}

// The request body is the raw object data, so the JSON argument travels in the Dropbox-API-Arg
// header and has to be plain ASCII.
base::Result<std::string> DropboxBackend::contentUpload(const base::Context& ctx, const std::string& endpoint,
                                                        const base::Json& arg, base::ByteView data) {
  const std::string argText = dropboxHeaderJSON(arg);
  auto tok = refresher_->AccessToken(ctx);
  if (!tok.ok()) return base::Errorf("dropbox: get access token: %w", tok.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = contentURL_ + "/2" + endpoint;
  req.headers = {
      {"Authorization", "Bearer " + *tok}, {"Dropbox-API-Arg", argText}, {"Content-Type", "application/octet-stream"}};
  // This is a view into the caller's buffer, which must stay alive until the request is done.
  req.bodyView = data;
  auto resp = sendFollowing(*client_, ctx, std::move(req), size_t(1) << 20);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400)
    return base::Errorf("dropbox %s: %d %s%s", endpoint, resp->status, resp->body,
                        retryAfterNote(resp->Header("Retry-After")));
  return resp->body;
}

// Makes sure that path, which already includes the base folder, exists by walking it from the top:
// "repo/data/ab" checks "repo", "repo/data" and then "repo/data/ab". A level goes into
// folderCache_ only once it is known to exist, and cached levels cost no request. The lock is held
// across the requests and waits, so parallel uploads do not create the same folder twice.
base::Status DropboxBackend::ensureFolder(const base::Context& ctx, const std::string& path) {
  if (auto st = lockWithContext(ctx, folderMu_); !st.ok()) {
    return base::Errorf("dropbox: ensure folder: lock cancelled: %w", st.error());
  }
  // lockWithContext has already taken the mutex, so the guard only adopts it and releases it on
  // every return.
  std::lock_guard held(folderMu_, std::adopt_lock);
  std::string current;
  for (const auto& seg : pathSegments(trimSlashes(path))) {
    current = current.empty() ? seg : current + "/" + seg;
    if (folderCache_.count(current) > 0) continue;
    const base::Json arg = pathArg("/" + current);
    auto check = rpc(ctx, "/files/get_metadata", &arg);
    if (check.ok()) {
      folderCache_.insert(current);
      continue;
    }
    // Only a definite "not found" leads to creation. Any other error says nothing about whether
    // the folder exists.
    if (!isDropboxPathNotFound(check.error())) {
      return base::Errorf("dropbox: check folder %s: %w", current, check.error());
    }
    auto created = rpc(ctx, "/files/create_folder_v2", &arg);
    if (created.ok()) {
      folderCache_.insert(current);
      continue;
    }
    // Creation can fail although the folder is there, for instance when another client made it
    // after the check. So the folder is looked up again up to three times, after waits of 2, 4 and
    // 6 seconds, and created again if it is still missing. Any other lookup error just uses up a
    // try.
    bool done = false;
    for (int n = 1; n <= 3 && !done; ++n) {
      if (!clock_->Sleep(ctx, std::chrono::seconds(2 * n))) return ctx.Err();
      auto again = rpc(ctx, "/files/get_metadata", &arg);
      if (again.ok()) {
        done = true;
      } else if (isDropboxPathNotFound(again.error())) {
        done = rpc(ctx, "/files/create_folder_v2", &arg).ok();
      }
    }
    // The error of the first creation is reported, not those of the later tries.
    if (!done) return base::Errorf("dropbox: create folder %s: %w", current, created.error());
    folderCache_.insert(current);
  }
  return base::OkStatus();
}

// Creates the folders, given relative to the base folder, ahead of time and so fills the cache
// that later Put calls use. It stops at the first failure.
base::Status DropboxBackend::PreflightFolders(const base::Context& ctx, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    const std::string p = trimSlashes(basePath_ + "/" + f);
    // An empty path is the root, which needs no creating.
    if (p.empty()) continue;
    if (auto st = ensureFolder(ctx, p); !st.ok()) return base::Errorf("dropbox preflight folder %s: %w", f, st.error());
  }
  return base::OkStatus();
}

base::Status DropboxBackend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  if (const size_t s = key.rfind('/'); s != std::string::npos) {
    // Runs outside the retried operation, so a repeated attempt sends only the object again.
    BASE_RETURN_IF_ERROR(ensureFolder(ctx, basePath_ + "/" + key.substr(0, s)));
  }
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    // The session lives inside one attempt: a retry opens a new session and sends the data from
    // the start.
    if (data.size() > kDropboxSingleUploadMax) return uploadSession(ctx, key, data);
    // Overwriting without renaming makes a repeated Put replace the object at its path instead of
    // leaving a second copy under another name.
    base::Json arg = {{"autorename", false}, {"mode", "overwrite"}, {"mute", true}, {"path", fullPath(key)}};
    auto r = contentUpload(ctx, "/files/upload", arg, data);
    if (!r.ok()) return r.error();
    return base::OkStatus();
  });
}

// One upload takes at most 150 MiB: larger objects go through a session
// of pieces, committed by its last call.
base::Status DropboxBackend::uploadSession(const base::Context& ctx, const std::string& key, base::ByteView data) {
  // With piece size P and 2.5 P of data, the start call sends the first P, one append sends the
  // next P, and the finish call sends the remaining 0.5 P at offset 2 P.
  const size_t first = std::min(kDropboxPieceSize, data.size());
  auto started =
      contentUpload(ctx, "/files/upload_session/start", base::Json{{"close", false}}, data.subspan(0, first));
  if (!started.ok()) return started.error();
  auto j = base::JsonParse(*started);
  std::string sid;
  if (!j.ok() || !base::JsonGet(*j, "session_id", &sid).ok() || sid.empty()) {
    return base::Errorf("dropbox upload session %s: no session id in the answer", key);
  }
  size_t at = first;
  // The comparison is strict so that the finish call gets the last piece even when it is exactly
  // full: 2 P of data needs no append at all.
  while (data.size() - at > kDropboxPieceSize) {
    // The offset must equal the number of bytes sent so far, so at moves on only after a piece was
    // accepted.
    base::Json arg = {{"close", false}, {"cursor", {{"offset", static_cast<int64_t>(at)}, {"session_id", sid}}}};
    auto r = contentUpload(ctx, "/files/upload_session/append_v2", arg, data.subspan(at, kDropboxPieceSize));
    if (!r.ok()) return r.error();
    at += kDropboxPieceSize;
  }
  base::Json arg = {{"commit", {{"autorename", false}, {"mode", "overwrite"}, {"mute", true}, {"path", fullPath(key)}}},
                    {"cursor", {{"offset", static_cast<int64_t>(at)}, {"session_id", sid}}}};
  auto r = contentUpload(ctx, "/files/upload_session/finish", arg, data.subspan(at));
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

// Returns the answer whatever its status, because Get and GetRange judge statuses differently. The
// body goes to into, which on an error status holds the service's error text instead of object
// data.
base::Result<httpclient::Response> DropboxBackend::download(const base::Context& ctx, const std::string& key,
                                                            const std::string& range, base::Bytes* into) {
  auto tok = refresher_->AccessToken(ctx);
  if (!tok.ok()) return base::Errorf("dropbox: get access token: %w", tok.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = contentURL_ + "/2/files/download";
  req.headers = {{"Authorization", "Bearer " + *tok}, {"Dropbox-API-Arg", dropboxHeaderJSON(pathArg(fullPath(key)))}};
  if (!range.empty()) req.headers.emplace_back("Range", range);
  req.bodyInto = into;
  return sendFollowing(*client_, ctx, std::move(req), kDropboxMaxObject);
}

base::Result<base::Bytes> DropboxBackend::Get(const base::Context& ctx, const std::string& key) {
  base::Bytes out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    // Drops what an earlier attempt wrote, such as an error text, before the buffer is used again.
    out.clear();
    auto resp = download(ctx, key, "", &out);
    if (!resp.ok()) return resp.error();
    if (resp->status < 400) return base::OkStatus();
    // Only an error answer's body is read as text: an object is never
    // copied.
    const std::string body(base::AsString(out));
    // Dropbox answers a missing file with 409 path/not_found.
    if (resp->status == 404 || (resp->status == 409 && isDropboxPathNotFound(base::Error(body)))) {
      return base::Errorf("not found: %s", key);
    }
    return base::Errorf("dropbox GET %s: %d %s%s", key, resp->status, body,
                        retryAfterNote(resp->Header("Retry-After")));
  });
  if (!st.ok()) return st.error();
  return out;
}

// Reads length bytes from offset. length must be at least 1, because the Range header names its
// last byte inclusively: offset 100 and length 50 give "bytes=100-149".
base::Result<base::Bytes> DropboxBackend::GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                                   int64_t length) {
  base::Bytes out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    out.clear();
    auto resp = download(ctx, key, base::Format("bytes=%d-%d", offset, offset + length - 1), &out);
    if (!resp.ok()) return resp.error();
    if (resp->status == 206) return base::OkStatus();
    // A 200 means the range was ignored and the whole object came back, so the buffer must not
    // pass for the requested part.
    if (resp->status == 200) return ErrRangeNotSupported;
    if (resp->status == 409 && isDropboxPathNotFound(base::Error(std::string(base::AsString(out))))) {
      return base::Errorf("not found: %s", key);
    }
    return base::Errorf("dropbox GetRange %s: %d%s", key, resp->status, retryAfterNote(resp->Header("Retry-After")));
  });
  if (!st.ok()) return st.error();
  return out;
}

// Deleting a missing object succeeds. This also covers a retry after an attempt that did delete
// the object but whose answer was lost.
base::Status DropboxBackend::Delete(const base::Context& ctx, const std::string& key) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    const base::Json arg = pathArg(fullPath(key));
    auto r = rpc(ctx, "/files/delete_v2", &arg);
    if (!r.ok() && !isDropboxPathNotFound(r.error())) return r.error();
    return base::OkStatus();
  });
}

base::Result<bool> DropboxBackend::Exists(const base::Context& ctx, const std::string& key) {
  bool found = false;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    const base::Json arg = pathArg(fullPath(key));
    // A "not found" has to be told apart from other failures, hence the predicate: a failed lookup
    // must not read as an absent object.
    return existsFromLookup(rpc(ctx, "/files/get_metadata", &arg), isDropboxPathNotFound, &found);
  });
  if (!st.ok()) return st.error();
  return found;
}

// Returns the modification time in Unix seconds, not the size. A date that does not parse gives 0
// without an error.
base::Result<int64_t> DropboxBackend::Head(const base::Context& ctx, const std::string& key) {
  int64_t t = 0;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    const base::Json arg = pathArg(fullPath(key));
    auto r = rpc(ctx, "/files/get_metadata", &arg);
    if (!r.ok()) return r.error();
    auto j = base::JsonParse(*r);
    if (!j.ok()) return j.error();
    std::string when;
    BASE_RETURN_IF_ERROR(base::JsonGet(*j, "server_modified", &when));
    t = dropboxTime(when);
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return t;
}

// Fails only when the body is not a JSON object. Field errors are ignored on purpose, as folder
// entries carry no size or date, and a missing "entries" array yields a page without entries.
base::Result<dropboxListPage> parseDropboxListPage(const std::string& body) {
  auto j = base::JsonParse(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("not an object");
  dropboxListPage page;
  if (auto* entries = base::JsonFind(*j, "entries"); entries != nullptr && entries->is_array()) {
    for (const auto& e : *entries) {
      dropboxListEntry d;
      (void)base::JsonGet(e, ".tag", &d.Tag);
      (void)base::JsonGet(e, "name", &d.Name);
      (void)base::JsonGet(e, "path_lower", &d.PathLower);
      (void)base::JsonGet(e, "server_modified", &d.ServerModified);
      (void)base::JsonGet(e, "size", &d.Size);
      page.Entries.push_back(std::move(d));
    }
  }
  (void)base::JsonGet(*j, "has_more", &page.HasMore);
  (void)base::JsonGet(*j, "cursor", &page.Cursor);
  return page;
}

// Lists one folder level, following the cursor until the service reports no more pages. A failure
// on any page discards the entries already read, so callers never take a partial list for a full
// one.
base::Result<std::vector<dropboxListEntry>> DropboxBackend::listFolder(const base::Context& ctx,
                                                                       const std::string& path) {
  std::vector<dropboxListEntry> out;
  auto decode = [&](const std::string& body, const char* what) -> base::Result<dropboxListPage> {
    auto page = parseDropboxListPage(body);
    if (!page.ok()) return base::Errorf("%s: %w", what, page.error());
    // Entries move straight into out. The page that is returned serves only for its HasMore and
    // Cursor.
    for (auto& e : page->Entries) out.push_back(std::move(e));
    page->Entries.clear();
    return page;
  };
  const base::Json arg = {{"path", path}, {"recursive", false}};
  auto first = rpc(ctx, "/files/list_folder", &arg);
  if (!first.ok()) return first.error();
  auto page = decode(*first, "dropbox: decode list");
  if (!page.ok()) return page.error();
  // A cursor the answers already gave would ask for a page already read:
  // a server that repeats one would keep this loop going for ever.
  std::set<std::string> cursors;
  while (page->HasMore) {
    if (!cursors.insert(page->Cursor).second) {
      return base::Errorf("dropbox: list %s: the answer repeats its cursor %q", path, page->Cursor);
    }
    const base::Json next = {{"cursor", page->Cursor}};
    auto more = rpc(ctx, "/files/list_folder/continue", &next);
    if (!more.ok()) return more.error();
    page = decode(*more, "dropbox: decode list continue");
    if (!page.ok()) return page.error();
  }
  return out;
}

// Lists the files directly under prefix and those one folder below. With prefix "data/", a folder
// "ab" holding "x1" yields "data/ab/x1", while folders inside "ab" are skipped. Names are appended
// to prefix as it stands, so it must be empty or end in "/".
base::Result<std::vector<ObjectInfo>> DropboxBackend::List(const base::Context& ctx, const std::string& prefix) {
  std::vector<ObjectInfo> out;
  base::Status st = doWithAuthRetry(ctx, [&]() -> base::Status {
    // Each attempt lists from the beginning, so results kept from a failed one would appear twice.
    out.clear();
    // The service names its root "" and takes no trailing "/".
    auto listPath = [&](const std::string& p) {
      const std::string full = fullPath(p);
      return full == "/" ? std::string() : "/" + trimSlashes(full);
    };
    auto entries = listFolder(ctx, listPath(prefix));
    if (!entries.ok()) {
      // A prefix whose folder does not exist is an empty listing, not an error.
      if (isDropboxPathNotFound(entries.error())) return base::OkStatus();
      return entries.error();
    }
    for (const auto& e : *entries) {
      if (e.Tag != "folder") {
        out.push_back({prefix + e.Name, e.Size, dropboxTime(e.ServerModified)});
        continue;
      }
      auto sub = listFolder(ctx, listPath(prefix + e.Name + "/"));
      if (!sub.ok()) {
        // The subfolder may have been removed since its parent was listed, so it simply
        // contributes nothing.
        if (isDropboxPathNotFound(sub.error())) continue;
        return sub.error();
      }
      for (const auto& s : *sub) {
        if (s.Tag == "folder") continue;
        out.push_back({prefix + e.Name + "/" + s.Name, s.Size, dropboxTime(s.ServerModified)});
      }
    }
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// Lists one entry of the service's root, not of the base folder, so the test passes with a working
// login even before the base folder exists.
base::Status DropboxBackend::TestConnection(const base::Context& ctx) {
  return doWithAuthRetry(ctx, [&]() -> base::Status {
    const base::Json arg = {{"limit", 1}, {"path", ""}, {"recursive", false}};
    auto r = rpc(ctx, "/files/list_folder", &arg);
    if (!r.ok()) return r.error();
    return base::OkStatus();
  });
}

}  // namespace tarnel::cloud
