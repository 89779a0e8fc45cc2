// The peer management API of the web interface: the paired peers, invite
// codes, pairing with another server by its code, a peer's repositories,
// repair, address change and revocation, discovery on the LAN, and the
// folders this server offers to its peers.
//
// The peer service and the discovery are published by the deferred start
// and read at every request: until then listings answer empty (null) and
// actions 503. After a pairing, a repair or a revocation the peer-token
// cache is emptied, so the wire API sees the new tokens at once. The
// handlers keep no state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/family.h"

namespace tarnel::peer {
class PeerService;
class Discovery;
struct LocalIdentity;
}  // namespace tarnel::peer

namespace tarnel::api {

struct PeerDeps {
  // The peer service; null: listings null, actions 503.
  std::function<std::shared_ptr<peer::PeerService>()> peers;
  // The LAN discovery; null: discover answers null.
  std::function<std::shared_ptr<peer::Discovery>()> discovery;
  // This server's certificate file and port.
  const ServerInfo* server = nullptr;
  // The token cache to empty.
  PeerAuth* auth = nullptr;
  // This machine's LAN IPv4 addresses (the default callback address).
  std::function<std::vector<std::string>()> lanIPs;
};

class PeerEndpoints {
 public:
  explicit PeerEndpoints(PeerDeps deps) : d_(std::move(deps)) {}
  void handlePeers(http::ResponseWriter& w, http::Request& r);
  void handlePeerInvite(http::ResponseWriter& w, http::Request& r);
  void handlePeerPairInit(http::ResponseWriter& w, http::Request& r);
  void handlePeerByID(http::ResponseWriter& w, http::Request& r);
  void handlePeerDiscover(http::ResponseWriter& w, http::Request& r);
  void handleReceiveRepos(http::ResponseWriter& w, http::Request& r);
  void handleReceiveRepoByID(http::ResponseWriter& w, http::Request& r);

 private:
  // The service, or the 503 answered and null.
  std::shared_ptr<peer::PeerService> service(http::ResponseWriter& w) const;
  // This server's fingerprint, CA and callback address; `what` is
  // "pairing" or "repair" (the warnings name it).
  peer::LocalIdentity localIdentity(const std::string& callbackHost, const char* what) const;
  void handlePeerRepos(http::ResponseWriter& w, http::Request& r, int64_t id);
  void handlePeerRepair(http::ResponseWriter& w, http::Request& r, int64_t id);
  void handlePeerPatch(http::ResponseWriter& w, http::Request& r, int64_t id);
  void handlePeerRevoke(http::ResponseWriter& w, http::Request& r, int64_t id);

  PeerDeps d_;
};

// A path id: decimal digits only (empty is 0); nullopt otherwise, also for
// a value beyond 64 bits.
std::optional<int64_t> parseInt64Path(std::string_view s);

}  // namespace tarnel::api
