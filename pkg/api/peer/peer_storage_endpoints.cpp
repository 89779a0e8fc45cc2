// The peer storage protocol: upload sessions under /peer/sync/, blob access
// under /peer/blob/, repository objects at /peer/object and the listing at
// /peer/list. Every handler acts as the calling peer (the device id of its
// bearer token), so a peer reaches only its own receive repositories and
// its own sessions.
#include <cstdio>
#include <ctime>

#include "ombrel-core/simple/blob_limits.h"
#include "pkg/api/peer/peer_wire_endpoints.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::api {

namespace {

// Turns a peer's HTTP requests into calls on the receiving service and maps the service's errors
// to fixed statuses and error codes. An upload starts in handlePeerSyncBegin, whose session token
// then stands in the path of the blob, object and manifest uploads and of the closing commit or
// fail. Reads and deletes need no session: they check key, repo_id and bearer, then meet in
// answerAccess. The checks accessRepoID, callerOf, readUpload and storage write the refusal
// themselves before they return false or null, so a handler must then return without writing
// anything more.
constexpr size_t kMaxManifestBody = 64u << 20;
constexpr std::string_view kSyncPrefix = "/peer/sync/";
constexpr std::string_view kBlobPrefix = "/peer/blob/";

// An unknown session and one no longer active count as the same thing, so the caller gets one 401
// for both and learns to begin a new session.
bool isSessionError(const base::Error& e) {
  return base::Is(e, peer::ErrSyncSessionNotFound) || base::Is(e, peer::ErrSyncSessionNotActive);
}
// A repository owned by another peer is put together with a missing one, so the answer doesn't
// tell a peer that the repository exists.
bool isRepoError(const base::Error& e) {
  return base::Is(e, peer::ErrReceiveRepoNotFound) || base::Is(e, peer::ErrReceiveRepoOwnedByOther);
}

// The answers every upload shares: a dead session, a full volume.
bool answerUploadCommon(http::ResponseWriter& w, const base::Error& e) {
  if (isSessionError(e)) {
    writeError(w, 401, "session_invalid", "Session not found or expired");
    return true;
  }
  if (base::Is(e, peer::ErrReceiveRepoFull)) {
    writeError(w, 507, "insufficient_storage", "Receive repo volume is full");
    return true;
  }
  return false;
}

void logFailure(const char* msg, const base::Error& e, const char* key, const std::string& value) {
  base::Log().Error(msg, {{"component", "peer-api"}, {key, value}, {"error", e.message()}});
}

// "Mon, 02 Jan 2006 15:04:05 GMT" of Unix microseconds.
std::string httpDateOfMicros(int64_t micros) {
  // The division drops the fraction of a second, as the format has none: 1500000 becomes 1 and
  // prints as "Thu, 01 Jan 1970 00:00:01 GMT".
  const std::time_t t = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// repo_id of an access request; false when it answered 400.
bool accessRepoID(http::ResponseWriter& w, const http::Request& r, int64_t* id) {
  const std::string v = r.Query("repo_id");
  char* end = nullptr;
  // strtoll reports overflow through errno alone and never clears it, so an old value would make a
  // good number look out of range.
  errno = 0;
  const long long n = v.empty() ? 0 : std::strtoll(v.c_str(), &end, 10);
  // The empty test must come first, because end is still null then and *end would crash. "12x"
  // stops at the x and is refused, a number beyond 64 bits sets errno, and zero or a negative
  // number is no valid id here.
  if (v.empty() || errno != 0 || *end != '\0' || n <= 0) {
    writeError(w, 400, "bad_request", "valid repo_id is required");
    return false;
  }
  *id = n;
  return true;
}

// A missing blob or object is answered without the JSON error body, which suits HEAD as well as
// GET.
void bareNotFound(http::ResponseWriter& w) {
  w.header().Set("Content-Length", "0");
  w.WriteHeader(404);
}

}  // namespace

// Asks for the service anew on each request, since it may not be set yet when the endpoints are
// built. The returned shared_ptr keeps the service alive while the handler uses it.
std::shared_ptr<peer::PeerServer> PeerWireEndpoints::storage(http::ResponseWriter& w) const {
  auto s = d_.peerServer ? d_.peerServer() : nullptr;
  if (!s) writeError(w, 503, "service_unavailable", "Peer service is not available yet");
  return s;
}

bool PeerWireEndpoints::callerOf(http::ResponseWriter& w, const http::Request& r, std::string* caller) const {
  // Looks for the token before asking who it belongs to, so that a request without one gets a
  // different message from a request with an unknown one. Both are 401.
  if (!extractBearerToken(r)) {
    writeError(w, 401, "unauthorized", "Missing peer token");
    return false;
  }
  *caller = d_.auth->identifyPeerByToken(r);
  if (caller->empty()) {
    writeError(w, 401, "unauthorized", "Invalid peer token");
    return false;
  }
  return true;
}

bool PeerWireEndpoints::readUpload(http::ResponseWriter& w, http::Request& r, size_t limit, const char* failText,
                                   std::string* body) const {
  // A request without a body reads as an empty one, so the routes that need no content work and
  // ReadAll never gets a null reader.
  if (!r.body) r.body = http::StringBody("");
  auto text = http::ReadAll(*r.body, limit);
  // Going over the limit and a failed read end alike, as 400 with the caller's text. The whole
  // body is held in memory, so the limit also bounds what one upload can take.
  if (!text.ok()) {
    writeError(w, 400, "bad_request", failText);
    return false;
  }
  *body = std::move(*text);
  return true;
}

void PeerWireEndpoints::handlePeerSync(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Method not allowed");
  // Matches the exact path, because begin has no token yet. "/peer/sync/begin/" falls through, is
  // split into token "begin" and an empty action, and ends at the last 404.
  if (r.path == "/peer/sync/begin") return handlePeerSyncBegin(w, r);
  std::string_view rest = r.path;
  // remove_prefix past the end is undefined, hence the min. "/peer/sync/abc/blob/x" leaves
  // "abc/blob/x", which splits at the first slash into token "abc" and action "blob/x".
  rest.remove_prefix(std::min(rest.size(), kSyncPrefix.size()));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return writeError(w, 404, "not_found", "Not found");
  const std::string token(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);
  std::string caller;
  if (!callerOf(w, r, &caller)) return;
  auto svc = storage(w);
  if (!svc) return;
  // rfind from position 0 is a prefix test. Slashes inside the key survive, since the path was
  // split at its first slash alone.
  if (action.rfind("blob/", 0) == 0) {
    const std::string key(action.substr(5));
    // The key is checked before the body is read, so a bad key costs no upload.
    if (!peer::ValidateBlobKey(key).ok()) return writeError(w, 400, "bad_request", "Invalid blob key");
    std::string body;
    if (!readUpload(w, r, static_cast<size_t>(ombrel::simple::kMaxBlobRecordSize), "Failed to read blob data", &body)) {
      return;
    }
    auto st = svc->UploadBlob(r.ctx, caller, token, key, base::AsBytes(body));
    if (!st.ok()) {
      const auto& e = st.error();
      if (answerUploadCommon(w, e)) return;
      // The service compares the content with the hash in the key. A mismatch is the sender's
      // mistake and so a 400, not a 500 with a log entry.
      if (base::Is(e, peer::ErrInvalidBlobKey) || base::Is(e, peer::ErrBlobHashMismatch)) {
        return writeError(w, 400, "bad_request", "Invalid blob key or content hash");
      }
      logFailure("peer sync blob upload failed", e, "hash", key);
      return writeError(w, 500, "internal_error", "Failed to upload blob");
    }
    return writeJSON(w, 200, base::Json{{"status", "ok"}});
  }
  if (action == "object") {
    const std::string key = r.Query("key");
    if (!peer::ValidateRepoObjectKey(key).ok()) return writeError(w, 400, "bad_request", "Invalid repo object key");
    // Keeps manifests out of the plain object path, so that they go through UploadManifest.
    if (peer::IsManifestObjectKey(key)) {
      return writeError(w, 400, "bad_request", "Manifests must use the manifest endpoint");
    }
    std::string body;
    // 256u << 20 is 268435456 bytes, or 256 MiB.
    if (!readUpload(w, r, 256u << 20, "Failed to read object data", &body)) return;
    auto st = svc->PutRepoObject(r.ctx, caller, token, key, base::AsBytes(body));
    if (!st.ok()) {
      const auto& e = st.error();
      if (answerUploadCommon(w, e)) return;
      if (base::Is(e, peer::ErrInvalidRepoObjectKey) || isRepoError(e)) {
        return writeError(w, 400, "bad_request", "Invalid repo object");
      }
      logFailure("peer sync object upload failed", e, "key", key);
      return writeError(w, 500, "internal_error", "Failed to upload repo object");
    }
    return writeJSON(w, 200, base::Json{{"status", "ok"}});
  }
  if (action == "manifest") {
    std::string body;
    if (!readUpload(w, r, kMaxManifestBody, "Failed to read manifest data", &body)) return;
    // The key is optional and goes to the service as given; the answer carries the path the
    // service returns. A document the service can't read has no case of its own below and ends as
    // a 500.
    auto path = svc->UploadManifest(r.ctx, caller, token, base::AsBytes(body), r.Query("key"));
    if (!path.ok()) {
      if (answerUploadCommon(w, path.error())) return;
      logFailure("peer sync manifest upload failed", path.error(), "peer_device_id", caller);
      return writeError(w, 500, "internal_error", "Failed to upload manifest");
    }
    return writeJSON(w, 200, base::Json{{"manifest_path", *path}});
  }
  if (action == "commit") {
    auto st = svc->CommitSession(r.ctx, caller, token);
    if (!st.ok()) {
      // Commit stores no upload, so it checks for a dead session without the full-volume case. A
      // second commit of the same session lands here too.
      if (isSessionError(st.error())) return writeError(w, 401, "session_invalid", "Session not found or expired");
      logFailure("peer sync commit failed", st.error(), "peer_device_id", caller);
      return writeError(w, 500, "internal_error", "Failed to commit session");
    }
    return writeJSON(w, 200, base::Json{{"status", "committed"}});
  }
  if (action == "fail") {
    std::string body;
    if (!readUpload(w, r, 1u << 20, "Invalid JSON", &body)) return;
    std::string text;
    // The reason is optional: an empty or blank body is fine, and so is JSON without a string
    // under "error". {"error":"disk full"} passes on "disk full", while [] or {"error":5} passes
    // on an empty text. Text that isn't JSON is refused, and the session then stays as it was.
    if (!base::TrimSpace(body).empty()) {
      auto j = base::JsonParse(body);
      if (!j.ok()) return writeError(w, 400, "bad_request", "Invalid JSON");
      if (j->is_object()) {
        auto it = j->find("error");
        if (it != j->end() && it->is_string()) text = it->get<std::string>();
      }
    }
    (void)svc->FailSession(r.ctx, caller, token, text);
    // The result of FailSession is dropped, so an unknown or already ended session also gets 200
    // and a peer can repeat the call.
    return writeJSON(w, 200, base::Json{{"status", "failed"}});
  }
  writeError(w, 404, "not_found", "Not found");
}

void PeerWireEndpoints::handlePeerSyncBegin(http::ResponseWriter& w, http::Request& r) {
  std::string caller;
  if (!callerOf(w, r, &caller)) return;
  std::string body;
  if (!readUpload(w, r, 1u << 20, "Invalid JSON body", &body)) return;
  auto j = base::JsonParse(body);
  if (!j.ok() || !j->is_object()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  int64_t repoID = 0, sourceID = 0;
  // Reads both ids by one rule: a missing or null field keeps 0, an integer is stored through the
  // pointer, and anything else, such as "7" or 1.5, is a 400. Negative numbers pass and are left
  // for BeginSession to turn down.
  for (auto [key, out] : {std::pair{"repo_id", &repoID}, std::pair{"source_id", &sourceID}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_number_integer()) return writeError(w, 400, "bad_request", "Invalid JSON body");
    *out = it->get<int64_t>();
  }
  if (repoID == 0) return writeError(w, 400, "bad_request", "repo_id is required");
  auto svc = storage(w);
  if (!svc) return;
  auto s = svc->BeginSession(r.ctx, caller, repoID, sourceID);
  if (!s.ok()) {
    const auto& e = s.error();
    if (isRepoError(e)) return writeError(w, 400, "repo_not_found", "Receive repo not found");
    if (base::Is(e, peer::ErrTooManySessions)) return writeError(w, 429, "rate_limited", "too many open sessions");
    logFailure("peer sync begin failed", e, "peer_device_id", caller);
    return writeError(w, 500, "internal_error", "Failed to begin session");
  }
  // A session is announced as valid for one hour after its last update, in microseconds. The
  // int64_t is needed because 3600 * 1000000 is 3600000000, more than a 32-bit int holds.
  writeJSON(w, 200, base::Json{{"session_token", s->Token}, {"expires_at", s->UpdatedAt + int64_t{3600} * 1000000}});
}

// Serves GET, HEAD and DELETE for blobs and repository objects alike; blob picks the service call,
// the log key and the wording. The callers must have checked key, repoID and caller before.
void PeerWireEndpoints::answerAccess(http::ResponseWriter& w, http::Request& r, bool blob, const std::string& key,
                                     int64_t repoID, const std::string& caller) {
  auto svc = storage(w);
  if (!svc) return;
  const char* noun = blob ? "blob" : "repo object";
  // One error mapping for all three methods. A null logMsg, as HEAD passes, answers 500 without
  // logging. DELETE is kept out of the bare 404, which belongs to reads.
  auto failed = [&](const base::Error& e, const char* logMsg, const std::string& text) {
    if (isRepoError(e)) return writeError(w, 404, "repo_not_found", "Receive repo not found");
    if (r.method != "DELETE" && base::Is(e, peer::ErrBlobNotFound)) return bareNotFound(w);
    if (logMsg != nullptr) logFailure(logMsg, e, blob ? "hash" : "key", key);
    writeError(w, 500, "internal_error", text);
  };
  if (r.method == "GET") {
    auto data = blob ? svc->GetBlob(r.ctx, caller, repoID, key) : svc->GetRepoObject(r.ctx, caller, repoID, key);
    if (!data.ok()) {
      return failed(data.error(), blob ? "peer get blob failed" : "peer get repo object failed",
                    std::string("Failed to read ") + noun);
    }
    // Headers have to be set before WriteHeader sends them; the length comes from the data already
    // read, so it matches the body.
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(data->size()));
    w.WriteHeader(200);
    (void)w.Write(base::AsString(*data));
    return;
  }
  if (r.method == "HEAD") {
    auto info = blob ? svc->StatBlob(r.ctx, caller, repoID, key) : svc->StatRepoObject(r.ctx, caller, repoID, key);
    if (!info.ok()) return failed(info.error(), nullptr, std::string("Failed to stat ") + noun);
    // HEAD describes the content from the stat alone and writes no body, so the stored data isn't
    // read.
    w.header().Set("Content-Length", std::to_string(info->Size));
    w.header().Set("Last-Modified", httpDateOfMicros(info->LastModified));
    w.WriteHeader(200);
    return;
  }
  if (r.method == "DELETE") {
    auto st = blob ? svc->DeleteBlob(r.ctx, caller, repoID, key) : svc->DeleteRepoObject(r.ctx, caller, repoID, key);
    if (!st.ok()) {
      return failed(st.error(), blob ? "peer delete blob failed" : "peer delete repo object failed",
                    std::string("Failed to delete ") + noun);
    }
    return writeJSON(w, 200, base::Json{{"status", "deleted"}});
  }
  writeError(w, 405, "method_not_allowed", "Method not allowed");
}

void PeerWireEndpoints::handlePeerBlob(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  rest.remove_prefix(std::min(rest.size(), kBlobPrefix.size()));
  const std::string key(rest);
  // Caught before the key check to give a plainer message, as for "/peer/blob/?repo_id=1".
  if (key.empty()) return writeError(w, 400, "bad_request", "hash is required");
  if (!peer::ValidateBlobKey(key).ok()) return writeError(w, 400, "bad_request", "Invalid blob key");
  int64_t repoID = 0;
  if (!accessRepoID(w, r, &repoID)) return;
  std::string caller;
  if (!callerOf(w, r, &caller)) return;
  answerAccess(w, r, true, key, repoID, caller);
}

void PeerWireEndpoints::handlePeerObject(http::ResponseWriter& w, http::Request& r) {
  const std::string key = r.Query("key");
  if (!peer::ValidateRepoObjectKey(key).ok()) return writeError(w, 400, "bad_request", "Invalid repo object key");
  int64_t repoID = 0;
  if (!accessRepoID(w, r, &repoID)) return;
  std::string caller;
  if (!callerOf(w, r, &caller)) return;
  // The false selects the object calls of the service; the method is checked there, so a PUT with
  // valid parameters gets its 405 last.
  answerAccess(w, r, false, key, repoID, caller);
}

void PeerWireEndpoints::handlePeerList(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Method not allowed");
  int64_t repoID = 0;
  if (!accessRepoID(w, r, &repoID)) return;
  std::string caller;
  if (!callerOf(w, r, &caller)) return;
  auto svc = storage(w);
  if (!svc) return;
  auto list = svc->ListBlobs(r.ctx, caller, repoID, r.Query("prefix"));
  if (!list.ok()) {
    if (isRepoError(list.error())) return writeError(w, 404, "repo_not_found", "Receive repo not found");
    // Logs directly because logFailure has room for one key and value, and a failed listing needs
    // both the peer and the repository.
    base::Log().Error("peer list blobs failed", {{"component", "peer-api"},
                                                 {"peer_device_id", caller},
                                                 {"repo_id", repoID},
                                                 {"error", list.error().message()}});
    return writeError(w, 500, "internal_error", "Failed to list blobs");
  }
  // Stays JSON null when nothing matches, so an empty listing is {"blobs":null} and not an empty
  // array. Clients and tests see this difference, so keep it.
  base::Json blobs;
  if (!list->empty()) {
    blobs = base::Json::array();
    for (const auto& b : *list) {
      blobs.push_back({{"Hash", b.Hash}, {"Size", b.Size}, {"LastModified", b.LastModified}});
    }
  }
  writeJSON(w, 200, base::Json{{"blobs", blobs}});
}

}  // namespace tarnel::api
