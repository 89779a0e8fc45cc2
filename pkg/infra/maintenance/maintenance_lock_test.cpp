/*
 * Exercises the maintenance lock on real files in a temporary repository, with a fake clock
 * wherever the age of a record matters. Two things can refuse an acquisition, and the result tells
 * them apart: a file lock that is still held gives taken false and no info, while a record left by
 * an ended holder gives taken false together with its info until it is more than 30 minutes old.
 * The tests use MaintenanceLock directly, or WithMaintenanceLock to run a function under the lock,
 * and then read the JSON record back from disk.
 */
#include "pkg/infra/maintenance/maintenance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/platform/host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnel::maintenance::LockInfo;
using tarnel::maintenance::LockInfoFromJson;
using tarnel::maintenance::MaintenanceLock;
using tarnel::maintenance::WithMaintenanceLock;

namespace {

// Reaches the lock file without going through the lock, so a test can plant a record and check
// exactly which bytes are on disk.
class TempRepo {
 public:
  std::string path() const { return dir_.path().string(); }
  fs::path lockFile() const { return dir_.path() / ".tarnel-backup" / "maintenance.lock"; }
  // A missing file reads as an empty string, because the failed stream delivers nothing.
  std::string readLock() const {
    std::ifstream in(lockFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The folder has to be made first, as ofstream creates only the file. The temporary stream
  // closes at the end of its statement, so the whole text is written before the lock looks at it.
  void writeLock(const std::string& s) const {
    fs::create_directories(lockFile().parent_path());
    std::ofstream(lockFile(), std::ios::binary) << s;
  }

 private:
  base::testing::TempDir dir_{"mlock"};
};

std::string hostName() { return platform::Hostname(); }

// The default device has the same host-number form as a real record but names a foreign holder, so
// a refusal that quotes it must have come from this record.
std::string recordAt(base::Time t, const std::string& device = "other-box-4242") {
  return base::JsonEncode(tarnel::maintenance::ToJson(LockInfo{device, t, "gc"}));
}

}  // namespace

TEST(MaintenanceLock, TakesAFreeLockAndWritesTheRecord) {
  // An empty string stands for no file at all, and the second case is a record that cannot be
  // parsed. Both must count as a free lock, or one damaged file would block maintenance.
  for (const char* initial : {"", "this is not JSON {"}) {
    SCOPED_TRACE(std::string("file holds: ") + (*initial ? initial : "nothing"));
    TempRepo repo;
    if (*initial) repo.writeLock(initial);
    // The 250000000 nanoseconds check the fraction in the record: it is written as .25, without
    // trailing zeros.
    auto clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 4, 5, 6, 7, 250000000));
    MaintenanceLock lock(repo.path(), clock);
    auto r = lock.TryAcquire("gc");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->taken);
    ASSERT_TRUE(r->info.has_value());
    const std::string want = "{\"device_id\":\"" + hostName() + "-" + std::to_string(::getpid()) +
                             "\",\"acquired_at\":\"2026-03-04T05:06:07.25Z\",\"operation\":\"gc\"}";
    EXPECT_EQ(repo.readLock(), want);
    lock.Release();
    EXPECT_EQ(repo.readLock(), want);  // the record stays behind
  }
}

// The limit is strict: at exactly 30 minutes the record still refuses, and only an older one gives
// way. No process holds the file lock here, so the age alone decides.
TEST(MaintenanceLock, RecordAgeDecidesAfterTheHolderIsGone) {
  struct Case {
    const char* name;
    base::Duration age;
    bool taken;
  } cases[] = {
      {"29 minutes old", 29min, false},
      {"exactly 30 minutes old", 30min, false},
      {"31 minutes old", 31min, true},
  };
  const base::Time now = base::Time::Date(2026, 6, 1, 12, 0, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRepo repo;
    const base::Time written = now.Add(-c.age);
    repo.writeLock(recordAt(written));
    auto clock = std::make_shared<base::FakeClock>(now);
    // Shows that a refused call does not run the function at all, besides returning an error.
    bool ran = false;
    auto st = WithMaintenanceLock(
        repo.path(), "gc",
        [&] {
          ran = true;
          return base::OkStatus();
        },
        clock);
    EXPECT_EQ(ran, c.taken);
    if (c.taken) {
      EXPECT_TRUE(st.ok()) << st.message();
      auto rec = LockInfoFromJson(repo.readLock());
      ASSERT_TRUE(rec.ok());
      // The new holder replaces the expired record with its own time, taken from the fake clock.
      EXPECT_EQ(rec->AcquiredAt, now);
    } else {
      EXPECT_EQ(st.message(),
                "maintenance lock held by other-box-4242 since " + written.UTC().FormatRFC3339() + " for gc");
      EXPECT_EQ(repo.readLock(), recordAt(written));  // untouched
    }
  }
}

TEST(MaintenanceLock, SecondAcquisitionInTheSameProcessIsRefusedByTheFileLock) {
  TempRepo repo;
  auto clock = std::make_shared<base::FakeClock>();
  MaintenanceLock first(repo.path(), clock);
  auto held = first.TryAcquire("gc");
  ASSERT_TRUE(held.ok() && held->taken);

  MaintenanceLock second(repo.path(), clock);
  auto r = second.TryAcquire("gc");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->taken);
  // Without info the caller has no holder to name, which is why the message below says unknown.
  EXPECT_FALSE(r->info.has_value());
  auto st = WithMaintenanceLock(
      repo.path(), "gc", [] { return base::OkStatus(); }, clock);
  EXPECT_EQ(st.message(), "maintenance lock held by unknown");
}

TEST(MaintenanceLock, RecordLeftBehindRefusesUntilItExpires) {
  TempRepo repo;
  auto clock = std::make_shared<base::FakeClock>();
  auto fnError = base::Error("work failed");
  // A failing function leaves its record behind just as a successful one does, so the next run has
  // to wait for it to expire.
  auto st = WithMaintenanceLock(
      repo.path(), "gc", [&] { return base::Status(fnError); }, clock);
  EXPECT_EQ(st.message(), "work failed");  // fn's own result comes back

  // The record is now exactly 30 minutes old and still refuses; the single second added further
  // down takes it over the limit.
  clock->Advance(30min);
  auto refused = WithMaintenanceLock(
      repo.path(), "verify", [] { return base::OkStatus(); }, clock);
  // A result of 0 from rfind at position 0 means the message starts with this text. The process
  // number and time after it are left out of the comparison.
  EXPECT_EQ(refused.message().rfind("maintenance lock held by " + hostName() + "-", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find(" for gc"), std::string::npos);

  clock->Advance(1s);
  EXPECT_TRUE(WithMaintenanceLock(
                  repo.path(), "verify", [] { return base::OkStatus(); }, clock)
                  .ok());
  auto rec = LockInfoFromJson(repo.readLock());
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Operation, "verify");
}

TEST(MaintenanceLock, RefreshNeedsAHeldLock) {
  TempRepo repo;
  MaintenanceLock lock(repo.path());
  EXPECT_EQ(lock.Refresh().message(), "lock not held");
  auto r = lock.TryAcquire("gc");
  ASSERT_TRUE(r.ok() && r->taken);
  EXPECT_TRUE(lock.Refresh().ok());
  lock.Release();
  EXPECT_EQ(lock.Refresh().message(), "lock not held");
}

TEST(MaintenanceLock, FolderThatCannotBeMadeIsAnError) {
  TempRepo repo;
  std::ofstream(fs::path(repo.path()) / "plain-file") << "x";
  // The repository path names a plain file, so no folder can be created beneath it.
  const std::string bad = (fs::path(repo.path()) / "plain-file").string();
  auto st = WithMaintenanceLock(bad, "gc", [] { return base::OkStatus(); });
  EXPECT_EQ(st.message().rfind("maintenance lock: create lock dir: ", 0), 0u) << st.message();
}

TEST(MaintenanceLock, HeartbeatRenewsTheRecordDuringALongRun) {
  TempRepo repo;
  const base::Time start = base::Time::Date(2026, 2, 2, 8, 0, 0, 0);
  auto clock = std::make_shared<base::FakeClock>(start);
  // A record that cannot be read gives the zero time, which matches no expected beat, so the wait
  // below just polls again.
  auto acquiredAt = [&] {
    auto rec = LockInfoFromJson(repo.readLock());
    return rec.ok() ? rec->AcquiredAt : base::Time();
  };
  // Waits (real time, bounded) until the heartbeat has written time t.
  auto waitForRecord = [&](base::Time t) { return base::testing::WaitUntil([&] { return acquiredAt() == t; }); };
  std::vector<base::Time> seen;
  auto st = WithMaintenanceLock(
      repo.path(), "gc",
      [&] {
        seen.push_back(acquiredAt());
        for (int beat = 1; beat <= 2; ++beat) {
          // The heartbeat must be asleep on the fake clock before time moves. Advancing earlier
          // could let it start its sleep from the later time and miss the beat.
          EXPECT_TRUE(clock->WaitForSleepers(1));
          clock->Advance(10min);
          EXPECT_TRUE(waitForRecord(start.Add(beat * 10min)));
          seen.push_back(acquiredAt());
        }
        EXPECT_TRUE(clock->WaitForSleepers(1));
        clock->Advance(5min);  // a 25-minute run: no third heartbeat
        return base::OkStatus();
      },
      clock);
  ASSERT_TRUE(st.ok()) << st.message();
  // Beats fall at 10 and 20 minutes. The run ends at 10 + 10 + 5 = 25, so the record stops at
  // start plus 20.
  EXPECT_EQ(seen, (std::vector<base::Time>{start, start.Add(10min), start.Add(20min)}));
  auto rec = LockInfoFromJson(repo.readLock());
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->AcquiredAt, start.Add(20min));
  EXPECT_EQ(rec->Operation, "gc");
}

TEST(MaintenanceLock, ExcludesAnotherProcess) {
  TempRepo repo;
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  // A real second process is needed to show that the lock reaches beyond one process. The child
  // leaves through _exit, so neither gtest's exit work nor the destructors it inherited run twice.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: take the lock, report, hold it until told to end.
    ::close(toParent[0]);
    ::close(toChild[1]);
    MaintenanceLock lock(repo.path());
    auto r = lock.TryAcquire("gc");
    char ok = r.ok() && r->taken ? 'y' : 'n';
    // The exit codes 3 and 4 tell a failed report from a failed wait when the parent checks the
    // status.
    if (::write(toParent[1], &ok, 1) != 1) ::_exit(3);
    char go;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(4);
    ::_exit(0);  // ends without Release: the record stays behind
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  char ok = 0;
  // Blocks until the child has reported, so the parent's attempt cannot come before the child has
  // the lock.
  ASSERT_EQ(::read(toParent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  {
    MaintenanceLock mine(repo.path());
    auto r = mine.TryAcquire("gc");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->taken);
    EXPECT_FALSE(r->info.has_value());  // refused by the file lock
  }
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  // Once the child has been waited for, its descriptors are closed and its file lock is gone,
  // leaving only the record to refuse the next attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The holder has ended; its live record still refuses, naming it.
  MaintenanceLock mine(repo.path());
  auto r = mine.TryAcquire("gc");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->taken);
  ASSERT_TRUE(r->info.has_value());
  // The number is the child's process ID, not that of the process reading the record.
  EXPECT_EQ(r->info->DeviceID, hostName() + "-" + std::to_string(child));
  EXPECT_EQ(r->info->Operation, "gc");
  ::close(toParent[0]);
  ::close(toChild[1]);
}
