// The lease a backup holds in a local repository: written once the
// repository's operation lock is held, before anything is read or written
// there; a live collection lease of another holder makes the backup wait
// before it opens the blob store; the lease is gone when the run ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <functional>
#include <optional>

#include "ombrel-core/simple/layout.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/platform/host.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteFile;

class BackupLeaseE2E : public testing::BackupE2EFixture {
 protected:
  // The leases of the folder other than `except`, decoded.
  std::vector<maintenance::Lease> Leases(const fs::path& repo, const std::string& except = "") {
    auto files = maintenance::NewLocalLeaseFiles(repo.string());
    std::vector<maintenance::Lease> out;
    auto names = files->List();
    if (!names.ok()) return out;
    for (const auto& n : *names) {
      if (n == except) continue;
      auto data = files->Read(n);
      if (!data.ok()) continue;
      if (auto l = maintenance::DecodeLease(base::AsString(*data)); l.ok()) out.push_back(*l);
    }
    return out;
  }
};

TEST_F(BackupLeaseE2E, WaitsForACollectionOfAnotherHolderBeforeWriting) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  const std::string gcName = "fedcba9876543210fedcba9876543210-00000000000000aa.json";
  maintenance::Lease gc{
      "fedcba9876543210fedcba9876543210", "host-b", 4242, "gc", clock->Now(), clock->Now().Add(30min), ""};
  auto files = maintenance::NewLocalLeaseFiles(repo.string());
  ASSERT_TRUE(files->Write(gcName, base::AsBytes(maintenance::EncodeLease(gc))).ok());
  auto completed = *bus->Subscribe(event::kBackupCompleted);
  ASSERT_TRUE(clock->WaitForSleepers(1)) << "the stale-progress sweep";
  const size_t sleepers = clock->Sleepers();
  ASSERT_TRUE(svc->StartBackup(bg, src.ID, "api", false).ok());

  // Its own lease first, renewed on the service's clock, then the wait
  // (looking again every 30 s).
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Leases(repo, gcName).size() == 1; }));
  const auto own = Leases(repo, gcName).front();
  EXPECT_EQ(own.Op, "backup");
  EXPECT_EQ(own.DeviceID, "dev1");
  EXPECT_EQ(own.Pid, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(own.StartedAt, clock->Now());
  EXPECT_EQ(own.ExpiresAt, clock->Now().Add(30min));
  ASSERT_TRUE(clock->WaitForSleepers(sleepers + 2)) << "the renewal and the wait";
  EXPECT_TRUE(svc->IsRunning(src.ID));
  EXPECT_FALSE(fs::exists(ombrel::simple::BlobDir(repo.string()))) << "no blob is written during the wait";
  EXPECT_FALSE(fs::exists(ombrel::simple::ManifestsDir(repo.string())));

  // The collection ends: the next look lets the backup through.
  ASSERT_TRUE(files->Remove(gcName).ok());
  clock->Advance(30s);
  auto ev = completed->ReceiveFor(20s);
  ASSERT_TRUE(ev.has_value()) << "the backup completes once the collection's lease is gone";
  EXPECT_TRUE(fs::exists(ombrel::simple::BlobDir(repo.string())));
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto names = files->List();
    return names.ok() && names->empty();
  })) << "the backup's lease is removed at its end";
  EXPECT_EQ(locks->Holder(repo.string()), "") << "and the operation lock released";
}

TEST_F(BackupLeaseE2E, ALeaseThatCannotBeWrittenFailsTheRepository) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  // The lease folder's name is taken by a file.
  WriteFile(fs::path(ombrel::simple::MetaDir(repo.string())) / "leases", "not a folder");
  auto failed = *bus->Subscribe(event::kBackupFailed);
  ASSERT_TRUE(svc->StartBackup(bg, src.ID, "api", false).ok());
  auto ev = failed->ReceiveFor(20s);
  ASSERT_TRUE(ev.has_value());
  const auto f = std::any_cast<event::BackupFailedEvent>(*ev);
  EXPECT_NE(f.Error.find("acquire repo operation lock: write lease: "), std::string::npos) << f.Error;
  EXPECT_FALSE(fs::exists(ombrel::simple::BlobDir(repo.string()))) << "nothing is written without the lease";
  EXPECT_EQ(locks->Holder(repo.string()), "") << "the operation lock is released";
}

// A lease that cannot be read (or that outlives any lease written now)
// holds a backup only for the lease lifetime plus the skew: the run then
// fails with the lease's own text, and shows the wait in its progress
// meanwhile.
class DeletionUnderDoubt : public BackupLeaseE2E {};

TEST_F(DeletionUnderDoubt, GarbageLeaseEndsTheWait) {
  struct Case {
    std::string name;
    std::function<std::string()> lease;  // the file's text, made when the case starts
    std::string want;                    // the start of the run's error
  };
  auto repo = db.dir.path() / "repo";
  const std::string far = maintenance::EncodeLease({"fedcba9876543210fedcba9876543210", "fast-clock", 4242, "gc",
                                                    clock->Now(), base::Time::FromUnix(4'070'908'800, 0), ""});
  // The same device id as this installation's: on another host, or on
  // this host and boot in a process that runs (pid 1 always does), each
  // expiring in an hour (past the wait's limit).
  const std::string host = platform::Hostname();
  auto dev1Lease = [&](const std::string& hostname, int64_t pid) {
    return [&, hostname, pid] {
      return maintenance::EncodeLease(
          {"dev1", hostname, pid, "gc", clock->Now(), clock->Now().Add(1h), platform::BootIdentity()});
    };
  };
  auto text = [](std::string t) { return [t] { return t; }; };
  const std::string unreadable = "repository " + repo.string() + " in use: unreadable lease zz-garbage.json";
  const Case cases[] = {
      {"garbage", text("{not json"), unreadable},
      {"1 MiB file", text(std::string(1 << 20, ' ')), unreadable},
      {"gc lease expiring in 2099", text(far),
       "repository " + repo.string() + " in use: gc lease of fedcba9876543210fedcba9876543210 (fast-clock) until "},
      {"gc lease of this device id on another host", dev1Lease("other-host", 4242),
       "repository " + repo.string() + " in use: gc lease of dev1 (other-host) until "},
      {"live gc lease of this installation in another process", dev1Lease(host, 1),
       "repository " + repo.string() + " in use: gc lease of dev1 (" + host + ") until "},
  };
  auto src = makeSource("docs", {repo.string()});
  auto failed = *bus->Subscribe(event::kBackupFailed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = maintenance::NewLocalLeaseFiles(repo.string());
    ASSERT_TRUE(files->Write("zz-garbage.json", base::AsBytes(c.lease())).ok());
    // The previous case's run records its end once more after its failure
    // event, which may come after the clock moved past the 30 s between
    // runs of one source: such a start is asked again a minute later.
    size_t sleepers = 0;
    base::Time started;
    for (int attempt = 0;; ++attempt) {
      ASSERT_TRUE(clock->WaitForSleepers(1)) << "the stale-progress sweep";
      sleepers = clock->Sleepers();
      started = clock->Now();
      auto run = svc->StartBackup(bg, src.ID, "api", false);
      if (run.ok()) break;
      ASSERT_TRUE(base::Is(run.error(), backup::ErrTooRecent) && attempt < 3) << run.error().message();
      clock->Advance(1min);
    }
    ASSERT_TRUE(clock->WaitForSleepers(sleepers + 2)) << "the renewal and the wait";
    auto progress = svc->GetProgress(bg, src.ID);
    ASSERT_TRUE(progress.ok() && progress->has_value());
    EXPECT_EQ((*progress)->Phase, "waiting_for_lease");
    EXPECT_EQ((*progress)->CurrentFile.rfind(c.want, 0), 0u) << (*progress)->CurrentFile;
    EXPECT_TRUE(svc->IsRunning(src.ID));

    // Looks every 30 s until the limit, then fails with the lease's text.
    std::optional<std::any> ev;
    for (;;) {
      ASSERT_TRUE(base::testing::WaitUntil([&] {
        ev = failed->TryReceive();
        return ev.has_value() || clock->Sleepers() >= sleepers + 2;
      }));
      if (ev) break;
      ASSERT_LT(clock->Now().Sub(started), maintenance::kLeaseWaitLimit) << "the wait outlasted its limit";
      clock->Advance(30s);
    }
    const auto f = std::any_cast<event::BackupFailedEvent>(*ev);
    EXPECT_NE(f.Error.find(c.want), std::string::npos) << f.Error;
    EXPECT_FALSE(fs::exists(ombrel::simple::BlobDir(repo.string()))) << "nothing was written";
    ASSERT_TRUE(base::testing::WaitUntil([&] { return !svc->IsRunning(src.ID); }));
    ASSERT_TRUE(files->Remove("zz-garbage.json").ok());
    clock->Advance(1min);  // past the 30 s between runs of one source
  }
}

// A lease of this installation on this host and boot whose process has
// ended is a crashed run's: the backup does not wait for it.
TEST_F(DeletionUnderDoubt, OwnDeadLeaseHoldsNothing) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  auto files = maintenance::NewLocalLeaseFiles(repo.string());
  const std::string crashed = maintenance::EncodeLease(
      {"dev1", platform::Hostname(), 999'999'999, "gc", clock->Now(), clock->Now().Add(1h), platform::BootIdentity()});
  ASSERT_TRUE(files->Write("dev1-00000000000000ee.json", base::AsBytes(crashed)).ok());
  auto completed = *bus->Subscribe(event::kBackupCompleted);
  ASSERT_TRUE(svc->StartBackup(bg, src.ID, "api", false).ok());
  EXPECT_TRUE(completed->ReceiveFor(20s).has_value()) << "the backup runs without waiting on the clock";
  EXPECT_TRUE(fs::exists(ombrel::simple::BlobDir(repo.string())));
}

}  // namespace
}  // namespace tarnel::services
