// Small helpers shared by the files of the retention service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/retention/gc_guards.h"

namespace ombrel::simple {
class Manifest;
}

namespace tarnel::retention::internal {

// The service's loggers: "retention" for removals and policies, "gc" for
// the clean-ups that run inside a collection.
inline base::Logger RLog() { return base::Log().With({{"component", "retention"}}); }
inline base::Logger GCLog() { return base::Log().With({{"component", "gc"}}); }

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Calls a lock's release once: at the end of the scope, or earlier when
// called.
class LockReleaser {
 public:
  explicit LockReleaser(ReleaseFunc fn) : fn_(std::move(fn)) {}
  LockReleaser(const LockReleaser&) = delete;
  LockReleaser& operator=(const LockReleaser&) = delete;
  ~LockReleaser() { (*this)(); }
  void operator()() {
    if (fn_) fn_();
    fn_ = nullptr;
  }

 private:
  ReleaseFunc fn_;
};

// Closes a backend or store at the end of the scope; its error is dropped,
// as nothing is left to do with it there.
template <class T>
class CloseOnExit {
 public:
  explicit CloseOnExit(std::shared_ptr<T> p) : p_(std::move(p)) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() {
    if (p_) (void)p_->Close();
  }

 private:
  std::shared_ptr<T> p_;
};

// The text after the last "/" (all of it without one).
inline std::string LastElement(const std::string& key) {
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// The last element of a repository path, trailing slashes ignored.
inline std::string LastPathElement(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return LastElement(p);
}

// A cloud repository (a peer path is none): collected and verified by the
// cloud forms.
inline bool IsCloudCollectionPath(const std::string& path) {
  return repository::IsRemotePath(path) && !repository::IsPeerPath(path);
}

// A snapshot time as the reasons show it: local "YYYY-MM-DD HH:MM:SS".
std::string SnapshotStamp(int64_t micros);

// The hashes of a manifest in directory and file order (chunks, or the
// content hash of a file without chunks) and their plaintext sizes.
void ManifestHashes(const ombrel::simple::Manifest& m, std::vector<std::string>* hashes,
                    std::map<std::string, int64_t>* sizes);

// The repository locks one run took; all released when it ends.
struct HeldLocks {
  std::vector<ReleaseFunc> releases;
  HeldLocks() = default;
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;
  ~HeldLocks() {
    for (auto& f : releases) f();
  }
};

// The result of a collection run, or its error alone.
inline base::Result<GCResult> RunResult(gcRun&& run) {
  if (!run.err.ok()) return run.err.error();
  return std::move(run.result);
}

// What a deletion step did, taken into the run's result (its errors added
// to those already there).
inline void TakeDeletion(const orphanDeletion& del, GCResult* res) {
  res->OrphanBlobs = del.candidates;
  res->BytesFreed = del.bytesFreed;
  res->DeletedBlobHashes = del.deleted;
  res->Errors.insert(res->Errors.end(), del.errors.begin(), del.errors.end());
  res->LockedOrphans = del.locked;
  res->LockedBytes = del.lockedBytes;
}

// The first 16 characters of a blob hash, for log lines and texts.
inline std::string ShortHash(const std::string& hash) { return hash.substr(0, 16); }

// The texts with `sep` between them.
inline std::string JoinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace tarnel::retention::internal
