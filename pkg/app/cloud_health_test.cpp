/*
 * Drives the cloud checker and the health reporter against fakes and judges them by stored marks,
 * call counters and captured log lines. Most checker tests run single passes in the test's own
 * task: a test adds backend records and repositories, prepares the fake backend the factory will
 * hand out under the record's name, runs a pass and looks at the result. The two loop tests start
 * the real tasks on a fake clock. There each step waits for the task to be asleep before time is
 * moved, and the task must have ended before the test returns.
 */
#include "pkg/app/cloud_health.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/app/test_fakes.h"
#include "pkg/base/testing.h"
#include "pkg/domain/cloud/fake_backend.h"

namespace tarnel::app {
namespace {

using testing::Boom;
using testing::FakeBackupService;
using testing::FakeCloudBackendRepo;
using testing::FakeRepositoryRepo;
using testing::FakeSourceRepo;
using testing::MakeBackend;
using testing::MakeSource;
using testing::WaitUntil;

using testing::Msg;

// A backend whose connection test answers what the test says; it may sign
// in with OAuth2 and hand back a refreshed token during the test.
class FakeBackend : public cloud::testing::FakeBackend, public cloud::OAuth2Backend {
 public:
  base::Status result;
  bool hang = false;
  std::optional<cloud::OAuth2Token> refresh;
  std::function<void(const cloud::OAuth2Token&)> onSave;
  // Not reset between passes: it proves that the backend was closed at least once, not once per
  // pass.
  bool closed = false;

  base::Status TestConnection(const base::Context& ctx) override {
    // The token is handed over before the outcome is decided, so a test that fails or hangs
    // afterwards has still delivered it. Without a registered callback nothing is delivered.
    if (refresh && onSave) onSave(*refresh);
    if (hang) {
      // Blocks until the caller's context ends, so a caller that set no deadline would hang here
      // for good.
      ctx.Wait();
      return ctx.Err();
    }
    return result;
  }
  base::Status Close() override {
    closed = true;
    return base::OkStatus();
  }
  void SetOnTokenSave(std::function<void(const cloud::OAuth2Token&)> cb) override { onSave = std::move(cb); }
};

// Hands out one lasting backend per name, so a test can change that object's answer between two
// passes and the next pass meets the change.
class FakeFactory : public cloud::BackendFactory {
 public:
  // Holds every attempt, failed ones included, because the configuration is recorded before the
  // failure table is consulted.
  std::vector<cloud::BackendConfig> created;
  std::map<std::string, std::shared_ptr<FakeBackend>> byName;  // by backend name
  std::map<std::string, base::Error> failByName;

  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string&) override {
    created.push_back(cfg);
    if (auto it = failByName.find(cfg.Name); it != failByName.end()) return it->second;
    // A reference to the map's slot, so a backend made here is the one a later call to the
    // fixture's Backend() returns.
    auto& b = byName[cfg.Name];
    if (!b) b = std::make_shared<FakeBackend>();
    return std::shared_ptr<cloud::Backend>(b);
  }
};

// Keeps typed pointers to the fakes it places in the container, so tests reach their switches and
// counters while the checker sees only the repository interfaces.
class CloudHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c->RepositoryRepo = repos;
    c->CloudBackendRepo = backends;
    c->SourceRepo = sources;
    opts.Factory = factory;
    // Real time, as the checker's clock is not replaced here: long enough for an immediate answer,
    // short enough that a hanging backend costs little.
    opts.TestTimeout = std::chrono::milliseconds(50);
  }
  // The background context has no deadline, so the test timeout in the options is the only limit
  // on a hanging connection test.
  base::Status Pass() { return checkCloudRepoHealth(base::Context::Background(), *c, opts); }
  // Returns the backend the factory will hand out for this name, making it ahead of the first pass
  // if needed. The name is that of the backend record, not the repository's path.
  std::shared_ptr<FakeBackend> Backend(const std::string& name) {
    auto& b = factory->byName[name];
    if (!b) b = std::make_shared<FakeBackend>();
    return b;
  }

  // Declared first, so it exists before the other members and is destroyed after them.
  base::testing::CaptureLog log;
  std::shared_ptr<Container> c = std::make_shared<Container>();
  std::shared_ptr<FakeRepositoryRepo> repos = std::make_shared<FakeRepositoryRepo>();
  std::shared_ptr<FakeCloudBackendRepo> backends = std::make_shared<FakeCloudBackendRepo>();
  std::shared_ptr<FakeSourceRepo> sources = std::make_shared<FakeSourceRepo>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  CloudHealthOptions opts;
};

// The mark and its warning belong to the change of state: a second pass over the same missing
// record must neither write the table nor log again.
TEST_F(CloudHealthTest, MissingBackendIsMarkedOnceUntilItComesBack) {
  repos->Add("cloud://9/x");
  ASSERT_TRUE(Pass().ok());
  auto r = repos->Find("cloud://9/x");
  EXPECT_GT(r->UnreachableAt, 0);
  EXPECT_EQ(r->UnreachableMsg, "cloud backend 9 not found");
  auto lines = log.Lines();
  ASSERT_EQ(log.Count(Msg("cloud repo unreachable — backend not found")), 1u);
  for (const auto& l : lines)
    if (l.find("backend not found") != std::string::npos) {
      EXPECT_NE(l.find("level=WARN"), std::string::npos);
    }

  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(repos->markUnreachableCalls, 1);
  EXPECT_EQ(log.Count(Msg("cloud repo unreachable — backend not found")), 1u);

  // Nothing was prepared for "nine", so the factory makes a backend with its default result, which
  // counts as a passing test.
  backends->Add(MakeBackend(9, "nine"));
  ASSERT_TRUE(Pass().ok());
  EXPECT_FALSE(repos->Find("cloud://9/x")->IsUnreachable());
  EXPECT_EQ(log.Count(Msg("recovered — marked reachable")), 1u);
}

// Covers the whole cycle of fail, fail differently, pass, pass again. Only the first failure and
// the first success after it may write to the table.
TEST_F(CloudHealthTest, FirstFailureTextIsKeptUntilATestPasses) {
  backends->Add(MakeBackend(1, "one"));
  repos->Add("cloud://1/photos");
  repos->Add("/local/repo");
  repos->Add("peer://3/4");
  auto b = Backend("one");

  b->result = Boom("connection refused");
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(repos->Find("cloud://1/photos")->UnreachableMsg, "connection refused");
  EXPECT_EQ(log.Count(Msg("cloud repo unreachable")), 1u);
  EXPECT_TRUE(b->closed);

  b->result = Boom("timeout");
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(repos->Find("cloud://1/photos")->UnreachableMsg, "connection refused");
  EXPECT_EQ(repos->markUnreachableCalls, 1);

  b->result = base::OkStatus();
  ASSERT_TRUE(Pass().ok());
  EXPECT_FALSE(repos->Find("cloud://1/photos")->IsUnreachable());
  EXPECT_EQ(log.Count(Msg("recovered — marked reachable")), 1u);
  // A passing test of a reachable repository changes nothing.
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(repos->markReachableCalls, 1);

  // Only the cloud repository was ever opened, always with its sub-path.
  ASSERT_EQ(factory->created.size(), 4u);
  // Four passes gave four configurations, one each; opening the local or the peer repository as
  // well would have raised the count.
  for (const auto& cfg : factory->created) EXPECT_EQ(cfg.BasePath, "photos");
}

TEST_F(CloudHealthTest, BackendIsBuiltFromEveryConnectionFieldOfItsRecord) {
  auto rec = MakeBackend(2, "box");
  rec.Type = "sftp";
  rec.Config.Type = "sftp";
  rec.Config.Host = "backup.example";
  rec.Config.Port = 2222;
  rec.Config.Username = "u";
  rec.Config.PrivateKey = "-----KEY-----";
  rec.Config.BasePath = "stored/base";
  backends->Add(rec);
  repos->Add("cloud://2/sub/dir");
  ASSERT_TRUE(Pass().ok());
  ASSERT_EQ(factory->created.size(), 1u);
  const auto& cfg = factory->created[0];
  EXPECT_EQ(cfg.Type, "sftp");
  EXPECT_EQ(cfg.Host, "backup.example");
  EXPECT_EQ(cfg.Port, 2222);
  EXPECT_EQ(cfg.Username, "u");
  EXPECT_EQ(cfg.PrivateKey, "-----KEY-----");
  EXPECT_EQ(cfg.BasePath, "sub/dir");  // the repository's sub-path, not the stored one
}

// Two ways to fail without an answer from the backend: one is never created, the other outlasts
// the 50 ms timeout. The stored text tells them apart, and the slow one must still be closed.
TEST_F(CloudHealthTest, FailedCreateAndHangingTestMarkTheRepository) {
  backends->Add(MakeBackend(1, "bad"));
  backends->Add(MakeBackend(2, "slow"));
  repos->Add("cloud://1");
  repos->Add("cloud://2");
  factory->failByName.emplace("bad", Boom("unknown type"));
  Backend("slow")->hang = true;
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(repos->Find("cloud://1")->UnreachableMsg, "create backend: unknown type");
  EXPECT_EQ(log.Count(Msg("unreachable (create backend failed)")), 1u);
  EXPECT_EQ(repos->Find("cloud://2")->UnreachableMsg, "context deadline exceeded");
  EXPECT_TRUE(Backend("slow")->closed);
}

// A record that cannot be read is not a missing record: nothing is known about the repository, so
// its mark stays as it was and the pass still succeeds. Only a failed repository listing fails the
// pass.
TEST_F(CloudHealthTest, ReadFailuresChangeNoMark) {
  backends->Add(MakeBackend(1, "one"));
  repos->Add("cloud://1");
  backends->failGet = {1};
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(repos->markUnreachableCalls, 0);
  EXPECT_TRUE(factory->created.empty());

  repos->failList = true;
  EXPECT_FALSE(Pass().ok());
}

TEST_F(CloudHealthTest, WithoutAFactoryOnlyMissingBackendsAreMarked) {
  opts.Factory = nullptr;
  backends->Add(MakeBackend(1, "one"));
  repos->Add("cloud://1");
  repos->Add("cloud://5");
  ASSERT_TRUE(Pass().ok());
  EXPECT_FALSE(repos->Find("cloud://1")->IsUnreachable());
  EXPECT_TRUE(repos->Find("cloud://5")->IsUnreachable());
}

TEST_F(CloudHealthTest, RefreshedTokenIsStoredInTheBackendRecord) {
  auto rec = MakeBackend(4, "drive");
  rec.Config.AccessToken = "old-access";
  rec.Config.RefreshToken = "old-refresh";
  backends->Add(rec);
  repos->Add("cloud://4");
  auto b = Backend("drive");
  // The expiry is the obtained instant plus the lifetime in seconds: 1,700,000,000 + 3,600 =
  // 1,700,003,600.
  b->refresh = cloud::OAuth2Token{"new-access", "Bearer", "", 3600, "", base::Time::FromUnix(1'700'000'000)};
  ASSERT_TRUE(Pass().ok());
  auto stored = backends->Get(4);
  EXPECT_EQ(stored.Config.AccessToken, "new-access");
  EXPECT_EQ(stored.Config.RefreshToken, "old-refresh");  // an empty one keeps the stored one
  EXPECT_EQ(stored.Config.TokenExpiry, 1'700'003'600);

  // The reverse case: a new refresh token replaces the stored one, and the 60 second lifetime has
  // no starting instant, so the expiry becomes 0 rather than 60.
  b->refresh = cloud::OAuth2Token{"a2", "", "r2", 60, "", base::Time()};
  ASSERT_TRUE(Pass().ok());
  stored = backends->Get(4);
  EXPECT_EQ(stored.Config.RefreshToken, "r2");
  EXPECT_EQ(stored.Config.TokenExpiry, 0);  // no obtained instant
}

TEST_F(CloudHealthTest, LoopWaitsItsFirstDelayAndEndsWithItsContext) {
  auto clock = std::make_shared<base::FakeClock>();
  base::WaitGroup wg;
  opts.Clock = clock;
  opts.Tasks = &wg;
  repos->Add("cloud://9");

  // Cancelled during the first delay: no pass at all.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    startCloudHealthChecker(ctx, c, opts);
    // Time may move only once the task sleeps; advanced earlier, the delay would be counted from
    // the later instant and the task would not wake when expected.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    cancel();
    ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(repos->markUnreachableCalls, 0);
  }
  // Otherwise a pass after 30 s, then one every 5 minutes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  startCloudHealthChecker(ctx, c, opts);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(repos->markUnreachableCalls, 0);
  clock->Advance(std::chrono::seconds(1));
  // The pass runs in the checker's own task after the clock has moved, so its effect has to be
  // waited for.
  ASSERT_TRUE(WaitUntil([&] { return repos->markUnreachableCalls == 1; }));
  // Repository 9 is already marked and would not be marked again; a second missing backend makes
  // the next pass visible in the counter.
  repos->Add("cloud://8");
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::minutes(5));
  ASSERT_TRUE(WaitUntil([&] { return repos->markUnreachableCalls == 2; }));
  cancel();
  // The task holds a plain pointer to wg, so it must be finished before wg goes out of scope.
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
}

TEST(HealthReporter, CountsBackupsByPhaseAndAge) {
  base::testing::CaptureLog log;
  auto clock = std::make_shared<base::FakeClock>();
  const int64_t now = clock->Now().UnixMicro();
  // In microseconds, the unit of FinishedAt. One hour is 3,600,000,000, more than a 32-bit int
  // holds, hence the 64-bit factor.
  const int64_t hour = int64_t{3600} * 1'000'000;
  auto backups = std::make_shared<FakeBackupService>();
  auto add = [&](int64_t id, std::string phase, int64_t finished) {
    backup::BackupProgress p;
    p.SourceID = id;
    p.Phase = std::move(phase);
    p.FinishedAt = finished;
    backups->progress[id] = p;
  };
  add(1, "scanning", 0);
  add(2, "queued", 0);
  // Counts twice, as errored and as recent; with source 5 that makes two recent backups, while
  // sources 1 and 7 make the two active ones.
  add(3, "error", now - hour);           // errored, recent
  add(4, "complete", now - 48 * hour);   // stale
  add(5, "complete", now - hour);        // recent
  add(6, "cancelled", now - 48 * hour);  // neither
  add(7, "writing", 0);
  auto sources = std::make_shared<FakeSourceRepo>();
  sources->Add(MakeSource(1));
  sources->Add(MakeSource(2));
  Container c;
  c.BackupService = backups;
  c.SourceRepo = sources;

  HealthReporterOptions opts;
  opts.Clock = clock;
  ProcessStats stats;
  collectAndLogHealth(c, &stats, opts);
  ASSERT_EQ(log.Count(Msg("health snapshot")), 1u);
  std::string line = log.Lines().back();
  // The blank after each number is part of the match, so that "sources_total=2 " does not accept
  // 20.
  for (const char* want : {"sources_total=2 ", "backups_active=2 ", "backups_queued=1 ", "backups_errored=1 ",
                           "backups_recent_24h=2 ", "backups_stale_24h=1 "}) {
    EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
  }
  EXPECT_GE(stats.Tasks, 1);

  // Without a backup service every backup count is 0; a failing source
  // listing counts as no sources.
  Container bare;
  // Both sources are still stored, so the 0 expected below comes from the failed listing and not
  // from an empty table.
  sources->failList = true;
  bare.SourceRepo = sources;
  collectAndLogHealth(bare, &stats, opts);
  line = log.Lines().back();
  EXPECT_NE(line.find("sources_total=0 backups_active=0 backups_queued=0 backups_errored=0 "
                      "backups_recent_24h=0 backups_stale_24h=0 "),
            std::string::npos)
      << line;
}

// The container is left empty, so this also shows that a record is written with neither a source
// repository nor a backup service.
TEST(HealthReporter, LoopWritesAfterItsFirstDelayOnly) {
  base::testing::CaptureLog log;
  auto clock = std::make_shared<base::FakeClock>();
  auto c = std::make_shared<Container>();
  base::WaitGroup wg;
  HealthReporterOptions opts;
  opts.Clock = clock;
  opts.Tasks = &wg;
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    startHealthReporter(ctx, c, opts);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // One second short of the 60 second first delay; cancelling now must end the task without a
    // last record.
    clock->Advance(std::chrono::seconds(59));
    cancel();
    ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(log.Count(Msg("health snapshot")), 0u);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  startHealthReporter(ctx, c, opts);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(60));
  // The log is shared with the cancelled loop above, which left no record, so the counts 1 and 2
  // belong to this loop alone.
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("health snapshot")) == 1; }));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::minutes(5));
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("health snapshot")) == 2; }));
  cancel();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarnel::app
