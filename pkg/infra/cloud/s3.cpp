// The S3 backend over our own SigV4 client on the server's HTTP client.
#include "pkg/infra/cloud/s3.h"

#include <openssl/evp.h>

#include <algorithm>
#include <pugixml.hpp>
#include <set>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/time.h"
#include "pkg/infra/cloud/proxy.h"
#include "pkg/infra/cloud/sigv4.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {
namespace {

// Reads, writes, lists and deletes objects with signed HTTP requests, either at Amazon S3 or at a
// configured endpoint. NewS3Backend fixes what the methods share in Impl: the address form,
// credentials, retry policy, clock and HTTP client. A typical method describes its request as a
// Call and gives withRetries a closure that passes it to send and turns an unexpected status into
// apiError, whose text the retry classifiers read. Results go into locals captured by the closure,
// so an attempt that fills a buffer must first clear what an earlier one left.
constexpr size_t kMaxXMLAnswer = 64 << 20;
// The payload hash of a Call that has no body; it is both signed and sent as a header.
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The status text of a HEAD answer, which carries no error body, as the
// error code ("NotFound") and message ("Not Found").
std::pair<std::string, std::string> statusCode(int status) {
  switch (status) {
    case 301: return {"MovedPermanently", "Moved Permanently"};
    case 304: return {"NotModified", "Not Modified"};
    case 400: return {"BadRequest", "Bad Request"};
    case 401: return {"Unauthorized", "Unauthorized"};
    case 403: return {"Forbidden", "Forbidden"};
    case 404: return {"NotFound", "Not Found"};
    case 405: return {"MethodNotAllowed", "Method Not Allowed"};
    case 409: return {"Conflict", "Conflict"};
    case 412: return {"PreconditionFailed", "Precondition Failed"};
    case 416: return {"RequestedRangeNotSatisfiable", "Requested Range Not Satisfiable"};
    case 429: return {"TooManyRequests", "Too Many Requests"};
    case 500: return {"InternalServerError", "Internal Server Error"};
    case 501: return {"NotImplemented", "Not Implemented"};
    case 502: return {"BadGateway", "Bad Gateway"};
    case 503: return {"ServiceUnavailable", "Service Unavailable"};
    case 504: return {"GatewayTimeout", "Gateway Timeout"};
    // An unlisted status still gets a non-empty code: 418 becomes "StatusCode418" with the message
    // "status 418".
    default: return {base::Format("StatusCode%d", status), base::Format("status %d", status)};
  }
}

// Encodes the raw digest bytes rather than their hex form, as the Content-MD5 header requires.
std::string md5Base64(base::ByteView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return base::Base64Encode(base::ByteView(md, len));
}

// Reads the leading number and ignores what follows, so "100-149/500" gives 100. Text without a
// number gives 0.
int64_t parseInt(const char* s) {
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  return end == s ? 0 : static_cast<int64_t>(v);
}

}  // namespace

struct S3Backend::Impl {
  std::shared_ptr<httpclient::Client> client;
  std::string scheme;
  // Used for both the signed Host header and the request's URL, which must name the same host for
  // the signature to hold.
  std::string authority;   // the Host header
  std::string pathPrefix;  // of the endpoint, without a trailing "/"
  // True puts the bucket in the host name and leaves it out of the path; false puts it in the path
  // after pathPrefix.
  bool virtualHosted = false;
  std::string bucket, basePath, name, lockMode;
  // Put sends lock headers only when this is positive and lockMode is not empty.
  int32_t lockDays = 0;
  SigV4Credentials creds;
  RetryPolicy retry;
  // One clock serves the signing time, the lock's end date and the waits between attempts.
  std::shared_ptr<base::Clock> clock;

  // With basePath "a", the key "k" becomes "a/k". List removes the same prefix again, so callers
  // see only their own keys.
  std::string remoteKey(const std::string& key) const { return basePath.empty() ? key : basePath + "/" + key; }
  // With prefix "/store" and bucket "b" this is "/store/b"; with the bucket in the host name it is
  // just "/".
  std::string bucketPath() const { return virtualHosted ? "/" : pathPrefix + "/" + uriEncode(bucket, true); }
  // The path is encoded here, and send uses it unchanged for both the signature and the URL.
  // Encoding it again later would make the two disagree.
  std::string objectPath(const std::string& key) const {
    const std::string k = uriEncode(remoteKey(key), false);
    return virtualHosted ? "/" + k : pathPrefix + "/" + uriEncode(bucket, true) + "/" + k;
  }

  struct Call {
    Call(const char* o, std::string m, std::string p, std::vector<std::pair<std::string, std::string>> q = {})
        : op(o), method(std::move(m)), path(std::move(p)), query(std::move(q)) {}
    // The operation's name as it appears in error texts. The pointer is not owned; the callers
    // pass string literals.
    const char* op;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    HeaderList headers;
    // A view, not a copy: the bytes must stay valid until the last attempt has ended.
    std::optional<base::ByteView> body;
    std::string payloadHash = kEmptySHA256;
    // When set, the answer's body goes into this buffer, error answers included, so the caller has
    // to read errors from there.
    base::Bytes* into = nullptr;
    // 64 MiB unless a method sets its own limit, as the two object reads do.
    size_t maxBody = kMaxXMLAnswer;
  };

  // One signed request; any answer is a success here.
  base::Result<httpclient::Response> send(const base::Context& ctx, const Call& c) const {
    const std::string query = canonicalQueryString(c.query);
    // Read anew for every attempt, so a request sent after a long wait carries a current date. The
    // same value feeds x-amz-date and the signature, which must agree.
    const base::Time now = clock->Now();
    HeaderList headers = {{"Host", authority}, {"x-amz-content-sha256", c.payloadHash}, {"x-amz-date", amzDate(now)}};
    // The call's own headers join before signing, so Range and the lock headers are covered by the
    // signature. Authorization is added afterwards because it is computed from the others.
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    const SigV4Signature sig = signV4(c.method, c.path, query, headers, c.payloadHash, creds, now);
    headers.emplace_back("Authorization", sig.Authorization);
    // Sends the very query string that was signed, instead of building it a second time.
    httpclient::Request req{c.method, scheme + "://" + authority + c.path + (query.empty() ? "" : "?" + query),
                            std::move(headers), ""};
    req.bodyView = c.body;
    req.bodyInto = c.into;
    auto resp = client->Do(ctx, req, c.maxBody);
    // The transport error's text stays in the message, where fragments such as "connection reset"
    // let the retry loop recognise it.
    if (!resp.ok()) return base::Errorf("operation error S3: %s, %w", std::string(c.op), resp.error());
    return resp;
  }

  // The service's error answer as an error; `body` is the answer's body and
  // `retryAfter` its Retry-After header (retryAfterNote).
  static base::Error apiError(const char* op, int status, std::string_view body, std::string_view retryAfter = {}) {
    S3APIError e{status, "", ""};
    pugi::xml_document doc;
    // An empty body is not parsed. One that is not an S3 error document leaves the code empty, and
    // the status then supplies the texts.
    if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
      e.Code = doc.child("Error").child("Code").text().get();
      e.Message = doc.child("Error").child("Message").text().get();
    }
    // Replaces the code and the message together, so a pair never mixes the body's text with the
    // status's.
    if (e.Code.empty()) std::tie(e.Code, e.Message) = statusCode(status);
    // Other code depends on this text. "StatusCode: 503" is found as a whole number and allows a
    // retry, a code such as NoSuchKey rules one out even beside a 500, and isObjectLockedError
    // searches it for lock wording.
    std::string msg = base::Format("operation error S3: %s, https response error StatusCode: %d, api error %s: %s",
                                   std::string(op), status, e.Code, e.Message);
    msg += retryAfterNote(retryAfter);
    // The payload keeps the code as a field of its own, so isObjectLockedError can test for
    // NoSuchBucket without searching the text.
    return base::Error::WithPayload(std::move(msg), std::move(e));
  }

  base::Status withRetries(const base::Context& ctx, const std::function<base::Status()>& op) const {
    return withRetry(ctx, retry, op, *clock);
  }
};

S3Backend::S3Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Backend::~S3Backend() = default;

base::Result<std::shared_ptr<S3Backend>> NewS3Backend(const S3Config& cfg, S3Deps deps) {
  auto impl = std::make_unique<S3Backend::Impl>();
  impl->bucket = cfg.Bucket;
  impl->basePath = cfg.BasePath;
  impl->name = cfg.Name;
  // Only these two lower-case spellings turn locking on; any other value leaves the mode empty,
  // which means no lock headers and no lock check.
  impl->lockMode = cfg.ObjectLockMode == "compliance"   ? "COMPLIANCE"
                   : cfg.ObjectLockMode == "governance" ? "GOVERNANCE"
                                                        : "";
  impl->lockDays = cfg.ObjectLockDays;
  const std::string region = cfg.Region.empty() ? "us-east-1" : cfg.Region;
  impl->creds = SigV4Credentials{cfg.AccessKey, cfg.SecretKey, region, "s3"};
  impl->retry = deps.retry ? *deps.retry : DefaultRetryPolicy();
  impl->clock = deps.clock ? deps.clock : base::SystemClock();
  httpclient::Options o;
  o.timeout = {};
  o.connectTimeout = std::chrono::seconds(30);
  o.noProgressTimeout = std::chrono::seconds(60);
  // A redirect comes back as an ordinary answer and ends as an error such as MovedPermanently. The
  // signature covers the host and path, so it would not fit another address.
  o.followRedirects = false;
  o.proxy = proxyFromEnvironment;
  if (cfg.Endpoint.empty()) {
    impl->scheme = "https";
    // Bucket "b" in the default region gives "b.s3.us-east-1.amazonaws.com".
    impl->authority = cfg.Bucket + ".s3." + region + ".amazonaws.com";
    impl->virtualHosted = true;
  } else {
    const std::string text = cfg.Endpoint.find("://") == std::string::npos ? "https://" + cfg.Endpoint : cfg.Endpoint;
    auto u = ParseURL(text);
    if (!u.ok()) return base::Errorf("load AWS config: %w", u.error());
    if (u->Scheme != "http" && u->Scheme != "https") {
      return base::Errorf("load AWS config: unsupported endpoint scheme %q", u->Scheme);
    }
    if (u->Host.empty()) return base::Errorf("load AWS config: endpoint %q has no host", cfg.Endpoint);
    impl->scheme = u->Scheme;
    impl->authority = u->Host;
    // Trailing slashes go, because the path builders add their own: "/store/" becomes "/store",
    // and a lone "/" becomes empty.
    impl->pathPrefix = u->Path;
    while (!impl->pathPrefix.empty() && impl->pathPrefix.back() == '/') impl->pathPrefix.pop_back();
    // Pinning applies only to a configured endpoint; the Amazon host name is resolved as usual.
    if (!deps.pinnedAddresses.empty()) {
      const std::string port = u->Port();
      // The pin needs a definite port, so a missing one is filled in from the scheme: 443 for
      // https, 80 for http.
      o.pin = httpclient::PinnedHost{u->Hostname(), port.empty() ? (u->Scheme == "https" ? 443 : 80) : std::stoi(port),
                                     deps.pinnedAddresses};
    }
  }
  impl->client = httpclient::New(o);
  return std::make_shared<S3Backend>(std::move(impl));
}

// A missing bucket is ruled out first by its code, so wording elsewhere in its message cannot pass
// for a lock. AccessDenied alone is not enough either: it must come with "Object Lock", as a plain
// lack of permission uses the same code.
bool isObjectLockedError(const base::Error& err) {
  if (const auto* e = base::As<S3APIError>(err); e != nullptr && e->Code == "NoSuchBucket") return false;
  const std::string& t = err.message();
  return t.find("ObjectLocked") != std::string::npos ||
         (t.find("AccessDenied") != std::string::npos && t.find("Object Lock") != std::string::npos);
}

base::Status S3Backend::Close() { return base::OkStatus(); }
std::string S3Backend::Name() const { return impl_->name; }

base::Status S3Backend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  Impl::Call c{"PutObject", "PUT", impl_->objectPath(key)};
  c.body = data;
  // Hashed once, ahead of the loop, since each attempt sends the same bytes.
  c.payloadHash = base::Sha256Hex(data);
  if (!impl_->lockMode.empty() && impl_->lockDays > 0) {
    // The end date is also fixed before the loop, so retries ask for the same date however long
    // they wait. 30 days are counted as 30 times 24 hours.
    const base::Time until = impl_->clock->Now().Add(std::chrono::hours(24) * impl_->lockDays);
    c.headers = {{"Content-MD5", md5Base64(data)},
                 {"x-amz-object-lock-mode", impl_->lockMode},
                 {"x-amz-object-lock-retain-until-date", until.UTC().FormatRFC3339()}};
  }
  return impl_->withRetries(ctx, [&]() -> base::Status {
    auto r = impl_->send(ctx, c);
    if (!r.ok()) return r.error();
    if (r->status != 200) return Impl::apiError(c.op, r->status, r->body, r->Header("Retry-After"));
    return base::OkStatus();
  });
}

base::Result<base::Bytes> S3Backend::Get(const base::Context& ctx, const std::string& key) {
  base::Bytes out;
  Impl::Call c{"GetObject", "GET", impl_->objectPath(key)};
  c.into = &out;
  // Lifts the limit meant for XML answers, as an object may be larger.
  c.maxBody = SIZE_MAX;
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    // A failed attempt leaves its error body or part of the object here, which would otherwise mix
    // with the next answer.
    out.clear();
    auto r = impl_->send(ctx, c);
    if (!r.ok()) return r.error();
    // The error document is in `out`, not in r->body, because the call names `out` as its target.
    if (r->status != 200) return Impl::apiError(c.op, r->status, base::AsString(out), r->Header("Retry-After"));
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<base::Bytes> S3Backend::GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                              int64_t length) {
  if (offset < 0 || length < 0) {
    return base::Errorf("s3 GetRange %s: invalid range of %d bytes at %d", key, length, offset);
  }
  // An empty range cannot be written as a Range header, whose end is inclusive: length 0 at offset
  // 5 would read "bytes=5-4".
  if (length == 0) return base::Bytes{};
  base::Bytes out;
  Impl::Call c{"GetObject", "GET", impl_->objectPath(key)};
  // Both ends are inclusive: 50 bytes from offset 100 are "bytes=100-149".
  c.headers = {{"Range", base::Format("bytes=%d-%d", offset, offset + length - 1)}};
  c.into = &out;
  // A whole object sent instead of the range is not read far past the
  // range; an error answer (well below 64 KiB) is read whole.
  c.maxBody = std::max<size_t>(static_cast<size_t>(length), 64 << 10);
  bool whole = false;
  // Starts as the expected value, so a 206 answer without a usable Content-Range header is
  // accepted as beginning where asked.
  int64_t first = offset;
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    out.clear();
    auto r = impl_->send(ctx, c);
    if (!r.ok()) return r.error();
    // A 200 ends the loop as a success and becomes an error only afterwards. Asking again would
    // not teach the service ranges, so no retries are spent on it.
    whole = r->status == 200;
    if (r->status != 206 && !whole)
      return Impl::apiError(c.op, r->status, base::AsString(out), r->Header("Retry-After"));
    // "bytes <first>-<last>/<size>": where the part begins.
    const std::string range = r->Header("Content-Range");
    // Skips the six characters of "bytes ": "bytes 100-149/500" gives 100.
    if (range.rfind("bytes ", 0) == 0) first = parseInt(range.c_str() + 6);
    return base::OkStatus();
  });
  if (!st.ok()) return base::Errorf("s3 GetRange %s: %w", key, st.error());
  if (whole) return base::Errorf("s3 GetRange %s: %w", key, base::Error(ErrRangeNotSupported));
  if (first != offset) return base::Errorf("s3 GetRange %s: the answer starts at byte %d, not %d", key, first, offset);
  // Some services send more than the range asked for.
  if (out.size() > static_cast<size_t>(length)) out.resize(static_cast<size_t>(length));
  return out;
}

base::Status S3Backend::Delete(const base::Context& ctx, const std::string& key) {
  Impl::Call c{"DeleteObject", "DELETE", impl_->objectPath(key)};
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    auto r = impl_->send(ctx, c);
    if (!r.ok()) return r.error();
    // Both 204 and 200 count as deleted.
    if (r->status != 204 && r->status != 200) return Impl::apiError(c.op, r->status, r->body, r->Header("Retry-After"));
    return base::OkStatus();
  });
  // Translated only after the loop, so the retry predicate still sees the service's full text and
  // the caller gets one fixed error for a locked object.
  if (!st.ok() && isObjectLockedError(st.error())) return ErrObjectLocked;
  return st;
}

base::Result<bool> S3Backend::Exists(const base::Context& ctx, const std::string& key) {
  Impl::Call c{"HeadObject", "HEAD", impl_->objectPath(key)};
  bool found = false;
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    auto r = impl_->send(ctx, c);
    if (!r.ok()) return r.error();
    // A missing object is an answer here, not a failure, so it leaves the loop as a success and is
    // not retried.
    if (r->status == 404) {
      found = false;
      return base::OkStatus();
    }
    // HEAD answers have no body, so the code comes from the status: 403 reads "Forbidden", which
    // the default policy does not retry.
    if (r->status != 200) return Impl::apiError(c.op, r->status, r->body, r->Header("Retry-After"));
    found = true;
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return found;
}

base::Result<int64_t> S3Backend::Head(const base::Context& ctx, const std::string& key) {
  Impl::Call c{"HeadObject", "HEAD", impl_->objectPath(key)};
  int64_t modified = 0;
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    auto r = impl_->send(ctx, c);
    if (!r.ok()) return r.error();
    // Unlike in Exists, a 404 is an error here, with the code NotFound.
    if (r->status != 200) return Impl::apiError(c.op, r->status, r->body, r->Header("Retry-After"));
    const std::string lm = r->Header("Last-Modified");
    auto t = base::ParseLayout("Mon, 02 Jan 2006 15:04:05 GMT", lm);
    // A missing or unreadable date gives 0 and still counts as success, so a caller must take 0 as
    // "unknown".
    modified = t.ok() ? t->Unix() : 0;
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return modified;
}

base::Result<std::vector<ObjectInfo>> S3Backend::List(const base::Context& ctx, const std::string& prefix) {
  // With basePath "a" and prefix "p/", the service is asked for "a/p/" and "a/" is later cut from
  // each key, so a listed key can be passed straight to Get or Delete.
  const std::string full = impl_->basePath.empty() ? prefix : impl_->basePath + "/" + prefix;
  const std::string strip = impl_->basePath.empty() ? "" : impl_->basePath + "/";
  std::vector<ObjectInfo> out;
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    // A retry starts again from the first page. Dropping the pages already read keeps their
    // entries from appearing twice.
    out.clear();
    std::string token;
    // A server that hands back a token it gave before would hold the
    // listing in a loop for good.
    std::set<std::string> tokens;
    while (true) {
      Impl::Call c{"ListObjectsV2", "GET", impl_->bucketPath(), {{"list-type", "2"}, {"prefix", full}}};
      if (!token.empty()) c.query.emplace_back("continuation-token", token);
      auto r = impl_->send(ctx, c);
      if (!r.ok()) return r.error();
      if (r->status != 200) return Impl::apiError(c.op, r->status, r->body, r->Header("Retry-After"));
      pugi::xml_document doc;
      if (!doc.load_buffer(r->body.data(), r->body.size())) {
        // The wording holds none of the retryable fragments, so the default policy gives up on
        // such an answer at once.
        return base::Errorf("operation error S3: ListObjectsV2, deserialization failed: malformed XML answer");
      }
      auto result = doc.child("ListBucketResult");
      for (auto o : result.children("Contents")) {
        std::string k = o.child("Key").text().get();
        if (!strip.empty() && k.compare(0, strip.size(), strip) == 0) k = k.substr(strip.size());
        auto t = base::ParseRFC3339(o.child("LastModified").text().get());
        // A missing size or an unreadable date becomes 0 and does not fail the listing.
        out.push_back({std::move(k), parseInt(o.child("Size").text().get()), t.ok() ? t->Unix() : 0});
      }
      if (std::string(result.child("IsTruncated").text().get()) != "true") break;
      token = result.child("NextContinuationToken").text().get();
      if (token.empty()) break;
      if (!tokens.insert(token).second) {
        return base::Errorf("operation error S3: ListObjectsV2, the answer repeats its continuation token %q", token);
      }
    }
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Status S3Backend::TestConnection(const base::Context& ctx) {
  Impl::Call head{"HeadBucket", "HEAD", impl_->bucketPath()};
  // The last status the service refused with. It stays 0 when no answer arrived at all, which
  // keeps a pure transport failure away from the extra listing below.
  int refused = 0;
  auto st = impl_->withRetries(ctx, [&]() -> base::Status {
    auto r = impl_->send(ctx, head);
    if (!r.ok()) return r.error();
    if (r->status != 200) {
      refused = r->status;
      return Impl::apiError(head.op, r->status, r->body, r->Header("Retry-After"));
    }
    return base::OkStatus();
  });
  if (!st.ok() && refused >= 400 && refused < 500) {
    // A HEAD answer carries no error code: the same question (it needs the
    // same permission), asked once as a listing of no keys, names the
    // service's reason ("InvalidAccessKeyId", "NoSuchBucket", ...).
    Impl::Call list{"ListObjectsV2", "GET", impl_->bucketPath(), {{"list-type", "2"}, {"max-keys", "0"}}};
    // Sent directly, without the retry loop. If this request cannot be sent or is not refused, the
    // HEAD's own error is returned below.
    auto r = impl_->send(ctx, list);
    if (r.ok() && r->status >= 400) return Impl::apiError(list.op, r->status, r->body, r->Header("Retry-After"));
  }
  if (!st.ok()) return st;
  // Checked last, once the bucket is known to be reachable, and only for a backend that is set to
  // lock its objects.
  if (!impl_->lockMode.empty()) {
    if (auto v = verifyObjectLockEnabled(ctx); !v.ok()) return base::Errorf("object lock verification: %w", v.error());
  }
  return base::OkStatus();
}

base::Status S3Backend::verifyObjectLockEnabled(const base::Context& ctx) {
  // A query key with an empty value is how the request selects the bucket's lock configuration
  // instead of a listing.
  Impl::Call c{"GetObjectLockConfiguration", "GET", impl_->bucketPath(), {{"object-lock", ""}}};
  auto r = impl_->send(ctx, c);
  if (!r.ok()) return base::Errorf("get object lock config: %w", r.error());
  if (r->status != 200)
    return base::Errorf("get object lock config: %w",
                        Impl::apiError(c.op, r->status, r->body, r->Header("Retry-After")));
  pugi::xml_document doc;
  doc.load_buffer(r->body.data(), r->body.size());
  // A missing element reads as empty text, so an answer without the setting is reported as lock
  // not enabled.
  if (std::string(doc.child("ObjectLockConfiguration").child("ObjectLockEnabled").text().get()) != "Enabled") {
    return base::Errorf("bucket %s does not have Object Lock enabled", impl_->bucket);
  }
  return base::OkStatus();
}

}  // namespace tarnel::cloud
