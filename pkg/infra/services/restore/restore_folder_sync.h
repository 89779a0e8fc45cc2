// Group commits of folder syncs for restore writes.
//
// A name made in a folder (a rename into it, a folder created in it) is
// durable once the folder has been synced by a sync that started after the
// name was made. Each name takes a ticket from its folder's count of names;
// a sync covers every ticket taken before it started. A caller that needs
// some tickets durable hands them to WhenDurable with a completion; the
// first caller that finds a folder without a running sync becomes its
// syncer and syncs it again as long as some waiter's ticket is not covered,
// so the names that arrive during one sync share the next. No sync is ever
// skipped for a waiting ticket, and a completion never runs before every
// ticket it waits for is covered (or a sync of it failed).
//
// Safe from any thread. Completions run on the calling thread or on the
// thread that ran the last sync they waited for, without any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace tarnel::services {

// A name made in a folder, waiting to be covered by a sync of the folder.
struct FolderTicket {
  std::string dir;
  int64_t ticket = 0;
};

class FolderSyncGroup {
 public:
  // sync: fsync of one folder (relative to the destination root).
  explicit FolderSyncGroup(std::function<base::Status(const std::string& dir)> sync) : sync_(std::move(sync)) {}

  // Notes a new name in dir; call after the name was made.
  FolderTicket Entered(const std::string& dir);

  // Calls done once every ticket is covered: at once when they already
  // are, else after the syncs they wait for (on this thread when it becomes
  // a folder's syncer). A failed sync gives done "sync folder: <cause>";
  // its tickets stay uncovered, so a later waiter syncs the folder again.
  void WhenDurable(const std::vector<FolderTicket>& needs, std::function<void(base::Status)> done);

 private:
  struct Waiter {
    int outstanding = 0;  // guarded by mu_
    base::Status status;  // guarded by mu_
    std::function<void(base::Status)> done;
  };
  struct Folder {
    int64_t entries = 0;  // tickets taken
    int64_t synced = 0;   // tickets covered by a finished sync
    bool syncing = false;
    std::vector<std::pair<int64_t, std::shared_ptr<Waiter>>> waiting;
  };
  void runSyncer(const std::string& dir);

  const std::function<base::Status(const std::string&)> sync_;
  std::mutex mu_;
  std::map<std::string, Folder> folders_;  // guarded by mu_
};

}  // namespace tarnel::services
