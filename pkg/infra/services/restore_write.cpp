// Restore file writing: the worker pool and the verified write of one file.
//
// Each file is written to "<name>.tarnel-backup-restore-tmp" in its folder
// (created 0600, O_NOFOLLOW), checked against its recorded size and SHA-256
// (every chunk is also checked against its own hash by the decoder), given
// its mode (& 0777) and times on the descriptor, flushed, and renamed over
// the final name. A failed file leaves neither a temporary nor a partial
// final name; an existing destination is never removed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/sha256.h"
#include "pkg/base/task.h"
#include "pkg/infra/services/restore_progress.h"
#include "pkg/infra/services/restore_service.h"

namespace tarnel::services {

namespace {

constexpr int64_t kStreamThreshold = 52'428'800;  // 50 MiB
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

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

// The temporary file of one restore, removed unless it was renamed.
class TempFile {
 public:
  TempFile(const platform::ConfinedRoot& root, std::string rel) : root_(root), rel_(std::move(rel)) {}
  ~TempFile() {
    fd_ = platform::UniqueFd();
    if (!kept_) (void)root_.Unlink(rel_);
  }
  base::Status Create() {
    auto fd = root_.OpenFile(rel_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd.ok()) return fd.error();
    fd_ = std::move(*fd);
    return base::OkStatus();
  }
  int fd() const { return fd_.get(); }
  // Mode and times on the descriptor, flushed, closed.
  base::Status Finish(const restore::FileToRestore& f) {
    BASE_RETURN_IF_ERROR(platform::SetFileMode(fd_.get(), f.Mode));
    if (f.Mtime > 0) {
      if (auto st = platform::SetFileTimes(fd_.get(), base::Time::FromUnixMicro(f.Mtime)); !st.ok()) {
        base::Log().Warn("set mtime failed", {{"component", "restore"}, {"error", st.error()}, {"path", f.DestPath}});
      }
    }
    BASE_RETURN_IF_ERROR(platform::SyncFd(fd_.get()));
    return fd_.Close();
  }
  void Keep() { kept_ = true; }

 private:
  const platform::ConfinedRoot& root_;
  std::string rel_;
  platform::UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace

void RestoreService::restoreFilesConcurrent(const base::Context& ctx, const std::string& id,
                                            const std::vector<restore::FileToRestore>& files, const std::string& repo,
                                            const platform::ConfinedRoot& root) {
  int workers = d_.Workers;
  if (workers <= 0) workers = std::thread::hardware_concurrency() < 2 ? 2 : 4;
  workers = std::min<int>(workers, static_cast<int>(std::max<size_t>(files.size(), 1)));
  Progress p;
  std::atomic<size_t> next{0};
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
      if (!st.ok()) tasks_[id].Errors.push_back({f.RelPath, st.message(), cancelled ? "cancel" : "write"});
    }
    // Cancelled files count too, so that restored + failed reaches the
    // selected count once the run has wound down.
    publish(id, p, cancelled ? std::string() : f.RelPath);
  };
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      const auto& f = files[i];
      if (ctx.Done()) {
        record(f, base::Error("cancelled"), true);
        continue;
      }
      base::Status st;
      auto panic = base::CatchPanic([&] { st = restoreFile(ctx, id, repo, root, f, p); });
      if (panic) st = base::Error("internal restore panic: " + *panic);
      record(f, st, false);
    }
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Each folder once, after its last rename, before the task ends.
  for (const auto& dir : p.renamedDirs) {
    if (auto st = root.SyncDir(dir); !st.ok()) {
      base::Log().Warn("restore: folder sync failed", {{"component", "restore"}, {"dir", dir}, {"error", st.error()}});
    }
  }
}

base::Result<base::Bytes> RestoreService::readBlob(const base::Context& ctx, const std::string& id,
                                                   const std::string& repo, const std::string& hash) {
  if (!d_.Blobs) return base::Error("blob access not configured");
  return d_.Blobs->readBlob(ctx, id, repo, hash);
}

base::Status RestoreService::restoreFile(const base::Context& ctx, const std::string& id, const std::string& repo,
                                         const platform::ConfinedRoot& root, const restore::FileToRestore& f,
                                         Progress& p) {
  const std::string dir = parentOf(f.RelPath);
  if (!dir.empty()) {
    if (auto st = root.MkdirAll(dir, 0755); !st.ok()) return base::Errorf("create dir: %w", st.error());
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

  const std::string tmpRel = f.RelPath + std::string(restore::kRestoreTempSuffix);
  TempFile tmp(root, tmpRel);
  auto commit = [&]() -> base::Status {
    if (auto st = tmp.Finish(f); !st.ok()) return base::Errorf("close temp file: %w", st.error());
    if (auto st = root.Rename(tmpRel, f.RelPath); !st.ok()) return base::Errorf("rename: %w", st.error());
    tmp.Keep();
    std::lock_guard pl(p.mu);
    p.renamedDirs.insert(dir);
    return base::OkStatus();
  };

  if (f.Size == 0 || f.Hash == kEmptySha256) {
    if (auto st = tmp.Create(); !st.ok()) return base::Errorf("write temp file: %w", st.error());
    return commit();
  }

  if (f.Size < kStreamThreshold && f.Chunks.empty()) {
    if (auto st = validateBlobName(f.Hash); !st.ok())
      return base::Errorf("invalid content hash for %s: %w", f.RelPath, st.error());
    auto data = readBlob(ctx, id, repo, f.Hash);
    if (!data.ok()) return base::Errorf("read blob %s: %w", f.Hash, data.error());
    if (static_cast<int64_t>(data->size()) != f.Size) {
      return base::Errorf("size mismatch for %s: expected %d, got %d", f.RelPath, f.Size,
                          static_cast<int64_t>(data->size()));
    }
    if (base::Sha256Hex(*data) != f.Hash) return base::Errorf("hash mismatch for %s", f.RelPath);
    if (auto st = tmp.Create(); !st.ok()) return base::Errorf("write temp file: %w", st.error());
    if (auto st = platform::WriteAll(tmp.fd(), data->data(), data->size()); !st.ok()) {
      return base::Errorf("write temp file: %w", st.error());
    }
    return commit();
  }

  // Streaming: one piece in memory at a time.
  if (auto st = tmp.Create(); !st.ok()) return base::Errorf("create temp file: %w", st.error());
  std::vector<snapshot::ChunkRef> pieces = f.Chunks;
  if (pieces.empty()) pieces.push_back({0, f.Size, f.Hash});
  base::Sha256Stream sum;
  int64_t total = 0;
  for (const auto& piece : pieces) {
    if (auto st = validateBlobName(piece.Hash); !st.ok()) {
      return base::Errorf("invalid chunk hash for %s: %w", f.RelPath, st.error());
    }
    auto data = readBlob(ctx, id, repo, piece.Hash);
    if (!data.ok()) return base::Errorf("read chunk %s: %w", piece.Hash, data.error());
    if (auto st = platform::WriteAll(tmp.fd(), data->data(), data->size()); !st.ok()) {
      return base::Errorf("write chunk: %w", st.error());
    }
    sum.Update(*data);
    total += static_cast<int64_t>(data->size());
    if (total > f.Size) break;  // already too long: stop reading
  }
  if (total != f.Size) return base::Errorf("size mismatch for %s: expected %d, got %d", f.RelPath, f.Size, total);
  if (sum.HexFinal() != f.Hash) return base::Errorf("hash mismatch for %s", f.RelPath);
  return commit();
}

}  // namespace tarnel::services
