// The peer health check's passes: who is pinged, and the back-off of a
// peer whose pings keep failing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/bootstrap/wire.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::bootstrap {
namespace {

class PingedPeers : public peer::UnimplementedPeerService {
 public:
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context&) override { return peers; }
  base::Status PingPeer(const base::Context&, int64_t id) override {
    pinged.push_back(id);
    if (failing.count(id)) return base::Error("http call: dial tcp: connect: connection refused");
    return base::OkStatus();
  }
  std::vector<peer::Peer> peers;
  std::set<int64_t> failing;
  std::vector<int64_t> pinged;
};

TEST(PeerHealth, PingsActivePeersWithAHostUnderTheirOwnBackOff) {
  PingedPeers svc;
  svc.peers = {{.ID = 1, .Host = "10.0.0.1:9275"},
               {.ID = 2, .Host = "10.0.0.2:9275"},
               {.ID = 3, .Host = "10.0.0.3:9275", .RevokedAt = 9},
               {.ID = 4, .Host = ""}};
  svc.failing = {2};
  std::map<int64_t, peerBackoff> backoff;
  base::Time now = base::Time::Date(2026, 6, 1, 0, 0, 0, 0);
  const base::Context bg = base::Context::Background();

  peerHealthPass(bg, svc, backoff, now);
  EXPECT_EQ(svc.pinged, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(backoff.size(), 2u) << "revoked peers and peers without a host get no entry";
  EXPECT_EQ(backoff[2].failCount, 1);

  // Peer 2's delays: 2 min after the 1st and 2nd failure, 10 min after the
  // 3rd to 5th, 30 min from the 6th on.
  const int wantMinutes[] = {2, 2, 10, 10, 10, 30, 30};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(backoff[2].failCount, i + 1);
    EXPECT_EQ(backoff[2].nextPing.Sub(now), std::chrono::minutes(wantMinutes[i])) << "after failure " << i + 1;
    // Not pinged again before its time.
    svc.pinged.clear();
    peerHealthPass(bg, svc, backoff, backoff[2].nextPing.Add(-std::chrono::seconds(1)));
    EXPECT_EQ(std::count(svc.pinged.begin(), svc.pinged.end(), 2), 0) << i;
    now = backoff[2].nextPing;
    peerHealthPass(bg, svc, backoff, now);
  }
  // The first success brings the interval back to 2 minutes.
  svc.failing.clear();
  now = backoff[2].nextPing;
  peerHealthPass(bg, svc, backoff, now);
  EXPECT_EQ(backoff[2].failCount, 0);
  EXPECT_EQ(backoff[2].nextPing.Sub(now), std::chrono::minutes(2));

  // A peer the list no longer holds loses its entry.
  svc.peers.erase(svc.peers.begin() + 1);
  peerHealthPass(bg, svc, backoff, now);
  EXPECT_EQ(backoff.count(2), 0u);
  EXPECT_EQ(backoff.count(1), 1u);
}

}  // namespace
}  // namespace tarnel::bootstrap
