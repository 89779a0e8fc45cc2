// The peer-token check in front of the peer wire API, on an in-process
// server over a fake clock and a fake peer service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/domain/peer/service.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// Peers as a store would list them; counts what the check asks of it.
class CountingPeers : public peer::UnimplementedPeerService {
 public:
  // The counter goes up before the failure is returned, so a refused list counts as well. The
  // tests read `lists` to learn whether a request was answered from the token cache or had to ask
  // the service.
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context&) override {
    std::lock_guard lock(mu);
    ++lists;
    if (failList) return base::Error("database is locked");
    return peers;
  }
  // Each call leaves an entry in `seen`, even for an id that no peer has. The time is also written
  // back to the matching peer, so that later lists carry it as a real store's would.
  base::Status UpdateLastSeen(const base::Context&, int64_t id, const std::string& addr, int64_t at) override {
    std::lock_guard lock(mu);
    seen.push_back({id, addr, at});
    for (auto& p : peers) {
      if (p.ID == id) p.LastSeenAt = at;
    }
    return base::OkStatus();
  }
  // As the service answers while it offers no receive repositories.
  base::Result<std::vector<peer::ReceiveRepo>> ListReceiveRepos(const base::Context&) override {
    return base::Error(peer::ErrReceiveReposUnavailable);
  }
  struct Seen {
    int64_t id;
    std::string addr;
    int64_t at;
  };
  // Held by the overridden methods that touch the fields below. The tests set and read those
  // fields directly, between requests.
  std::mutex mu;
  std::vector<peer::Peer> peers;
  std::vector<Seen> seen;
  int lists = 0;
  bool failList = false;
};

constexpr const char* kGoodToken = "good-token";

// Builds a server whose peer service is a CountingPeers. The fixture keeps its own pointer to the
// fake, so a test can change its answers or hand it to a rebuilt server.
class PeerTokenAuth : public testing::ServerFixture {
 protected:
  void SetUp() override {
    Build();
    peers = std::make_shared<CountingPeers>();
    // One peer for each way a token can be held: 7 by its hash, 8 by its hash but revoked, and 9
    // as plain text without a hash.
    peers->peers = {{.ID = 7, .DeviceID = "dev7", .OurTokenHash = hashPeerToken(kGoodToken)},
                    {.ID = 8, .DeviceID = "dev8", .OurTokenHash = hashPeerToken("revoked-token"), .RevokedAt = 5},
                    {.ID = 9, .DeviceID = "dev9", .OurToken = "legacy-plain"}};
    ctr->PeerService.Set(peers);
  }
  // A request on the TLS listener from ip, with an Authorization header.
  testing::Answer Peer(const std::string& auth, const std::string& method = "GET",
                       const std::string& ip = "198.51.100.4", const std::string& path = "/peer/ping") {
    auto r = testing::Remote(method, path, method == "GET" ? "" : "{}", ip);
    // Without this the peer routes answer 404 before any token is looked at.
    r.tls = true;
    // An empty `auth` sends no header at all, which is a different case from a header holding a
    // scheme without a token.
    if (!auth.empty()) r.header.Set("Authorization", auth);
    return Call(r);
  }
  std::shared_ptr<CountingPeers> peers;
};

// All the cases come from one address. Seven of them fail, which stays below the 21st failure that
// would turn a 401 into a 429, so adding many more failing cases here would need other addresses.
TEST_F(PeerTokenAuth, BearerForms) {
  struct Case {
    const char* name;
    std::string header;
    int status;
  } cases[] = {
      {"valid", std::string("Bearer ") + kGoodToken, 200},
      {"spaces around the token", std::string("Bearer   ") + kGoodToken + "  ", 200},
      {"a plain token kept by an old record", "Bearer legacy-plain", 200},
      {"lower-case scheme", std::string("bearer ") + kGoodToken, 401},
      {"another scheme", std::string("Basic ") + kGoodToken, 401},
      {"the scheme and one space only", "Bearer ", 401},
      {"spaces only", "Bearer    ", 401},
      {"no header", "", 401},
      {"a revoked peer's token", "Bearer revoked-token", 401},
      {"unknown token", "Bearer nobody", 401},
  };
  for (const auto& c : cases) {
    auto a = Peer(c.header);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // Every refusal carries the same code and message, so the caller cannot tell a revoked token
    // from an unknown or malformed one.
    if (c.status == 401) {
      EXPECT_EQ(ErrorCode(a), "unauthorized") << c.name;
      EXPECT_EQ(ErrorMessage(a), "Invalid peer token") << c.name;
    } else {
      EXPECT_EQ(a.json.value("status", ""), "ok") << c.name;
    }
  }
}

// Follows two separate intervals on one clock: the cache entry, which spares a list for 30 s, and
// the last-seen record, which is written at most once a minute. Requests fall at 0, 29, 31 and 61
// s.
TEST_F(PeerTokenAuth, OneListPerThirtySecondsAndLastSeenOnceAMinute) {
  const std::string bearer = std::string("Bearer ") + kGoodToken;
  ASSERT_EQ(Peer(bearer).status, 200);
  ASSERT_EQ(Peer(bearer).status, 200);
  EXPECT_EQ(peers->lists, 1) << "a cached token needs no list";
  ASSERT_EQ(peers->seen.size(), 1u) << "two requests within a minute record one sign of life";
  EXPECT_EQ(peers->seen[0].id, 7);
  EXPECT_EQ(peers->seen[0].addr, "198.51.100.4:40000");
  // The time is recorded in microseconds. The clock has not moved since the first request, so the
  // value can be compared exactly.
  EXPECT_EQ(peers->seen[0].at, clock->Now().UnixMicro());

  clock->Advance(std::chrono::seconds(29));
  ASSERT_EQ(Peer(bearer).status, 200);
  EXPECT_EQ(peers->lists, 1);
  clock->Advance(std::chrono::seconds(2));  // 31 s: the entry has expired
  ASSERT_EQ(Peer(bearer).status, 200);
  EXPECT_EQ(peers->lists, 2);
  EXPECT_EQ(peers->seen.size(), 1u) << "31 s after the last record";

  clock->Advance(std::chrono::seconds(30));  // 61 s after the first
  ASSERT_EQ(Peer(bearer).status, 200);
  EXPECT_EQ(peers->seen.size(), 2u);

  // Emptying the cache makes the next request list again; failures are
  // never cached.
  srv->invalidatePeerTokenCache();
  ASSERT_EQ(Peer(bearer).status, 200);
  // The third list came at 61 s, when the entry made at 31 s was exactly 30 s old and so already
  // expired. The fourth follows from the emptied cache.
  EXPECT_EQ(peers->lists, 4);
  ASSERT_EQ(Peer("Bearer nobody").status, 401);
  ASSERT_EQ(Peer("Bearer nobody").status, 401);
  // Two requests with the same unknown token cost two lists, from 4 to 6.
  EXPECT_EQ(peers->lists, 6);
}

// Failures 1 to 20 answer 401 and the 21st answers 429. The lock belongs to the address, and it
// only changes how a failed token is answered.
TEST_F(PeerTokenAuth, TheTwentyFirstFailureLocksTheAddressButNotValidTokens) {
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(Peer("Bearer wrong").status, 401) << i;
  auto locked = Peer("Bearer wrong");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(ErrorCode(locked), "rate_limited");
  EXPECT_EQ(ErrorMessage(locked), "Too many failed peer auth attempts. Please try again later.");
  // Another address is not affected, and a valid token is served during
  // the lock.
  EXPECT_EQ(Peer("Bearer wrong", "GET", "198.51.100.5").status, 401);
  EXPECT_EQ(Peer(std::string("Bearer ") + kGoodToken).status, 200);
  clock->Advance(std::chrono::minutes(4));
  // This refused attempt must not prolong the lock: 61 s later, 5 minutes and 1 second after it
  // began, the same token gets 401 again.
  EXPECT_EQ(Peer("Bearer wrong").status, 429);
  clock->Advance(std::chrono::seconds(61));  // the lock of 5 minutes has passed
  EXPECT_EQ(Peer("Bearer wrong").status, 401);
}

TEST_F(PeerTokenAuth, ReadOnlyRefusesChangesAfterTheTokenCheck) {
  ::setenv("TARNEL_READONLY", "1", 1);
  // The variable is set only around this call, because the server takes the setting while it is
  // built. Removing it right after keeps later tests writable.
  Build();
  ::unsetenv("TARNEL_READONLY");
  // The service is set again after the second build, reusing the peers that SetUp filled.
  ctr->PeerService.Set(peers);
  auto write = Peer(std::string("Bearer ") + kGoodToken, "POST");
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(ErrorCode(write), "readonly");
  // A wrong token gets 401 and not 403, which shows that the token check runs before the read-only
  // check.
  EXPECT_EQ(Peer("Bearer wrong", "POST").status, 401);
  EXPECT_EQ(Peer(std::string("Bearer ") + kGoodToken, "GET").status, 200);
}

TEST_F(PeerTokenAuth, BeforeTheServiceExistsAndWhenTheListFails) {
  ctr->PeerService.Set(nullptr);
  auto early = Peer(std::string("Bearer ") + kGoodToken);
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(ErrorCode(early), "peer_service_starting");
  EXPECT_EQ(early.header.Get("Retry-After"), "5");

  ctr->PeerService.Set(peers);
  // A failing list must not look like a bad token: the answer is 500, and the store's own error
  // text does not reach the caller.
  peers->failList = true;
  auto failed = Peer(std::string("Bearer ") + kGoodToken);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorCode(failed), "internal_error");
  EXPECT_EQ(ErrorMessage(failed), "Internal server error");
}

// The token is valid and the method is GET, yet the handshake paths answer 404 and not 405, so the
// listener is checked before the method.
TEST_F(PeerTokenAuth, PeerRoutesAnswerOnlyOnTheTLSListener) {
  for (const char* path : {"/peer/ping", "/peer/repos", "/peer/pair", "/peer/repair"}) {
    auto r = testing::Remote("GET", path, "", "198.51.100.4");
    r.header.Set("Authorization", std::string("Bearer ") + kGoodToken);
    auto a = Call(r);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(ErrorCode(a), "not_found") << path;
    EXPECT_EQ(ErrorMessage(a), "Not found") << path;
  }
  // Over TLS the same path is served. The fake's "unavailable" error becomes an empty list with
  // status 200.
  EXPECT_EQ(Peer(std::string("Bearer ") + kGoodToken, "GET", "198.51.100.4", "/peer/repos").json.dump(),
            R"({"repos":[]})");
}

}  // namespace
}  // namespace tarnel::api
