// Routes of the peer families: the wire API on the TLS listener only, and
// the management API.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/peer/peer_endpoints.h"
#include "pkg/api/peer/peer_wire_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/api/system/settings_endpoints.h"
#include "pkg/app/container.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::api {

// Builds two endpoint objects and registers their handlers on the server. The wire routes pass
// through the TLS listener check first, then through either the readonly wrapper (pair and repair)
// or the peer token check (ping and repos). The management routes all use the server's ordinary
// authentication instead.
void registerPeerRoutes(Server& s) {
  PeerWireDeps wire;
  PeerDeps mgmt;
  // Without a container the getters stay unset, but every route below is still registered.
  if (auto ctr = s.ctr()) {
    // Hands over the container and a member pointer, not the service's present value.
    wire.peerServer = maintenance::lateGetter(ctr, &app::Container::PeerServer);
    wire.peerService = maintenance::lateGetter(ctr, &app::Container::PeerService);
    // This copy has to be taken before wire is moved into its endpoint object below.
    mgmt.peers = wire.peerService;
    mgmt.discovery = maintenance::lateGetter(ctr, &app::Container::PeerDiscovery);
  }
  wire.server = &s;
  wire.auth = &s;
  mgmt.server = &s;
  mgmt.auth = &s;
  mgmt.lanIPs = [] { return detectLANIPs(); };
  auto w = std::make_shared<PeerWireEndpoints>(std::move(wire));
  auto m = std::make_shared<PeerEndpoints>(std::move(mgmt));
  // Applied outermost, so the listener is checked before any token or readonly handling runs.
  auto onTLS = [](http::Handler h) { return tlsListenerOnly(std::move(h)); };
  s.handle("/peer/pair", onTLS(s.withReadonly(bindHandler(w, &PeerWireEndpoints::handlePeerPair))));
  s.handle("/peer/repair", onTLS(s.withReadonly(bindHandler(w, &PeerWireEndpoints::handlePeerRepairAuth))));
  s.handle("/peer/ping", onTLS(s.withPeerToken(bindHandler(w, &PeerWireEndpoints::handlePeerPing))));
  s.handle("/peer/repos", onTLS(s.withPeerToken(bindHandler(w, &PeerWireEndpoints::handlePeerRepos))));
  s.handle("/api/v1/peers", s.withAuth(bindHandler(m, &PeerEndpoints::handlePeers)));
  s.handle("/api/v1/peers/invite", s.withAuth(bindHandler(m, &PeerEndpoints::handlePeerInvite)));
  s.handle("/api/v1/peers/pair", s.withAuth(bindHandler(m, &PeerEndpoints::handlePeerPairInit)));
  s.handle("/api/v1/peers/", s.withAuth(bindHandler(m, &PeerEndpoints::handlePeerByID)));
  s.handle("/api/v1/peer/discover", s.withAuth(bindHandler(m, &PeerEndpoints::handlePeerDiscover)));
  s.handle("/api/v1/peer-repos", s.withAuth(bindHandler(m, &PeerEndpoints::handleReceiveRepos)));
  s.handle("/api/v1/peer-repos/", s.withAuth(bindHandler(m, &PeerEndpoints::handleReceiveRepoByID)));
}

}  // namespace tarnel::api
