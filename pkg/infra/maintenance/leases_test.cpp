#include "pkg/infra/maintenance/leases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"

namespace tarnel::maintenance {
namespace {

using base::testing::bg;
using std::chrono::hours;
using std::chrono::minutes;

class Leases : public ::testing::Test {
 protected:
  void SetUp() override { files = NewLocalLeaseFiles(tmp.path().string()); }
  // Another holder's lease of `op`, started at `started`, expiring `expires`.
  void Other(const std::string& name, const std::string& device, int64_t pid, const std::string& op,
             base::Duration started, base::Duration expires) {
    const base::Time now = clock->Now();
    Lease l{device, "host-b", pid, op, now.Add(started), now.Add(expires)};
    ASSERT_TRUE(files->Write(name, base::AsBytes(EncodeLease(l))).ok());
  }
  LeaseCheck Check() {
    return LeaseCheck{files, "/srv/repo", self, "", clock, [](int64_t pid) { return pid == 42; }};
  }

  base::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'800'000'000, 0));
  std::shared_ptr<LeaseFiles> files;
  LeaseIdentity self{"own", "host-a", 42};
};

TEST_F(Leases, WhichLeasesRefuseACollection) {
  struct Case {
    std::string name;
    std::string device;
    int64_t pid;
    std::string op;
    base::Duration expires;
    bool refuses;
    std::optional<base::Duration> recentStart;  // RecentlyExpiredStart, relative to now
  };
  const Case cases[] = {
      {"live backup of another device", "other", 7, "backup", minutes(20), true, std::nullopt},
      {"expired 4 min ago: inside the skew", "other", 7, "backup", -minutes(4), true, std::nullopt},
      {"expired 6 min ago", "other", 7, "backup", -minutes(6), false, -hours(1)},
      {"expired 25 h ago", "other", 7, "backup", -hours(25), false, std::nullopt},
      {"live gc lease", "other", 7, "gc", minutes(20), false, std::nullopt},
      {"own device, dead pid", "own", 9, "backup", minutes(20), false, -hours(1)},
      {"own device, this process", "own", 42, "backup", minutes(20), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path() / ".tarnel-backup");
    Other("l.json", c.device, c.pid, c.op, -hours(1), c.expires);
    auto st = RefuseWhileLive(Check(), "backup");
    EXPECT_EQ(!st.ok(), c.refuses);
    if (!st.ok()) {
      EXPECT_EQ(st.message().rfind("repository /srv/repo in use: backup lease of other until ", 0), 0u) << st.message();
    }
    auto recent = RecentlyExpiredStart(Check(), "backup");
    ASSERT_TRUE(recent.ok());
    ASSERT_EQ(recent->has_value(), c.recentStart.has_value());
    if (c.recentStart) EXPECT_EQ(**recent, clock->Now().Add(*c.recentStart));
  }
}

TEST_F(Leases, UnreadableLeasesAreLive) {
  ASSERT_TRUE(files->Write("x.json", base::AsBytes(std::string("{garbage"))).ok());
  auto st = RefuseWhileLive(Check(), "gc");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "repository /srv/repo in use: unreadable lease x.json");
}

// A backend on which a lease is released right after each listing, as a
// holder on another computer may do between the listing and the read.
class releasingBackend : public cloud::testing::FakeBackend {
 public:
  std::string releasedAfterList;  // the key deleted after each listing
  base::Result<std::vector<cloud::ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override {
    auto out = FakeBackend::List(ctx, prefix);
    if (!releasedAfterList.empty()) (void)Delete(ctx, releasedAfterList);
    return out;
  }
};

TEST_F(Leases, BackendLeaseReleasedAfterTheListingIsSkipped) {
  const std::string key = BackendLeaseFolderKey() + "l.json";
  struct Case {
    std::string name;
    bool released;         // deleted between the listing and the read
    std::string getFails;  // the read fails with this (none: it reads)
    bool existsFails;
    std::string refusal;  // none: the lease is passed over
  };
  const Case cases[] = {
      {"released between listing and read", true, "", false, ""},
      {"read fails, object still there", false, "connection reset", false,
       "repository cloud:1 in use: unreadable lease l.json"},
      {"read fails, existence unknown", true, "connection reset", true,
       "repository cloud:1 in use: unreadable lease l.json"},
      {"live gc lease that reads", false, "", false, "repository cloud:1 in use: gc lease of other until "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<releasingBackend>();
    const base::Time now = clock->Now();
    backend->SetObject(key, EncodeLease(Lease{"other", "host-b", 7, "gc", now.Add(-minutes(1)), now.Add(minutes(20))}));
    if (c.released) backend->releasedAfterList = key;
    if (!c.getFails.empty()) backend->Fail("get", key, c.getFails);
    if (c.existsFails) backend->Fail("exists", key, "connection reset");
    LeaseCheck check = Check();
    check.files = NewBackendLeaseFiles(backend);
    check.repoPath = "cloud:1";
    auto st = RefuseWhileLive(check, "gc");
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message().rfind(c.refusal, 0), 0u) << st.message();
    }
  }
}

TEST_F(Leases, HeldLeaseIsWrittenRenewedAndRemoved) {
  auto held = HeldLease::Take(files, self, "gc", clock);
  ASSERT_TRUE(held.ok()) << held.error().message();
  const std::string path = (tmp.path() / ".tarnel-backup/leases" / (*held)->name()).string();
  auto first = DecodeLease(base::testing::ReadFileText(path));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Op, "gc");
  EXPECT_EQ(first->ExpiresAt, clock->Now().Add(minutes(30)));
  EXPECT_EQ((*held)->name().rfind("own-", 0), 0u);
  EXPECT_EQ((*held)->name().size(), std::string("own-").size() + 16 + 5);

  // Another process of this device sees it as live (pid 42 runs).
  LeaseCheck other = Check();
  other.self.Pid = 43;
  EXPECT_FALSE(RefuseWhileLive(other, "gc").ok());
  EXPECT_TRUE(RefuseWhileLive(Check(), "gc").ok()) << "the holder passes over its own lease";

  clock->Advance(minutes(10));
  ASSERT_TRUE((*held)->Renew().ok());
  EXPECT_EQ(DecodeLease(base::testing::ReadFileText(path))->ExpiresAt, clock->Now().Add(minutes(30)));
  ASSERT_TRUE((*held)->Release().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RefuseWhileLive(other, "gc").ok());
}

TEST_F(Leases, RenewedLeaseReleaseReportsTheRemovalOnce) {
  auto backend = std::make_shared<cloud::testing::FakeBackend>();
  auto took = RenewedLease::Take(bg, NewBackendLeaseFiles(backend), self, "cloud_gc", clock);
  ASSERT_TRUE(took.ok()) << took.error().message();
  const std::string key = BackendLeaseFolderKey() + (*took)->name();
  EXPECT_TRUE(backend->Object(key).has_value());
  backend->Fail("delete", key, "permission denied");
  auto first = (*took)->Release();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "permission denied");
  backend->ClearFailures();
  EXPECT_TRUE((*took)->Release().ok()) << "a second release does nothing";
  EXPECT_TRUE(backend->Object(key).has_value()) << "the failed removal is not tried again";

  auto again = RenewedLease::Take(bg, NewBackendLeaseFiles(backend), self, "cloud_gc", clock);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Release().ok());
  EXPECT_FALSE(backend->Object(BackendLeaseFolderKey() + (*again)->name()).has_value());
}

TEST_F(Leases, ABackupWaitsForALiveCollection) {
  Other("gc.json", "other", 7, "gc", -minutes(1), minutes(20));
  auto [ctx, cancel] = base::WithCancel(bg);
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return WaitWhileLive(c, Check(), "gc"); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ASSERT_TRUE(files->Remove("gc.json").ok());
  clock->Advance(kLeaseWaitInterval);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());

  Other("gc.json", "other", 7, "gc", -minutes(1), minutes(20));
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return WaitWhileLive(c, Check(), "gc"); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get().ok());
}

}  // namespace
}  // namespace tarnel::maintenance
