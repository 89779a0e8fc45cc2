// The inotify watcher: one reader thread per watcher turns the kernel's
// records into events; an eventfd wakes it for Close.
#include "pkg/platform/fs_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"

namespace platform {

namespace {

// The last two are no events but conditions on the add: IN_ONLYDIR refuses what is not a
// directory, IN_DONT_FOLLOW keeps a link from being followed.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr size_t kStreamRoom = 4096;

// A rename inside a watched directory comes as two records: the old name gives kFsRename, the new
// one kFsCreate. A mask with none of these bits gives 0, and read() drops it.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kFsCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kFsWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kFsRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kFsRename;
  if (mask & IN_ATTRIB) ops |= kFsChmod;
  return ops;
}

// Add and Close run on the callers' threads, read() on reader_. mu_ guards closed_ and dirs_,
// which maps the kernel's watch numbers back to directory names.
class inotifyWatcher final : public FsWatcher {
 public:
  inotifyWatcher(int fd, int wake) : fd_(fd), wake_(wake) {
    reader_ = std::thread([this] { read(); });
  }
  ~inotifyWatcher() override { Close(); }

  base::Status Add(const std::string& dir) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error("inotify: watcher closed");
    // mu_ stays held until dirs_ has the new number; otherwise the reader could meet a record for
    // it first and drop it as unknown.
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      int e = errno;
      base::Error err(base::Format("inotify_add_watch %s: %s", dir, base::ErrnoText(e)));
      // A full watch table loses changes from here on: the loop hears it.
      if (e == ENOSPC) (void)errors_->TrySend(err);
      return err;
    }
    dirs_[wd] = dir;
    return base::OkStatus();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The order matters: closing the streams releases a reader stuck in Send, the eventfd wakes
    // one in poll, and the descriptors are closed after the join so that the reader does not poll
    // a reused number.
    events_->Close();
    errors_->Close();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // A thread cannot join itself, so a Close that runs on the reader thread detaches it instead.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    if (reader_.joinable()) reader_.detach();
    ::close(fd_);
    ::close(wake_);
  }

  std::shared_ptr<base::Channel<FsEvent>> Events() override { return events_; }
  std::shared_ptr<base::Channel<base::Error>> Errors() override { return errors_; }

 private:
  void read() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)errors_->TrySend(base::Error("inotify: poll: " + base::ErrnoText(errno)));
        return;
      }
      // Checked before the inotify descriptor, so records still queued at Close are dropped.
      if (fds[1].revents) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        (void)errors_->TrySend(base::Error("inotify: read: " + base::ErrnoText(errno)));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        // Records vary in length: a 16-byte header with len 16 for a padded name takes 32 bytes.
        // The step is made here so that each `continue` below lands on the next record.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        // An overflow record belongs to no watch, so it is handled before the lookup by number.
        if (ev->mask & IN_Q_OVERFLOW) {
          if (!errors_->Send(base::Error(ErrFsEventOverflow))) return;
          continue;
        }
        std::string path;
        {
          std::lock_guard lk(mu_);
          auto it = dirs_.find(ev->wd);
          if (it == dirs_.end()) continue;
          path = it->second;
          // The kernel sends IN_IGNORED when a watch is gone, for instance after its directory was
          // deleted, so the entry goes too.
          if (ev->mask & IN_IGNORED) {
            dirs_.erase(it);
            continue;
          }
        }
        // A len of 0 means the event is about the watched directory itself, and the path stays as
        // it is.
        if (ev->len > 0) path += "/" + std::string(ev->name);
        uint32_t ops = opsOf(ev->mask);
        if (ops == 0) continue;
        // Sent without mu_: while this waits for room, Add and Close must still be able to take
        // the lock.
        if (!events_->Send(FsEvent{std::move(path), ops})) return;
      }
    }
  }

  const int fd_;
  const int wake_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<int, std::string> dirs_;
  std::shared_ptr<base::Channel<FsEvent>> events_ = std::make_shared<base::Channel<FsEvent>>(kStreamRoom);
  std::shared_ptr<base::Channel<base::Error>> errors_ = std::make_shared<base::Channel<base::Error>>(64);
  std::thread reader_;
};

}  // namespace

std::string FsOpString(uint32_t ops) {
  static const std::pair<uint32_t, const char*> names[] = {
      {kFsCreate, "CREATE"}, {kFsWrite, "WRITE"}, {kFsRemove, "REMOVE"}, {kFsRename, "RENAME"}, {kFsChmod, "CHMOD"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    // Kinds appear in table order, so 3 gives "CREATE|WRITE"; no known bit gives an empty string.
    if (!(ops & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

base::Result<std::shared_ptr<FsWatcher>> NewFsWatcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Error("inotify_init1: " + base::ErrnoText(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::Error("eventfd: " + base::ErrnoText(e));
  }
  // From here the watcher owns both descriptors and closes them in Close.
  return std::shared_ptr<FsWatcher>(std::make_shared<inotifyWatcher>(fd, wake));
}

}  // namespace platform
