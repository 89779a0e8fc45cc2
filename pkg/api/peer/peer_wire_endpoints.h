// The peer wire API that paired servers call on each other, on the HTTPS
// listener only: the pairing handshake (/peer/pair, whose credential is the
// invite code), the repair handshake (/peer/repair, authenticated by the
// caller's peer token), and, behind withPeerToken, the liveness ping and the
// list of receive repositories a peer may use.
//
// The peer service is published by the deferred start and read at every
// request; until then the handshakes answer 503. The handlers keep no state.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::peer {
class PeerServer;
class PeerService;
struct PairRequest;
}  // namespace tarnel::peer

namespace tarnel::api {

class Server;

struct PeerWireDeps {
  // The answering side of the handshakes; null: 503 service_unavailable.
  std::function<std::shared_ptr<peer::PeerServer>()> peerServer;
  // The receive repositories; null: an empty list.
  std::function<std::shared_ptr<peer::PeerService>()> peerService;
  // The TLS certificate file and port of this server.
  const ServerInfo* server = nullptr;
  // The token check, the attempt limiters and the token cache.
  PeerAuth* auth = nullptr;
};

class PeerWireEndpoints {
 public:
  explicit PeerWireEndpoints(PeerWireDeps deps) : d_(std::move(deps)) {}
  void handlePeerPair(http::ResponseWriter& w, http::Request& r);
  void handlePeerRepairAuth(http::ResponseWriter& w, http::Request& r);
  void handlePeerPing(http::ResponseWriter& w, http::Request& r);
  void handlePeerRepos(http::ResponseWriter& w, http::Request& r);

 private:
  // Reads the body through the 1 MiB limit; false when it answered.
  bool readHandshakeBody(http::ResponseWriter& w, http::Request& r, std::string* body) const;
  // The six members of a successful handshake's answer.
  void answerHandshake(http::ResponseWriter& w, const std::string& ourToken, const std::string& deviceID,
                       const std::string& fingerprint, const std::string& name, const char* fpWarning,
                       const char* caWarning) const;
  // The member checks shared by both handshakes; false when it answered.
  bool checkIdentityMembers(http::ResponseWriter& w, const peer::PairRequest& req) const;
  void handlePeerRepair(http::ResponseWriter& w, http::Request& r, const std::string& body,
                        const std::string& callerDeviceID);

  PeerWireDeps d_;
};

// Serves next only on the TLS listener; elsewhere 404 not_found.
http::Handler tlsListenerOnly(http::Handler next);

// Routes of the peer families (routes_peer.cpp).
void registerPeerRoutes(Server& s);

}  // namespace tarnel::api
