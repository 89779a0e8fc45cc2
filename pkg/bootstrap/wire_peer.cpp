// The peer domain: the peer service over the container's peer stores,
// published for the API and trust propagation; this server's peer identity;
// and the health check that pings every active peer every 2 minutes, each
// with a back-off of its own, until the deferred start's context ends.
#include <map>

#include "pkg/app/container.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/peer/service.h"
#include "pkg/domain/verification/verification.h"
#include "pkg/infra/peer/service.h"

namespace tarnel::bootstrap {

namespace {
constexpr base::Duration kPeerHealthInterval = std::chrono::minutes(2);
constexpr base::Duration kPeerSessionSweepInterval = std::chrono::minutes(5);

base::Duration peerRetryDelay(int failCount) {
  if (failCount < 3) return std::chrono::minutes(2);
  if (failCount < 6) return std::chrono::minutes(10);
  return std::chrono::minutes(30);
}
}  // namespace

// The local folders a receive repository must stay clear of: every
// registered local repository and every source folder.
std::vector<std::string> receiveRepoProtectedFolders(const std::weak_ptr<app::Container>& weak) {
  std::vector<std::string> out;
  auto c = weak.lock();
  if (!c) return out;
  const auto ctx = base::Context::Background();
  if (c->RepositoryRepo) {
    if (auto repos = c->RepositoryRepo->List(ctx); repos.ok()) {
      for (const auto& r : *repos) {
        if (r.Path.find("://") == std::string::npos) out.push_back(r.Path);
      }
    }
  }
  if (c->SourceRepo) {
    if (auto sources = c->SourceRepo->List(ctx); sources.ok()) {
      for (const auto& s : *sources) {
        if (!s.Path.empty()) out.push_back(s.Path);
      }
    }
  }
  return out;
}

// The verification service as the check of received blobs, read from the
// container at every check (it may be published after the peer service);
// without it the receiving side's own checks apply.
class containerBlobVerifier : public peerinfra::BlobVerifier {
 public:
  explicit containerBlobVerifier(std::weak_ptr<app::Container> c) : c_(std::move(c)) {}
  base::Result<peerinfra::BlobVerdict> VerifyBlobData(const base::Context& ctx, const std::string& folder,
                                                      const std::string& hash, base::ByteView data) override {
    auto c = c_.lock();
    if (!c || !c->VerificationService) return peerinfra::BlobVerdict{};
    auto check = BASE_TRY(c->VerificationService->VerifyBlobData(ctx, folder, hash, data));
    return peerinfra::BlobVerdict{!check.NoKey, check.Verified};
  }

 private:
  std::weak_ptr<app::Container> c_;
};

void startPeerService(const base::Context& ctx, const DeferredArgs& args) {
  auto& c = *args.container;
  peerinfra::ServiceOptions opts;
  std::weak_ptr<app::Container> weak = args.container;
  opts.protectedFolders = [weak] { return receiveRepoProtectedFolders(weak); };
  auto svc = peerinfra::NewService(c.PeerDeviceStore, c.PeerRepo, c.ReceiveRepoRepo, c.SyncSessionRepo,
                                   c.InviteCodeRepo, c.DataDir, std::move(opts));
  svc->SetBlobVerifier(std::make_shared<containerBlobVerifier>(weak));
  c.PeerService.Set(svc);
  c.PeerServer.Set(svc);
  c.PeerDiscovery.Set(svc->GetDiscovery());
  // The upload-session sweep: sessions idle for an hour end, and staging
  // files a crash left behind go after a day.
  std::weak_ptr<peerinfra::Service> weakSvc = svc;
  base::Go(ctx, [weakSvc](const base::Context& loopCtx) {
    auto clock = base::SystemClock();
    base::RunLoop(loopCtx, *clock, kPeerSessionSweepInterval, kPeerSessionSweepInterval, [&](const base::Context& c) {
      auto s = weakSvc.lock();
      if (!s) return;
      if (auto st = s->CleanupExpiredSessions(c, peerinfra::kSessionIdleSeconds); !st.ok()) {
        base::Log().Warn("peer session sweep failed", {{"component", "peer-server"}, {"error", st.error().message()}});
      }
      s->SweepStaleStaging(c);
    });
  });
}

void startPeerIdentity(const base::Context& ctx, const DeferredArgs& args) {
  auto svc = args.container->PeerService.Get();
  if (!svc) return;
  auto dev = svc->EnsureDevice(base::Context::Background());
  if (!dev.ok()) {
    base::Log().Warn("failed to initialize peer device identity",
                     {{"component", "bootstrap"}, {"error", dev.error().message()}});
    return;
  }
  auto disc = args.container->PeerDiscovery.Get();
  if (!disc || args.api_port <= 0) return;
  base::Go(ctx, [disc, d = *dev, port = args.api_port](const base::Context& regCtx) {
    if (auto st = disc->Register(regCtx, d.Name, d.ID, port); !st.ok()) {
      base::Log().Warn("peer mDNS registration failed", {{"component", "peer-mdns"}, {"error", st.error().message()}});
    }
  });
}

void peerHealthPass(const base::Context& ctx, peer::PeerService& svc, std::map<int64_t, peerBackoff>& backoff,
                    base::Time now) {
  auto peers = svc.ListPeers(ctx);
  if (!peers.ok()) {
    base::Log().Warn("peer health check list failed",
                     {{"component", "peer-health"}, {"error", peers.error().message()}});
    return;
  }
  std::map<int64_t, peerBackoff> kept;
  for (const auto& p : *peers) {
    if (p.IsRevoked() || p.Host.empty()) continue;
    auto it = backoff.find(p.ID);
    peerBackoff b = it != backoff.end() ? it->second : peerBackoff{0, now};
    if (!now.Before(b.nextPing)) {
      if (auto st = svc.PingPeer(ctx, p.ID); !st.ok()) {
        ++b.failCount;
        const base::Duration delay = peerRetryDelay(b.failCount);
        b.nextPing = now.Add(delay);
        base::Log().Warn("peer health check ping failed", {{"component", "peer-health"},
                                                           {"peer_id", p.ID},
                                                           {"host", p.Host},
                                                           {"candidates", static_cast<int64_t>(p.Hosts().size())},
                                                           {"error", st.error().message()},
                                                           {"fail_count", b.failCount},
                                                           {"next_retry_in", base::FormatDuration(delay)}});
      } else {
        if (b.failCount == 0) {
          base::Log().Info("peer health check ping ok",
                           {{"component", "peer-health"}, {"peer_id", p.ID}, {"host", p.Host}});
        } else {
          base::Log().Info(
              "peer health check ping ok (recovered)",
              {{"component", "peer-health"}, {"peer_id", p.ID}, {"host", p.Host}, {"prev_fail_count", b.failCount}});
        }
        b.failCount = 0;
        b.nextPing = now.Add(kPeerHealthInterval);
      }
    }
    kept[p.ID] = b;
  }
  // Peers no longer listed lose their back-off.
  backoff = std::move(kept);
}

void startPeerHealth(const base::Context& ctx, const DeferredArgs& args) {
  base::Log().Info("peer health check starting", {{"component", "peer-health"}});
  std::weak_ptr<app::Container> weak = args.container;
  base::Go(ctx, [weak](const base::Context& loopCtx) {
    base::Log().Info("peer health check started", {{"component", "peer-health"}});
    std::map<int64_t, peerBackoff> backoff;
    auto clock = base::SystemClock();
    base::RunLoop(loopCtx, *clock, kPeerHealthInterval, kPeerHealthInterval, [&](const base::Context& c) {
      auto ctr = weak.lock();
      auto svc = ctr ? ctr->PeerService.Get() : nullptr;
      if (svc) peerHealthPass(c, *svc, backoff, clock->Now());
    });
  });
}

}  // namespace tarnel::bootstrap
