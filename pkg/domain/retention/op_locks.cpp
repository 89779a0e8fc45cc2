// The repository operation lock table. A lock is a flag under the table's
// mutex rather than a mutex of its own, so that it can be released from
// another task than the one that took it (a waiting caller hands its lock to
// the run that uses it).
#include "pkg/domain/retention/op_locks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "pkg/base/format.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::retention {

namespace {

std::string lastElement(const std::string& key) {
  if (key.rfind("cloud:", 0) == 0) return key;
  std::string k = key;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  auto slash = k.find_last_of('/');
  return slash == std::string::npos ? k : k.substr(slash + 1);
}

class opLocks : public RepoOpLocker, public std::enable_shared_from_this<opLocks> {
 public:
  explicit opLocks(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  base::Result<ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) override {
    const int64_t now = clock_->Now().UnixMicro();
    std::lock_guard lk(mu_);
    auto& e = entries_[key];
    if (e.held) return Refused(base::Format("repo %s busy: %s in progress", lastElement(key), e.opType));
    e.held = true;
    e.opType = op;
    e.started = now;
    e.phase.clear();
    e.progress = LocalGCStatus{};
    return releaseFor(key, true);
  }

  base::Result<ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                  const std::string& op) override {
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    while (entries_[key].held) {
      if (ctx.Done()) return ctx.Err().error();
      cv_.wait(lk);
    }
    if (ctx.Done()) return ctx.Err().error();
    auto& e = entries_[key];
    e.held = true;
    e.opType = op;
    return releaseFor(key, false);
  }

  std::string Holder(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() || !it->second.held ? std::string() : it->second.opType;
  }

  bool IsGCRunning() override {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : entries_) {
      if (e.held && (e.opType == "gc" || e.opType == "cloud_gc" || e.opType == "apply")) return true;
    }
    return false;
  }

  LocalGCStatus GetLocalGCStatus(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.held) return LocalGCStatus{};
    const entry& e = it->second;
    if (e.opType != "gc" && e.opType != "cloud_gc") return LocalGCStatus{};
    LocalGCStatus out = e.progress;
    out.Running = true;
    out.RepoPath = key;
    out.Phase = e.phase;
    out.StartedAt = e.started;
    return out;
  }

  void updateGCPhase(const std::string& key, const std::string& phase) override {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) it->second.phase = phase;
  }

  void updateGCProgress(const std::string& key, const LocalGCStatus& status) override {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) it->second.progress = status;
  }

 private:
  struct entry {
    bool held = false;
    std::string opType;
    std::string phase;
    int64_t started = 0;
    LocalGCStatus progress;
  };

  // mu_ held by the caller. A release of the try form clears the status
  // with the holder; one of the waiting form only the operation name, so a
  // phase or counters it left stay until the next try acquisition.
  ReleaseFunc releaseFor(const std::string& key, bool tryForm) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<opLocks> weak = weak_from_this();
    return [weak, key, once, tryForm] {
      if (once->exchange(true)) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      auto& e = self->entries_[key];
      e.held = false;
      e.opType.clear();
      if (tryForm) {
        e.started = 0;
        e.phase.clear();
        e.progress = LocalGCStatus{};
      }
      self->cv_.notify_all();
    };
  }

  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace

std::shared_ptr<RepoOpLocker> NewRepoOpLocks(std::shared_ptr<base::Clock> clock) {
  return std::make_shared<opLocks>(std::move(clock));
}

}  // namespace tarnel::retention
