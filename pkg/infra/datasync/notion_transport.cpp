// The Notion clients' dial, address filter and redirect rules.
#include "pkg/infra/datasync/notion_transport.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloud/providers.h"
#include "pkg/infra/cloud/url.h"
#include "pkg/infra/httpclient/address_class.h"

namespace tarnel::datasync {

namespace {

// Carries out HTTP exchanges for the Notion API and for attachment downloads, following redirects
// itself so that its rules apply at each hop. Do() loops over the hops and hands each one to
// once(), which resolves the host, leaves out addresses marked bad and tries the rest one at a
// time. The bad-address table is shared by every client in the process and guarded by badIPMu(),
// while the hosts are read from the environment once and then stay fixed. The download flag
// selects the redirect limit, the URL check and the public-address check.
constexpr auto kNotionBadIPTTL = std::chrono::seconds(600);
constexpr int kNotionDownloadRedirects = 3;
constexpr int kNotionAPIRedirects = 10;

std::shared_mutex& badIPMu() {
  static std::shared_mutex mu;
  return mu;
}
std::map<std::string, base::Time>& badIPs() {
  static std::map<std::string, base::Time> m;
  return m;
}

// Strips every trailing slash before the emptiness test, so a value of "/" yields the fallback
// just as an unset one does.
std::string notionEnvSetting(const std::function<std::string(const char*)>& getenv, const char* name,
                             const std::string& fallback) {
  std::string v = getenv(name);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? fallback : v;
}

// Host names ignore case and origins are compared as plain strings, hence the lowercasing.
std::string urlOrigin(const cloud::URL& u) { return u.Scheme + "://" + cloud::asciiLower(u.Host); }

// A URL that does not parse gives an empty string, which equals no origin built by urlOrigin(),
// since those contain "://".
std::string originOf(const std::string& url) {
  auto u = cloud::ParseURL(url);
  return u.ok() ? urlOrigin(*u) : std::string();
}

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Location may be absolute or begin with "/" (the same origin).
std::string resolveLocation(const std::string& from, const std::string& loc) {
  if (loc.rfind("/", 0) == 0 && loc.rfind("//", 0) != 0) {
    auto u = cloud::ParseURL(from);
    return u.ok() ? urlOrigin(*u) + loc : loc;
  }
  return loc;
}

// The 16 bytes fit the longer IPv6 form; only the success of the parse is used.
bool isAddressLiteral(const std::string& host) {
  unsigned char b[16];
  return inet_pton(AF_INET, host.c_str(), b) == 1 || inet_pton(AF_INET6, host.c_str(), b) == 1;
}

}  // namespace

NotionHosts buildNotionHosts(const std::function<std::string(const char* name)>& getenv) {
  NotionHosts h;
  h.APIURL = notionEnvSetting(getenv, "TARNEL_NOTION_API_URL", "https://api.notion.com");
  if (auto u = cloud::ParseURL(h.APIURL);
      !u.ok() || u->Host.empty() ||
      (u->Scheme != "https" && !(u->Scheme == "http" && cloud::isLoopbackHost(u->Hostname())))) {
    base::Log().Warn("notion: TARNEL_NOTION_API_URL must be https (or http on a loopback host); using the default",
                     {{"value", h.APIURL}});
    h.APIURL = "https://api.notion.com";
  }
  h.WebURL = notionEnvSetting(getenv, "TARNEL_NOTION_WEB_URL", "https://www.notion.so");
  std::string hosts = getenv("TARNEL_NOTION_FILE_HOSTS");
  if (hosts.empty()) hosts = "prod-files-secure,s3.us-west-2.amazonaws.com";
  // The bound is <= so that the text after the last comma is visited too. For "a, b," the passes
  // start at 0, 2 and 5 and give "a", "b" and an empty piece that is skipped; then at is 6 and the
  // loop ends.
  for (size_t at = 0; at <= hosts.size();) {
    size_t end = hosts.find(',', at);
    if (end == std::string::npos) end = hosts.size();
    std::string p(base::TrimSpace(std::string_view(hosts).substr(at, end - at)));
    if (!p.empty()) h.FileHosts.push_back(p);
    at = end + 1;
  }
  return h;
}

const NotionHosts& notionHosts() {
  static const NotionHosts h = buildNotionHosts([](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v == nullptr ? "" : v);
  });
  return h;
}

void markBadIP(const std::string& ip, base::Time at) {
  std::unique_lock l(badIPMu());
  badIPs()[ip] = at;
}

bool isBadIP(const std::string& ip, base::Time now) {
  std::shared_lock l(badIPMu());
  auto it = badIPs().find(ip);
  // An entry 599 s old still counts as bad, one of exactly 600 s does not. Expired entries stay in
  // the table until they are marked again or the table is cleared.
  return it != badIPs().end() && now.Sub(it->second) < kNotionBadIPTTL;
}

void clearBadIPs() {
  std::unique_lock l(badIPMu());
  badIPs().clear();
}

NotionHTTPClient::NotionHTTPClient(NotionClientOptions o) : o_(std::move(o)) {
  // Filled in here so that the other methods can call resolve and parse apiURL without testing for
  // unset values.
  if (!o_.resolve) o_.resolve = httpclient::LookupHost;
  if (o_.apiURL.empty()) o_.apiURL = notionHosts().APIURL;
}

base::Status NotionHTTPClient::CheckDownloadURL(const std::string& url) const {
  auto u = cloud::ParseURL(url);
  if (!u.ok() || u->Host.empty()) return base::Errorf("download address %q is not a web address", url);
  if (u->Scheme == "https") return base::OkStatus();
  // Lets a configured plain-http API origin, such as a loopback server, serve files as well.
  if (urlOrigin(*u) == originOf(o_.apiURL)) return base::OkStatus();
  return base::Errorf("download address %q refused: only https addresses are fetched", httpclient::RedactURL(url));
}

base::Result<httpclient::Response> NotionHTTPClient::Do(const base::Context& ctx, httpclient::Request req,
                                                        size_t maxBody) {
  const int maxRedirects = o_.download ? kNotionDownloadRedirects : kNotionAPIRedirects;
  const std::string apiOrigin = originOf(o_.apiURL);
  // req is this call's own copy and is rewritten from hop to hop.
  for (int hop = 0;; ++hop) {
    if (o_.download) BASE_RETURN_IF_ERROR(CheckDownloadURL(req.url));
    // The token goes to the API origin only.
    if (originOf(req.url) != apiOrigin) {
      // The header is gone for the rest of the chain: a later redirect back to the API origin does
      // not bring it back.
      std::erase_if(req.headers, [](const auto& h) { return base::EqualFoldASCII(h.first, "Authorization"); });
    }
    auto resp = BASE_TRY(once(ctx, req, maxBody));
    const std::string loc = resp.Header("Location");
    if (!isRedirectStatus(resp.status) || loc.empty()) return resp;
    // Tested after the response arrives, so a limit of 3 allows four requests, and the fourth
    // fails only if it redirects again.
    if (hop >= maxRedirects) return base::Errorf("stopped after %d redirects", maxRedirects);
    const std::string next = resolveLocation(req.url, loc);
    // Download redirects are checked at the top of the next pass instead, by the same
    // CheckDownloadURL() call as the first URL.
    if (!o_.download && !cloud::redirectAllowed(req.url, next)) {
      return base::Errorf("redirect to %q refused", httpclient::RedactURL(next));
    }
    // 303 asks for the result to be fetched with GET. The other redirect codes repeat the method
    // and body unchanged.
    if (resp.status == 303) {
      req.method = "GET";
      req.body.clear();
    }
    req.url = next;
  }
}

base::Result<httpclient::Response> NotionHTTPClient::once(const base::Context& ctx, const httpclient::Request& req,
                                                          size_t maxBody) {
  auto u = cloud::ParseURL(req.url);
  if (!u.ok() || u->Host.empty()) return base::Errorf("split host port %s: missing host", req.url);
  const std::string host = u->Hostname();
  int port = u->Scheme == "https" ? 443 : 80;
  if (!u->Port().empty()) port = std::atoi(u->Port().c_str());
  std::vector<std::string> all;
  if (isAddressLiteral(host)) {
    all = {host};
  } else {
    auto r = o_.resolve(host);
    if (!r.ok()) return base::Error::Wrap(base::Format("resolve %s", host), r.error());
    all = *r;
  }
  if (all.empty()) return base::Errorf("resolve %s: no addresses", host);
  // Downloads leave the API origin only for public addresses.
  const bool checkPublic = o_.download && urlOrigin(*u) != originOf(o_.apiURL);
  if (checkPublic) {
    // One non-public address refuses the whole host, even when the others are public, because any
    // of them could be the one dialled below.
    for (const auto& a : all) {
      if (!httpclient::IsPublicAddress(a)) {
        return base::Errorf("download from %s refused: it resolves to the non-public address %s", host, a);
      }
    }
  }
  std::vector<std::string> candidates;
  for (const auto& a : all) {
    if (!isBadIP(a)) candidates.push_back(a);
  }
  // all is not empty here, so this means every address is marked. Trying them again beats failing
  // without a single attempt.
  if (candidates.empty()) {
    base::Log().Warn("notion: all resolved IPs are marked bad, clearing cache and retrying all",
                     {{"host", host}, {"total_ips", static_cast<int64_t>(all.size())}});
    clearBadIPs();
    candidates = all;
  }
  // This text never reaches the caller: candidates has at least one entry, and each pass either
  // returns or overwrites it.
  base::Error last("no address tried");
  for (const auto& addr : candidates) {
    httpclient::Options o;
    o.timeout = o_.timeout;
    o.connectTimeout = std::chrono::seconds(10);
    o.noProgressTimeout = o_.noProgress;
    o.modernTLS = true;
    // Through a proxy the connection would end at the proxy, and neither the pin nor the address
    // check would apply to the real target.
    o.proxyFromEnvironment = false;
    o.pin = httpclient::PinnedHost{host, port, {addr}};
    if (checkPublic) {
      o.checkAddress = [](const std::string& ip, int) -> base::Status {
        if (!httpclient::IsPublicAddress(ip)) {
          return base::Errorf("connection to non-public address %s refused", ip);
        }
        return base::OkStatus();
      };
    }
    auto resp = httpclient::New(o)->Do(ctx, req, maxBody);
    if (resp.ok()) return resp;
    // Only a request that was certainly not sent moves on to the next address. After any other
    // error the server may have acted on it, and sending it again could repeat a write.
    if (!base::Is(resp.error(), httpclient::ErrNotSent)) return resp.error();
    markBadIP(addr);
    last = resp.error();
  }
  return base::Error::Wrap(base::Format("dial %s: all IPs failed, last", host), last);
}

std::shared_ptr<NotionHTTPClient> newNotionHTTPClient(base::Duration timeout, bool download, NotionResolver resolve,
                                                      std::string apiURL, base::Duration stallTTL) {
  NotionClientOptions o;
  o.apiURL = std::move(apiURL);
  // API clients ignore stallTTL and keep the zero default, which sets no limit.
  if (download) o.noProgress = stallTTL;
  o.timeout = timeout;
  o.download = download;
  o.resolve = std::move(resolve);
  return std::make_shared<NotionHTTPClient>(std::move(o));
}

}  // namespace tarnel::datasync
