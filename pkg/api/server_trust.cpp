// The server's TLS status and the start of the CA propagation to peers.
#include "pkg/api/server.h"
#include "pkg/api/system/settings_endpoints.h"
#include "pkg/api/trust/trust_endpoints.h"
#include "pkg/api/trust/trust_propagation.h"
#include "pkg/app/container.h"
#include "pkg/base/clock.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/certs/trust.h"

namespace tarnel::api {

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
