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
  base::Result<ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) override {
    std::lock_guard lk(mu_);
    auto& e = entries_[key];
    if (e.held) return base::Errorf("repo %s busy: %s in progress", lastElement(key), e.opType);
    e.held = true;
    e.opType = op;
    return releaseFor(key);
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
    return releaseFor(key);
  }

  std::string Holder(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() || !it->second.held ? std::string() : it->second.opType;
  }

 private:
  struct entry {
    bool held = false;
    std::string opType;
  };

  // mu_ held by the caller.
  ReleaseFunc releaseFor(const std::string& key) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<opLocks> weak = weak_from_this();
    return [weak, key, once] {
      if (once->exchange(true)) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      auto& e = self->entries_[key];
      e.held = false;
      e.opType.clear();
      self->cv_.notify_all();
    };
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace

std::shared_ptr<RepoOpLocker> NewRepoOpLocks() { return std::make_shared<opLocks>(); }

}  // namespace tarnel::retention
