/*
 * Tests the two environment switches, single propagation passes and the timed task against
 * in-memory fakes. The fixture makes a real local certificate in a temporary folder, so passes
 * compare real fingerprints, while the fakes keep the repair calls and trust records for the
 * checks. Single-pass tests call the pass directly and need no waiting. Timed tests run the task
 * on a second thread and move a fake clock, waiting until the task sleeps before each step. The
 * fakes lock a mutex because the task thread fills lists that the test thread may read meanwhile.
 */
#include "pkg/api/trust/trust_propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/testing.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {
namespace {

using ::testing::HasSubstr;

// The arguments of one RepairPeer call, so that tests can check what would be sent to the peer.
struct RepairCall {
  int64_t id;
  std::string fingerprint, caPEM, host;
};

// Succeeds by default. Setting listError makes the listing fail, and an entry in failing makes the
// repair of that one ID fail with the given message.
class FakePeerService : public TrustPeerService {
 public:
  base::Result<std::vector<peer::Peer>> ListPeers(const base::Context&) override {
    std::lock_guard lk(mu);
    if (listError) return base::Error(*listError);
    return peers;
  }
  base::Result<peer::Peer> RepairPeer(const base::Context&, int64_t id, const std::string& fp, const std::string& pem,
                                      const std::string& host) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so failed attempts count as calls too; the periodic test
    // depends on this.
    calls.push_back({id, fp, pem, host});
    if (failing.count(id)) return base::Error(failing[id]);
    peer::Peer p;
    p.ID = id;
    return p;
  }
  // Public so that a test can hold it while it reads calls and the task thread is still running.
  std::mutex mu;
  std::vector<peer::Peer> peers;
  std::optional<std::string> listError;
  std::map<int64_t, std::string> failing;
  std::vector<RepairCall> calls;
};

// The defaulted comparison lets a test compare the whole list of records, order included.
struct TrustRecord {
  int64_t id;
  std::string ca, error;
  bool operator==(const TrustRecord&) const = default;
};

// UpdateTrustSync is the one method that records something. The rest give fixed answers, since a
// pass gets its peers from the service and not from the repository.
class FakePeerRepo : public peer::PeerRepo {
 public:
  base::Result<std::vector<peer::Peer>> List(const base::Context&) override { return std::vector<peer::Peer>{}; }
  base::Result<peer::Peer> GetByID(const base::Context&, int64_t) override { return peer::ErrPeerNotFound; }
  base::Result<peer::Peer> GetByDeviceID(const base::Context&, const std::string&) override {
    return peer::ErrPeerNotFound;
  }
  base::Status Create(const base::Context&, peer::Peer*) override { return base::OkStatus(); }
  base::Status Update(const base::Context&, const peer::Peer&) override { return base::OkStatus(); }
  base::Status Delete(const base::Context&, int64_t) override { return base::OkStatus(); }
  base::Status UpdateLastSeen(const base::Context&, int64_t, const std::string&, int64_t) override {
    return base::OkStatus();
  }
  // The record is not copied back into the service's peers. A peer set up as out of step therefore
  // stays so in later passes of the same test.
  base::Status UpdateTrustSync(const base::Context&, int64_t id, const std::string& ca,
                               const std::string& err) override {
    std::lock_guard lk(mu);
    records.push_back({id, ca, err});
    return base::OkStatus();
  }
  std::mutex mu;
  std::vector<TrustRecord> records;
};

// The defaults give a peer that is not revoked and has no earlier failure; a revoked value above 0
// makes a pass skip it.
peer::Peer MakePeer(int64_t id, std::string ca, std::string err = "", int64_t revoked = 0) {
  peer::Peer p;
  p.ID = id;
  p.Name = "peer" + std::to_string(id);
  p.Host = "10.0.0." + std::to_string(id) + ":8443";
  p.TrustSyncCA = std::move(ca);
  p.TrustSyncError = std::move(err);
  p.RevokedAt = revoked;
  return p;
}

// Blanks and case do not matter for the "off" words. The empty text and "2" show that other values
// leave the switch on.
TEST(TrustPropagationSwitchTest, EnabledSwitch) {
  struct Case {
    std::optional<std::string> env;
    bool on;
  } cases[] = {{std::nullopt, true}, {" OFF ", false}, {"no", false}, {"0", false},
               {"False", false},     {"yes", true},    {"2", true},   {"", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(trustPropagationEnabled(c.env), c.on) << c.env.value_or("<unset>");
  }
}

// "99999999999" has 11 digits and is stopped by the length check before it is parsed. Refused
// texts still yield the default interval, with false beside it.
TEST(TrustPropagationSwitchTest, IntervalSwitch) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> env;
    base::Duration want;
    bool ok;
  } cases[] = {
      {std::nullopt, kDefaultTrustPropagationInterval, true},
      {"0", seconds(0), true},
      {" 90 ", seconds(90), true},
      {"-5", kDefaultTrustPropagationInterval, false},
      {"10s", kDefaultTrustPropagationInterval, false},
      {"99999999999", kDefaultTrustPropagationInterval, false},  // beyond a nanosecond count
  };
  for (const auto& c : cases) {
    auto [d, ok] = trustPropagationInterval(c.env);
    EXPECT_EQ(d, c.want) << c.env.value_or("<unset>");
    EXPECT_EQ(ok, c.ok) << c.env.value_or("<unset>");
  }
}

// Gives each test its own certificate, fakes and clock. Tests change the members first and then
// build a propagator from Deps().
class TrustPassTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests can rely on the paths and
  // on localCA_.
  void SetUp() override {
    auto cert = certs::EnsureLocalCert(tmp_.path().string(), {});
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    certFile_ = cert->certFile;
    keyFile_ = cert->keyFile;
    localCA_ = *certs::CACertFingerprint(certFile_);
  }
  // The hooks capture the fixture and read its members at call time, so changes to present_ or
  // lan_ take effect later too. The fixture must outlive the propagator.
  TrustPropagationDeps Deps() {
    TrustPropagationDeps d;
    d.peerService = [this]() -> std::shared_ptr<TrustPeerService> { return present_ ? svc_ : nullptr; };
    d.peerRepo = repo_;
    d.certFile = certFile_;
    d.keyFile = keyFile_;
    d.port = 8443;
    d.lanIPs = [this] { return lan_; };
    d.invalidatePeerTokenCache = [this] { ++invalidations_; };
    d.clock = clock_;
    return d;
  }

  base::testing::TempDir tmp_;
  std::string certFile_, keyFile_, localCA_;
  std::shared_ptr<FakePeerService> svc_ = std::make_shared<FakePeerService>();
  std::shared_ptr<FakePeerRepo> repo_ = std::make_shared<FakePeerRepo>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Atomic because the task thread reads it through the peerService hook.
  std::atomic<bool> present_{true};
  std::vector<std::string> lan_ = {"192.168.1.5", "10.1.1.1"};
  std::atomic<int> invalidations_{0};
};

// One pass over five peers, one for each branch. Peers 1 and 3 leave no trace, peer 2 is recorded
// without a call, and peers 4 and 5 are called in list order.
TEST_F(TrustPassTest, AdoptsRepairsAndRecordsFailuresPerPeer) {
  svc_->peers = {
      MakePeer(1, "oldca", "", /*revoked=*/5),   // revoked: never called
      MakePeer(2, ""),                           // never recorded: adopted
      MakePeer(3, localCA_),                     // in step
      MakePeer(4, "oldca"),                      // out of step: repaired
      MakePeer(5, localCA_, "earlier failure"),  // failed before: retried
  };
  svc_->failing[5] = "remote error (HTTP 401): bad token";
  base::testing::CaptureLog logs;
  TrustPropagator(Deps()).propagateLocalTrust(base::Context::Background(), "startup");

  ASSERT_EQ(svc_->calls.size(), 2u);
  EXPECT_EQ(svc_->calls[0].id, 4);
  EXPECT_EQ(svc_->calls[1].id, 5);
  EXPECT_EQ(svc_->calls[0].fingerprint, *certs::CertFingerprint(certFile_));
  EXPECT_EQ(svc_->calls[0].caPEM, *certs::ReadCACertPEM(certFile_));
  EXPECT_EQ(svc_->calls[0].host, "192.168.1.5:8443");

  // Peer 5 keeps the CA it already had and gets the new error text in place of the earlier one.
  EXPECT_EQ(repo_->records,
            (std::vector<TrustRecord>{
                {2, localCA_, ""}, {4, localCA_, ""}, {5, localCA_, "remote error (HTTP 401): bad token"}}));
  // One, not two: the failed repair of peer 5 must not empty the token cache.
  EXPECT_EQ(invalidations_.load(), 1);
  EXPECT_EQ(logs.Count("peer cannot verify this machine's TLS identity"), 1u);
  EXPECT_EQ(logs.Count("peer trust propagation pass complete"), 1u);
  EXPECT_EQ(logs.Count("repaired=1 adopted=1 failed=1"), 1u);
  // Two lines carry the short fingerprint: the warning for peer 5 and the closing summary.
  EXPECT_EQ(logs.Count("local_ca=" + localCA_.substr(0, 12)), 2u);
}

// The record must hold the old fingerprint and not the local one, so that the peer still counts as
// out of step. The token cache stays untouched.
TEST_F(TrustPassTest, AFailedRepairKeepsTheStoredFingerprint) {
  svc_->peers = {MakePeer(7, "oldcafingerprint")};
  svc_->failing[7] = "call remote repair: connection refused";
  TrustPropagator(Deps()).propagateLocalTrust(base::Context::Background(), "periodic");
  EXPECT_EQ(repo_->records,
            (std::vector<TrustRecord>{{7, "oldcafingerprint", "call remote repair: connection refused"}}));
  EXPECT_EQ(invalidations_.load(), 0);
}

// Peer 3 is in step and peer 4 is revoked, so the first pass must make no call, write no record
// and log no line.
TEST_F(TrustPassTest, QuietWhenEveryPeerIsInStepOrNothingCanBeDone) {
  svc_->peers = {MakePeer(3, localCA_), MakePeer(4, "x", "", 1)};
  base::testing::CaptureLog logs;
  TrustPropagator(Deps()).propagateLocalTrust(base::Context::Background(), "periodic");
  EXPECT_TRUE(svc_->calls.empty());
  EXPECT_TRUE(repo_->records.empty());
  EXPECT_TRUE(logs.Lines().empty());

  svc_->listError = "database is locked";
  TrustPropagator(Deps()).propagateLocalTrust(base::Context::Background(), "periodic");
  EXPECT_EQ(logs.Count("trust propagation: list peers failed"), 1u);

  // No TLS files: nothing at all.
  auto d = Deps();
  d.keyFile.clear();
  svc_->listError.reset();
  // This peer is out of step and would be repaired if the check for TLS files did not end the pass
  // first.
  svc_->peers = {MakePeer(9, "old")};
  TrustPropagator(std::move(d)).propagateLocalTrust(base::Context::Background(), "periodic");
  EXPECT_TRUE(svc_->calls.empty());
}

// A missing LAN address does not stop the repair: the call is made and carries an empty host.
TEST_F(TrustPassTest, WithoutLANAddressTheCallbackHostIsEmpty) {
  lan_.clear();
  svc_->peers = {MakePeer(4, "old")};
  TrustPropagator(Deps()).propagateLocalTrust(base::Context::Background(), "startup");
  ASSERT_EQ(svc_->calls.size(), 1u);
  EXPECT_EQ(svc_->calls[0].host, "");
}

// Drives the task on the fake clock until it returns (at most 60 s of real
// time; then the task is cancelled so the test cannot hang).
void RunToEnd(TrustPropagator& prop, base::FakeClock& clock, base::Duration interval, base::Duration step) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> done{false};
  // Takes its own copy of the context and sets done as its last act, which ends the loop below.
  std::thread t([&, c = ctx] {
    prop.run(c, interval);
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Moves the clock only once the task sleeps, so a step is not spent while a pass is working.
    // The 50 ms limit brings the loop back to check done after the task has returned.
    if (clock.WaitForSleepers(1, std::chrono::milliseconds(50))) clock.Advance(step);
  }
  // Must come before join: a task still asleep at the deadline would otherwise block the join.
  cancel();
  t.join();
  EXPECT_TRUE(done.load());
}

// Waits (real time, bounded) until the fake service has seen n repairs.
bool WaitForCalls(FakePeerService& svc, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock lives in its own block and is released before the sleep, so the task thread can
      // add its call meanwhile.
      std::lock_guard lk(svc.mu);
      if (svc.calls.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// With 2 s steps, ten steps cover the first 20 s delay and about 150 more use up the 5 min limit.
// The task then returns after one warning, without having called a peer.
TEST_F(TrustPassTest, GivesUpOnceWhenThePeerServiceNeverAppears) {
  present_ = false;
  svc_->peers = {MakePeer(4, "old")};
  base::testing::CaptureLog logs;
  TrustPropagator prop(Deps());
  RunToEnd(prop, *clock_, std::chrono::minutes(30), std::chrono::seconds(2));
  EXPECT_EQ(logs.Count("peer service never became available"), 1u);
  EXPECT_TRUE(svc_->calls.empty());
}

// One step of 20 s ends the first delay, the start-up pass makes its single call, and the zero
// interval makes the task return.
TEST_F(TrustPassTest, ZeroIntervalRunsOnlyTheStartupPass) {
  svc_->peers = {MakePeer(4, "old")};
  base::testing::CaptureLog logs;
  TrustPropagator prop(Deps());
  base::Time start = clock_->Now();
  RunToEnd(prop, *clock_, std::chrono::seconds(0), std::chrono::seconds(20));
  EXPECT_EQ(svc_->calls.size(), 1u);
  EXPECT_EQ(logs.Count("periodic peer trust propagation disabled"), 1u);
  EXPECT_EQ(logs.Count("reason=startup"), 1u);
  EXPECT_GE(clock_->Now().Sub(start), std::chrono::seconds(20));
}

TEST_F(TrustPassTest, PeriodicPassesFollowTheInterval) {
  svc_->peers = {MakePeer(4, "old")};
  svc_->failing[4] = "unreachable";  // stays in the repair branch each pass
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  TrustPropagator prop(Deps());
  std::thread t([&, c = ctx] { prop.run(c, std::chrono::minutes(10)); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(std::chrono::seconds(20));  // start-up pass
  EXPECT_TRUE(WaitForCalls(*svc_, 1));
  for (size_t i = 2; i <= 3; ++i) {
    // The task must have begun its 10 min wait before the clock moves; otherwise the 9 min could
    // pass before the wait starts and would not count towards it.
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    // Short of the interval: no pass yet.
    clock_->Advance(std::chrono::minutes(9));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    {
      std::lock_guard lk(svc_->mu);
      // After 9 of 10 minutes the count is still that of the round before: 1 when i is 2, and 2
      // when i is 3.
      EXPECT_EQ(svc_->calls.size(), i - 1);
    }
    clock_->Advance(std::chrono::minutes(1));
    EXPECT_TRUE(WaitForCalls(*svc_, i));
  }
  // Cancels while the task sleeps between passes, so the final count of three is not disturbed by
  // a pass under way.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  cancel();
  t.join();
  std::lock_guard lk(svc_->mu);
  EXPECT_EQ(svc_->calls.size(), 3u);
}

// keyFile stays empty, and one missing file is enough to refuse. The switches are not read in this
// case, so the test does not depend on the environment.
TEST(StartTrustPropagationTest, WithoutTLSNothingStartsAndNothingIsLogged) {
  base::testing::CaptureLog logs;
  TrustPropagationDeps d;
  d.certFile = "/x/server.crt";
  EXPECT_FALSE(StartTrustPropagation(base::Context::Background(), d));
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace tarnel::api
