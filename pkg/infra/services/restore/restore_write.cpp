// Restore file writing: the worker pool and the verified write of one file.
//
// Each file is written to <name>.tarnel-backup-restore-tmp (the engine
// layout's kRestoreTempSuffix; a short hidden name with that suffix where
// the long one would exceed NAME_MAX) in its folder (created 0600, O_NOFOLLOW),
// checked against its recorded size and SHA-256 (every chunk is also
// checked against its own hash by the decoder), given its mode (& 0777) and
// times on the descriptor, flushed, and renamed over the final name. A failed file leaves neither a temporary nor a
// partial final name; an existing destination is never removed.
//
// The pool has two stages. The file workers (the task's worker count) read,
// decode, check and write each file under its temporary name and give it
// its mode and times; a large file's chunks are read and decoded ahead by
// the run's chunk threads while its worker writes and hashes them in order.
// Every blob held in memory, a whole file's or a chunk read ahead, counts
// against the task's one byte budget (RestoreServiceDeps::MemoryBudget):
// its record until decoded, its plaintext until written.
// A written file then waits in a bounded queue for the flush stage, which
// makes it durable, renames it into place and waits until the rename is
// durable too. A file counts as restored only once its rename, and every
// folder this run created on its way, has been synced.
//
// The flush stage gathers syncs in one of two ways:
// - Where the destination's file system makes all of its files durable at
//   a syncfs (ext4, XFS, Btrfs, ...), syncs go in rounds: one syncfs makes
//   the files written since the last round durable (each then checked for
//   its own write errors) and the renames of the last round durable; each
//   synced file is then renamed. A round takes whatever was written while
//   the one before it ran, so the device flushes once per round instead of
//   once per file. A failed syncfs falls back, for its round, to the fsync
//   of each file and folder, and so does a file below a mount point inside
//   the destination (another file system, which the root's syncfs misses).
// - Elsewhere, flush threads fsync each file, rename it and ask for its
//   folder's sync. Folder syncs are group commits: a sync covers every name
//   its folder received before it started, so the renames of many files
//   into one folder share one fsync.
// Outside mode "overwrite" the rename never replaces a name that appeared
// since the selection: such a file fails and the name keeps what it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/sha256.h"
#include "pkg/base/task.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/infra/services/restore/restore_folder_sync.h"
#include "pkg/infra/services/restore/restore_progress.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::services {

namespace {

constexpr int64_t kStreamThreshold = 52'428'800;  // 50 MiB
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Flushes in flight per task: a file's fsync mostly waits on the device,
// and the journal commits the flushes of many files together.
constexpr int kFlushThreads = 16;
// Written files waiting for a flush thread (each holds one descriptor).
constexpr size_t kFlushQueue = 64;
// Written files waiting for the next round of a gathered sync: a round
// takes at most this many descriptors.
constexpr size_t kRoundQueue = 256;
// Threads that check, close and rename the files of a synced round.
constexpr int kRoundThreads = 4;
// Chunks of one large file read and decoded ahead of its writer: at most
// this many, as far as the task's memory budget allows (always at least one).
constexpr size_t kChunkWindow = 8;
constexpr int64_t kDefaultMemoryBudget = int64_t{64} << 20;

// Blob names are 64 lower-case hexadecimal digits; nothing else becomes a
// path or an object key.
base::Status validateBlobName(std::string_view hash) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return ombrel::simple::ErrInvalidBlobHash;
  return base::OkStatus();
}

std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string leafOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The longest name of one folder entry.
constexpr size_t kNameMax = NAME_MAX;

// A short temporary name beside rel (see TempFile): the first bytes of the
// name, cut before a UTF-8 continuation byte, this process's random token
// and a counter, then the suffix.
std::string shortTempName(const std::string& rel) {
  static const std::string token = [] {
    auto b = base::RandomBytes(4);
    return b.ok() ? base::HexEncode(*b) : base::Format("%d", static_cast<int64_t>(::getpid()));
  }();
  static std::atomic<uint64_t> counter{0};
  const std::string leaf = leafOf(rel);
  size_t keep = std::min<size_t>(leaf.size(), 16);
  while (keep > 0 && keep < leaf.size() && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;
  std::string name = "." + leaf.substr(0, keep) + "." + token + base::Format("%d", counter.fetch_add(1)) +
                     std::string(ombrel::simple::kRestoreTempSuffix);
  const std::string dir = parentOf(rel);
  return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

// The types held by RestoreService's own nested types live in a named
// namespace: members of anonymous-namespace types would give those nested
// types internal linkage.
namespace restorewrite {

// The temporary file of one restore, removed unless it was renamed.
//
// Its name is the final name with kRestoreTempSuffix, or, where that would
// not fit a folder entry (NAME_MAX), a short hidden name in the same folder:
// "." + up to 16 bytes of the name + "." + this process's token and a
// counter + the suffix. The short name is created exclusively (a name that
// is taken is never reused: the next counter is tried), and both forms end
// in the suffix, so scans and restores still know them as residue.
class TempFile {
 public:
  TempFile(const platform::ConfinedRoot& root, const std::string& finalRel) : root_(root) {
    if (leafOf(finalRel).size() + ombrel::simple::kRestoreTempSuffix.size() <= kNameMax) {
      rel_ = finalRel + std::string(ombrel::simple::kRestoreTempSuffix);
    } else {
      finalRel_ = finalRel;
    }
  }
  ~TempFile() {
    fd_ = platform::UniqueFd();
    if (!kept_ && !rel_.empty()) (void)root_.Unlink(rel_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  base::Status Create() {
    if (finalRel_.empty()) {
      auto fd = root_.OpenFile(rel_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!fd.ok()) return fd.error();
      fd_ = std::move(*fd);
      return base::OkStatus();
    }
    base::Status last;
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string rel = shortTempName(finalRel_);
      auto fd = root_.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd.ok()) {
        rel_ = std::move(rel);
        fd_ = std::move(*fd);
        return base::OkStatus();
      }
      last = fd.error();
    }
    return last;
  }
  int fd() const { return fd_.get(); }
  const std::string& rel() const { return rel_; }
  // Mode and times on the descriptor.
  base::Status SetAttributes(const restore::FileToRestore& f) {
    BASE_RETURN_IF_ERROR(platform::SetFileMode(fd_.get(), f.Mode));
    if (f.Mtime > 0) {
      if (auto st = platform::SetFileTimes(fd_.get(), base::Time::FromUnixMicro(f.Mtime)); !st.ok()) {
        base::Log().Warn("set mtime failed", {{"component", "restore"}, {"error", st.error()}, {"path", f.DestPath}});
      }
    }
    return base::OkStatus();
  }
  // Flushed on its own, closed.
  base::Status SyncAndClose() {
    BASE_RETURN_IF_ERROR(platform::SyncFd(fd_.get()));
    return fd_.Close();
  }
  // Closed after a file-system sync, failing when a write of this file
  // failed, so that the sync is known to have covered it.
  base::Status CheckAndClose() {
    BASE_RETURN_IF_ERROR(platform::WaitWriteback(fd_.get()));
    return fd_.Close();
  }
  void Keep() { kept_ = true; }
  bool kept() const { return kept_; }

 private:
  const platform::ConfinedRoot& root_;
  std::string rel_;       // the temporary's name, once known
  std::string finalRel_;  // set when the short form is used
  platform::UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace restorewrite

namespace {

// The device of an open file, or of the root's folder.
std::optional<dev_t> deviceOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::optional<dev_t> deviceOf(const platform::ConfinedRoot& root) {
  auto fd = root.OpenDir("");
  if (!fd.ok()) return std::nullopt;
  return deviceOfFd(fd->get());
}

// Puts the temporary file tmp in place of f's final name. Outside mode
// "overwrite" a name that appeared since the selection is kept: the move
// fails with ErrExist in its chain instead.
base::Status commitName(const platform::ConfinedRoot& root, const std::string& tmp, const restore::FileToRestore& f) {
  if (f.Overwrite) return root.Rename(tmp, f.RelPath);
  auto dir = root.OpenDir(parentOf(f.RelPath));
  if (!dir.ok()) return dir.error();
  return ombrel::fsutil::MoveFileNoReplaceAt(dir->get(), leafOf(tmp), dir->get(), leafOf(f.RelPath));
}

}  // namespace

namespace restorewrite {

// Threads that run queued jobs; the destructor runs what is queued, then
// joins. Jobs must not throw.
class JobThreads {
 public:
  explicit JobThreads(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (auto job = jobs_.Receive()) (*job)();
      });
    }
  }
  ~JobThreads() {
    jobs_.Close();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::function<void()> job) { jobs_.Send(std::move(job)); }

 private:
  base::Channel<std::function<void()>> jobs_{1024};
  std::vector<std::thread> threads_;
};

}  // namespace restorewrite

using restorewrite::JobThreads;
using restorewrite::TempFile;

// One file written under its temporary name, and the folder names its
// durability depends on besides its own rename.
struct RestoreService::StagedFile {
  const restore::FileToRestore* file = nullptr;
  std::string dir;
  std::unique_ptr<TempFile> tmp;
  std::vector<FolderTicket> needs;
  // On the root's own file system: a syncfs of the root covers it (a file
  // below a mount point inside the destination is synced on its own).
  bool onRootFs = false;
};

// A member type of the run, so in a named namespace: a member of an
// anonymous-namespace type would give the run internal linkage.
namespace restorewrite {

// Blob buffers handed back after use, so that the next blob is read,
// decrypted and decompressed into memory already mapped and warm instead of
// into fresh pages that are zeroed first. Buffers are reserved in size
// classes so that one serves every later blob of its class. Keeps at most
// kMaxFree buffers of at most kMaxKept bytes each, and at most the bytes
// given at construction in all.
class BlobBuffers {
 public:
  // Keeps buffers of at most maxKeptBytes capacity in all.
  explicit BlobBuffers(size_t maxKeptBytes) : maxKeptBytes_(maxKeptBytes) {}
  // The smallest kept buffer with room for want bytes, else a new one with
  // room for want's class (reserved, not filled).
  base::Bytes Take(size_t want) {
    const size_t room = sizeClass(want);
    {
      std::lock_guard lk(mu_);
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].capacity() >= want && (best == free_.size() || free_[i].capacity() < free_[best].capacity())) {
          best = i;
        }
      }
      if (best < free_.size()) {
        base::Bytes b = std::move(free_[best]);
        free_[best] = std::move(free_.back());
        free_.pop_back();
        kept_ -= b.capacity();
        return b;
      }
    }
    base::Bytes b;
    b.reserve(room);
    return b;
  }
  void Give(base::Bytes b) {
    if (b.capacity() == 0 || b.capacity() > kMaxKept) return;
    std::lock_guard lk(mu_);
    if (free_.size() >= kMaxFree || kept_ + b.capacity() > maxKeptBytes_) return;
    kept_ += b.capacity();
    free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxFree = 32;
  static constexpr size_t kSmallStep = 64 << 10;
  static constexpr size_t kLargeStep = 1 << 20;
  static constexpr size_t kMaxKept = 17 * kLargeStep;  // the class of the largest chunk's record
  static size_t sizeClass(size_t n) {
    const size_t step = n <= kLargeStep ? kSmallStep : kLargeStep;
    return (n + step - 1) / step * step;
  }
  const size_t maxKeptBytes_;
  std::mutex mu_;
  std::vector<base::Bytes> free_;  // guarded by mu_
  size_t kept_ = 0;                // capacity of free_, guarded by mu_
};

// The bytes of blobs a task may hold in memory at once. Takers are served
// in the order they asked; a take larger than the whole budget goes once
// nothing else is held, so every blob can be read.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  // Waits for its turn and for n bytes to fit.
  void Acquire(int64_t n) {
    std::unique_lock lk(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket && fits(n); });
    used_ += n;
    ++serving_;
    cv_.notify_all();
  }
  // Takes n bytes only when they fit now and nobody waits for a turn.
  bool TryAcquire(int64_t n) {
    std::lock_guard lk(mu_);
    if (serving_ != next_ || !fits(n)) return false;
    used_ += n;
    return true;
  }
  void Release(int64_t n) {
    if (n <= 0) return;
    std::lock_guard lk(mu_);
    used_ -= n;
    cv_.notify_all();
  }

 private:
  bool fits(int64_t n) const { return used_ == 0 || used_ + n <= limit_; }
  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;      // guarded by mu_
  uint64_t next_ = 0;     // the next ticket handed out, guarded by mu_
  uint64_t serving_ = 0;  // the ticket whose turn it is, guarded by mu_
};

// Bytes taken from a budget, given back in parts or all at once when it
// ends.
class Reservation {
 public:
  Reservation() = default;
  Reservation(ByteBudget& budget, int64_t n) : budget_(&budget), n_(n) {}
  Reservation(Reservation&& o) noexcept : budget_(o.budget_), n_(std::exchange(o.n_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      Release(n_);
      budget_ = o.budget_;
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Reservation() { Release(n_); }
  // Gives back up to n of the bytes still held.
  void Release(int64_t n) {
    n = std::min(n, n_);
    if (n <= 0 || !budget_) return;
    n_ -= n;
    budget_->Release(n);
  }

 private:
  ByteBudget* budget_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace restorewrite

using restorewrite::BlobBuffers;
using restorewrite::ByteBudget;
using restorewrite::Reservation;

namespace {

// Room for the stored form of a blob of n plaintext bytes: the largest
// payload the engine makes of it and a record's header. A whole file
// stored as one blob by an older release may pass the engine's chunk
// limit: it is charged its own size all the same.
size_t blobRoom(int64_t n) {
  const int64_t payload = std::max<int64_t>(n, 0);
  return static_cast<size_t>(payload + payload / 256 + ombrel::simple::kMaxBlobRecordOverhead);
}

// A buffer of the pool, given back on every way out.
class PooledBytes {
 public:
  PooledBytes(BlobBuffers& pool, size_t want) : pool_(pool), b_(pool.Take(want)) {}
  PooledBytes(BlobBuffers& pool, base::Bytes&& b) : pool_(pool), b_(std::move(b)) {}
  ~PooledBytes() { pool_.Give(std::move(b_)); }
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  base::Bytes& operator*() { return b_; }
  base::Bytes* operator->() { return &b_; }

 private:
  BlobBuffers& pool_;
  base::Bytes b_;
};

}  // namespace

// The state the stages of one run share: the destination root, the folders
// made so far, the folder group commits and the chunk threads.
class RestoreService::WriteRun {
 public:
  // Buffers given back stay in the pool up to half the budget.
  WriteRun(const platform::ConfinedRoot& root, int64_t memoryBudget)
      : root_(root), budget_(memoryBudget), buffers_(static_cast<size_t>(memoryBudget / 2)) {}
  const platform::ConfinedRoot& root() const { return root_; }

  // Makes the folder rel (once per run; others asking meanwhile wait) and
  // returns the tickets of the names this run created on its way.
  base::Result<std::vector<FolderTicket>> EnsureDir(const std::string& rel) {
    if (rel.empty()) return std::vector<FolderTicket>{};
    std::unique_lock lk(dirMu_);
    for (;;) {
      auto [it, fresh] = dirs_.try_emplace(rel);
      if (fresh) break;
      if (it->second.ready) return it->second.needs;
      dirCv_.wait(lk);  // made by another worker; a failure drops the entry and we try ourselves
    }
    lk.unlock();
    auto made = makeDir(rel);
    lk.lock();
    if (made.ok()) {
      auto& d = dirs_[rel];
      d.ready = true;
      d.needs = *made;
    } else {
      dirs_.erase(rel);
    }
    dirCv_.notify_all();
    return made;
  }

  FolderSyncGroup& syncs() { return syncs_; }
  BlobBuffers& buffers() { return buffers_; }
  ByteBudget& budget() { return budget_; }

  // The chunk threads, started on first use.
  JobThreads& chunkThreads() {
    std::call_once(chunkOnce_, [&] {
      const int n = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
      chunks_ = std::make_unique<JobThreads>(n);
    });
    return *chunks_;
  }

 private:
  struct Dir {
    bool ready = false;
    std::vector<FolderTicket> needs;
  };
  base::Result<std::vector<FolderTicket>> makeDir(const std::string& rel) {
    auto needs = BASE_TRY(EnsureDir(parentOf(rel)));
    std::vector<std::string> created;
    BASE_RETURN_IF_ERROR(root_.MkdirAll(rel, 0755, &created));
    for (const auto& c : created) needs.push_back(syncs_.Entered(parentOf(c)));
    return needs;
  }

  const platform::ConfinedRoot& root_;
  std::mutex dirMu_;
  std::condition_variable dirCv_;
  std::unordered_map<std::string, Dir> dirs_;  // guarded by dirMu_
  FolderSyncGroup syncs_{[this](const std::string& dir) { return root_.SyncDir(dir); }};
  ByteBudget budget_;    // before the chunk threads, whose jobs hold reservations
  BlobBuffers buffers_;  // before the chunk threads, which use it to the end
  std::once_flag chunkOnce_;
  std::unique_ptr<JobThreads> chunks_;
};

void RestoreService::restoreFilesConcurrent(const base::Context& ctx, const std::string& id,
                                            const std::vector<restore::FileToRestore>& files, const std::string& repo,
                                            const platform::ConfinedRoot& root) {
  int workers = d_.Workers;
  if (workers <= 0) workers = std::thread::hardware_concurrency() < 2 ? 2 : 4;
  workers = std::min<int>(workers, static_cast<int>(std::max<size_t>(files.size(), 1)));
  Progress p;
  auto record = [&](const restore::FileToRestore& f, const base::Status& st, bool cancelled) {
    std::lock_guard pl(p.mu);
    if (st.ok()) {
      ++p.restoredFiles;
      p.restoredBytes = base::SaturatingAdd(p.restoredBytes, f.Size);
    } else {
      ++p.failedFiles;
    }
    {
      std::lock_guard lk(mu_);
      if (!st.ok()) {
        auto& t = tasks_[id];
        t.Errors.push_back({f.RelPath, st.message(), cancelled ? "cancel" : "write"});
        // The first file that failed says why the task did.
        if (t.ErrorKind.empty()) t.ErrorKind = cancelled ? std::string(errkind::kCancelled) : errkind::Of(st);
      }
    }
    // Cancelled files count too, so that restored + failed reaches the
    // selected count once the run has wound down.
    publish(id, p, cancelled ? std::string() : f.RelPath);
  };
  auto panicked = [](const std::string& what) { return base::Error("internal restore panic: " + what); };

  // Declared before the stages so that it outlives every thread using it.
  WriteRun run(root, d_.MemoryBudget > 0 ? d_.MemoryBudget : kDefaultMemoryBudget);
  const std::optional<dev_t> rootDev = deviceOf(root);
  const bool gathered = d_.Sync == RestoreSyncMode::kAuto && rootDev && root.FilesystemSyncCoversFiles();
  base::Channel<std::unique_ptr<StagedFile>> staged(gathered ? kRoundQueue : kFlushQueue);
  // A renamed file waits for its folder's sync, and those of the folders
  // this run made on its way, before it counts as restored.
  auto whenFoldersSynced = [&](std::unique_ptr<StagedFile> sf) {
    const restore::FileToRestore& f = *sf->file;
    sf->needs.push_back(run.syncs().Entered(sf->dir));
    run.syncs().WhenDurable(sf->needs, [&record, &f](base::Status synced) { record(f, synced, false); });
  };
  // The flush stage of file systems without a trusted syncfs: fsync,
  // rename, then the folder syncs.
  auto flush = [&] {
    while (auto s = staged.Receive()) {
      StagedFile& sf = **s;
      const restore::FileToRestore& f = *sf.file;
      base::Status st;
      auto panic = base::CatchPanic([&] {
        if (auto fin = sf.tmp->SyncAndClose(); !fin.ok()) {
          st = base::Errorf("close temp file: %w", fin.error());
          return;
        }
        if (auto mv = commitName(root, sf.tmp->rel(), f); !mv.ok()) {
          st = base::Errorf("rename: %w", mv.error());
          return;
        }
        sf.tmp->Keep();
        whenFoldersSynced(std::move(*s));
      });
      if (panic) st = panicked(*panic);
      if (!st.ok()) record(f, st, false);
    }
  };
  // The gathered flush stage: rounds of one syncfs each (see the top of
  // this file). Runs on one thread; the files of a synced round are
  // checked, closed and renamed by the round threads.
  auto rounds = [&] {
    JobThreads helpers(kRoundThreads);
    std::vector<std::unique_ptr<StagedFile>> renamed;  // renamed since the last sync began
    bool open = true;
    while (open || !renamed.empty()) {
      std::vector<std::unique_ptr<StagedFile>> batch;
      if (open && renamed.empty()) {
        if (auto s = staged.Receive()) {
          batch.push_back(std::move(*s));
        } else {
          open = false;
        }
      }
      while (auto s = staged.TryReceive()) batch.push_back(std::move(*s));
      if (batch.empty() && renamed.empty()) continue;
      std::vector<std::unique_ptr<StagedFile>> waiting = std::move(renamed);
      renamed.clear();
      const base::Status synced = root.SyncFilesystem();
      // The last round's renames are durable with this sync; without it,
      // and below a mount point, their folders are synced one by one.
      for (auto& sf : waiting) {
        if (synced.ok() && sf->onRootFs) {
          record(*sf->file, base::OkStatus(), false);
        } else {
          whenFoldersSynced(std::move(sf));
        }
      }
      base::WaitGroup roundDone;
      roundDone.Add(static_cast<int>(batch.size()));
      for (auto& slot : batch) {
        helpers.Submit([&, sf = slot.get()] {
          const restore::FileToRestore& f = *sf->file;
          base::Status st;
          auto panic = base::CatchPanic([&] {
            // After a clean syncfs a file's own write errors still fail it;
            // after a failed one, or below a mount point, its own fsync
            // decides.
            auto fin = synced.ok() && sf->onRootFs ? sf->tmp->CheckAndClose() : sf->tmp->SyncAndClose();
            if (!fin.ok()) {
              st = base::Errorf("close temp file: %w", fin.error());
              return;
            }
            if (auto mv = commitName(root, sf->tmp->rel(), f); !mv.ok()) {
              st = base::Errorf("rename: %w", mv.error());
              return;
            }
            sf->tmp->Keep();
          });
          if (panic) st = panicked(*panic);
          if (!st.ok()) record(f, st, false);
          roundDone.Done();
        });
      }
      roundDone.Wait();
      for (auto& sf : batch) {
        if (sf->tmp->kept()) renamed.push_back(std::move(sf));
      }
    }
  };
  // Dispatch: at most half the workers (at least one) stream large files
  // while small ones are left, so that the small files' flushes overlap the
  // large files' reading and writing instead of waiting behind them.
  std::vector<size_t> small, large;
  for (size_t i = 0; i < files.size(); ++i) {
    (files[i].Size >= kStreamThreshold || !files[i].Chunks.empty() ? large : small).push_back(i);
  }
  const int largeCap = std::max(1, workers / 2);
  std::mutex dispatchMu;
  size_t nextSmall = 0, nextLarge = 0;
  int largeBusy = 0;  // guarded by dispatchMu, as are the two cursors
  auto take = [&](bool* isLarge) -> std::optional<size_t> {
    std::lock_guard lk(dispatchMu);
    const bool smallLeft = nextSmall < small.size();
    *isLarge = nextLarge < large.size() && (largeBusy < largeCap || !smallLeft);
    if (*isLarge) {
      ++largeBusy;
      return large[nextLarge++];
    }
    if (smallLeft) return small[nextSmall++];
    return std::nullopt;
  };
  auto work = [&] {
    for (;;) {
      bool isLarge = false;
      auto i = take(&isLarge);
      if (!i) return;
      struct LargeDone {
        std::mutex& mu;
        int& busy;
        bool large;
        ~LargeDone() {
          if (!large) return;
          std::lock_guard lk(mu);
          --busy;
        }
      } largeDone{dispatchMu, largeBusy, isLarge};
      const auto& f = files[*i];
      if (ctx.Done()) {
        record(f, base::Error("cancelled"), true);
        continue;
      }
      base::Result<std::unique_ptr<StagedFile>> r = base::Error("");
      auto panic = base::CatchPanic([&] { r = restoreFile(ctx, id, repo, run, f); });
      if (panic) r = panicked(*panic);
      if (!r.ok()) {
        record(f, r.error(), false);
        continue;
      }
      if (auto st = (*r)->tmp->SetAttributes(f); !st.ok()) {
        record(f, base::Errorf("close temp file: %w", st.error()), false);
        continue;
      }
      if (gathered) (*r)->onRootFs = deviceOfFd((*r)->tmp->fd()) == rootDev;
      staged.Send(std::move(*r));
    }
  };
  std::vector<std::thread> flushers;
  if (gathered) {
    if (!files.empty()) flushers.emplace_back(rounds);
  } else {
    for (int i = 0; i < kFlushThreads && static_cast<size_t>(i) < files.size(); ++i) flushers.emplace_back(flush);
  }
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  staged.Close();
  // Every file is accounted for once the flushers are done: the last sync
  // a file waits for runs on a flusher.
  for (auto& t : flushers) t.join();
}

base::Status RestoreService::readBlob(const base::Context& ctx, const std::string& id, const std::string& repo,
                                      const std::string& hash, base::Bytes& blob, base::Bytes& spare) {
  if (!d_.Blobs) return base::Error("blob access not configured");
  return d_.Blobs->readBlobInto(ctx, id, repo, hash, blob, spare);
}

base::Result<std::unique_ptr<RestoreService::StagedFile>> RestoreService::restoreFile(const base::Context& ctx,
                                                                                      const std::string& id,
                                                                                      const std::string& repo,
                                                                                      WriteRun& run,
                                                                                      const restore::FileToRestore& f) {
  auto out = std::make_unique<StagedFile>();
  out->file = &f;
  out->dir = parentOf(f.RelPath);
  {
    auto needs = run.EnsureDir(out->dir);
    if (!needs.ok()) return base::Errorf("create dir: %w", needs.error());
    out->needs = std::move(*needs);
  }
  // Hostile records: a negative size, or chunks whose sizes are negative or
  // do not add up, fail before anything is read or allocated.
  int64_t chunkSum = 0;
  bool chunkSizesBad = false;
  for (const auto& c : f.Chunks) {
    if (c.Size < 0 || __builtin_add_overflow(chunkSum, c.Size, &chunkSum)) chunkSizesBad = true;
  }
  if (f.Size < 0 || chunkSizesBad || (!f.Chunks.empty() && chunkSum != f.Size)) {
    return base::Errorf("size mismatch for %s: expected %d, got %d", f.RelPath, f.Size, chunkSizesBad ? -1 : chunkSum);
  }

  out->tmp = std::make_unique<TempFile>(run.root(), f.RelPath);
  TempFile& tmp = *out->tmp;

  if (f.Size == 0 || f.Hash == kEmptySha256) {
    if (auto st = tmp.Create(); !st.ok()) return base::Errorf("write temp file: %w", st.error());
    return out;
  }

  if (f.Size < kStreamThreshold && f.Chunks.empty()) {
    if (auto st = validateBlobName(f.Hash); !st.ok())
      return base::Errorf("invalid content hash for %s: %w", f.RelPath, st.error());
    // The decoder checks the plaintext against the blob's name, which is
    // the file's content hash: what it returns is the recorded content.
    // The record and the plaintext count against the task's budget; the
    // record's share goes back once the blob is decoded.
    const size_t room = blobRoom(f.Size);
    run.budget().Acquire(2 * static_cast<int64_t>(room));
    Reservation held(run.budget(), 2 * static_cast<int64_t>(room));
    PooledBytes data(run.buffers(), room);
    {
      PooledBytes spare(run.buffers(), room);
      if (auto st = readBlob(ctx, id, repo, f.Hash, *data, *spare); !st.ok()) {
        return base::Errorf("read blob %s: %w", f.Hash, st.error());
      }
    }
    held.Release(static_cast<int64_t>(room));
    if (static_cast<int64_t>(data->size()) != f.Size) {
      return base::Errorf("size mismatch for %s: expected %d, got %d", f.RelPath, f.Size,
                          static_cast<int64_t>(data->size()));
    }
    if (auto st = tmp.Create(); !st.ok()) return base::Errorf("write temp file: %w", st.error());
    if (auto st = platform::WriteAll(tmp.fd(), data->data(), data->size()); !st.ok()) {
      return base::Errorf("write temp file: %w", st.error());
    }
    return out;
  }

  // Streaming: the chunk threads read and decode a window of chunks ahead
  // into buffers of the run's pool; this worker writes them in order while
  // its hash thread feeds them, one chunk at a time, to the file's SHA-256.
  if (auto st = tmp.Create(); !st.ok()) return base::Errorf("create temp file: %w", st.error());
  std::vector<snapshot::ChunkRef> pieces = f.Chunks;
  if (pieces.empty()) pieces.push_back({0, f.Size, f.Hash});
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // set once, under mu, with st and data
    base::Status st;
    base::Bytes data;  // the chunk's checked plaintext when st is ok
    // The chunk's share of the task's budget: its record until decoded,
    // then its plaintext until written.
    Reservation held;
  };
  // Chunks still queued when this file fails are skipped, not read.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } abandonOnExit{abandoned};
  std::deque<std::shared_ptr<Slot>> window;
  size_t ahead = 0;
  // The next chunk joins the window when the task's budget has room for its
  // record and plaintext; with the window empty this worker waits for room,
  // holding nothing else, so the front chunk of every window can always be
  // read.
  auto fill = [&] {
    while (ahead < pieces.size() && window.size() < kChunkWindow) {
      const size_t room = blobRoom(pieces[ahead].Size);
      const int64_t cost = 2 * static_cast<int64_t>(room);
      if (window.empty()) {
        run.budget().Acquire(cost);
      } else if (!run.budget().TryAcquire(cost)) {
        break;
      }
      auto slot = std::make_shared<Slot>();
      slot->held = Reservation(run.budget(), cost);
      const std::string hash = pieces[ahead].Hash;
      // An invalid name is reported in order below; nothing is read for it.
      if (validateBlobName(hash).ok()) {
        run.chunkThreads().Submit([this, &ctx, &id, &repo, &run, hash, room, slot, abandoned] {
          base::Status st = base::Error("abandoned");
          base::Bytes data = run.buffers().Take(room);
          if (!abandoned->load()) {
            PooledBytes spare(run.buffers(), room);
            auto panic = base::CatchPanic([&] { st = readBlob(ctx, id, repo, hash, data, *spare); });
            if (panic) st = base::Error("internal restore panic: " + *panic);
          }
          if (!st.ok()) run.buffers().Give(std::move(data));
          // The record is gone once decoded: only the plaintext stays held.
          slot->held.Release(static_cast<int64_t>(room));
          std::lock_guard lk(slot->mu);
          slot->st = std::move(st);
          slot->data = std::move(data);
          slot->done = true;
          slot->cv.notify_all();
        });
      }
      window.push_back(std::move(slot));
      ++ahead;
    }
  };
  base::Sha256Stream sum;
  int64_t total = 0;
  for (const auto& piece : pieces) {
    fill();
    std::shared_ptr<Slot> slot = std::move(window.front());
    window.pop_front();
    if (auto st = validateBlobName(piece.Hash); !st.ok()) {
      return base::Errorf("invalid chunk hash for %s: %w", f.RelPath, st.error());
    }
    {
      std::unique_lock lk(slot->mu);
      slot->cv.wait(lk, [&] { return slot->done; });
    }
    if (!slot->st.ok()) return base::Errorf("read chunk %s: %w", piece.Hash, slot->st.error());
    PooledBytes data(run.buffers(), std::move(slot->data));
    // The chunk is hashed on a task of its own while it is written; neither
    // changes it, and the task ends before the buffer goes back to the pool.
    base::WaitGroup hashing;
    hashing.Go(ctx, [&sum, chunk = base::ByteView(*data)](const base::Context&) { sum.Update(chunk); });
    auto written = platform::WriteAll(tmp.fd(), data->data(), data->size());
    hashing.Wait();
    if (!written.ok()) return base::Errorf("write chunk: %w", written.error());
    // The device writes this chunk while the next ones are decoded, so the
    // file's flush does not start from a gigabyte of dirty pages.
    platform::StartWriteback(tmp.fd(), total, static_cast<int64_t>(data->size()));
    total += static_cast<int64_t>(data->size());
    if (total > f.Size) break;  // already too long: stop reading
  }
  if (total != f.Size) return base::Errorf("size mismatch for %s: expected %d, got %d", f.RelPath, f.Size, total);
  if (sum.HexFinal() != f.Hash) return base::Errorf("hash mismatch for %s", f.RelPath);
  return out;
}

}  // namespace tarnel::services
