// The per-repository maintenance lock: see maintenance_lock.h.
#include "pkg/infra/maintenance/maintenance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/platform/file_lock.h"
#include "pkg/platform/host.h"

namespace tarnel::maintenance {
namespace {

// The owner identity: host name, "-", process id. The host name is empty
// when it cannot be read.
std::string ownerIdentity() { return base::Format("%s-%d", platform::Hostname(), static_cast<int64_t>(::getpid())); }

// The last element of a path, as the logs name a repository.
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The trimming stops at one character, so "///" arrives here as "/" and is kept, while
  // "/srv/repo/" has become "/srv/repo" and gives "repo".
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// The keys must stay the same as those LockInfoFromJson reads, since other processes decode this
// record to decide whether the lock is free.
base::Json ToJson(const LockInfo& info) {
  base::Json j = base::Json::object();
  j["device_id"] = info.DeviceID;
  j["acquired_at"] = info.AcquiredAt.UTC().FormatRFC3339Nano();
  j["operation"] = info.Operation;
  return j;
}

base::Result<LockInfo> LockInfoFromJson(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("lock record is not an object");
  LockInfo info;
  std::string at;
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "device_id", &info.DeviceID));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "acquired_at", &at));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "operation", &info.Operation));
  // An empty time is not an error and leaves AcquiredAt at its default, whereas a time that does
  // not parse fails the whole record.
  if (!at.empty()) {
    auto t = base::ParseRFC3339(at);
    if (!t.ok()) return t.error();
    info.AcquiredAt = *t;
  }
  return info;
}

MaintenanceLock::MaintenanceLock(std::string repoPath, std::shared_ptr<base::Clock> clock)
    : repoPath_(std::move(repoPath)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

// Release does nothing without an open file, so an earlier explicit call does no harm.
MaintenanceLock::~MaintenanceLock() { Release(); }

std::string MaintenanceLock::LockPath() const { return ombrel::simple::MaintenanceLockPath(repoPath_); }

// Takes the file lock first and only then judges the record, so two callers cannot both find it
// expired. Being refused is a normal result with `taken` false; errors are kept for a folder, file
// or write that fails.
base::Result<AcquireResult> MaintenanceLock::TryAcquire(std::string_view operation) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::string path = LockPath();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("create lock dir: %w", base::Error(base::Format("mkdir %s: %s", dir, ec.message())));

  // One timestamp serves both to measure the old record's age and as the time of the new record.
  LockInfo mine{ownerIdentity(), clock_->Now().UTC(), std::string(operation)};

  // Opens without truncating, because the file may hold a live holder's record that a refused
  // attempt must leave intact. O_CLOEXEC keeps the descriptor out of executed programs, where an
  // inherited copy would keep the flock alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Errorf("open lock file: %w", base::Error(base::Format("open %s: %s", path, base::ErrnoText(errno))));
  }
  if (!platform::LockFileNoWait(fd, platform::FileLockMode::Exclusive).ok()) {
    ::close(fd);
    base::Log().Info("maintenance lock held by another process",
                     {{"component", "maintenance-lock"}, {"repo", lastElement(repoPath_)}});
    // The record has not been read at this point, so the caller learns only that the lock is held
    // and not by whom.
    return AcquireResult{false, std::nullopt};
  }

  // Read the existing record through the same open file. A failed read or a
  // record that does not decode counts as no record.
  std::optional<LockInfo> existing;
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    std::string text;
    char buf[4096];
    bool readOK = true;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal may interrupt the read before any data arrives, and then it is simply repeated.
        if (errno == EINTR) continue;
        readOK = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (readOK && !text.empty()) {
      if (auto rec = LockInfoFromJson(text); rec.ok()) existing = std::move(*rec);
    }
  }

  if (existing) {
    const base::Duration age = mine.AcquiredAt.Sub(existing->AcquiredAt);
    // The record can refuse even though the file lock was free, since Release leaves it behind.
    // One written at 10:00 still refuses at 10:30, when the age equals the limit, and is taken
    // over after that. A time in the future gives a negative age and refuses as well.
    if (age <= kLeaseDuration) {
      platform::UnlockFile(fd).ok();
      ::close(fd);
      return AcquireResult{false, std::move(existing)};
    }
    base::Log().Info("maintenance lock expired, stealing", {{"component", "maintenance-lock"},
                                                            {"old_device", existing->DeviceID},
                                                            {"old_op", existing->Operation},
                                                            {"age", age}});
  }

  // Must be set before writeRecord, which writes through fd_. If that fails it closes the file and
  // resets fd_, so the object is left not holding the lock.
  fd_ = fd;
  BASE_RETURN_IF_ERROR(writeRecord(mine, /*closeOnFailure=*/true));
  // Kept for Refresh, which writes the operation again with a newer time.
  operation_ = mine.Operation;
  return AcquireResult{true, std::move(mine)};
}

base::Status MaintenanceLock::writeRecord(const LockInfo& info, bool closeOnFailure) {
  // The error number is passed by value, so the close below cannot change the errno that is
  // reported.
  auto fail = [this, closeOnFailure](std::string_view what, int e) {
    if (closeOnFailure) {
      ::close(fd_);  // closing also ends the file lock
      fd_ = -1;
    }
    return base::Errorf("%s lock file: %w", what, base::Error(base::ErrnoText(e)));
  };
  // Rewrites the file in place. Replacing it with a new file would leave the flock on the old one,
  // and another process could lock the new one. Truncating first keeps the tail of a longer old
  // record from surviving.
  if (::ftruncate(fd_, 0) != 0) return fail("truncate", errno);
  if (::lseek(fd_, 0, SEEK_SET) != 0) return fail("seek", errno);
  const std::string text = base::JsonEncode(ToJson(info));
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from what was written.
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return fail("sync", errno);
  return base::OkStatus();
}

void MaintenanceLock::Release() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return;
  platform::UnlockFile(fd_).ok();
  ::close(fd_);
  fd_ = -1;
}

base::Status MaintenanceLock::Refresh() {
  std::lock_guard<std::mutex> lk(mu_);
  // A heartbeat that comes after Release gets an error and cannot write to a closed descriptor.
  if (fd_ < 0) return base::Error("lock not held");
  // A failed heartbeat keeps the file and its lock: the work goes on and the
  // next heartbeat tries again.
  return writeRecord(LockInfo{ownerIdentity(), clock_->Now().UTC(), operation_}, /*closeOnFailure=*/false);
}

base::Status WithMaintenanceLock(const std::string& repoPath, std::string_view operation,
                                 const std::function<base::Status()>& fn, std::shared_ptr<base::Clock> clock) {
  // The heartbeat below calls the clock directly, so a null one has to be replaced here too.
  if (!clock) clock = base::SystemClock();
  MaintenanceLock lock(repoPath, clock);
  auto acquired = lock.TryAcquire(operation);
  if (!acquired.ok()) return base::Errorf("maintenance lock: %w", acquired.error());
  const std::string repo = lastElement(repoPath);
  if (!acquired->taken) {
    // Stays "unknown" when the file lock itself was refused, because no record comes with that
    // result.
    std::string holder = "unknown";
    if (acquired->info) {
      holder = base::Format("%s since %s for %s", acquired->info->DeviceID,
                            acquired->info->AcquiredAt.UTC().FormatRFC3339(), acquired->info->Operation);
    }
    base::Log().Info("lock held", {{"component", "maintenance-lock"}, {"by", holder}, {"repo", repo}});
    return base::Errorf("maintenance lock held by %s", holder);
  }
  base::Log().Info("acquired", {{"component", "maintenance-lock"}, {"operation", operation}, {"repo", repo}});

  auto [hbCtx, stopHeartbeat] = base::WithCancel(base::Context::Background());
  base::WaitGroup wg;
  wg.Go(hbCtx, [&lock, clock, repo](const base::Context& ctx) {
    // Sleeps first, as TryAcquire has just written the record, and ends once the context is
    // cancelled. If the beats at 10 and 20 minutes fail, the record is exactly 30 minutes old at
    // the third and still counts.
    while (clock->Sleep(ctx, kHeartbeatInterval)) {
      if (auto st = lock.Refresh(); !st.ok()) {
        base::Log().Warn("maintenance lock heartbeat failed",
                         {{"component", "maintenance-lock"}, {"repo", repo}, {"error", st.error()}});
      }
    }
  });
  base::Status result = fn();
  // The order matters: the heartbeat uses `lock` by reference, so it is stopped and waited for
  // before the lock is released and destroyed. Failed heartbeats are only logged and do not change
  // fn's result.
  stopHeartbeat();
  wg.Wait();
  lock.Release();
  return result;
}

}  // namespace tarnel::maintenance
