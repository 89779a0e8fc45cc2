// The peer-token check of the peer wire API (withPeerToken and its cache),
// and the attempt limiters of the pairing and repair handshakes.
#include <atomic>

#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::api {

namespace {

// 256 * 2^20 = 268,435,456 bytes, applied by withPeerToken to POST, PUT and PATCH.
constexpr int64_t kMaxPeerBodyBytes = int64_t{256} << 20;
// Counted from when the entry is filled; a hit does not extend it.
constexpr base::Duration kPeerTokenCacheLife = std::chrono::seconds(30);
// One minute in microseconds, the unit of UnixMicro and lastSeenAt.
constexpr int64_t kLastSeenEveryMicros = 60LL * 1000 * 1000;
constexpr base::Duration kPeerLimitWindow = std::chrono::seconds(60);
constexpr base::Duration kPeerLockout = std::chrono::minutes(5);
// Failures 1 to 20 in a window get 401; the 21st starts the lockout.
constexpr int64_t kPeerTokenFailures = 20;
constexpr int64_t kPeerAttempts = 5;

// kJustLocked is returned only for the attempt that crosses the limit, so the callers log one
// warning per lockout.
enum class limitOutcome { kPass, kLocked, kJustLocked };

// One counted attempt in a limiter table; the caller holds mu_.
limitOutcome countPeerAttempt(std::unordered_map<std::string, loginRateLimitEntry>& m, const std::string& ip,
                              int64_t limit, base::Time now, int64_t* count) {
  auto it = m.find(ip);
  // Must come before the window check: the window ends after 60 s but the lock lasts five minutes,
  // so otherwise an attempt at 61 s would open a new window and lift the lock. count stays
  // untouched here.
  if (it != m.end() && now.Before(it->second.lockedUntil)) return limitOutcome::kLocked;
  // The window is fixed from its first attempt, not sliding. A lapsed lock lands here too, as its
  // window ended earlier, and the new entry clears it.
  if (it == m.end() || !now.Before(it->second.resetAt)) {
    m[ip] = loginRateLimitEntry{1, now.Add(kPeerLimitWindow), base::Time()};
    *count = 1;
    return limitOutcome::kPass;
  }
  *count = ++it->second.count;
  if (*count > limit) {
    it->second.lockedUntil = now.Add(kPeerLockout);
    return limitOutcome::kJustLocked;
  }
  return limitOutcome::kPass;
}

}  // namespace

// Requests share an entry through shared_ptr, so it outlives its removal from the map. After
// insertion only lastSeenAt changes, outside the cache lock, and so it is atomic.
struct Server::peerTokenCacheEntry {
  int64_t peerID = 0;
  std::string deviceID;
  base::Time expiresAt;
  std::atomic<int64_t> lastSeenAt{0};
};

// Counts every call, whatever becomes of the attempt, with separate tables for pairing and repair.
// On false the 429 is already written and the caller must just return.
bool Server::admitPeerAttempt(http::ResponseWriter& w, http::Request& r, PeerAttempt kind) {
  const std::string ip = getClientIP(r);
  const bool pair = kind == PeerAttempt::kPair;
  limitOutcome out;
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    out = countPeerAttempt(pair ? peerPairRateLimiter_ : peerRepairRateLimiter_, ip, kPeerAttempts, clock_->Now(),
                           &count);
  }
  if (out == limitOutcome::kPass) return true;
  if (out == limitOutcome::kJustLocked) {
    base::Log().Warn(pair ? "peer pairing brute-force blocked" : "peer repair brute-force blocked",
                     {{"component", "peer-api"}, {"client_ip", ip}, {"attempts", count}});
  }
  writeError(w, 429, "rate_limited",
             pair ? "Too many pairing attempts. Please try again later."
                  : "Too many repair attempts. Please try again later.");
  return false;
}

// Writes the complete answer, 401 or 429. Only failures get here, so a valid token is accepted
// even from a locked address.
void Server::recordPeerAuthFailure(http::ResponseWriter& w, const http::Request& r, const std::string& ip) {
  limitOutcome out;
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    out = countPeerAttempt(peerTokenRateLimiter_, ip, kPeerTokenFailures, clock_->Now(), &count);
  }
  if (out == limitOutcome::kPass) {
    writeError(w, 401, "unauthorized", "Invalid peer token");
    return;
  }
  if (out == limitOutcome::kJustLocked) {
    base::Log().Warn("peer token brute-force blocked",
                     {{"component", "peer-api"}, {"client_ip", ip}, {"path", r.path}, {"fails", count}});
  }
  writeError(w, 429, "rate_limited", "Too many failed peer auth attempts. Please try again later.");
}

void Server::touchPeerLastSeen(const base::Context& ctx, peerTokenCacheEntry& e, const std::string& addr) {
  const int64_t now = clock_->Now().UnixMicro();
  int64_t seen = e.lastSeenAt.load();
  while (true) {
    if (now - seen < kLastSeenEveryMicros) return;
    // A failed exchange reloads seen and the age check repeats. If two requests both read an old
    // value, one stores now; the other then sees a difference near 0 and returns, leaving one
    // database update.
    if (e.lastSeenAt.compare_exchange_weak(seen, now)) break;
  }
  std::shared_ptr<peer::PeerService> svc = ctr_ ? ctr_->PeerService.Get() : nullptr;
  if (svc) (void)svc->UpdateLastSeen(ctx, e.peerID, addr, now);
}

// Has three outcomes: an error, an identity with peerID 0 for an unknown token, or the peer.
// Callers must check both the error and the id. The cache is keyed by the token's hash.
base::Result<PeerAuth::PeerIdentity> Server::verifyPeerToken(const base::Context& ctx, const std::string& token,
                                                             const std::string& remoteAddr, bool recordLastSeen) {
  std::shared_ptr<peer::PeerService> svc = ctr_ ? ctr_->PeerService.Get() : nullptr;
  if (!svc) return base::Error(ErrPeerServiceStarting);
  const std::string h = hashPeerToken(token);
  const base::Time now = clock_->Now();
  std::shared_ptr<peerTokenCacheEntry> hit;
  {
    std::shared_lock lock(peerTokenCacheMu_);
    auto it = peerTokenCache_.find(h);
    if (it != peerTokenCache_.end() && now.Before(it->second->expiresAt)) hit = it->second;
  }
  if (!hit) {
    // Runs without the cache lock, so a slow listing does not hold up other requests; two
    // simultaneous misses may both list the peers, and the later entry replaces the earlier.
    auto peers = BASE_TRY(svc->ListPeers(ctx));
    for (const auto& p : peers) {
      if (p.IsRevoked()) continue;
      std::string stored = p.OurTokenHash;
      // A peer stored with only a plain token is hashed here; one with neither is skipped below,
      // so it can match nothing.
      if (stored.empty() && !p.OurToken.empty()) stored = hashPeerToken(p.OurToken);
      if (stored.empty() || !base::ConstantTimeEqual(h, stored)) continue;
      hit = std::make_shared<peerTokenCacheEntry>();
      hit->peerID = p.ID;
      hit->deviceID = p.DeviceID;
      hit->expiresAt = now.Add(kPeerTokenCacheLife);
      // Taken from the stored peer, so refilling the cache every 30 s does not restart the
      // one-minute spacing of updates.
      hit->lastSeenAt = p.LastSeenAt;
      break;
    }
    // Unknown tokens are not cached, so a peer added later is recognised at its next request.
    if (!hit) return PeerIdentity{};
    std::unique_lock lock(peerTokenCacheMu_);
    peerTokenCache_[h] = hit;
  }
  if (recordLastSeen) touchPeerLastSeen(ctx, *hit, remoteAddr);
  return PeerIdentity{hit->peerID, hit->deviceID};
}

// Returns the same empty string for a missing token, an unknown one and an error. It neither
// counts a failure nor updates last-seen.
std::string Server::identifyPeerByToken(const http::Request& r) {
  auto token = extractBearerToken(r);
  if (!token) return "";
  auto id = verifyPeerToken(r.ctx, *token, r.remote_addr, false);
  return id.ok() && id->peerID != 0 ? id->deviceID : "";
}

void Server::invalidatePeerTokenCache() {
  std::unique_lock lock(peerTokenCacheMu_);
  peerTokenCache_.clear();
}

// The handler keeps a bare this, so the server must outlive it. Nothing reaches next until the
// token and the read-only check have passed.
http::Handler Server::withPeerToken(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      if (!r.body) r.body = http::StringBody("");
      r.body = http::LimitBody(std::move(r.body), kMaxPeerBodyBytes);
    }
    const std::string ip = getClientIP(r);
    auto token = extractBearerToken(r);
    if (!token) {
      recordPeerAuthFailure(w, r, ip);
      return;
    }
    auto id = verifyPeerToken(r.ctx, *token, r.remote_addr, true);
    if (!id.ok()) {
      // A service still starting is no fault of the peer: it gets 503 with a retry hint, and no
      // failure is counted.
      if (base::Is(id.error(), ErrPeerServiceStarting)) {
        w.header().Set("Retry-After", "5");
        writeError(w, 503, "peer_service_starting", "Peer service is still starting up, please retry shortly");
        return;
      }
      base::Log().Error("peer token verify failed", {{"component", "peer-api"}, {"error", id.error().message()}});
      writeError(w, 500, "internal_error", "Failed to verify peer token");
      return;
    }
    if (id->peerID == 0) {
      recordPeerAuthFailure(w, r, ip);
      return;
    }
    // Checked after the token, so a caller without a valid one gets 401 or 429 instead of learning
    // of the read-only mode.
    if (isReadonly(r) && isStateChangingMethod(r.method)) {
      writeError(w, 403, "readonly", "This instance is in read-only mode");
      return;
    }
    next(w, r);
  };
}

}  // namespace tarnel::api
