// The server's TLS status and the start of the CA propagation to peers.
#include "pkg/api/server.h"
#include "pkg/api/settings_endpoints.h"
#include "pkg/api/trust_propagation.h"
#include "pkg/app/container.h"

namespace tarnel::api {

TLSStatus Server::TLSInfo() const {
  return api::TLSInfo(tlsCertFile_, tlsKeyFile_, ctr_ ? ctr_->SettingsService : nullptr);
}

bool Server::StartTrustPropagation(const base::Context& ctx) {
  TrustPropagationDeps deps;
  // The peer service is made by the deferred start; until the peer
  // subsystem provides one, there is none to adapt and the task waits for
  // it and then gives up, as it does for a peer service that never appears.
  deps.peerService = []() -> std::shared_ptr<TrustPeerService> { return nullptr; };
  if (ctr_) deps.peerRepo = ctr_->PeerRepo;
  deps.certFile = tlsCertFile_;
  deps.keyFile = tlsKeyFile_;
  deps.port = port_;
  deps.lanIPs = [] { return detectLANIPs(); };
  deps.clock = clock_;
  return api::StartTrustPropagation(ctx, std::move(deps));
}

}  // namespace tarnel::api
