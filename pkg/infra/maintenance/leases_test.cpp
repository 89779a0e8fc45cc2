/*
 * Tests how leases refuse, delay or let pass a collection or a backup, on a local folder and on a
 * fake backend. A typical case writes encoded leases under a temporary folder or into a backend
 * object, builds a LeaseCheck over them and compares the status of RefuseWhileLive or
 * WaitWhileLive with an exact or leading message. Time comes from one shared fake clock, so
 * expiry, renewal and waiting happen only when a test advances it. Tests that wait run the waiter
 * on a second thread and must see it asleep before they move the clock or change the leases.
 */
#include "pkg/infra/maintenance/leases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"

namespace tarnel::maintenance {
namespace {

using base::testing::bg;
using std::chrono::hours;
using std::chrono::minutes;

// Shared setup: an empty temporary folder, a clock standing at a fixed time, and an identity for
// the process under test. SetUp makes the lease files after the folder exists, because they are
// built from its path.
class Leases : public ::testing::Test {
 protected:
  void SetUp() override { files = NewLocalLeaseFiles(tmp.path().string()); }
  // Another holder's lease of `op`, started at `started`, expiring `expires`.
  void Other(const std::string& name, const std::string& device, int64_t pid, const std::string& op,
             base::Duration started, base::Duration expires, const std::string& host = "host-b",
             const std::string& boot = "boot-b") {
    // Both offsets count from the fake clock's present, so a negative `expires` writes a lease
    // that has already run out. With -hours(1) and -minutes(4) the lease began an hour ago and
    // ended four minutes ago.
    const base::Time now = clock->Now();
    Lease l{device, host, pid, op, now.Add(started), now.Add(expires), boot};
    ASSERT_TRUE(files->Write(name, base::AsBytes(EncodeLease(l))).ok());
  }
  // Builds a new check from the fixture's current members on each call, so a test that changes
  // `self` affects later calls only. The last argument decides which process ids count as running:
  // 42, which is `self`, and 43. Any other pid, such as 9, is dead.
  LeaseCheck Check() {
    return LeaseCheck{files, "/srv/repo", self, "", clock, [](int64_t pid) { return pid == 42 || pid == 43; }};
  }

  base::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'800'000'000, 0));
  std::shared_ptr<LeaseFiles> files;
  LeaseIdentity self{"own", "host-a", 42, "boot-a"};
};

// Runs one lease at a time through both questions: does it refuse a collection, and does it count
// as a backup that ended recently. An expiry 4 minutes ago still refuses and is not yet reported
// as expired, while 6 minutes ago no longer refuses and yields its start, one hour back. At 25
// hours it is too old for either.
TEST_F(Leases, WhichLeasesRefuseACollection) {
  struct Case {
    std::string name;
    std::string device;
    int64_t pid;
    std::string op;
    base::Duration expires;
    bool refuses;
    // Holds the start of the lease, not its expiry, which is why both filled cases say -hours(1)
    // whatever their `expires` is. The dead process's lease counts as ended although its expiry is
    // still 20 minutes ahead.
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
    // Leases of the own device need the host and boot of `self` as well. With other values the
    // dead pid 9 would not be judged, and its lease would stay live.
    const bool own = c.device == "own";
    Other("l.json", c.device, c.pid, c.op, -hours(1), c.expires, own ? "host-a" : "host-b", own ? "boot-a" : "boot-b");
    auto st = RefuseWhileLive(Check(), "backup");
    EXPECT_EQ(!st.ok(), c.refuses);
    if (!st.ok()) {
      // rfind with position 0 matches only at the start, so this compares the text up to the time
      // and leaves the time itself open.
      EXPECT_EQ(st.message().rfind("repository /srv/repo in use: backup lease of other (host-b) until ", 0), 0u)
          << st.message();
    }
    auto recent = RecentlyExpiredStart(Check(), "backup");
    ASSERT_TRUE(recent.ok());
    // Must stop the test on a mismatch, since the next check dereferences the inner optional.
    ASSERT_EQ(recent->has_value(), c.recentStart.has_value());
    if (c.recentStart) EXPECT_EQ(**recent, clock->Now().Add(*c.recentStart));
  }
}

// A lease that cannot be decoded does not tell its operation, so it has to refuse whichever
// operation is asked about. The refusal names the file instead of a holder.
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
  // The listing is taken before the deletion, so the caller gets a key whose object is already
  // gone. With an empty `releasedAfterList` it is a plain listing.
  base::Result<std::vector<cloud::ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override {
    auto out = FakeBackend::List(ctx, prefix);
    if (!releasedAfterList.empty()) (void)Delete(ctx, releasedAfterList);
    return out;
  }
};

// Tells a released lease from one that merely failed to read. A failed read is forgiven only when
// the object is then known to be gone. If it still exists, or the existence query fails too, the
// lease counts as live. The third case really deletes the object, yet must refuse because the
// check cannot learn that.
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
      {"live gc lease that reads", false, "", false, "repository cloud:1 in use: gc lease of other (host-b) until "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case keeps injected failures and deletions from reaching the next
    // one.
    auto backend = std::make_shared<releasingBackend>();
    const base::Time now = clock->Now();
    backend->SetObject(key,
                       EncodeLease(Lease{"other", "host-b", 7, "gc", now.Add(-minutes(1)), now.Add(minutes(20)), ""}));
    if (c.released) backend->releasedAfterList = key;
    if (!c.getFails.empty()) backend->Fail("get", key, c.getFails);
    if (c.existsFails) backend->Fail("exists", key, "connection reset");
    LeaseCheck check = Check();
    // Replaces the local lease files, so this check looks at the backend only. The changed
    // repoPath shows up in the expected messages.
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

// Follows one lease through its life: taken, seen by another process, renewed, released. The file
// is read directly from the folder to check what other processes would find there.
TEST_F(Leases, HeldLeaseIsWrittenRenewedAndRemoved) {
  auto held = HeldLease::Take(files, self, "gc", clock);
  ASSERT_TRUE(held.ok()) << held.error().message();
  const std::string path = (tmp.path() / ".tarnel-backup/leases" / (*held)->name()).string();
  auto first = DecodeLease(base::testing::ReadFileText(path));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Op, "gc");
  EXPECT_EQ(first->ExpiresAt, clock->Now().Add(minutes(30)));
  EXPECT_EQ((*held)->name().rfind("own-", 0), 0u);
  // The name is 4 + 16 + 5 = 25 characters long for the device "own".
  EXPECT_EQ((*held)->name().size(), std::string("own-").size() + 16 + 5);

  EXPECT_EQ(first->Boot, "boot-a");
  // Another process of this device sees it as live (pid 42 runs).
  LeaseCheck other = Check();
  // Same device, host and boot but another pid, so the lease is no longer the checker's own, and
  // it is live because its pid 42 runs.
  other.self.Pid = 43;
  EXPECT_FALSE(RefuseWhileLive(other, "gc").ok());
  EXPECT_TRUE(RefuseWhileLive(Check(), "gc").ok()) << "the holder passes over its own lease";

  // Renewal counts from the present and not from the old expiry: 10 minutes in, the new expiry is
  // 40 minutes after the lease was taken. The same path is read again, so renewing must keep the
  // file name.
  clock->Advance(minutes(10));
  ASSERT_TRUE((*held)->Renew().ok());
  EXPECT_EQ(DecodeLease(base::testing::ReadFileText(path))->ExpiresAt, clock->Now().Add(minutes(30)));
  ASSERT_TRUE((*held)->Release().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(RefuseWhileLive(other, "gc").ok());
}

// Release gives its one removal attempt's error to the caller and then counts as done, even if the
// object stays behind.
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
  // With the failure cleared, a second deletion would succeed. The object still being there
  // afterwards therefore proves that the second Release did not try.
  backend->ClearFailures();
  EXPECT_TRUE((*took)->Release().ok()) << "a second release does nothing";
  EXPECT_TRUE(backend->Object(key).has_value()) << "the failed removal is not tried again";

  // Taking a lease succeeds although the first one's object is still on the backend, and an
  // undisturbed release removes the new object.
  auto again = RenewedLease::Take(bg, NewBackendLeaseFiles(backend), self, "cloud_gc", clock);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Release().ok());
  EXPECT_FALSE(backend->Object(BackendLeaseFolderKey() + (*again)->name()).has_value());
}

// Covers both ways out of a wait: the collection's lease disappears, or the context is cancelled.
TEST_F(Leases, ABackupWaitsForALiveCollection) {
  Other("gc.json", "other", 7, "gc", -minutes(1), minutes(20));
  auto [ctx, cancel] = base::WithCancel(bg);
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return WaitWhileLive(c, Check(), "gc"); });
  // Once the waiter sleeps it has seen the lease. Removing the lease earlier could let the call
  // return without waiting at all, and the test would prove nothing.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ASSERT_TRUE(files->Remove("gc.json").ok());
  // The waiter looks at the leases again only after its sleep, so removing the file is not enough
  // and the clock has to move by one interval.
  clock->Advance(kLeaseWaitInterval);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());

  Other("gc.json", "other", 7, "gc", -minutes(1), minutes(20));
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return WaitWhileLive(c, Check(), "gc"); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The clock stays still and the lease stays in place here, so only the cancellation can end the
  // wait, and it must end as a failure.
  cancel();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get().ok());
}

// The leases a collection (looking for backups) and a backup (looking for
// collections) must take for live, whatever they look like.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class DeletionUnderDoubt : public Leases {
 protected:
  // Whether the lease in the folder keeps a collection and a backup off.
  void ExpectLive(bool live, const std::string& why) {
    // Asks as a collection does, which looks for backups. The second call asks as a backup does,
    // which looks for collections.
    auto gc = RefuseWhileLive(Check(), "backup");
    EXPECT_EQ(!gc.ok(), live) << why << ": collection: " << gc.message();
    auto backup = RefuseWhileLive(Check(), "gc");
    EXPECT_EQ(!backup.ok(), live) << why << ": backup: " << backup.message();
  }
  // Writes one lease for each operation, because a check for one passes over a readable lease of
  // the other. ExpectLive needs both to get the same answer twice.
  void WriteBoth(const std::string& name, const std::string& device, int64_t pid, base::Duration expires,
                 const std::string& host, const std::string& boot) {
    Other("backup-" + name, device, pid, "backup", -minutes(1), expires, host, boot);
    Other("gc-" + name, device, pid, "gc", -minutes(1), expires, host, boot);
  }
};

// A lease of the own device is judged dead only when host and boot match too and its pid does not
// run. Pid 9 with host-a and boot-a is dead, but the same pid with host-b, another boot or no boot
// lives, since a local pid lookup says nothing about a process elsewhere.
TEST_F(DeletionUnderDoubt, SameDeviceOtherHostLeaseLives) {
  struct Case {
    std::string name;
    std::string host, boot;
    int64_t pid;
    bool live;
  };
  // pids 42 (this holder) and 43 run here, pid 9 does not.
  const Case cases[] = {
      {"own, live process", "host-a", "boot-a", 43, true},
      {"own, dead process", "host-a", "boot-a", 9, false},
      {"cloned device id on another host", "host-b", "boot-a", 9, true},
      {"same host, another boot or PID namespace", "host-a", "boot-other", 9, true},
      {"written before boot identities", "host-a", "", 9, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp.path() / ".tarnel-backup");
    WriteBoth("l.json", "own", c.pid, minutes(20), c.host, c.boot);
    ExpectLive(c.live, c.name);
  }
  // Without a boot identity of its own a process never judges a lease its
  // own crashed one.
  std::filesystem::remove_all(tmp.path() / ".tarnel-backup");
  WriteBoth("l.json", "own", 9, minutes(20), "host-a", "");
  // Lease and checker now both have an empty boot. Two empty values must not count as a match, or
  // the dead pid 9 would end the lease.
  self.Boot.clear();
  ExpectLive(true, "own boot unknown");
  // The host is named in the refusal.
  self.Boot = "boot-a";
  std::filesystem::remove_all(tmp.path() / ".tarnel-backup");
  WriteBoth("l.json", "own", 9, minutes(20), "clone-host", "boot-a");
  auto st = RefuseWhileLive(Check(), "backup");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("repository /srv/repo in use: backup lease of own (clone-host) until ", 0), 0u)
      << st.message();
}

// An expiry far in the future is cut to kLeaseWaitLimit after the lease was first seen, so a wrong
// clock cannot block a repository for decades. The bound starts anew when the lease changes.
TEST_F(DeletionUnderDoubt, FarFutureLeaseBounded) {
  // A lease of a machine whose clock runs decades ahead.
  const base::Time now = clock->Now();
  const base::Time far = base::Time::FromUnix(4'070'908'800, 0);  // 2099
  ASSERT_TRUE(files
                  ->Write("gc.json", base::AsBytes(EncodeLease(
                                         Lease{"other", "host-b", 7, "gc", now.Add(-minutes(1)), far, "boot-b"})))
                  .ok());
  // This first look starts the bound. Check() builds a new LeaseCheck for each call, so the time
  // of the first look has to be remembered outside that object.
  auto first = RefuseWhileLive(Check(), "gc");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "repository /srv/repo in use: gc lease of other (host-b) until " +
                                 now.Add(kLeaseWaitLimit).UTC().FormatRFC3339());

  // The backup's wait ends with the lease's text once the limit is reached,
  // and reports the wait meanwhile.
  std::vector<std::string> seen;
  // The progress callback runs on the waiting thread while the test thread later reads `seen`, so
  // both take this mutex.
  std::mutex seenMu;
  auto waiting = std::async(std::launch::async, [&] {
    return WaitWhileLive(bg, Check(), "gc", [&](const std::string& text) {
      std::lock_guard lk(seenMu);
      seen.push_back(text);
    });
  });
  // Advances by whole intervals until they cover the limit. Waiting for the sleeper each time
  // ensures that no step is lost, and also shows that the waiter has not given up before the
  // limit.
  for (int i = 0; i * kLeaseWaitInterval < kLeaseWaitLimit; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(kLeaseWaitInterval);
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto st = waiting.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("repository /srv/repo in use: gc lease of other (host-b) until ", 0), 0u)
      << st.message();
  EXPECT_LE(clock->Now().Sub(now), kLeaseWaitLimit);
  {
    std::lock_guard lk(seenMu);
    ASSERT_FALSE(seen.empty());
    // The wait reports the same text that a plain refusal gave before it began.
    EXPECT_EQ(seen.front(), first.message());
  }

  // Left as it is, it ends the lifetime plus the skew after it was first
  // seen (and the skew later still counts); renewed to another far expiry,
  // it lives on.
  clock->Advance(kLeaseClockSkew + std::chrono::seconds(1));
  // The clock now stands at least one second past the limit plus the skew, counted from the first
  // look. The file itself is unchanged and still claims its far expiry.
  EXPECT_TRUE(RefuseWhileLive(Check(), "gc").ok());
  EXPECT_TRUE(RefuseWhileLive(Check(), "backup").ok());
  ASSERT_TRUE(files
                  ->Write("gc.json", base::AsBytes(EncodeLease(Lease{"other", "host-b", 7, "gc", now.Add(-minutes(1)),
                                                                     far.Add(minutes(10)), "boot-b"})))
                  .ok());
  // The expiry moved by 10 minutes, which shows that a holder is still renewing, so the lease
  // counts as live again.
  EXPECT_FALSE(RefuseWhileLive(Check(), "gc").ok());
}

// Oversized lease files are refused with ErrFileTooLarge and count as live, as garbage does, so
// bad content never opens the way to a deletion.
TEST_F(DeletionUnderDoubt, HugeLeaseNotRead) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"garbage", [](const std::string& p) { WriteText(p, "{not json"); }},
      {"1 MiB file", [](const std::string& p) { WriteText(p, std::string(1 << 20, ' ')); }},
      {"600 MB sparse file",
       [](const std::string& p) {
         // Resizing an empty file sets its length without writing the data, so the case needs
         // little disk space where sparse files are supported.
         WriteText(p, "");
         std::filesystem::resize_file(p, 600'000'000);
       }},
      {"a folder named like a lease", [](const std::string& p) { std::filesystem::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path() / ".tarnel-backup");
    std::filesystem::create_directories(tmp.path() / ".tarnel-backup/leases");
    c.make((tmp.path() / ".tarnel-backup/leases/zz-garbage.json").string());
    auto read = files->Read("zz-garbage.json");
    // Only the two big files must fail with the size error. The garbage is small, so its trouble
    // may show only when it is decoded.
    if (c.name != "garbage" && c.name != "a folder named like a lease") {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(base::Is(read.error(), ombrel::fsutil::ErrFileTooLarge)) << read.error().message();
    }
    if (c.name == "a folder named like a lease") continue;  // not a file: not listed as a lease
    for (const std::string op : {"backup", "gc"}) {
      auto st = RefuseWhileLive(Check(), op);
      ASSERT_FALSE(st.ok()) << op;
      EXPECT_EQ(st.message(), "repository /srv/repo in use: unreadable lease zz-garbage.json");
    }
  }
  // On a backend, the listing's size keeps the object from being fetched.
  auto backend = std::make_shared<cloud::testing::FakeBackend>();
  // One byte over the limit, the smallest size that has to be turned away.
  backend->SetObject(BackendLeaseFolderKey() + "big.json", std::string(kMaxLeaseFileSize + 1, ' '));
  // The refusal text would be the same after a failed fetch. The later check for ErrFileTooLarge
  // tells the two apart, because a fetch would return this injected error instead.
  backend->Fail("get", BackendLeaseFolderKey() + "big.json", "fetched a huge lease");
  LeaseCheck check = Check();
  check.files = NewBackendLeaseFiles(backend);
  check.repoPath = "cloud:1";
  auto st = RefuseWhileLive(check, "backup");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "repository cloud:1 in use: unreadable lease big.json");
  auto read = check.files->Read("big.json");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(base::Is(read.error(), ombrel::fsutil::ErrFileTooLarge)) << read.error().message();
}

// Making the lease folder leaves the meta folder's mode alone.
TEST_F(DeletionUnderDoubt, OnlyTheLeaseFolderIsPrivate) {
  namespace fs = std::filesystem;
  // Covers a meta folder that is already there and one that taking the lease has to create.
  for (bool metaExists : {true, false}) {
    SCOPED_TRACE(metaExists);
    fs::remove_all(tmp.path() / ".tarnel-backup");
    if (metaExists) {
      fs::create_directories(tmp.path() / ".tarnel-backup");
      // Sets the mode explicitly because create_directories is subject to the process's umask.
      fs::permissions(tmp.path() / ".tarnel-backup", fs::perms(0755));
    }
    auto held = HeldLease::Take(files, self, "gc", clock);
    ASSERT_TRUE(held.ok()) << held.error().message();
    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; };
    // The umask can be read only by setting a new one, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode(tmp.path() / ".tarnel-backup"), 0755u & ~static_cast<unsigned>(mask));
    // The lease folder must be open to its owner alone, whatever the mode of the folder above it.
    EXPECT_EQ(mode(tmp.path() / ".tarnel-backup/leases"), 0700u);
  }
}

}  // namespace
}  // namespace tarnel::maintenance
