// The WebDAV backend over the server's HTTP client.
#include "pkg/infra/cloud/webdav.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>

#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/infra/cloud/sigv4.h"
#include "pkg/infra/cloud/url.h"

namespace tarnel::cloud {
namespace {

using namespace std::chrono_literals;

// 64 MiB, the largest body accepted for a folder listing; propfindOnce and folderExists hand it to
// send as maxBody.
constexpr size_t kMaxListing = 64 << 20;
// 1 MiB, for answers where the status matters and the body does not: MKCOL, PUT, DELETE and the
// connection test.
constexpr size_t kMaxSmallAnswer = 1 << 20;
// Asks for size and modification time only. No resourcetype is requested, so
// parseMultiStatusWithDir has to tell folders from files by the trailing slash of the href.
const char kListingBody[] =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:getcontentlength/><d:getlastmodified/></d:prop></d:propfind>)";
const char kTestBody[] =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>)";

// The status line without the protocol version: "404 Not Found".
std::string davStatusText(int code) {
  const char* reason = "";
  switch (code) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 409: reason = "Conflict"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Requested Range Not Satisfiable"; break;
    case 423: reason = "Locked"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 507: reason = "Insufficient Storage"; break;
    default: break;
  }
  // A code without an entry above prints as the bare number, so 418 gives "418" with no trailing
  // space.
  return *reason == '\0' ? std::to_string(code) : std::to_string(code) + " " + reason;
}

std::string trimSlashes(std::string s, bool leading, bool trailing) {
  // Text made only of slashes has no first other character, so the whole of it is erased and the
  // result is empty.
  if (leading) s.erase(0, s.find_first_not_of('/') == std::string::npos ? s.size() : s.find_first_not_of('/'));
  if (trailing) {
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  return s;
}

// A percent-encoded path decoded; a bad escape leaves the text as it is.
std::string pathUnescape(std::string_view s) {
  // Decodes into a separate buffer, so that a bad escape found late can still give back the
  // untouched input: "%41%zz" returns as it came, not as "A%zz".
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. In "a%20b" the escape at index 1 reads '2' and '0',
    // giving 2 * 16 + 0 = 32, a space; in "a%2" index 3 is past the end, so the whole text is
    // returned undecoded.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two digits; the loop's own increment steps past the '%'.
      i += 2;
    } else if (s[i] == '%') {
      return std::string(s);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "/" and a prefix of p removed when p starts with it as whole segments.
bool cutPrefix(std::string* p, const std::string& prefix) {
  // An empty prefix counts as not cut, so callers can tell that nothing was removed.
  if (prefix.empty()) return false;
  if (p->compare(0, prefix.size(), prefix) != 0) return false;
  // The prefix must end at a segment border. Without this test "backups2/x" would lose "backups"
  // and turn into the wrong key "2/x".
  if (p->size() > prefix.size() && (*p)[prefix.size()] != '/') return false;
  // The slash after the prefix stays in p: "dav/a" without "dav" becomes "/a". Callers trim it
  // afterwards.
  p->erase(0, prefix.size());
  return true;
}

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

// The backends that already warned that certificates go unchecked.
std::mutex insecureMu;
// Lives as long as the process and is shared by every backend created in it. Hold insecureMu while
// using the returned reference.
std::set<std::string>& insecureWarned() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

bool isDirSelf(const std::string& entry, const std::string& collection) {
  // When the base folder itself is listed, its own entry has already been reduced to nothing by
  // the prefix cuts, so an empty path or "/" is the collection.
  if (collection.empty()) return entry.empty() || entry == "/";
  const std::string e = trimSlashes(entry, false, true), c = trimSlashes(collection, false, true);
  if (e == c) return true;
  const std::string tail = "/" + c;
  return e.size() >= tail.size() && e.compare(e.size() - tail.size(), tail.size(), tail) == 0;
}

base::Result<std::vector<webdavEntry>> parseMultiStatusWithDir(std::string_view body, const std::string& urlPath,
                                                               const std::string& basePath,
                                                               const std::string& collection) {
  pugi::xml_document doc;
  // pugixml parses a copy of the bytes here, so body is not modified. The names and texts read
  // below point into doc and are valid only while it lives.
  const auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return base::Errorf("parse multistatus: %w", base::Error(parsed.description()));
  // Elements by local name, in any namespace.
  auto local = [](const pugi::xml_node& n) {
    std::string_view name = n.name();
    const size_t colon = name.find(':');
    // pugixml keeps namespace prefixes in names, and servers choose their own: "d:response",
    // "D:response" and "response" all have to match "response".
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  };
  auto child = [&](const pugi::xml_node& n, std::string_view name) {
    for (auto c : n.children()) {
      if (c.type() == pugi::node_element && local(c) == name) return c;
    }
    // An empty node stands for "not found". It tests as false and has no children and empty text,
    // so lookups can be chained without checks in between.
    return pugi::xml_node();
  };
  pugi::xml_node ms;
  for (auto c : doc.children()) {
    if (c.type() == pugi::node_element && local(c) == "multistatus") ms = c;
  }
  // Well-formed XML of another kind, such as an XHTML page, is an error here rather than an empty
  // listing.
  if (!ms) return base::Errorf("parse multistatus: %w", base::Error("no multistatus element"));
  // All three paths lose the slashes at both ends, as p does below, so that they can be compared
  // by whole segments.
  const std::string urlBase = trimSlashes(pathUnescape(urlPath), true, true);
  const std::string base = trimSlashes(basePath, true, true);
  const std::string coll = trimSlashes(collection, true, true);
  std::vector<webdavEntry> out;
  for (auto r : ms.children()) {
    if (r.type() != pugi::node_element || local(r) != "response") continue;
    std::string href = base::TrimSpace(child(r, "href").text().get()).data();
    std::string length, modified;
    for (auto ps : r.children()) {
      if (ps.type() != pugi::node_element || local(ps) != "propstat") continue;
      auto prop = child(ps, "prop");
      if (auto l = child(prop, "getcontentlength")) length = l.text().get();
      if (auto m = child(prop, "getlastmodified")) modified = m.text().get();
    }
    // An absolute URL: its path alone. Query and fragment never name keys.
    if (const size_t scheme = href.find("://"); scheme != std::string::npos) {
      const size_t slash = href.find('/', scheme + 3);
      href = slash == std::string::npos ? "/" : href.substr(slash);
    }
    // This cut must come before decoding. A key holding '?' or '#' arrives as %3F or %23, and once
    // decoded it would be chopped off at that character.
    href = href.substr(0, href.find_first_of("?#"));
    std::string p = pathUnescape(href);
    // Must be read before the next line trims the slash, which is the only sign of a folder.
    const bool dir = !p.empty() && p.back() == '/';
    p = trimSlashes(p, true, true);
    // The base URL's path, then the base path.
    if (!urlBase.empty() && (cutPrefix(&p, urlBase) || p == urlBase))
      p = p == urlBase ? "" : trimSlashes(p, true, false);
    if (!base.empty() && (p == base || cutPrefix(&p, base))) p = p == base ? "" : trimSlashes(p, true, false);
    if (p.empty() || isDirSelf(p, coll)) continue;
    webdavEntry e;
    e.Key = p;
    e.IsDir = dir;
    char* end = nullptr;
    const long long n = std::strtoll(length.c_str(), &end, 10);
    // The whole text must be a number. A missing length, usual for folders, or one with other
    // characters behind the digits gives 0.
    e.Size = (!length.empty() && end != nullptr && *end == '\0') ? n : 0;
    e.LastModified = httpclient::ParseHTTPDate(base::TrimSpace(modified));
    out.push_back(std::move(e));
  }
  return out;
}

base::Status checkPlainHTTPWebDAV(const std::string& url, const std::string& username) {
  // Without a user name, send adds no Authorization header, so there are no credentials to protect
  // on the line.
  if (username.empty()) return base::OkStatus();
  auto u = ParseURL(url);
  if (!u.ok() || u->Scheme != "http") return base::OkStatus();
  if (isLoopbackHost(u->Hostname()) || envTrue("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV")) return base::OkStatus();
  return base::Errorf(
      "webdav: plain http:// with credentials is refused for %s (use https://, or set "
      "TARNEL_ALLOW_PLAIN_HTTP_WEBDAV=1)",
      u->Hostname());
}

authBreaker::authBreaker(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

int authBreaker::failCount() const {
  std::lock_guard lock(mu_);
  return failCount_;
}

base::Time authBreaker::openUntil() const {
  std::lock_guard lock(mu_);
  return openUntil_;
}

base::Status authBreaker::waitForRecovery(const base::Context& ctx) {
  base::Time until;
  {
    // The lock covers only the copy. Sleeping while holding it would block every other task that
    // records a result or asks for the breaker's state.
    std::lock_guard lock(mu_);
    until = openUntil_;
  }
  const base::Time now = clock_->Now();
  // Closed, or the open period has already passed. The failure count stays as it is, so one more
  // failure opens the breaker again for longer.
  if (until.IsZero() || !until.After(now)) return base::OkStatus();
  base::Duration wait = until.Sub(now);
  // Leaves the operation time to run after the wait. With 40 s left before the deadline the wait
  // is at most 20 s; with 6 s left, half would be 3 s and the floor of 5 s applies.
  if (auto deadline = ctx.Deadline()) {
    // The context's deadline is a steady_clock time, so the time left is measured on that clock
    // and not on clock_.
    const auto left = std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
    wait = std::min(wait, std::max<base::Duration>(left / 2, 5s));
  }
  wait = std::min<base::Duration>(wait, 30s);
  base::Log().Warn(
      "WebDAV auth circuit breaker open, waiting for recovery",
      {{"component", "cloud"},
       {"wait_seconds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count())}});
  // A sleep cut short ends the operation. Should the context report no error of its own,
  // ErrCanceled is returned, so that the caller never takes an interrupted wait for a completed
  // one.
  if (!clock_->Sleep(ctx, wait)) {
    auto st = ctx.Err();
    return st.ok() ? base::Status(base::Error(base::ErrCanceled)) : st;
  }
  return base::OkStatus();
}

void authBreaker::recordFailure() {
  std::lock_guard lock(mu_);
  ++failCount_;
  // The first two failures in a row are only counted; openUntil_ is set from the third on.
  if (failCount_ < 3) return;
  base::Duration cooldown = 30s;
  // Doubles once for each failure past the third: 3 gives 30 s, 4 gives 60 s, 5 gives 120 s and 6
  // gives 240 s. At 7 the value reaches 480 s and the line below cuts it to 300 s. The test
  // against 300 s also stops the loop, so a long run of failures cannot overflow the duration.
  for (int i = 3; i < failCount_ && cooldown < 300s; ++i) cooldown *= 2;
  cooldown = std::min<base::Duration>(cooldown, 300s);
  openUntil_ = clock_->Now().Add(cooldown);
  base::Log().Warn(
      "WebDAV auth circuit breaker opened",
      {{"component", "cloud"},
       {"consecutive_failures", failCount_},
       {"cooldown_seconds", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(cooldown).count())}});
}

void authBreaker::recordSuccess() {
  std::lock_guard lock(mu_);
  if (failCount_ > 0) {
    base::Log().Info("WebDAV auth recovered", {{"component", "cloud"}, {"previous_failures", failCount_}});
  }
  // One success closes the breaker at once and the next cooldown starts from 30 s again.
  failCount_ = 0;
  openUntil_ = base::Time();
}

struct WebDAVBackend::Impl {
  std::shared_ptr<httpclient::Client> client;
  std::string baseURL, urlPath, basePath, name, username, password;
  // Folder paths relative to the base path, known to exist on the server; "" stands for the base
  // folder. Guarded by dirsMu.
  std::set<std::string> createdDirs;
  mutable std::shared_mutex dirsMu;
  RetryPolicy retry;
  // Shared by the breaker and the pauses between retries, so a test clock drives both.
  std::shared_ptr<base::Clock> clock;
  std::unique_ptr<authBreaker> breaker;

  // What a response handler gives back.
  template <class T>
  struct Handled {
    // Used only when err is OK; withAuthRetry drops it otherwise.
    T value{};
    base::Status err;
  };

  std::string url(const std::string& path) const {
    // The base path and the key are joined before encoding. With base "store" and path "/a b" the
    // text is "store/a b"; when both are empty the URL ends in "/" right after baseURL.
    std::string rel = trimSlashes(basePath, true, true);
    const std::string k = trimSlashes(path, true, false);
    if (!k.empty()) rel = rel.empty() ? k : rel + "/" + k;
    return baseURL + "/" + uriEncode(rel, false);
  }

  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request req, size_t maxBody) const {
    // The header is added for each request sent, and requests without a user name go out without
    // it.
    if (!username.empty()) {
      req.headers.emplace_back("Authorization",
                               "Basic " + base::Base64Encode(base::AsBytes(username + ":" + password)));
    }
    return client->Do(ctx, req, maxBody);
  }

  void invalidateDirCache() {
    std::unique_lock lock(dirsMu);
    createdDirs.clear();
  }

  // The breaker, then the request under the retry policy; 401 and 403
  // empty the folder cache and count as authentication failures.
  template <class T>
  base::Result<T> withAuthRetry(const base::Context& ctx,
                                const std::function<base::Result<httpclient::Response>()>& request,
                                const std::function<Handled<T>(const httpclient::Response&)>& handle) {
    // Waits once for each operation and not before each attempt; the pauses between attempts
    // belong to withRetry.
    if (auto st = breaker->waitForRecovery(ctx); !st.ok()) return st.error();
    T result{};
    auto st = withRetry(
        ctx, retry,
        [&]() -> base::Status {
          auto resp = request();
          // No answer came, or the request callback failed before sending, as Put's does when its
          // folder cannot be made. The handler is not called then.
          if (!resp.ok()) return resp.error();
          Handled<T> h = handle(*resp);
          if (!h.err.ok()) {
            if (resp->status == 401 || resp->status == 403) {
              // A folder remembered as made may no longer be there or be reachable, and the next
              // attempt has to check it with the server again.
              invalidateDirCache();
              return WrapAuthError(webdavAuthError, h.err.error());
            }
            return h.err;
          }
          // Stored only for an attempt without error, so nothing of a failed attempt reaches the
          // caller.
          result = std::move(h.value);
          return base::OkStatus();
        },
        *clock);
    if (st.ok()) {
      breaker->recordSuccess();
      return result;
    }
    // Counted once for the whole operation, however many attempts it took. Other errors, such as a
    // 500 or a lost connection, neither raise nor reset the count.
    if (base::Is(st.error(), webdavAuthError)) breaker->recordFailure();
    return st.error();
  }

  // The status of one MKCOL: below 400 and 405 (there already) mean the
  // folder exists; 403 and 409 come back as values for makeFolder to judge;
  // every other failure is an error.
  base::Result<int> mkcolStatus(const base::Context& ctx, const std::string& target) {
    return withAuthRetry<int>(
        ctx,
        [&] {
          return send(ctx, {"MKCOL", target, {}, ""}, kMaxSmallAnswer);
        },
        [&](const httpclient::Response& resp) -> Handled<int> {
          // Returned with an OK status, these codes end the retry at once. A 409 would not go away
          // by repeating the same MKCOL; makeFolder has to create the parent first.
          if (resp.status < 400 || resp.status == 403 || resp.status == 405 || resp.status == 409) {
            return {resp.status, {}};
          }
          return {0, base::Errorf("MKCOL %s: %s%s", httpclient::RedactURL(target), davStatusText(resp.status),
                                  retryAfterNote(resp.Header("Retry-After")))};
        });
  }

  // Whether a folder answers a PROPFIND of depth 0.
  bool folderExists(const base::Context& ctx, const std::string& target) {
    // Goes through send directly: one attempt, without the breaker or the retry policy. Any
    // failure reads as "not there".
    auto resp =
        send(ctx, {"PROPFIND", target + "/", {{"Depth", "0"}, {"Content-Type", "application/xml"}}, kListingBody},
             kMaxListing);
    return resp.ok() && (resp->status == 207 || resp->status == 200);
  }

  // The URL one folder up, "" at the server's root.
  static std::string parentFolderURL(const std::string& target) {
    const size_t scheme = target.find("://");
    const size_t pathStart = target.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (pathStart == std::string::npos) return "";
    const size_t slash = target.rfind('/');
    if (slash <= pathStart) return "";
    return target.substr(0, slash);
  }

  // Makes the folder at target (no trailing slash) with every missing
  // folder above it, from the server's root down: a 409 says a parent is
  // missing. A 403 counts as made when the folder then exists (Apache
  // answers it to the second of two concurrent MKCOLs of one folder).
  base::Status makeFolder(const base::Context& ctx, const std::string& target, int depth = 0) {
    auto code = mkcolStatus(ctx, target);
    if (!code.ok()) return code.error();
    if (*code == 409) {
      const std::string parent = parentFolderURL(target);
      // The recursion climbs while servers answer 409 and stops at the root or after 64 levels.
      if (!parent.empty() && depth < 64) {
        BASE_RETURN_IF_ERROR(makeFolder(ctx, parent, depth + 1));
        // With the parent in place the MKCOL is tried once more. A second 409 is not followed up
        // again and ends in the error below.
        code = mkcolStatus(ctx, target);
        if (!code.ok()) return code.error();
      }
    }
    if (*code < 400 || *code == 405) return base::OkStatus();
    if (*code == 403 && folderExists(ctx, target)) return base::OkStatus();
    return base::Errorf("MKCOL %s: %s", httpclient::RedactURL(target), davStatusText(*code));
  }

  base::Status mkcol(const base::Context& ctx, const std::string& u) {
    // url("") can end in a slash, while parentFolderURL needs the last slash to stand before the
    // folder's name.
    return makeFolder(ctx, trimSlashes(u, false, true));
  }

  // Makes dir (relative to the base path) and every folder above it that is
  // missing, the base path's own folders included; "" or "." makes the base
  // folder. Folders made are remembered until the cache is emptied.
  base::Status ensureDir(const base::Context& ctx, const std::string& dir) {
    if (dir.empty() || dir == ".") {
      {
        // The shared lock is released before the request, so no lock is held over the network. Two
        // tasks may then both send the MKCOL; the second gets 405, which counts as made.
        std::shared_lock lock(dirsMu);
        if (createdDirs.count("") != 0) return base::OkStatus();
      }
      if (auto st = mkcol(ctx, url("")); !st.ok()) return base::Errorf("ensure dir %s: %w", basePath, st.error());
      std::unique_lock lock(dirsMu);
      createdDirs.insert("");
      return base::OkStatus();
    }
    std::string p;
    // Walks the segments from the top: "a/b" checks "a", then "a/b". At the last segment slash is
    // set to the size, at moves one past it and the loop ends.
    for (size_t at = 0; at <= dir.size();) {
      size_t slash = dir.find('/', at);
      if (slash == std::string::npos) slash = dir.size();
      const std::string seg = dir.substr(at, slash - at);
      at = slash + 1;
      // Doubled, leading or trailing slashes make no folder of their own: "a//b" is handled like
      // "a/b". It also keeps p from being "", the cache's name for the base folder.
      if (seg.empty()) continue;
      p = p.empty() ? seg : p + "/" + seg;
      {
        std::shared_lock lock(dirsMu);
        if (createdDirs.count(p) != 0) continue;
      }
      if (auto st = mkcol(ctx, url(p)); !st.ok()) return base::Errorf("ensure dir %s: %w", p, st.error());
      std::unique_lock lock(dirsMu);
      createdDirs.insert(p);
    }
    return base::OkStatus();
  }

  base::Result<std::vector<webdavEntry>> propfindOnce(const base::Context& ctx, const std::string& dir) {
    std::string u = url(dir);
    // Collections are addressed with a trailing slash, though keys from listings come without one.
    if (u.back() != '/') u += "/";
    return withAuthRetry<std::vector<webdavEntry>>(
        ctx,
        [&] {
          return send(ctx, {"PROPFIND", u, {{"Depth", "1"}, {"Content-Type", "application/xml"}}, kListingBody},
                      kMaxListing);
        },
        [&](const httpclient::Response& resp) -> Handled<std::vector<webdavEntry>> {
          // A folder that does not exist lists as empty, with no error. This also covers a folder
          // deleted between the two levels of List.
          if (resp.status == 404) return {};
          if (resp.status >= 400) {
            return {{},
                    base::Errorf("PROPFIND %s: %s%s", dir, davStatusText(resp.status),
                                 retryAfterNote(resp.Header("Retry-After")))};
          }
          auto entries = parseMultiStatusWithDir(resp.body, urlPath, basePath, dir);
          if (!entries.ok()) return {{}, entries.error()};
          return {std::move(*entries), {}};
        });
  }
};

WebDAVBackend::WebDAVBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete: the header only declares it, and unique_ptr needs the full
// type to delete it.
WebDAVBackend::~WebDAVBackend() = default;

base::Result<std::shared_ptr<WebDAVBackend>> NewWebDAVBackend(const std::string& baseURL, const std::string& username,
                                                              const std::string& password, const std::string& basePath,
                                                              const std::string& name, bool insecureTLS,
                                                              WebDAVDeps deps) {
  auto impl = std::make_unique<WebDAVBackend::Impl>();
  httpclient::Options o;
  o.keepConnections = true;  // idle connections are reused by the next requests
  o.timeout = {};
  o.connectTimeout = 30s;
  o.noProgressTimeout = 60s;
  o.followRedirects = false;
  o.proxyFromEnvironment = false;  // straight to the server
  o.caFile = deps.caFile;
  o.insecureTLS = insecureTLS;
  if (insecureTLS) {
    std::lock_guard lock(insecureMu);
    // The insertion succeeds only for a name not seen before, so each backend name warns once per
    // process, even when the backend is created again.
    if (insecureWarned().insert(name).second) {
      base::Log().Warn(
          "WARNING: TLS certificate verification is DISABLED for WebDAV backend — data may be exposed to "
          "man-in-the-middle attacks",
          {{"component", "cloud"}, {"backend", name}});
    }
  }
  impl->baseURL = trimSlashes(baseURL, false, true);
  if (auto u = ParseURL(impl->baseURL); u.ok()) {
    impl->urlPath = u->Path;
    if (!deps.pinnedAddresses.empty()) {
      const std::string port = u->Port();
      // A URL without a port takes the scheme's default: 443 for https, 80 otherwise.
      o.pin = httpclient::PinnedHost{u->Hostname(), port.empty() ? (u->Scheme == "https" ? 443 : 80) : std::stoi(port),
                                     deps.pinnedAddresses};
    }
  }
  impl->client = httpclient::New(o);
  impl->basePath = trimSlashes(basePath, false, true);
  impl->name = name;
  impl->username = username;
  impl->password = password;
  impl->retry = deps.retry ? *deps.retry : DefaultRetryPolicy();
  impl->clock = deps.clock ? deps.clock : base::SystemClock();
  // Must follow the line that sets impl->clock, since the breaker keeps its own pointer to that
  // clock.
  impl->breaker = std::make_unique<authBreaker>(impl->clock);
  return std::make_shared<WebDAVBackend>(std::move(impl));
}

std::string WebDAVBackend::Name() const { return impl_->name; }
std::string WebDAVBackend::url(const std::string& path) const { return impl_->url(path); }
authBreaker& WebDAVBackend::breaker() { return *impl_->breaker; }
void WebDAVBackend::invalidateDirCache() { impl_->invalidateDirCache(); }
size_t WebDAVBackend::cachedDirs() const {
  std::shared_lock lock(impl_->dirsMu);
  return impl_->createdDirs.size();
}

using Response = httpclient::Response;

base::Status WebDAVBackend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  const size_t slash = key.rfind('/');
  // "a/b/c.bin" needs the folder "a/b"; a key without a slash gives ".", which ensureDir takes as
  // the base folder.
  const std::string parent = slash == std::string::npos ? "." : key.substr(0, slash);
  base::Status sendFailure;
  auto r = impl_->withAuthRetry<bool>(
      ctx,
      [&]() -> base::Result<Response> {
        // Runs inside the retried request on purpose. After a 401 or 403 has emptied the folder
        // cache, the next attempt makes the missing folders again before it uploads. With a filled
        // cache this costs no request.
        if (auto st = impl_->ensureDir(ctx, parent); !st.ok()) return st.error();
        httpclient::Request req{"PUT", impl_->url(key), {}, ""};
        // The data is passed as a view, so every attempt sends the caller's bytes; they must stay
        // valid until Put returns.
        req.bodyView = data;
        return impl_->send(ctx, std::move(req), kMaxSmallAnswer);
      },
      [&](const Response& resp) -> Impl::Handled<bool> {
        if (resp.status < 400) return {true, {}};
        return {false, base::Errorf("PUT %s (%d bytes): %s%s", key, data.size(), davStatusText(resp.status),
                                    retryAfterNote(resp.Header("Retry-After")))};
      });
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

base::Result<base::Bytes> WebDAVBackend::Get(const base::Context& ctx, const std::string& key) {
  base::Bytes body;
  auto r = impl_->withAuthRetry<bool>(
      ctx,
      [&] {
        // An earlier attempt may have left part of the object or the text of an error page in
        // body, which must not mix with the new answer.
        body.clear();
        httpclient::Request req{"GET", impl_->url(key), {}, ""};
        req.bodyInto = &body;
        return impl_->send(ctx, std::move(req), SIZE_MAX);
      },
      [&](const Response& resp) -> Impl::Handled<bool> {
        if (resp.status == 404) return {false, base::Errorf("not found: %s", key)};
        if (resp.status < 400) return {true, {}};
        return {false, base::Errorf("GET %s: %s%s", key, davStatusText(resp.status),
                                    retryAfterNote(resp.Header("Retry-After")))};
      });
  if (!r.ok()) return r.error();
  return body;
}

base::Result<base::Bytes> WebDAVBackend::GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                                  int64_t length) {
  if (offset < 0 || length < 0) {
    return base::Errorf("webdav GetRange %s: invalid range of %d bytes at %d", key, length, offset);
  }
  // An HTTP byte range names its last byte, so an empty range cannot be written; the answer is
  // given without a request.
  if (length == 0) return base::Bytes{};
  base::Bytes body;
  auto r = impl_->withAuthRetry<bool>(
      ctx,
      [&] {
        body.clear();
        // The end of the range is inclusive: offset 100 and length 50 ask for "bytes=100-149".
        httpclient::Request req{
            "GET", impl_->url(key), {{"Range", base::Format("bytes=%d-%d", offset, offset + length - 1)}}, ""};
        req.bodyInto = &body;
        // A whole object sent instead of the range is not read far past it.
        return impl_->send(ctx, std::move(req), std::max<size_t>(static_cast<size_t>(length), 64 << 10));
      },
      [&](const Response& resp) -> Impl::Handled<bool> {
        if (resp.status == 206) return {true, {}};
        if (resp.status == 416) return {false, base::Errorf("webdav GetRange %s: range not satisfiable", key)};
        if (resp.status >= 400)
          return {false, base::Errorf("webdav GetRange %s: %s%s", key, davStatusText(resp.status),
                                      retryAfterNote(resp.Header("Retry-After")))};
        // A success other than 206 means the server ignored the Range header. The body then starts
        // at byte 0 and not at offset, so it must not be returned as the range.
        return {false, base::Error(ErrRangeNotSupported)};
      });
  if (!r.ok()) return r.error();
  // Bytes beyond the asked length are dropped. A shorter body is returned as it is, so callers
  // must check the size.
  if (body.size() > static_cast<size_t>(length)) body.resize(static_cast<size_t>(length));
  return body;
}

base::Status WebDAVBackend::Delete(const base::Context& ctx, const std::string& key) {
  auto r = impl_->withAuthRetry<bool>(
      ctx,
      [&] {
        return impl_->send(ctx, {"DELETE", impl_->url(key), {}, ""}, kMaxSmallAnswer);
      },
      [&](const Response& resp) -> Impl::Handled<bool> {
        // An object that is already gone counts as deleted, so repeating a delete whose answer was
        // lost still succeeds.
        if (resp.status == 404 || resp.status < 400) return {true, {}};
        return {false, base::Errorf("DELETE %s: %s%s", key, davStatusText(resp.status),
                                    retryAfterNote(resp.Header("Retry-After")))};
      });
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

base::Result<bool> WebDAVBackend::Exists(const base::Context& ctx, const std::string& key) {
  return impl_->withAuthRetry<bool>(
      ctx,
      [&] {
        return impl_->send(ctx, {"HEAD", impl_->url(key), {}, ""}, 0);
      },
      [&](const Response& resp) -> Impl::Handled<bool> {
        if (resp.status == 200) return {true, {}};
        if (resp.status == 404) return {false, {}};
        // Any status other than 200 and 404 is an error, so a refused or failing request is never
        // reported as "does not exist".
        return {false, base::Errorf("HEAD %s: %s%s", key, davStatusText(resp.status),
                                    retryAfterNote(resp.Header("Retry-After")))};
      });
}

base::Result<int64_t> WebDAVBackend::Head(const base::Context& ctx, const std::string& key) {
  return impl_->withAuthRetry<int64_t>(
      ctx,
      [&] {
        return impl_->send(ctx, {"HEAD", impl_->url(key), {}, ""}, 0);
      },
      [&](const Response& resp) -> Impl::Handled<int64_t> {
        // The value is the modification time in Unix seconds. Unlike in Exists, a 404 ends up as
        // an error here.
        if (resp.status == 200) return {httpclient::ParseHTTPDate(resp.Header("Last-Modified")), {}};
        if (resp.status < 400) return {0, {}};
        return {0, base::Errorf("HEAD %s: %s%s", key, davStatusText(resp.status),
                                retryAfterNote(resp.Header("Retry-After")))};
      });
}

base::Result<std::vector<ObjectInfo>> WebDAVBackend::List(const base::Context& ctx, const std::string& prefix) {
  // The prefix is taken as a folder path and not as the start of a name: "a/b" lists the folder
  // "a/b" and does not match "a/bc".
  const std::string dir = trimSlashes(prefix, false, true);
  auto top = impl_->propfindOnce(ctx, dir);
  if (!top.ok()) return top.error();
  std::vector<ObjectInfo> out;
  for (const auto& e : *top) {
    if (!e.IsDir) {
      out.push_back({e.Key, e.Size, e.LastModified});
      continue;
    }
    // One more request for each subfolder, one after another. Folders found inside it are skipped,
    // and an error in one subfolder fails the whole listing rather than returning part of it.
    auto sub = impl_->propfindOnce(ctx, e.Key);
    if (!sub.ok()) return sub.error();
    for (const auto& s : *sub) {
      if (!s.IsDir) out.push_back({s.Key, s.Size, s.LastModified});
    }
  }
  return out;
}

base::Result<std::vector<ObjectInfo>> WebDAVBackend::ListFolderEntries(const base::Context& ctx,
                                                                       const std::string& folder) {
  auto entries = impl_->propfindOnce(ctx, trimSlashes(folder, false, true));
  if (!entries.ok()) return entries.error();
  std::vector<ObjectInfo> out;
  out.reserve(entries->size());
  // Folders get their slash back, since ObjectInfo is filled with only key, size and time and
  // callers could not tell them from objects.
  for (const auto& e : *entries) out.push_back({e.IsDir ? e.Key + "/" : e.Key, e.Size, e.LastModified});
  return out;
}

base::Status WebDAVBackend::TestConnection(const base::Context& ctx) {
  std::string u = impl_->url("");
  if (u.back() != '/') u += "/";
  // Sent through withAuthRetry like other operations, so the test may first wait for an open
  // breaker, and its result counts for the breaker too. It creates nothing: a missing base folder
  // answers 404 and fails the test.
  auto r = impl_->withAuthRetry<bool>(
      ctx,
      [&] {
        return impl_->send(ctx, {"PROPFIND", u, {{"Depth", "0"}, {"Content-Type", "application/xml"}}, kTestBody},
                           kMaxSmallAnswer);
      },
      [&](const Response& resp) -> Impl::Handled<bool> {
        if (resp.status < 400) return {true, {}};
        return {false, base::Errorf("connection test failed: %s%s", davStatusText(resp.status),
                                    retryAfterNote(resp.Header("Retry-After")))};
      });
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

}  // namespace tarnel::cloud
