#include "ombrel-core/simple/local_blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/task.h"

namespace ombrel::simple {

namespace {

class FdReader : public BlobReader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (fd_ < 0) return base::Error("read on closed blob reader");
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fsutil::PathError("read", path_, errno);
    }
  }
  base::Status Close() override {
    if (fd_ < 0) return base::OkStatus();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fsutil::PathError("close", path_, errno);
    return base::OkStatus();
  }

 private:
  int fd_;
  std::string path_;
};

// Each byte's value as a lower-case hex digit, or 0xFF for any other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// The 32 bytes a key names, false for a text that is not a key (as
// IsValidBlobHash: 64 lower-case hex digits, so each key has one digest).
// Read by table, without a branch per digit: a rerun decodes one key per
// unchanged file.
bool digestOfKey(std::string_view key, std::array<uint8_t, 32>* out) {
  if (key.size() != 64) return false;
  uint8_t seen = 0;  // the bits of every digit's value: 0x80 marks a byte that is none
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t hi = kHexValue[static_cast<uint8_t>(key[2 * i])];
    const uint8_t lo = kHexValue[static_cast<uint8_t>(key[2 * i + 1])];
    seen |= static_cast<uint8_t>(hi | lo);
    (*out)[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  return (seen & 0x80) == 0;
}

// "<64 hex>.qz" → its digest, else false.
bool digestOfRecordName(std::string_view name, std::array<uint8_t, 32>* out) {
  return name.size() == 67 && name.substr(64) == ".qz" && digestOfKey(name.substr(0, 64), out);
}

// Records key as present; a known size (0 or more) replaces what was noted.
void noteSize(DigestTable& sizes, const DigestTable::Digest& key, int64_t size) {
  auto [held, fresh] = sizes.TryEmplace(key, size);
  if (!fresh && size >= 0) *held = size;
}

base::Status StatPath(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return fsutil::PathError("stat", path, errno);
  return base::OkStatus();
}

// Directory entries in name order, with whether each is a folder (a link
// never is); errors are PathError("open", ...). Read through ReadDirSorted,
// so that a test can fail the read of any folder.
base::Result<std::vector<std::pair<std::string, bool>>> ReadDir(const std::string& dir) {
  auto entries = ReadDirSorted(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.emplace_back(std::move(e.name), e.isDir && !e.isLink);
  return out;
}

// "<64 hex>.qz" → the key, else "".
std::string KeyOfRecordName(std::string_view name) {
  if (name.size() != 67 || name.substr(64) != ".qz") return "";
  std::string key(name.substr(0, 64));
  return IsValidBlobHash(key) ? key : "";
}

// True for "<stem>.<uuid>.tmp", the temporary form of puts and saves.
bool hasTemporarySuffix(std::string_view name) {
  constexpr size_t kUUID = 36;
  if (name.size() < kUUID + 6 || !name.ends_with(".tmp")) return false;
  const std::string_view uuid = name.substr(name.size() - 4 - kUUID, kUUID);
  if (name[name.size() - 5 - kUUID] != '.') return false;
  for (size_t i = 0; i < kUUID; ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The temporary files this process's puts are writing, by path.
std::mutex& liveTemporariesMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_set<std::string>& liveTemporaries() {
  static std::unordered_set<std::string> live;
  return live;
}

// Holds a temporary path in the live set for as long as it exists.
struct LiveTemporary {
  explicit LiveTemporary(std::string p) : path(std::move(p)) {
    std::lock_guard<std::mutex> l(liveTemporariesMu());
    liveTemporaries().insert(path);
  }
  ~LiveTemporary() {
    std::lock_guard<std::mutex> l(liveTemporariesMu());
    liveTemporaries().erase(path);
  }
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;
  std::string path;
};

// Removes path when it was last written before cutoff and, checked under
// the live set's lock, no put of this process holds it.
bool removeIfStale(const std::string& path, int64_t cutoffSec) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= cutoffSec) return false;
  std::lock_guard<std::mutex> l(liveTemporariesMu());
  if (liveTemporaries().count(path) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

base::Status BlobFileEnv::MakeDirs(const std::string& dir) { return fsutil::MkdirAll(dir, 0755); }

base::Result<int> BlobFileEnv::CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fsutil::PathError("open", path, errno);
  return fd;
}

base::Status BlobFileEnv::WriteAll(int fd, const std::string& path, base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::PathError("write", path, errno);
    }
    if (n == 0) return base::Error("short write");
    done += static_cast<size_t>(n);
  }
  return base::OkStatus();
}

base::Status BlobFileEnv::SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return fsutil::PathError("sync", path, errno);
  return base::OkStatus();
}

base::Status BlobFileEnv::CloseFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return fsutil::PathError("close", path, errno);
  return base::OkStatus();
}

base::Status BlobFileEnv::MoveNoReplace(const std::string& from, const std::string& to) {
  return fsutil::MoveFileNoReplace(from, to);
}

base::Status BlobFileEnv::SyncDir(const std::string& dir) { return fsutil::SyncParent(dir); }

void BlobFileEnv::Remove(const std::string& path) { ::unlink(path.c_str()); }

base::Status BlobFileEnv::Unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fsutil::PathError("remove", path, errno);
  return base::OkStatus();
}

base::Status BlobFileEnv::Stat(const std::string& path, struct stat* st) { return StatPath(path, st); }

namespace {

// A flush or move failure: the put's own text, and ErrBlobNotDurable.
base::Error notDurable(std::string_view what, const base::Error& cause) {
  return base::Error::WithCauses(base::Format("%s: %s", what, cause.message()),
                                 {cause, base::Error(ErrBlobNotDurable)});
}

}  // namespace

class LocalBlobStore::Content {
 public:
  // Writes the record into fd; returns the put's error for the write step.
  std::function<base::Status(int fd, const std::string& tmp)> write;
};

LocalBlobStore::LocalBlobStore(std::string dir, std::shared_ptr<BlobFileEnv> e)
    : baseDir(std::move(dir)), env(e ? std::move(e) : std::make_shared<BlobFileEnv>()) {}

std::shared_ptr<LocalBlobStore> NewLocalBlobStore(const std::string& root, std::shared_ptr<BlobFileEnv> env) {
  return std::make_shared<LocalBlobStore>(root, std::move(env));
}

void LocalBlobStore::markUnsynced(const std::string& dir) {
  std::lock_guard<std::mutex> l(unsyncedMu);
  unsynced.insert(dir);
}

base::Status LocalBlobStore::SyncBarrier(const base::Context& ctx) {
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> l(unsyncedMu);
    dirs.swap(unsynced);
  }
  // Shard folders first, then the folders above them that gained a shard:
  // the deepest level is flushed before the level above it. Within a level
  // the folders are flushed at once: a folder flush mostly waits for the
  // disk's cache flush, and the disk merges flushes issued together.
  std::map<size_t, std::vector<std::string>, std::greater<>> levels;
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    levels[static_cast<size_t>(std::count(d->begin(), d->end(), '/'))].push_back(*d);
  }
  for (auto level = levels.begin(); level != levels.end(); ++level) {
    const std::vector<std::string>& group = level->second;
    std::vector<base::Status> results(group.size());
    const size_t tasks =
        group.size() < kBarrierFoldersPerTask * 2 ? 1 : std::min(kBarrierTasks, group.size() / kBarrierFoldersPerTask);
    std::atomic<size_t> next{0};
    auto flushSome = [&] {
      for (size_t i; (i = next.fetch_add(1)) < group.size();) results[i] = env->SyncDir(group[i]);
    };
    {
      base::WaitGroup wg;
      for (size_t t = 1; t < tasks; ++t) wg.Go(ctx, [&flushSome](const base::Context&) { flushSome(); });
      flushSome();
      wg.Wait();
    }
    // The folders not flushed, and every level above, wait for the next
    // barrier; the error named is the first failure in reverse name order,
    // the one a flush in turn would have met.
    std::optional<base::Error> first;
    std::vector<std::string> again;
    for (size_t i = 0; i < group.size(); ++i) {
      if (results[i].ok()) continue;
      if (!first) first = results[i].error();
      again.push_back(group[i]);
    }
    if (!first) continue;
    std::lock_guard<std::mutex> l(unsyncedMu);
    unsynced.insert(again.begin(), again.end());
    for (auto above = std::next(level); above != levels.end(); ++above) {
      unsynced.insert(above->second.begin(), above->second.end());
    }
    return notDurable("sync blob folder", *first);
  }
  return base::OkStatus();
}

base::Status LocalBlobStore::Close() { return base::OkStatus(); }

std::string LocalBlobStore::BlobPath(const std::string& key) const {
  if (!IsValidBlobHash(key)) return "";
  return simple::BlobPath(baseDir, key);
}

std::shared_ptr<std::mutex> LocalBlobStore::keyLock(const std::string& key) {
  std::lock_guard<std::mutex> l(putMuTableMu);
  auto& m = putMu[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool LocalBlobStore::cachedPresent(const std::string& key) {
  Digest d;
  if (!digestOfKey(key, &d)) return false;
  std::shared_lock<std::shared_mutex> l(existsMu);
  return existsSet.Contains(d);
}

void LocalBlobStore::rememberPresent(const std::string& key, int64_t size) {
  Digest d;
  if (!digestOfKey(key, &d)) return;
  std::unique_lock<std::shared_mutex> l(existsMu);
  noteSize(existsSet, d, size);
}

base::Status LocalBlobStore::putBlob(const base::Context&, const std::string& key, const Content& content, int64_t size,
                                     bool replace) {
  if (!IsValidBlobHash(key)) return ErrInvalidBlobHash;
  auto lock = keyLock(key);
  std::lock_guard<std::mutex> held(*lock);
  if (!replace && cachedPresent(key)) return base::OkStatus();
  const std::string final = BlobPath(key);
  struct stat st {};
  if (!replace && ::stat(final.c_str(), &st) == 0) {
    rememberPresent(key, st.st_size);
    return base::OkStatus();
  }
  const std::string shard = fsutil::Dir(final);
  bool known;
  {
    std::lock_guard<std::mutex> l(dirCacheMu);
    known = dirCache.count(shard) != 0;
  }
  if (!known) {
    const bool existed = ::stat(shard.c_str(), &st) == 0;
    BASE_RETURN_IF_ERROR(env->MakeDirs(shard));
    if (!existed) {
      // The new shard's own name, and the blob area's when that is new too.
      const std::string area = fsutil::Dir(shard);
      markUnsynced(area);
      markUnsynced(fsutil::Dir(area));
    }
    std::lock_guard<std::mutex> l(dirCacheMu);
    dirCache.insert(shard);
  }
  const std::string tmp = final + "." + base::NewUUID() + ".tmp";
  const LiveTemporary live(tmp);
  auto created = env->CreateFile(tmp);
  if (!created.ok()) return base::Errorf("create tmp blob: %w", created.error());
  const int fd = *created;
  base::Status w = content.write(fd, tmp);
  if (!w.ok()) {
    (void)env->CloseFile(fd, tmp);
    env->Remove(tmp);
    return w;
  }
  if (base::Status s = env->SyncFile(fd, tmp); !s.ok()) {
    (void)env->CloseFile(fd, tmp);
    env->Remove(tmp);
    return notDurable("sync tmp blob", s.error());
  }
  if (base::Status s = env->CloseFile(fd, tmp); !s.ok()) {
    env->Remove(tmp);
    return notDurable("close tmp blob", s.error());
  }
  if (replace) {
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
      const int e = errno;
      env->Remove(tmp);
      return notDurable("rename tmp blob", fsutil::PathError("rename", tmp, e));
    }
  } else if (base::Status s = env->MoveNoReplace(tmp, final); !s.ok()) {
    env->Remove(tmp);
    // A taken name: another writer placed the record first.
    if (base::Is(s.error(), fsutil::ErrExist)) {
      rememberPresent(key);
      return base::OkStatus();
    }
    return notDurable("rename tmp blob", s.error());
  }
  markUnsynced(shard);
  rememberPresent(key, size);
  // A key has one spelling (lower-case), the one RemoveWrittenBlobs spells
  // back from the bytes.
  if (Digest raw; !replace && digestOfKey(key, &raw)) {
    std::lock_guard<std::mutex> l(writtenMu);
    written.push_back(raw);
  }
  return base::OkStatus();
}

int64_t LocalBlobStore::RemoveWrittenBlobs(const base::Context&) {
  std::vector<Digest> mine;
  {
    std::lock_guard<std::mutex> l(writtenMu);
    mine.swap(written);
  }
  int64_t removed = 0;
  for (const auto& raw : mine) {
    const std::string key = base::HexEncode(base::ByteView(raw.data(), raw.size()));
    auto lock = keyLock(key);
    std::lock_guard<std::mutex> held(*lock);
    const std::string path = BlobPath(key);
    if (path.empty()) continue;
    if (base::Status st = env->Unlink(path); !st.ok() && !fsutil::IsNotExist(st.error())) continue;
    {
      std::unique_lock<std::shared_mutex> w(existsMu);
      existsSet.Erase(raw);
    }
    markUnsynced(fsutil::Dir(path));
    ++removed;
  }
  return removed;
}

base::Status LocalBlobStore::putBytes(const base::Context& ctx, const std::string& key, base::ByteView data,
                                      bool replace) {
  Content c;
  c.write = [&](int fd, const std::string& tmp) -> base::Status {
    base::Status r = env->WriteAll(fd, tmp, data);
    if (!r.ok()) return base::Errorf("write tmp blob: %w", r.error());
    return base::OkStatus();
  };
  return putBlob(ctx, key, c, static_cast<int64_t>(data.size()), replace);
}

base::Status LocalBlobStore::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  return putBytes(ctx, key, data, false);
}

base::Status LocalBlobStore::Replace(const base::Context& ctx, const std::string& key, base::ByteView data) {
  return putBytes(ctx, key, data, true);
}

base::Result<std::optional<int64_t>> LocalBlobStore::StoredSize(const base::Context&, const std::string& key) {
  Digest d;
  if (!digestOfKey(key, &d)) return ErrInvalidBlobHash;
  {
    std::shared_lock<std::shared_mutex> l(existsMu);
    if (const int64_t* size = existsSet.Find(d); size != nullptr && *size >= 0) return std::optional(*size);
  }
  struct stat st {};
  base::Status s = StatPath(BlobPath(key), &st);
  if (s.ok()) {
    rememberPresent(key, st.st_size);
    return std::optional<int64_t>(st.st_size);
  }
  if (fsutil::IsNotExist(s.error())) return std::optional<int64_t>();
  return ClassifyPathError("exists", key, s).error();
}

base::Status LocalBlobStore::PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader,
                                       int64_t size) {
  Content c;
  c.write = [&](int fd, const std::string& tmp) -> base::Status {
    if (size < 0) return base::Errorf("write tmp blob stream: invalid declared size %d", size);
    std::vector<uint8_t> buf(32768);
    int64_t total = 0;
    // Copy exactly size bytes, then require the end.
    while (total < size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(size - total, static_cast<int64_t>(buf.size())));
      auto n = reader.Read(std::span<uint8_t>(buf.data(), want));
      if (!n.ok()) return base::Errorf("write tmp blob stream: %w", n.error());
      if (*n == 0) {
        return base::Errorf("write tmp blob stream: reader ended after %d bytes, declared %d", total, size);
      }
      base::Status wr = env->WriteAll(fd, tmp, base::ByteView(buf.data(), *n));
      if (!wr.ok()) return base::Errorf("write tmp blob stream: %w", wr.error());
      total += static_cast<int64_t>(*n);
    }
    uint8_t one[1];
    auto n = reader.Read(one);
    if (!n.ok()) return base::Errorf("write tmp blob stream: %w", n.error());
    if (*n > 0) return base::Errorf("write tmp blob stream: reader produced more than declared %d bytes", size);
    return base::OkStatus();
  };
  return putBlob(ctx, key, c, size);
}

base::Result<base::Bytes> LocalBlobStore::Get(const base::Context&, const std::string& key) {
  if (!IsValidBlobHash(key)) return ErrInvalidBlobHash;
  // No FIFO or device is read, and no file larger than a record can be.
  auto data = fsutil::ReadFile(BlobPath(key), kMaxBlobRecordSize);
  if (!data.ok()) return classifyOSError("get", key, data.error()).error();
  return data;
}

base::Result<std::unique_ptr<BlobReader>> LocalBlobStore::GetStream(const base::Context&, const std::string& key) {
  if (!IsValidBlobHash(key)) return ErrInvalidBlobHash;
  std::string path = BlobPath(key);
  auto f = fsutil::OpenStoredFile(path);
  if (!f.ok()) return classifyOSError("open", key, f.error()).error();
  if (f->size > kMaxBlobRecordSize) {
    ::close(f->fd);
    return classifyOSError("open", key,
                           base::Error::WithCauses(base::Format("open %s: %d bytes exceeds the limit of %d bytes", path,
                                                                f->size, kMaxBlobRecordSize),
                                                   {base::Error(fsutil::ErrFileTooLarge)}))
        .error();
  }
  return std::unique_ptr<BlobReader>(std::make_unique<FdReader>(f->fd, path));
}

base::Result<bool> LocalBlobStore::Exists(const base::Context&, const std::string& key) {
  if (!IsValidBlobHash(key)) return ErrInvalidBlobHash;
  if (cachedPresent(key)) return true;
  struct stat st {};
  base::Status s = env->Stat(BlobPath(key), &st);
  if (s.ok()) {
    rememberPresent(key, st.st_size);
    return true;
  }
  if (fsutil::IsNotExist(s.error())) return false;
  return ClassifyPathError("exists", key, s).error();
}

base::Result<std::unordered_map<std::string, bool>> LocalBlobStore::ExistsBatch(const base::Context& ctx,
                                                                                const std::vector<std::string>& keys) {
  std::unordered_map<std::string, bool> result;
  result.reserve(keys.size());
  std::vector<std::pair<const std::string*, Digest>> aside;
  {
    std::shared_lock<std::shared_mutex> l(existsMu);
    for (const std::string& k : keys) {
      Digest d;
      if (!digestOfKey(k, &d)) return ErrInvalidBlobHash;
      if (existsSet.Contains(d)) {
        result[k] = true;
      } else {
        aside.emplace_back(&k, d);
      }
    }
  }
  std::vector<std::pair<Digest, int64_t>> found;
  for (const auto& [k, d] : aside) {
    if (ctx.Done()) return ctx.Err().error();
    struct stat st {};
    base::Status s = StatPath(BlobPath(*k), &st);
    if (s.ok()) {
      result[*k] = true;
      found.emplace_back(d, st.st_size);
      continue;
    }
    if (fsutil::IsNotExist(s.error())) continue;
    return ClassifyPathError("exists-batch", *k, s).error();
  }
  {
    std::unique_lock<std::shared_mutex> l(existsMu);
    for (const auto& [d, size] : found) noteSize(existsSet, d, size);
  }
  return result;
}

template <class Fn>
base::Status LocalBlobStore::listShards(const std::string& prefix, Fn&& onEntry, std::vector<std::string>* temps,
                                        bool skipUnreadable) {
  const std::string area = BlobDir(baseDir);
  auto shards = ReadDir(area);
  if (!shards.ok()) {
    if (fsutil::IsNotExist(shards.error())) return base::OkStatus();
    return shards.error();
  }
  for (const auto& [name, isDir] : *shards) {
    if (!isDir || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string shard = fsutil::Join(area, name);
    auto entries = ReadDir(shard);
    if (!entries.ok()) {
      // The records of a shard that cannot be read are unknown: a listing
      // that left them out would be taken for the whole store.
      if (skipUnreadable) continue;
      return base::Errorf("list blob shard %s: %w", name, entries.error());
    }
    for (const auto& [ename, eIsDir] : *entries) {
      if (eIsDir) continue;
      std::string key = KeyOfRecordName(ename);
      if (key.empty()) {
        if (temps != nullptr && hasTemporarySuffix(ename)) temps->push_back(fsutil::Join(shard, ename));
        continue;
      }
      onEntry(key, fsutil::Join(shard, ename));
    }
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> LocalBlobStore::List(const base::Context&, const std::string& prefix) {
  std::vector<std::string> out;
  BASE_RETURN_IF_ERROR(listShards(prefix, [&](const std::string& key, const std::string&) { out.push_back(key); }));
  return out;
}

base::Result<std::vector<BlobInfo>> LocalBlobStore::ListWithModTime(const base::Context&, const std::string& prefix) {
  std::vector<BlobInfo> out;
  BASE_RETURN_IF_ERROR(listShards(prefix, [&](const std::string& key, const std::string& path) {
    BlobInfo info;
    info.Hash = key;
    // A record whose stat fails keeps size and time 0: its age is unknown.
    struct stat st {};
    if (env->Stat(path, &st).ok()) {
      info.Size = st.st_size;
      info.ModTime = st.st_mtime;
    }
    out.push_back(std::move(info));
  }));
  return out;
}

base::Status LocalBlobStore::WarmExistsCache(const base::Context&) {
  // With each record's size, so that the size checks of a run read no
  // file of their own.
  // Each shard is read through one descriptor and its records are asked
  // for their sizes relative to it (no path walk per record); the shards
  // are shared out over a few tasks, so that the sizes cost the run (whose
  // walk this overlaps) no more than the listing did.
  const std::string area = BlobDir(baseDir);
  auto shards = ReadDir(area);
  if (!shards.ok()) {
    if (fsutil::IsNotExist(shards.error())) return base::OkStatus();
    return shards.error();
  }
  std::vector<std::string> dirs;
  for (const auto& [name, isDir] : *shards) {
    if (isDir) dirs.push_back(fsutil::Join(area, name));
  }
  const size_t tasks = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kWarmTasks);
  std::vector<std::vector<std::pair<Digest, int64_t>>> found(tasks);
  std::vector<std::vector<std::string>> temps(tasks);
  auto readShards = [&](size_t t) {
    for (size_t i = t; i < dirs.size(); i += tasks) {
      const int fd = ::open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;  // an unreadable shard is skipped, as by List
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        ::close(fd);
        continue;
      }
      while (dirent* e = ::readdir(d)) {
        Digest key;
        if (!digestOfRecordName(e->d_name, &key)) {
          if (hasTemporarySuffix(e->d_name)) temps[t].push_back(fsutil::Join(dirs[i], e->d_name));
          continue;
        }
        struct stat st {};
        const bool sized = ::fstatat(fd, e->d_name, &st, 0) == 0;
        if (sized && S_ISDIR(st.st_mode)) continue;
        found[t].emplace_back(key, sized ? static_cast<int64_t>(st.st_size) : -1);
      }
      ::closedir(d);
    }
  };
  {
    std::vector<std::thread> pool;
    for (size_t t = 1; t < tasks; ++t) pool.emplace_back(readShards, t);
    readShards(0);
    for (auto& th : pool) th.join();
  }
  size_t count = 0;
  for (const auto& f : found) count += f.size();
  std::vector<std::string> seenTemps;
  for (auto& f : temps) std::move(f.begin(), f.end(), std::back_inserter(seenTemps));
  std::unique_lock<std::shared_mutex> l(existsMu);
  existsSet.Reserve(existsSet.size() + count);
  for (const auto& f : found) {
    for (const auto& [k, size] : f) noteSize(existsSet, k, size);
  }
  warmTemporaries = std::move(seenTemps);
  warmed = true;
  return base::OkStatus();
}

base::Result<int64_t> LocalBlobStore::RemoveStaleTemporaries(base::Time before) {
  const int64_t cutoff = before.Add(-kStaleTemporaryAge).UnixMicro() / 1'000'000;
  std::vector<std::string> candidates;
  bool listed = false;
  {
    std::shared_lock<std::shared_mutex> l(existsMu);
    if (warmed) {
      candidates = warmTemporaries;
      listed = true;
    }
  }
  if (!listed) {
    // Temporaries in a shard that cannot be read are left for later.
    BASE_RETURN_IF_ERROR(listShards(
        "", [](const std::string&, const std::string&) {}, &candidates, true));
  }
  int64_t removed = 0;
  for (const auto& path : candidates) removed += removeIfStale(path, cutoff) ? 1 : 0;
  // Manifest saves stage under the process-wide manifest lock: while it is
  // held here, no save of this process has a temporary file.
  std::lock_guard<std::mutex> saving(ManifestWriteMutex());
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(ManifestsDir(baseDir), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".json.zst.") == std::string::npos || !hasTemporarySuffix(name)) continue;
    if (removeIfStale(it->path().string(), cutoff)) ++removed;
  }
  return removed;
}

base::Status LocalBlobStore::Delete(const base::Context&, const std::string& key) {
  Digest d;
  if (!digestOfKey(key, &d)) return ErrInvalidBlobHash;
  std::string path = BlobPath(key);
  if (auto st = env->Unlink(path); !st.ok()) return st;
  std::unique_lock<std::shared_mutex> l(existsMu);
  existsSet.Erase(d);
  return base::OkStatus();
}

}  // namespace ombrel::simple
