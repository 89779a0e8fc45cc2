#include "pkg/infra/services/restore/restore_folder_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "pkg/base/testing.h"

namespace tarnel::services {
namespace {

// Folder syncs that log what happens, in order, and that can be held inside
// a sync to let names arrive while it runs.
class SyncLog {
 public:
  base::Status Sync(const std::string& dir) {
    std::unique_lock lk(mu_);
    events_.push_back("sync " + dir);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holding_; });
    if (failNext_) {
      failNext_ = false;
      return base::Error("disk gone");
    }
    return base::OkStatus();
  }
  std::function<void(base::Status)> Done(const std::string& name) {
    return [this, name](base::Status st) {
      std::lock_guard lk(mu_);
      events_.push_back("done " + name + (st.ok() ? "" : ": " + st.message()));
      cv_.notify_all();
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  void FailNext() {
    std::lock_guard lk(mu_);
    failNext_ = true;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  size_t Count() { return Events().size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool holding_ = false;
  bool failNext_ = false;
};

// Names that arrive while a sync runs are not covered by it: they share the
// next sync, and none of them is reported before that sync.
TEST(FolderSyncGroup, NamesArrivingDuringASyncShareTheNextOne) {
  SyncLog log;
  FolderSyncGroup g([&](const std::string& dir) { return log.Sync(dir); });
  log.Hold();
  auto first = g.Entered("a");
  std::thread syncer([&] { g.WhenDurable({first}, log.Done("first")); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return log.Count() == 1; }));  // the first sync runs, held
  auto second = g.Entered("a");
  auto third = g.Entered("a");
  g.WhenDurable({second}, log.Done("second"));  // a sync runs: these wait for the next
  g.WhenDurable({third}, log.Done("third"));
  EXPECT_EQ(log.Events(), std::vector<std::string>{"sync a"});
  log.Release();
  syncer.join();
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"sync a", "done first", "sync a", "done second", "done third"}));

  // A covered ticket needs no sync.
  g.WhenDurable({first, third}, log.Done("again"));
  EXPECT_EQ(log.Events().back(), "done again");
  EXPECT_EQ(log.Count(), 6u);
}

// A file waits for its own folder and for every folder the run created on
// its way; each of them is synced before it is reported.
TEST(FolderSyncGroup, WaitsForEveryFolderItNeeds) {
  SyncLog log;
  FolderSyncGroup g([&](const std::string& dir) { return log.Sync(dir); });
  std::vector<FolderTicket> needs = {g.Entered(""), g.Entered("x"), g.Entered("x/y")};
  g.WhenDurable(needs, log.Done("file"));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"sync ", "sync x", "sync x/y", "done file"}));
  g.WhenDurable({}, log.Done("nothing"));
  EXPECT_EQ(log.Events().back(), "done nothing");
}

// A failed sync fails the names it was to cover and covers nothing: the
// next name into that folder syncs it again.
TEST(FolderSyncGroup, FailedSyncFailsItsWaitersAndIsTriedAgain) {
  SyncLog log;
  FolderSyncGroup g([&](const std::string& dir) { return log.Sync(dir); });
  log.FailNext();
  auto a = g.Entered("d");
  g.WhenDurable({a, g.Entered("e")}, log.Done("a"));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"sync d", "sync e", "done a: sync folder: disk gone"}));
  g.WhenDurable({a}, log.Done("a again"));
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"sync d", "sync e", "done a: sync folder: disk gone", "sync d", "done a again"}));
}

// Many threads renaming into a few folders: every completion runs once,
// after a sync of its folder that started after its name was made.
TEST(FolderSyncGroup, ConcurrentNamesEachCompleteOnceAfterACoveringSync) {
  std::mutex mu;
  std::map<std::string, int64_t> entries;  // per folder: the last ticket taken
  std::map<std::string, int64_t> covered;  // per folder: what a sync that ran has covered
  FolderSyncGroup g([&](const std::string& dir) {
    std::lock_guard lk(mu);
    covered[dir] = std::max(covered[dir], entries[dir]);
    return base::OkStatus();
  });
  constexpr int kNames = 800;
  std::vector<int> calls(kNames, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kNames; i += 8) {
        const std::string dir = "d" + std::to_string(i % 5);
        FolderTicket ticket;
        {
          std::lock_guard lk(mu);
          ticket = g.Entered(dir);
          entries[dir] = ticket.ticket;
        }
        g.WhenDurable({ticket}, [&, i, ticket](base::Status st) {
          EXPECT_TRUE(st.ok());
          std::lock_guard lk(mu);
          EXPECT_GE(covered[ticket.dir], ticket.ticket) << "reported before a sync covered it";
          ++calls[i];
        });
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(calls[i], 1) << i;
}

}  // namespace
}  // namespace tarnel::services
