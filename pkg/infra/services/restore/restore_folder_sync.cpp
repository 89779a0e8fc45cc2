// Group commits of folder syncs for restore writes.
#include "pkg/infra/services/restore/restore_folder_sync.h"

#include <algorithm>

#include "pkg/base/format.h"

namespace tarnel::services {

FolderTicket FolderSyncGroup::Entered(const std::string& dir) {
  std::lock_guard lk(mu_);
  return {dir, ++folders_[dir].entries};
}

void FolderSyncGroup::WhenDurable(const std::vector<FolderTicket>& needs, std::function<void(base::Status)> done) {
  auto w = std::make_shared<Waiter>();
  w->done = std::move(done);
  std::vector<std::string> mine;
  bool covered = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& n : needs) {
      auto& f = folders_[n.dir];
      if (f.synced >= n.ticket) continue;
      ++w->outstanding;
      f.waiting.emplace_back(n.ticket, w);
      if (!f.syncing) {
        f.syncing = true;
        mine.push_back(n.dir);
      }
    }
    // Read under the lock: once it is released, another syncer may finish
    // this waiter and run its completion.
    covered = w->outstanding == 0;
  }
  if (covered) {
    w->done(base::OkStatus());
    return;
  }
  for (const auto& dir : mine) runSyncer(dir);
}

// Syncs dir until no waiter is left that a finished sync does not cover.
void FolderSyncGroup::runSyncer(const std::string& dir) {
  for (;;) {
    int64_t start;
    {
      std::lock_guard lk(mu_);
      start = folders_[dir].entries;
    }
    base::Status st = sync_(dir);
    if (!st.ok()) st = base::Errorf("sync folder: %w", st.error());
    std::vector<std::shared_ptr<Waiter>> finished;
    bool more = false;
    {
      std::lock_guard lk(mu_);
      auto& f = folders_[dir];
      if (st.ok()) f.synced = std::max(f.synced, start);
      std::vector<std::pair<int64_t, std::shared_ptr<Waiter>>> left;
      for (auto& [ticket, w] : f.waiting) {
        if (ticket > start) {
          left.emplace_back(ticket, std::move(w));
          continue;
        }
        if (!st.ok() && w->status.ok()) w->status = st;
        if (--w->outstanding == 0) finished.push_back(std::move(w));
      }
      f.waiting = std::move(left);
      more = !f.waiting.empty();
      if (!more) f.syncing = false;
    }
    for (auto& w : finished) w->done(w->status);
    if (!more) return;
  }
}

}  // namespace tarnel::services
