// The peer storage backend.
#include "pkg/infra/peer/backend.h"

#include <charconv>

#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/domain/peer/peer.h"

namespace tarnel::peerinfra {

namespace {

constexpr base::Duration kPeerBackendRequestTimeout = std::chrono::seconds(600);
constexpr base::Duration kPeerBackendCommitTimeout = std::chrono::seconds(30);
// 256 shifted by 20 bits is 268435456 bytes, or 256 MiB. It limits both JSON answers and the
// objects that Get reads.
constexpr size_t kPeerBackendMaxAnswer = 256u << 20;
constexpr std::string_view kMetaChecksumSuffix = ".sha256";

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first: with a suffix longer than s the unsigned subtraction would
  // wrap round to a huge position.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A 401 whose envelope says the session is gone.
bool sessionInvalid(const httpclient::Response& r) {
  // Looks for the word anywhere in the body without parsing it. A 401 that lacks it is an ordinary
  // failure and leads to no new session.
  return r.status == 401 && r.body.find("session_invalid") != std::string::npos;
}

}  // namespace

// Lets through only characters that can stand in a URL query as they are, which is why List can
// append the prefix unescaped. Widening the set would mean escaping it there. Two dots in a row
// are refused anywhere, so a..b fails although a single dot is fine.
base::Status validateListPrefix(const std::string& prefix) {
  if (prefix.empty()) return base::Error("empty blob key");
  if (prefix.find("..") != std::string::npos) return base::Error("path traversal not allowed in blob key");
  for (char c : prefix) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
    if (!ok) return base::Errorf("invalid character '%s' in blob key", std::string(1, c));
  }
  return base::OkStatus();
}

PeerBackend::PeerBackend(std::string baseURL, std::string token, int64_t peerRepoID, std::string name, int64_t sourceID,
                         const std::string& fingerprint, const std::string& caPEM)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      peerRepoID_(peerRepoID),
      name_(std::move(name)),
      sourceID_(sourceID) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  httpclient::Options o;
  o.timeout = kPeerBackendRequestTimeout;
  // Peers are reached directly, whatever proxy the environment names.
  o.proxyFromEnvironment = false;
  o.peerTLS = httpclient::PeerPin{fingerprint, caPEM};
  client_ = httpclient::New(o);
  // Worked out once, as the pin is fixed for the life of the object. Either a fingerprint or at
  // least one certificate in caPEM is enough; text in caPEM that holds no certificate counts as no
  // pin.
  unpinned_ = fingerprint.empty() && httpclient::countPEMCertificates(caPEM) == 0;
}

// Every request is refused before a connection while the peer record holds
// no pin: the token would otherwise go to whoever answers.
base::Result<httpclient::Response> PeerBackend::send(const base::Context& ctx, const httpclient::Request& req,
                                                     size_t maxBody) {
  if (unpinned_) return base::Error("peer call without a pinned certificate refused");
  return client_->Do(ctx, req, maxBody);
}

std::shared_ptr<PeerBackend> NewPeerBackend(const std::string& baseURL, const std::string& token, int64_t peerRepoID,
                                            const std::string& name, int64_t sourceID, const std::string& fingerprint,
                                            const std::string& caPEM) {
  return std::make_shared<PeerBackend>(baseURL, token, peerRepoID, name, sourceID, fingerprint, caPEM);
}

// Puts the bearer token on the request, so whatever is built here must go out through send, which
// holds the check for a pin.
httpclient::Request PeerBackend::request(const std::string& method, const std::string& url) const {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  return req;
}

// Sends a JSON request and returns the answer as an object. A null body means that neither a body
// nor a content type is sent, and an empty 2xx answer comes back as null, so callers have to allow
// for that.
base::Result<base::Json> PeerBackend::callJSON(const base::Context& ctx, const std::string& method,
                                               const std::string& path, const base::Json& body) {
  auto req = request(method, baseURL_ + path);
  if (!body.is_null()) {
    req.body = base::JsonEncode(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = BASE_TRY(send(ctx, req, kPeerBackendMaxAnswer));
  // Any 2xx status counts as success here, while the blob and object calls below accept only 200.
  if (resp.status < 200 || resp.status > 299) {
    return base::Errorf("remote error (HTTP %d): %s", resp.status, resp.body);
  }
  if (resp.body.empty()) return base::Json();
  auto j = BASE_TRY(base::JsonParse(resp.body));
  if (!j.is_object()) return base::Error("json: cannot unmarshal into an object");
  return j;
}

// Begins the upload session on first use and then hands out the same token. The mutex is held
// during the request on purpose: writers that arrive together wait and share one session instead
// of each beginning their own. The token is returned as a copy, so it can be used after the lock
// is released.
base::Result<std::string> PeerBackend::ensureSession(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!sessionToken_.empty()) return sessionToken_;
  auto answer =
      callJSON(ctx, "POST", "/peer/sync/begin", base::Json{{"repo_id", peerRepoID_}, {"source_id", sourceID_}});
  if (!answer.ok()) return base::Errorf("begin session: %w", answer.error());
  auto it = answer->find("session_token");
  // An empty token is refused because an empty sessionToken_ means that there is no session.
  if (it == answer->end() || !it->is_string() || it->get<std::string>().empty()) {
    return base::Error("begin session: no session_token in response");
  }
  sessionToken_ = it->get<std::string>();
  return sessionToken_;
}

// Sets sessionGone only when the peer has answered with a status other than 200. On success or a
// failed connection it is left alone, so the caller must set it to false first.
base::Status PeerBackend::putPath(const base::Context& ctx, const std::string& path, base::ByteView data,
                                  bool* sessionGone) {
  auto req = request("POST", baseURL_ + path);
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  // The request only views the data, so the caller's bytes must stay in place until send returns.
  req.bodyView = data;
  auto resp = send(ctx, req, 1 << 20);
  if (!resp.ok()) return base::Errorf("upload blob: %w", resp.error());
  if (resp->status == 200) return base::OkStatus();
  *sessionGone = sessionInvalid(*resp);
  return base::Errorf("upload blob (HTTP %d): %s", resp->status, resp->body);
}

// Stores a blob, a manifest or another repository object, each at its own endpoint within the
// session. A blob key goes into the path as it is, while the other keys are escaped into the
// query.
base::Status PeerBackend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  const bool blob = peer::ValidateBlobKey(key).ok();
  bool manifest = false;
  if (!blob) {
    BASE_RETURN_IF_ERROR(peer::ValidateRepoObjectKey(key));
    manifest = peer::IsManifestObjectKey(key);
    // The checksum side file: the receiving server checks the manifest's
    // own envelope instead.
    if (manifest && endsWith(key, kMetaChecksumSuffix)) return base::OkStatus();
  }
  // The loop needs no end condition: the second attempt returns whatever it gets, so there are at
  // most two uploads.
  for (int attempt = 0;; ++attempt) {
    // Fetched anew on each attempt, so the retry gets a fresh session. A failure to begin one is
    // returned at once.
    auto token = BASE_TRY(ensureSession(ctx));
    std::string path;
    if (blob) {
      path = base::Format("/peer/sync/%s/blob/%s", token, key);
    } else if (manifest) {
      path = base::Format("/peer/sync/%s/manifest?key=%s", token, base::QueryEscape(key));
    } else {
      path = base::Format("/peer/sync/%s/object?key=%s", token, base::QueryEscape(key));
    }
    bool gone = false;
    auto st = putPath(ctx, path, data, &gone);
    if (st.ok() || !gone || attempt > 0) return st;
    // The peer no longer knows the session (a restart, an idle sweep): drop
    // it unless another write began a new one already, then retry once.
    std::lock_guard lock(mu_);
    if (sessionToken_ == token) sessionToken_.clear();
  }
}

// Builds the address for Get, Head and Delete, which name the repository by its ID and need no
// session, unlike Put. isBlob also picks the word used in their error messages.
base::Result<std::string> PeerBackend::endpointOf(const std::string& key, bool* isBlob) const {
  *isBlob = peer::ValidateBlobKey(key).ok();
  if (*isBlob) return base::Format("%s/peer/blob/%s?repo_id=%d", baseURL_, key, peerRepoID_);
  BASE_RETURN_IF_ERROR(peer::ValidateRepoObjectKey(key));
  return base::Format("%s/peer/object?repo_id=%d&key=%s", baseURL_, peerRepoID_, base::QueryEscape(key));
}

base::Result<base::Bytes> PeerBackend::Get(const base::Context& ctx, const std::string& key) {
  bool blob = false;
  auto url = BASE_TRY(endpointOf(key, &blob));
  const char* what = blob ? "blob" : "object";
  base::Bytes out;
  auto req = request("GET", url);
  // The body is delivered into out, which is why the error text below is taken from there and not
  // from the response.
  req.bodyInto = &out;
  auto resp = send(ctx, req, kPeerBackendMaxAnswer);
  if (!resp.ok()) return base::Errorf("get %s: %w", what, resp.error());
  if (resp->status == 404) return base::Errorf("%s not found: %s", what, key);
  if (resp->status != 200) {
    return base::Errorf("get %s (HTTP %d): %s", what, resp->status, std::string(base::AsString(out)));
  }
  return out;
}

// Refuses without sending anything; a caller that needs part of an object has to fetch it whole
// with Get.
base::Result<base::Bytes> PeerBackend::GetRange(const base::Context&, const std::string&, int64_t, int64_t) {
  return base::Error(cloud::ErrRangeNotSupported);
}

// Returns the time of last change in Unix seconds. The body limit is 0 because an answer to HEAD
// carries none.
base::Result<int64_t> PeerBackend::Head(const base::Context& ctx, const std::string& key) {
  bool blob = false;
  auto url = BASE_TRY(endpointOf(key, &blob));
  const char* what = blob ? "blob" : "object";
  auto resp = send(ctx, request("HEAD", url), 0);
  if (!resp.ok()) return base::Errorf("head %s: %w", what, resp.error());
  if (resp->status == 404) return base::Errorf("%s not found: %s", what, key);
  if (resp->status != 200) return base::Errorf("head %s (HTTP %d)", what, resp->status);
  // The layout is the usual HTTP date. An answer with the date in another form is an error even
  // though its status was 200, and Exists passes that error on.
  auto t = base::ParseLayout("Mon, 02 Jan 2006 15:04:05 GMT", resp->Header("Last-Modified"));
  if (!t.ok()) return base::Errorf("parse last-modified: %w", t.error());
  return t->Unix();
}

// Tells a missing object from a failed request by the words "not found", which Head writes for a
// 404. Rewording that message would turn every missing object into an error here.
base::Result<bool> PeerBackend::Exists(const base::Context& ctx, const std::string& key) {
  auto h = Head(ctx, key);
  if (h.ok()) return true;
  if (h.error().message().find("not found") != std::string::npos) return false;
  return h.error();
}

base::Status PeerBackend::Delete(const base::Context& ctx, const std::string& key) {
  bool blob = false;
  auto url = BASE_TRY(endpointOf(key, &blob));
  const char* what = blob ? "blob" : "object";
  auto resp = send(ctx, request("DELETE", url), 1 << 20);
  if (!resp.ok()) return base::Errorf("delete %s: %w", what, resp.error());
  // A 404 is an error as well, so deleting something that is already gone does not succeed.
  if (resp->status != 200) return base::Errorf("delete %s (HTTP %d): %s", what, resp->status, resp->body);
  return base::OkStatus();
}

// An empty prefix is left out of the request and skips the check, which would refuse it.
base::Result<std::vector<cloud::ObjectInfo>> PeerBackend::List(const base::Context& ctx, const std::string& prefix) {
  std::string path = base::Format("/peer/list?repo_id=%d", peerRepoID_);
  if (!prefix.empty()) {
    BASE_RETURN_IF_ERROR(validateListPrefix(prefix));
    path += "&prefix=" + prefix;
  }
  auto answer = callJSON(ctx, "GET", path, base::Json());
  if (!answer.ok()) return base::Errorf("list blobs: %w", answer.error());
  std::vector<cloud::ObjectInfo> out;
  // An empty answer, or one without a blobs array, gives an empty list and not an error.
  if (!answer->is_object()) return out;
  auto blobs = answer->find("blobs");
  if (blobs == answer->end() || !blobs->is_array()) return out;
  // Tries two spellings of a field in order and takes the first string that is not empty, so Hash
  // wins over hash when both are filled.
  auto text = [](const base::Json& e, const char* a, const char* b) {
    for (const char* k : {a, b}) {
      auto it = e.find(k);
      if (it != e.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::string();
  };
  // Works like text, with 0 counting as absent: Size 0 and size 12 give 12. Fractions are cut off,
  // and 0 is returned when neither field has a value.
  auto number = [](const base::Json& e, const char* a, const char* b) -> int64_t {
    for (const char* k : {a, b}) {
      auto it = e.find(k);
      if (it == e.end() || !it->is_number()) continue;
      const int64_t v = it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
      if (v != 0) return v;
    }
    return 0;
  };
  for (const auto& e : *blobs) {
    if (!e.is_object()) continue;
    // The division turns microseconds into seconds, the unit Head returns: 1700000000000000
    // becomes 1700000000.
    out.push_back(
        {text(e, "Hash", "hash"), number(e, "Size", "size"), number(e, "LastModified", "last_modified") / 1000000});
  }
  return out;
}

// The ping goes through send like the other calls, so a peer without a pin fails here before any
// connection.
base::Status PeerBackend::TestConnection(const base::Context& ctx) {
  auto r = callJSON(ctx, "GET", "/peer/ping", base::Json());
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

// Commits the session if a write began one. The token is taken out under the lock and the request
// made after it is released, so a second Close finds no token and does nothing, even when the
// first commit failed.
base::Status PeerBackend::Close() {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token.swap(sessionToken_);
  }
  if (token.empty()) return base::OkStatus();
  // Close receives no context, so it brings its own limit, far shorter than the 600 seconds
  // allowed for an ordinary request.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPeerBackendCommitTimeout);
  auto r = callJSON(ctx, "POST", base::Format("/peer/sync/%s/commit", token), base::Json());
  cancel();
  if (!r.ok()) return base::Errorf("commit session: %w", r.error());
  return base::OkStatus();
}

}  // namespace tarnel::peerinfra
