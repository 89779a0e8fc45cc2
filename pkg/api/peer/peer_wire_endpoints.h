// The peer wire API that paired servers call on each other, on the HTTPS
// listener only: the pairing handshake (/peer/pair, whose credential is the
// invite code), the repair handshake (/peer/repair, authenticated by the
// caller's peer token), and, behind withPeerToken, the liveness ping, the
// list of receive repositories a peer may use, and the peer storage
// protocol (upload sessions, blob and object access, listings) through
// which a peer keeps a repository in one of them.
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
  // The answering side of the handshakes and of peer storage; null: 503
  // service_unavailable.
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
  // The peer storage protocol (peer_storage_endpoints.cpp).
  void handlePeerSync(http::ResponseWriter& w, http::Request& r);
  void handlePeerBlob(http::ResponseWriter& w, http::Request& r);
  void handlePeerObject(http::ResponseWriter& w, http::Request& r);
  void handlePeerList(http::ResponseWriter& w, http::Request& r);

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

  void handlePeerSyncBegin(http::ResponseWriter& w, http::Request& r);
  // GET, HEAD and DELETE of one blob or repository object.
  void answerAccess(http::ResponseWriter& w, http::Request& r, bool blob, const std::string& key, int64_t repoID,
                    const std::string& caller);
  // The receiving side; null: answered 503.
  std::shared_ptr<peer::PeerServer> storage(http::ResponseWriter& w) const;
  // The caller's device id from its bearer; false when it answered 401.
  bool callerOf(http::ResponseWriter& w, const http::Request& r, std::string* caller) const;
  // The whole body up to limit; false when it answered 400 with failText.
  bool readUpload(http::ResponseWriter& w, http::Request& r, size_t limit, const char* failText,
                  std::string* body) const;

  PeerWireDeps d_;
};

// Serves next only on the TLS listener; elsewhere 404 not_found.
http::Handler tlsListenerOnly(http::Handler next);

// Routes of the peer families (routes_peer.cpp).
void registerPeerRoutes(Server& s);

}  // namespace tarnel::api
