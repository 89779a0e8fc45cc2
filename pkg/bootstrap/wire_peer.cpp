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
#include "pkg/infra/peer/service.h"

namespace tarnel::bootstrap {

namespace {
// Serves both as the loop's period and as the wait after a successful ping, so a healthy peer is
// due again about one pass later.
constexpr base::Duration kPeerHealthInterval = std::chrono::minutes(2);

// The caller counts the new failure first, so failCount is at least 1 here: failures 1 and 2 wait
// 2 minutes, 3 to 5 wait 10, and from the 6th on 30.
base::Duration peerRetryDelay(int failCount) {
  if (failCount < 3) return std::chrono::minutes(2);
  if (failCount < 6) return std::chrono::minutes(10);
  return std::chrono::minutes(30);
}
}  // namespace

// One service object fills both the PeerService and PeerServer slots, and its discovery fills the
// third. startPeerIdentity reads two of these slots, so it has to run after this.
void startPeerService(const base::Context&, const DeferredArgs& args) {
  auto& c = *args.container;
  auto svc = peerinfra::NewService(c.PeerDeviceStore, c.PeerRepo, c.ReceiveRepoRepo, c.SyncSessionRepo,
                                   c.InviteCodeRepo, c.DataDir);
  c.PeerService.Set(svc);
  c.PeerServer.Set(svc);
  c.PeerDiscovery.Set(svc->GetDiscovery());
}

void startPeerIdentity(const base::Context& ctx, const DeferredArgs& args) {
  auto svc = args.container->PeerService.Get();
  if (!svc) return;
  // Uses a background context, so the end of the start-up context does not cut the identity set-up
  // short.
  auto dev = svc->EnsureDevice(base::Context::Background());
  if (!dev.ok()) {
    base::Log().Warn("failed to initialize peer device identity",
                     {{"component", "bootstrap"}, {"error", dev.error().message()}});
    return;
  }
  auto disc = args.container->PeerDiscovery.Get();
  if (!disc || args.api_port <= 0) return;
  // The task holds its own copies of the discovery, device and port, because this function returns
  // without waiting for the registration.
  base::Go(ctx, [disc, d = *dev, port = args.api_port](const base::Context& regCtx) {
    if (auto st = disc->Register(regCtx, d.Name, d.ID, port); !st.ok()) {
      base::Log().Warn("peer mDNS registration failed", {{"component", "peer-mdns"}, {"error", st.error().message()}});
    }
  });
}

// Pings the peers that are due and rebuilds the back-off map. If the listing fails, the map stays
// as it was, so the waits already earned survive.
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
    // A skipped peer is not carried into kept either, so one that becomes eligible again starts
    // with a clean failure count.
    if (p.IsRevoked() || p.Host.empty()) continue;
    auto it = backoff.find(p.ID);
    // A peer without an entry gets now as its due time and is therefore pinged in this same pass.
    peerBackoff b = it != backoff.end() ? it->second : peerBackoff{0, now};
    if (!now.Before(b.nextPing)) {
      if (auto st = svc.PingPeer(ctx, p.ID); !st.ok()) {
        ++b.failCount;
        const base::Duration delay = peerRetryDelay(b.failCount);
        // Counted from the start of the pass, not from the end of the ping: a third failure in a
        // 10:00 pass makes the peer due at 10:10.
        b.nextPing = now.Add(delay);
        base::Log().Warn("peer health check ping failed", {{"component", "peer-health"},
                                                           {"peer_id", p.ID},
                                                           {"host", p.Host},
                                                           {"candidates", static_cast<int64_t>(p.Hosts().size())},
                                                           {"error", st.error().message()},
                                                           {"fail_count", b.failCount},
                                                           {"next_retry_in", base::FormatDuration(delay)}});
      } else {
        // Has to be read before the reset below, or a recovery could not be told from a routine
        // success.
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
  // A weak reference keeps this long-running loop from holding the container alive.
  std::weak_ptr<app::Container> weak = args.container;
  base::Go(ctx, [weak](const base::Context& loopCtx) {
    base::Log().Info("peer health check started", {{"component", "peer-health"}});
    // Lives as long as the task, which carries failure counts from pass to pass; a new process
    // starts with none.
    std::map<int64_t, peerBackoff> backoff;
    auto clock = base::SystemClock();
    base::RunLoop(loopCtx, *clock, kPeerHealthInterval, kPeerHealthInterval, [&](const base::Context& c) {
      // The lock holds the container for one pass only. Without a container or peer service the
      // pass does nothing.
      auto ctr = weak.lock();
      auto svc = ctr ? ctr->PeerService.Get() : nullptr;
      if (svc) peerHealthPass(c, *svc, backoff, clock->Now());
    });
  });
}

}  // namespace tarnel::bootstrap
