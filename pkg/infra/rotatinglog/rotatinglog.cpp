// Rotating log file: see rotatinglog.h.
#include "pkg/infra/rotatinglog/rotatinglog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"

namespace tarnel::rotatinglog {
namespace {

// Gives "<op> <path>: <system text>". The error number is passed in, so a caller with more calls
// to make must save errno first.
base::Error pathError(std::string_view op, const std::string& path, int e) {
  return base::Error(base::Format("%s %s: %s", op, path, base::ErrnoText(e)));
}

// "logs" and "logs/" both give "logs/a" for the name "a"; an empty folder gives plain "a" and not
// "/a" in the root.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// Opens nothing and checks nothing: New supplies limits above 0 and opens the file.
Writer::Writer(std::string dir, std::string baseName, int64_t maxSize, int maxFiles)
    : dir_(std::move(dir)), baseName_(std::move(baseName)), maxSize_(maxSize), maxFiles_(maxFiles) {}

Writer::~Writer() {
  std::lock_guard<std::mutex> lk(mu_);
  closeFile();
}

base::Result<std::shared_ptr<Writer>> New(std::string dir, std::string baseName, int64_t maxSize, int maxFiles) {
  if (baseName.empty()) baseName = std::string(kDefaultBaseName);
  if (maxSize <= 0) maxSize = kDefaultMaxSize;
  if (maxFiles <= 0) maxFiles = kDefaultMaxFiles;
  std::error_code ec;
  // True only when the folder was made by this call, which decides below whether its mode is set.
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) {
    return base::Errorf("rotatinglog: create dir: %w", base::Error(base::Format("mkdir %s: %s", dir, ec.message())));
  }
  // A folder made here is readable by all whatever the umask; an existing
  // one keeps the mode its owner chose.
  if (created) ::chmod(dir.c_str(), 0755);
  std::shared_ptr<Writer> w(new Writer(std::move(dir), std::move(baseName), maxSize, maxFiles));
  // Declared after w, so on a failed open the lock is released before w is destroyed; the
  // destructor takes the same mutex.
  std::lock_guard<std::mutex> lk(w->mu_);
  BASE_RETURN_IF_ERROR(w->openCurrent());
  return w;
}

// Opens for appending and starts size_ at the length already there, so earlier content counts
// towards the limit: with a limit of 100, a file of 60 bytes rotates after 40 more. On failure fd_
// and size_ are left as they were.
base::Status Writer::openCurrent() {
  const std::string path = join(dir_, baseName_);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("rotatinglog: open %s: %w", path, pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("rotatinglog: stat %s: %w", path, pathError("stat", path, e));
  }
  fd_ = fd;
  size_ = st.st_size;
  return base::OkStatus();
}

void Writer::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Appends the record first and looks at the limit afterwards, which is why a record always ends in
// the file it began in.
base::Result<size_t> Writer::Write(std::string_view record) {
  std::lock_guard<std::mutex> lk(mu_);
  // Must come before the test of fd_: Close also leaves fd_ at -1, and the retry below would open
  // the file again.
  if (closed_) return record.size();
  if (fd_ < 0) {
    // The last reopen failed; try again so that a passing failure does not
    // silence the log for good. Still failing: the record is dropped.
    if (!openCurrent().ok()) return record.size();
  }
  size_t done = 0;
  int err = 0;
  // One write may take only part of the record, so the rest is offered again; an interrupted call
  // is repeated.
  while (done < record.size()) {
    ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Bytes that got into the file before an error count too, so size_ keeps up with the file.
  size_ += static_cast<int64_t>(done);
  if (size_ >= maxSize_) rotate();
  if (err != 0) return pathError("write", join(dir_, baseName_), err);
  return done;
}

void Writer::rotate() {
  // Leaves fd_ at -1, the state in which Write retries if the reopen below fails.
  closeFile();
  const std::string current = join(dir_, baseName_);
  // Runs from the highest number down; upwards, .1 would replace .2 before .2 had moved. With
  // maxFiles_ 1 or 2 there is nothing to shift.
  for (int k = maxFiles_ - 2; k >= 1; --k) {
    const std::string from = current + "." + std::to_string(k);
    const std::string to = current + "." + std::to_string(k + 1);
    ::rename(from.c_str(), to.c_str());  // a missing source is simply skipped
  }
  ::rename(current.c_str(), (current + ".1").c_str());
  purge();
  if (!openCurrent().ok()) {
    fd_ = -1;  // the next Write tries again
  }
}

// Deletes the rotated files beyond maxFiles_ - 1, the current file being the one left out of that
// count. If the folder cannot be read, nothing is deleted.
void Writer::purge() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  const std::string prefix = baseName_ + ".";
  struct Rotated {
    std::string name;
    bool numbered;
    uint64_t number;
  };
  std::vector<Rotated> rotated;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The name must go on after "<baseName>.", so the current file and other logs in the folder
    // are never candidates.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view suffix = name.substr(prefix.size());
    uint64_t num = 0;
    auto [ptr, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), num);
    // The whole suffix has to be a number: "12" is, "bak", "1x" and a number too large for 64 bits
    // are not.
    bool numbered = ec == std::errc() && ptr == suffix.data() + suffix.size();
    rotated.push_back({std::string(name), numbered, numbered ? num : 0});
  }
  ::closedir(d);
  // New makes sure that maxFiles_ is at least 1, so this cannot wrap round; with 1, every rotated
  // file goes.
  const size_t keep = static_cast<size_t>(maxFiles_ - 1);
  if (rotated.size() <= keep) return;
  // Oldest first: names that do not end in a number are foreign left-overs
  // and go before every numbered file; then the highest numbers.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    if (a.numbered != b.numbered) return !a.numbered;
    if (a.numbered) return a.number > b.number;
    return a.name < b.name;
  });
  size_t surplus = rotated.size() - keep;
  for (size_t i = 0; i < surplus; ++i) {
    ::unlink(join(dir_, rotated[i].name).c_str());
  }
}

// Sets closed_ even without an open file, which also ends the retries in Write. A second call
// finds fd_ at -1 and returns OK.
base::Status Writer::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  if (fd_ < 0) return base::OkStatus();
  int rc = ::close(fd_);
  int e = errno;
  fd_ = -1;
  if (rc != 0) return pathError("close", join(dir_, baseName_), e);
  return base::OkStatus();
}

std::string Writer::CurrentPath() const {
  std::lock_guard<std::mutex> lk(mu_);
  return join(dir_, baseName_);
}

// Opens its own descriptor, as the writer's is write-only. A rotation after the open does not
// disturb it: the descriptor stays with the file it was opened on.
base::Result<std::string> Writer::ReadLastN(int64_t n) const {
  const std::string path = CurrentPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  if (n < 0) n = 0;
  const int64_t size = st.st_size;
  // The whole file fits, so its first line is complete and nothing is cut off. A file that became
  // shorter since fstat gives what was read.
  if (size <= n) {
    std::string all;
    all.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < all.size()) {
      ssize_t r = ::read(fd, all.data() + got, all.size() - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return pathError("read", path, errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    all.resize(got);
    return all;
  }
  if (::lseek(fd, static_cast<off_t>(size - n), SEEK_SET) < 0) return pathError("seek", path, errno);
  std::string buf(static_cast<size_t>(n), '\0');
  ssize_t r;
  do {
    r = ::read(fd, buf.data(), buf.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return pathError("read", path, errno);
  buf.resize(static_cast<size_t>(r));
  if (auto nl = buf.find('\n'); nl != std::string::npos) buf.erase(0, nl + 1);
  return buf;
}

// The result of Write is discarded, so a failed write does not reach the code that logs.
base::LogSink Sink(std::shared_ptr<Writer> w) {
  return [w = std::move(w)](std::string_view line) { (void)w->Write(line); };
}

}  // namespace tarnel::rotatinglog
