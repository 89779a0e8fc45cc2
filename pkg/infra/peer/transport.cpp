// Pinned HTTPS calls to peers.
#include "pkg/infra/peer/transport.h"

#include <map>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/base/time.h"

namespace tarnel::peerinfra {
namespace {

constexpr base::Duration kPeerCallTimeout = std::chrono::seconds(30);
constexpr base::Duration kPinnedClientIdle = std::chrono::minutes(5);
// 64 * 1,048,576 = 67,108,864 bytes, passed to Do with each peer call.
constexpr size_t kMaxPeerAnswer = 64u << 20;

struct keptClient {
  std::shared_ptr<httpclient::Client> client;
  base::Time lastUsed;
};

// Guards the map and the lastUsed time of its entries; hold it for as long as a reference into the
// map is in use.
std::mutex pinnedMu;
std::map<std::string, keptClient>& pinnedClients() {
  // The map is never deleted, so a call made during program exit still finds it alive.
  static auto* m = new std::map<std::string, keptClient>();
  return *m;
}

}  // namespace

httpclient::Options PeerTLSConfig(const std::string& fingerprint, const std::string& caPEM) {
  httpclient::Options o;
  o.timeout = kPeerCallTimeout;
  o.proxyFromEnvironment = false;
  o.peerTLS = httpclient::PeerPin{fingerprint, caPEM};
  return o;
}

// Idle clients are dropped only here, on the next lookup of whatever pin; no timer runs. An erased
// client lives on while a caller still holds its shared_ptr.
std::shared_ptr<httpclient::Client> httpClientWithPin(const std::string& fingerprint, const std::string& caPEM) {
  const base::Time now = base::Now();
  // The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
  // The text is compared as it stands, so an upper-case fingerprint gets a client of its own.
  const std::string key = fingerprint + "\n" + caPEM;
  std::lock_guard lock(pinnedMu);
  auto& m = pinnedClients();
  for (auto it = m.begin(); it != m.end();) {
    it = now.Sub(it->second.lastUsed) > kPinnedClientIdle ? m.erase(it) : std::next(it);
  }
  // A new key, or one just dropped as idle, yields an entry with a null client, which the next
  // line fills.
  auto& kept = m[key];
  if (!kept.client) kept.client = httpclient::New(PeerTLSConfig(fingerprint, caPEM));
  kept.lastUsed = now;
  return kept.client;
}

base::Result<std::string> peerBaseURL(const std::string& host) {
  std::string base = host;
  const size_t scheme = host.find("://");
  if (scheme == std::string::npos) {
    base = "https://" + host;
  } else if (host.compare(0, scheme + 3, "https://") != 0) {
    return base::Errorf("peer address %q: only https:// is allowed", host);
  }
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<base::Json> callRemote(const base::Context& ctx, const std::string& host, const std::string& method,
                                    const std::string& path, const base::Json& body, const std::string& token,
                                    const std::string& fingerprint, const std::string& caPEM) {
  auto base = BASE_TRY(peerBaseURL(host));
  // CA text without a parsable certificate counts as no CA, so it passes only together with a
  // fingerprint.
  if (fingerprint.empty() && httpclient::countPEMCertificates(caPEM) == 0) {
    return base::Error("peer call without a pinned certificate refused");
  }
  httpclient::Request req;
  req.method = method;
  req.url = base + path;
  if (!body.is_null()) {
    req.body = base::JsonEncode(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto resp = httpClientWithPin(fingerprint, caPEM)->Do(ctx, req, kMaxPeerAnswer);
  // %w keeps the cause in the chain, so callers can still test for httpclient::ErrNotSent.
  if (!resp.ok()) return base::Errorf("http call: %w", resp.error());
  if (resp->status >= 200 && resp->status < 300) {
    // Must come before the parse, which would reject an empty text such as a 204 body.
    if (resp->body.empty()) return base::Json();
    auto j = base::JsonParse(resp->body);
    if (!j.ok()) return base::Errorf("unmarshal response: %w", j.error());
    if (!j->is_object()) {
      return base::Errorf("unmarshal response: %w", base::Error("json: cannot unmarshal into an object"));
    }
    return std::move(*j);
  }
  // A failed parse is no error of its own here: a body without a string at error.message falls
  // through and is reported whole.
  if (auto j = base::JsonParse(resp->body); j.ok() && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_object()) {
      auto m = it->find("message");
      if (m != it->end() && m->is_string()) {
        return base::Errorf("remote error (HTTP %d): %s", resp->status, m->get<std::string>());
      }
    }
  }
  return base::Errorf("remote error (HTTP %d): %s", resp->status, resp->body);
}

}  // namespace tarnel::peerinfra
