// Propagation of this server's local CA to paired peers.
//
// Peers call this server back over HTTPS and check its certificate against
// the CA they pinned at pairing. When the local CA changes, every peer that
// still holds the old one would fail its next handshake; a background task
// compares, per peer, the CA fingerprint the peer is known to hold with the
// current one and asks the peer service to re-exchange identities where
// they differ. The first pass runs 20 s after start-up (once the peer
// service exists, waiting up to 5 min for it), later passes every interval.
//
// Switches, read once at start: TARNEL_AUTO_TRUST_PROPAGATION ("0", "no",
// "off", "false" in any case and with blanks around switch it off) and
// TARNEL_TRUST_PROPAGATION_INTERVAL_SEC (whole seconds, 0 = start-up pass
// only; anything else falls back to 30 min with a warning).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/peer/peer.h"

namespace tarnel::api {

// The peer-service operations a pass uses.
class TrustPeerService {
 public:
  virtual ~TrustPeerService() = default;
  // Every paired peer, revoked ones included.
  virtual base::Result<std::vector<peer::Peer>> ListPeers(const base::Context& ctx) = 0;
  // Re-exchanges identities with the peer: this server's certificate
  // fingerprint, its CA as PEM and the address the peer should call back.
  virtual base::Result<peer::Peer> RepairPeer(const base::Context& ctx, int64_t peerID, const std::string& fingerprint,
                                              const std::string& caPEM, const std::string& callbackHost) = 0;
};

inline constexpr base::Duration kDefaultTrustPropagationInterval = std::chrono::minutes(30);

// The switch; nullopt environment values mean "not set".
bool trustPropagationEnabled(const std::optional<std::string>& env);
// The interval, and whether the text was usable (false: the default).
std::pair<base::Duration, bool> trustPropagationInterval(const std::optional<std::string>& env);

// The first 12 characters (all of a shorter text).
std::string shortFingerprint(const std::string& fp);

struct TrustPropagationDeps {
  // The peer service once the deferred start has made it; nullptr before.
  std::function<std::shared_ptr<TrustPeerService>()> peerService;
  std::shared_ptr<peer::PeerRepo> peerRepo;
  std::string certFile;
  std::string keyFile;
  int port = 0;
  // The machine's LAN IPv4 addresses.
  std::function<std::vector<std::string>()> lanIPs;
  // Empties the cache of verified peer tokens (a repair exchanges tokens).
  std::function<void()> invalidatePeerTokenCache;
  std::shared_ptr<base::Clock> clock;
};

class TrustPropagator {
 public:
  explicit TrustPropagator(TrustPropagationDeps deps);

  // One pass over all peers; reason is "startup" or "periodic".
  void propagateLocalTrust(const base::Context& ctx, const std::string& reason);
  // True as soon as the peer service exists; false at the limit or when ctx
  // ends.
  bool waitForPeerService(const base::Context& ctx, base::Duration limit);
  // The task body: first delay, wait for the peer service, start-up pass,
  // then periodic passes (none for a zero interval) until ctx ends.
  void run(const base::Context& ctx, base::Duration interval);

 private:
  std::string callbackHost() const;
  TrustPropagationDeps d_;
};

// Starts the task unless TLS is off or the switch says no; returns whether
// it started. Reads the two environment switches.
bool StartTrustPropagation(const base::Context& ctx, TrustPropagationDeps deps);

}  // namespace tarnel::api
