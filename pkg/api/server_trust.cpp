// The server's TLS status and the start of the CA propagation to peers.
#include "pkg/api/server.h"
#include "pkg/api/system/settings_endpoints.h"
#include "pkg/api/trust/trust_endpoints.h"
#include "pkg/api/trust/trust_propagation.h"
#include "pkg/app/container.h"
#include "pkg/base/clock.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/peer/service.h"
#include "pkg/infra/certs/trust.h"

namespace tarnel::api {

namespace {

// The peer service as trust propagation uses it.
class trustPeerAdapter final : public TrustPeerService {
 public:
  explicit trustPeerAdapter(std::shared_ptr<peer::PeerService> svc) : svc_(std::move(svc)) {}
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context& ctx) override { return svc_->ListPeers(ctx); }
  base::Result<peer::Peer> RepairPeer(const base::Context& ctx, int64_t peerID, const std::string& fingerprint,
                                      const std::string& caPEM, const std::string& callbackHost) override {
    return svc_->RepairPeer(ctx, peerID, peer::LocalIdentity{fingerprint, caPEM, callbackHost});
  }

 private:
  std::shared_ptr<peer::PeerService> svc_;
};

}  // namespace

// The TLS state of a server with its configured files: trust from the
// user's store, the extra names from the settings (none without a settings
// service), the machine's LAN addresses, and the system clock.
certs::TLSStatus Server::TLSInfo() const {
  std::shared_ptr<config::SettingsService> settings = ctr_ ? ctr_->SettingsService : nullptr;
  certs::TLSStatusInputs in;
  in.certFile = tlsCertFile_;
  in.keyFile = tlsKeyFile_;
  in.caTrusted = [](const std::string& dir) { return certs::IsCATrusted(dir); };
  if (settings) {
    in.customSANs = [settings] { return settings->GetTLSExtraSANs(base::Context::Background()); };
  }
  if (!in.certFile.empty() && !in.keyFile.empty()) in.detectedSANs = detectLANIPs();
  in.now = clock_->Now();
  return certs::BuildTLSStatus(in);
}

base::Status Server::RepairTLS(TLSRepair action) {
  switch (action) {
    case TLSRepair::kTrustCA:
      if (!IsTLS()) return base::Error("TLS is not enabled");
      return certs::TrustLocalCA(DirOf(tlsCertFile_));
    case TLSRepair::kRestart: return api::Restart();
  }
  return base::Error("unknown TLS repair");
}

bool Server::StartTrustPropagation(const base::Context& ctx) {
  TrustPropagationDeps deps;
  // The peer service is made by the deferred start; the task waits for it.
  std::weak_ptr<app::Container> weak = ctr_;
  deps.peerService = [weak]() -> std::shared_ptr<TrustPeerService> {
    auto c = weak.lock();
    auto svc = c ? c->PeerService.Get() : nullptr;
    if (!svc) return nullptr;
    return std::make_shared<trustPeerAdapter>(std::move(svc));
  };
  deps.invalidatePeerTokenCache = [self = weak_from_this()] {
    if (auto s = self.lock()) s->invalidatePeerTokenCache();
  };
  if (ctr_) deps.peerRepo = ctr_->PeerRepo;
  deps.certFile = tlsCertFile_;
  deps.keyFile = tlsKeyFile_;
  deps.port = port_;
  deps.lanIPs = [] { return detectLANIPs(); };
  deps.clock = clock_;
  return api::StartTrustPropagation(ctx, std::move(deps));
}

}  // namespace tarnel::api
