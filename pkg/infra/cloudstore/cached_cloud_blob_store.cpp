/*
 * Wraps a cloud blob store with a local index of the hashes the repository is believed to hold, so
 * that most questions about presence need no network call. Uploads go to the backend at once or,
 * in deferred mode, into a cache directory, where they stay pending until UploadPending sends
 * them. The index and the pending list are kept in index.json; a generation check and a random
 * sample decide whether that index may still be believed. indexMu_ guards the index and its
 * generation, pendingMu_ the pending set; code that needs both takes indexMu_ first. Repeated
 * retryable failures make later calls wait or fail early.
 */
#include "pkg/infra/cloudstore/cached_cloud_blob_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_limits.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloudstore/backend_errors.h"

namespace tarnel::cloudstore {

namespace fs = std::filesystem;
using ombrel::simple::ErrInvalidBlobHash;
using ombrel::simple::IsValidBlobHash;

namespace {

constexpr unsigned kDirMode = 0700;

// Used for messages only. A hash shorter than eight characters comes back whole, because substr
// cuts the length to what is there.
std::string shortHash(const std::string& h) { return h.substr(0, 8); }

}  // namespace

// A null clock falls back to the system clock, and the wrapped store is given the same one. Only
// this constructor tolerates a null inner store; the other methods dereference it unchecked.
CachedCloudBlobStore::CachedCloudBlobStore(std::unique_ptr<CloudBlobStore> inner, std::string cacheDir,
                                           std::string repoPath, std::shared_ptr<base::Clock> clock)
    : inner_(std::move(inner)),
      cacheDir_(std::move(cacheDir)),
      repoPath_(std::move(repoPath)),
      clock_(clock ? std::move(clock) : base::SystemClock()) {
  if (inner_) inner_->SetClock(clock_);
}

void CachedCloudBlobStore::SetSourceID(int64_t id) {
  sourceID_ = id;
  inner_->SetSourceID(id);
}

void CachedCloudBlobStore::SetUploadLimiter(std::shared_ptr<ombrel::ratelimit::Limiter> limiter) {
  inner_->SetUploadLimiter(std::move(limiter));
}

std::string CachedCloudBlobStore::indexPath() const { return cacheDir_ + "/index.json"; }

// A hash starting "ab12" lands in qz/ab/ under the cache directory. The hash becomes part of a
// path, so the deferred and streaming writers check its form before calling this.
std::string CachedCloudBlobStore::blobCachePath(const std::string& hash) const {
  return cacheDir_ + "/qz/" + hash.substr(0, 2) + "/" + hash + ".qz";
}

// --- The index file ---

base::Status CachedCloudBlobStore::LoadIndex() {
  std::unique_lock lk(indexMu_);
  return loadLocked();
}

// Needs indexMu_ held exclusively. Every path that returns ok leaves index_ set, which
// EvictFromIndex relies on when it dereferences index_ right after a load. A read error other than
// a missing file is returned and leaves the state as it was.
base::Status CachedCloudBlobStore::loadLocked() {
  Index fresh;
  fresh.repoPath = repoPath_;
  auto data = ombrel::fsutil::ReadFile(indexPath());
  if (!data.ok()) {
    if (ombrel::fsutil::IsNotExist(data.error())) {
      index_ = std::move(fresh);
      gcGeneration_.clear();
      return base::OkStatus();
    }
    return data.error();
  }
  // Decoded into a scratch set: a file that fails part-way leaves nothing.
  auto fail = [&](const base::Error& err) {
    base::Log().Warn("OMBREL cloud index corrupt, rebuilding",
                     {{"source_id", sourceID_}, {"session_id", sessionID_}, {"path", indexPath()}, {"error", err}});
    index_ = Index{repoPath_, {}};
    return base::OkStatus();
  };
  // Parsed with sorted-map objects: an index holds up to millions of hashes,
  // and the insertion-ordered documents of base::Json take quadratic time
  // for that many members.
  const nlohmann::json doc = nlohmann::json::parse(base::AsString(*data), nullptr, false);
  if (doc.is_discarded()) return fail(base::Error("index is not valid JSON"));
  if (!doc.is_object()) return fail(base::Error("index is not a JSON object"));
  std::string path;
  if (auto it = doc.find("repoPath"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail(base::Error("repoPath is not a string"));
    path = it->get<std::string>();
  }
  // An index of another repository (or of none, as an older per-backend
  // index is) would make the sync skip blobs this repository lacks.
  if (path != repoPath_) return fail(base::Errorf("index belongs to repository %q, not %q", path, repoPath_));
  if (auto h = doc.find("hashes"); h != doc.end() && !h->is_null()) {
    if (!h->is_object()) return fail(base::Error("hashes is not an object"));
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!IsValidBlobHash(it.key())) return fail(base::Errorf("invalid hash %q", it.key()));
      // The parsed object is iterated in ascending key order, the order of the set, so the hint at
      // the end is right each time and no insertion has to search the tree.
      fresh.hashes.emplace_hint(fresh.hashes.end(), it.key());
    }
  }
  std::string generation;
  // A missing or non-string generation is no error. It loads as an empty string, which
  // checkGeneration accepts only while the backend has no generation object or an empty
  // generation.
  if (auto it = doc.find("gcGeneration"); it != doc.end() && it->is_string()) generation = it->get<std::string>();
  std::vector<std::string> pend;
  if (auto it = doc.find("pending"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail(base::Error("pending is not an array"));
    for (const auto& v : *it) {
      if (!v.is_string()) return fail(base::Error("pending holds a value that is not a string"));
      pend.push_back(v.get<std::string>());
    }
  }
  size_t pendingCount;
  {
    std::lock_guard pl(pendingMu_);
    for (const auto& p : pend) {
      // A bad entry is skipped here, while a bad entry under "hashes" rejects the whole file. The
      // form is checked before the hash is used in a path.
      if (!IsValidBlobHash(p)) continue;
      std::error_code ec;
      // A pending entry counts only while its cached file exists, because UploadPending has no
      // other source for the bytes.
      if (fs::is_regular_file(blobCachePath(p), ec)) pending_.insert(p);
    }
    // Pending blobs still await their upload, so the index must not claim them. The set may
    // already hold blobs deferred before this load; these are removed too.
    for (const auto& p : pending_) fresh.hashes.erase(p);
    pendingCount = pending_.size();
  }
  base::Log().Info("OMBREL cloud index loaded", {{"source_id", sourceID_},
                                                 {"session_id", sessionID_},
                                                 {"repo", cacheDir_},
                                                 {"hashes", fresh.hashes.size()},
                                                 {"pending", pendingCount}});
  index_ = std::move(fresh);
  gcGeneration_ = std::move(generation);
  return base::OkStatus();
}

// The test for index_ runs under the exclusive lock, so concurrent callers load the file once.
// After a failed read index_ stays unset: Exists then asks the backend, and the next call here
// tries again.
void CachedCloudBlobStore::EnsureIndexLoaded(const base::Context&) {
  std::unique_lock lk(indexMu_);
  if (index_) return;
  if (auto st = loadLocked(); !st.ok()) {
    base::Log().Warn(
        "OMBREL cloud index load failed",
        {{"source_id", sourceID_}, {"session_id", sessionID_}, {"repo", cacheDir_}, {"error", st.error()}});
  }
}

base::Status CachedCloudBlobStore::FlushIndex() {
  std::unique_lock lk(indexMu_);
  return saveLocked();
}

// Needs indexMu_ held by the caller. With no index loaded it writes nothing and returns ok, which
// keeps an existing file from being replaced by an empty one.
base::Status CachedCloudBlobStore::saveLocked() {
  if (!index_) return base::OkStatus();
  // Written as text: the members in their fixed order, the hashes (valid
  // hexadecimal, nothing to escape) in ascending order from the set.
  std::string text = R"({"version":1,"repoPath":)" + base::JsonEncode(base::Json(index_->repoPath)) +
                     R"(,"updatedAt":)" + base::JsonEncode(base::Json(clock_->Now().Local().FormatRFC3339())) +
                     R"(,"gcGeneration":)" + base::JsonEncode(base::Json(gcGeneration_)) + R"(,"hashes":{)";
  // Only a size estimate: a 64-character hash takes 72 bytes, namely a comma, two quotes, the hash
  // and the five characters of ":true".
  text.reserve(text.size() + index_->hashes.size() * 72 + 64);
  bool first = true;
  for (const auto& h : index_->hashes) {
    if (!IsValidBlobHash(h)) continue;
    text += first ? "\"" : ",\"";
    text += h;
    text += "\":true";
    first = false;
  }
  text += '}';
  {
    std::lock_guard pl(pendingMu_);
    // The member is left out when nothing is pending; loadLocked reads its absence as an empty
    // list.
    if (!pending_.empty()) {
      text +=
          R"(,"pending":)" + base::JsonEncode(base::Json(std::vector<std::string>(pending_.begin(), pending_.end())));
    }
  }
  text += '}';
  if (auto st = ombrel::fsutil::MkdirAll(cacheDir_, kDirMode); !st.ok()) return st;
  return ombrel::fsutil::WriteFileAtomic(indexPath(), base::AsBytes(text));
}

bool CachedCloudBlobStore::IndexHolds(const std::string& hash) const {
  std::shared_lock lk(indexMu_);
  return index_ && index_->hashes.count(hash) > 0;
}

size_t CachedCloudBlobStore::IndexHashCount() const {
  std::shared_lock lk(indexMu_);
  return index_ ? index_->hashes.size() : 0;
}

// Does nothing while no index is loaded. A failed save is only logged, since the caller is already
// returning the upload's own error.
void CachedCloudBlobStore::dropFromIndex(const std::string& hash, bool save) {
  std::unique_lock lk(indexMu_);
  if (!index_) return;
  index_->hashes.erase(hash);
  if (save) {
    if (auto st = saveLocked(); !st.ok()) {
      base::Log().Warn(
          "OMBREL cloud index save failed",
          {{"source_id", sourceID_}, {"session_id", sessionID_}, {"repo", cacheDir_}, {"error", st.error()}});
    }
  }
}

void CachedCloudBlobStore::EvictFromIndex(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  std::unique_lock lk(indexMu_);
  // The index is loaded first if necessary, so that the save below writes back the remaining
  // hashes. If the load fails, nothing is changed.
  if (!index_ && !loadLocked().ok()) return;
  for (const auto& h : hashes) index_->hashes.erase(h);
  if (auto st = saveLocked(); !st.ok()) {
    base::Log().Warn(
        "OMBREL cloud index save failed",
        {{"source_id", sourceID_}, {"session_id", sessionID_}, {"repo", cacheDir_}, {"error", st.error()}});
  }
}

// The listing runs without the lock, so lookups go on during the network call. If it fails, the
// former index stays, but rebuildDone_ turns false and a hash missing from a non-empty index is
// again checked with the backend.
base::Status CachedCloudBlobStore::RebuildIndex(const base::Context& ctx) {
  base::Log().Info("OMBREL cloud index rebuilding",
                   {{"source_id", sourceID_}, {"session_id", sessionID_}, {"repo", cacheDir_}});
  auto listed = inner_->List(ctx, "");
  if (!listed.ok()) {
    rebuildDone_ = false;
    return listed.error();
  }
  const size_t n = listed->size();
  {
    std::unique_lock lk(indexMu_);
    index_ = Index{repoPath_, std::set<std::string>(listed->begin(), listed->end())};
  }
  // Set after the new index is in place: Exists takes this flag as leave to answer "absent" from
  // the index alone, which would be wrong against the older set.
  rebuildDone_ = true;
  base::Log().Info("OMBREL cloud index rebuilt",
                   {{"source_id", sourceID_}, {"session_id", sessionID_}, {"repo", cacheDir_}, {"hashes", n}});
  return FlushIndex();
}

// Compares the generation stored with the index to the one in the repository. With "g1" stored and
// "g2" in the repository, the hashes are cleared and "g2" is remembered. No generation object at
// all counts as an empty generation, while an unreadable one clears the hashes but keeps the
// remembered value.
void CachedCloudBlobStore::checkGeneration(const base::Context& ctx) {
  std::string current;
  bool known = true;
  auto data = inner_->backend().Get(ctx, inner_->gcGenerationKey());
  if (data.ok()) {
    auto j = base::JsonParse(base::AsString(*data));
    if (!j.ok() || !j->is_object() || !base::JsonGet(*j, "generation", &current).ok()) known = false;
  } else if (!isCloudNotFound(data.error())) {
    known = false;
  }
  std::unique_lock lk(indexMu_);
  if (known && current == gcGeneration_) return;
  base::Log().Warn("OMBREL cloud index predates a collection of the repository, clearing entire index",
                   {{"source_id", sourceID_},
                    {"session_id", sessionID_},
                    {"repo", cacheDir_},
                    {"generation", known ? current : std::string("unreadable")}});
  if (index_) index_->hashes.clear();
  if (known) gcGeneration_ = current;
  rebuildDone_ = false;
}

base::Status CachedCloudBlobStore::ValidateIndex(const base::Context& ctx) {
  checkGeneration(ctx);
  std::vector<std::string> all;
  {
    std::shared_lock lk(indexMu_);
    // An index that is not loaded or is empty, perhaps just cleared by checkGeneration, claims no
    // blob, so there is nothing to sample.
    if (!index_ || index_->hashes.empty()) return base::OkStatus();
    all.assign(index_->hashes.begin(), index_->hashes.end());
  }
  if (all.size() > kValidateSample) {
    std::mt19937_64 rng(static_cast<uint64_t>(clock_->Now().UnixNano()) ^ std::random_device{}());
    // The hashes arrive sorted; without the shuffle, the cut below would check the same lowest
    // hashes on every run.
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(kValidateSample);
  }
  int apiErrors = 0;
  std::vector<std::string> missing;
  for (const auto& h : all) {
    // Asks the wrapped store directly. This class's own Exists would answer from the very index
    // under test.
    auto present = inner_->Exists(ctx, h);
    if (!present.ok()) {
      if (ctx.Done()) return ctx.Err();
      ++apiErrors;
      continue;
    }
    if (!*present) missing.push_back(h);
  }
  // One failed check is enough to leave the index alone, even if other hashes were found missing
  // in the same sample.
  if (apiErrors > 0) {
    base::Log().Warn("OMBREL cloud index validation had API errors, skipping index mutation to avoid false clearing",
                     {{"source_id", sourceID_},
                      {"session_id", sessionID_},
                      {"errors", apiErrors},
                      {"sampled", all.size()},
                      {"repo", cacheDir_}});
    return base::OkStatus();
  }
  if (missing.empty()) {
    base::Log().Info(
        "OMBREL cloud index validated",
        {{"source_id", sourceID_}, {"session_id", sessionID_}, {"sampled", all.size()}, {"repo", cacheDir_}});
    return base::OkStatus();
  }
  // Any miss in the sample means the index no longer describes the
  // repository (collected, restored, or edited outside): trusting the rest
  // would skip blobs the backend lacks. The caller rebuilds.
  const double rate = 100.0 * static_cast<double>(missing.size()) / static_cast<double>(all.size());
  base::Log().Warn("OMBREL cloud index heavily stale, clearing entire index",
                   {{"source_id", sourceID_},
                    {"session_id", sessionID_},
                    {"missing", missing.size()},
                    {"sampled", all.size()},
                    {"missing_rate", base::Format("%.0f%%", rate)},
                    {"repo", cacheDir_}});
  {
    std::unique_lock lk(indexMu_);
    if (index_) index_->hashes.clear();
  }
  rebuildDone_ = false;
  return base::OkStatus();
}

// --- Network-down state ---

bool CachedCloudBlobStore::isNetworkDown() {
  std::lock_guard lk(netFailMu_);
  // Three retryable failures without a success between them count as down. The state lasts for
  // kNetDownFor after the latest failure; then the count restarts at zero, so three new failures
  // are needed to enter it again.
  if (netFailCount_ < 3) return false;
  if (clock_->Now().Sub(netFailTime_) < kNetDownFor) return true;
  netFailCount_ = 0;
  return false;
}

void CachedCloudBlobStore::recordNetSuccess() {
  std::lock_guard lk(netFailMu_);
  netFailCount_ = 0;
}

void CachedCloudBlobStore::recordNetFailure(const base::Error& err) {
  // Other errors, such as a refused permission, leave the count as it is. Two timeouts, one such
  // refusal and a third timeout therefore still add up to three.
  if (!cloud::IsRetryableError(err)) return;
  std::lock_guard lk(netFailMu_);
  ++netFailCount_;
  netFailTime_ = clock_->Now();
}

// Polls for at most kNetWaitSteps sleeps, and a sleep that returns false ends the wait at once.
// The check after the loop covers a recovery during the last sleep.
bool CachedCloudBlobStore::waitNetworkUp(const base::Context& ctx) {
  for (int i = 0; i < kNetWaitSteps; ++i) {
    if (!isNetworkDown()) return true;
    if (!clock_->Sleep(ctx, kNetWaitStep)) return false;
  }
  return !isNetworkDown();
}

// --- Blobs ---

base::Result<bool> CachedCloudBlobStore::Exists(const base::Context& ctx, const std::string& hash) {
  {
    std::shared_lock lk(indexMu_);
    // A loaded but empty index answers "absent" for every hash without a backend call, whatever
    // rebuildDone_ says.
    if (index_ && index_->hashes.empty()) return false;
    if (index_ && index_->hashes.count(hash)) return true;
    // An index rebuilt from the backend's listing during this run knows
    // every blob the repository had: a hash outside it is absent. (At worst
    // a blob the listing missed is uploaded again.)
    if (index_ && rebuildDone_.load()) return false;
  }
  // The index lock is already released here, so a long wait or a slow request does not block other
  // users of the index.
  if (isNetworkDown() && !waitNetworkUp(ctx)) {
    return base::Errorf("cloud backend unreachable (cached), skipping exists check for %s", shortHash(hash));
  }
  auto present = inner_->Exists(ctx, hash);
  if (!present.ok()) {
    recordNetFailure(present.error());
    return present.error();
  }
  recordNetSuccess();
  if (*present) {
    // A hash confirmed by the backend is remembered, so the next question about it is answered
    // locally. index_ is tested again because the lock was given up in between.
    std::unique_lock lk(indexMu_);
    if (index_) index_->hashes.insert(hash);
  }
  return *present;
}

base::Status CachedCloudBlobStore::Put(const base::Context& ctx, const std::string& hash, base::ByteView data) {
  if (deferredMode_) return putDeferred(hash, data);
  return putImmediate(ctx, hash, data);
}

base::Status CachedCloudBlobStore::putImmediate(const base::Context& ctx, const std::string& hash,
                                                base::ByteView data) {
  if (isNetworkDown() && !waitNetworkUp(ctx)) {
    return base::Errorf("cloud backend unreachable (cached), skipping upload for %s", shortHash(hash));
  }
  if (auto st = inner_->Put(ctx, hash, data); !st.ok()) {
    // After a failed upload the index must not go on claiming the blob. The removal is also saved
    // at once, so a later run does not skip it.
    dropFromIndex(hash, true);
    recordNetFailure(st.error());
    return st;
  }
  recordNetSuccess();
  // A failure to write the copy is only logged: the blob is already in the backend, so the upload
  // still succeeds.
  writeCacheFile(blobCachePath(hash), data);
  std::unique_lock lk(indexMu_);
  if (index_) index_->hashes.insert(hash);
  return base::OkStatus();
}

// The copy of an uploaded blob: written whole under a temporary name and
// renamed, but not flushed. It is removed at the end of the run and never
// read back as the only copy (deferred blobs, which are, go through
// putDeferred's flushed write); two flushes per blob would cost more than
// the upload itself.
void CachedCloudBlobStore::writeCacheFile(const std::string& path, base::ByteView data) {
  if (auto st = ombrel::fsutil::MkdirAll(ombrel::fsutil::Dir(path), kDirMode); !st.ok()) {
    base::Log().Warn("cloud blob cache mkdir failed",
                     {{"component", "cloudstore"}, {"path", path}, {"error", st.error()}});
    return;
  }
  const std::string tmp = path + "." + base::NewUUID() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  int err = fd < 0 ? errno : 0;
  for (size_t off = 0; err == 0 && off < data.size();) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      // An interrupted write is repeated from the same offset, since err stays zero; any other
      // error ends the loop.
      if (errno != EINTR) err = errno;
      continue;
    }
    off += static_cast<size_t>(w);
  }
  // A close error is kept only if nothing failed before it, so the log names the first cause. The
  // rename below runs only when the write and the close both succeeded.
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    base::Log().Warn(
        "cloud blob cache write failed",
        {{"component", "cloudstore"}, {"path", path}, {"error", ombrel::fsutil::PathError("write", tmp, err)}});
  }
}

base::Status CachedCloudBlobStore::putDeferred(const std::string& hash, base::ByteView data) {
  if (!IsValidBlobHash(hash)) return ErrInvalidBlobHash;
  const std::string path = blobCachePath(hash);
  if (auto st = ombrel::fsutil::MkdirAll(ombrel::fsutil::Dir(path), kDirMode); !st.ok()) {
    return base::Errorf("cache mkdir: %w", st.error());
  }
  if (auto st = ombrel::fsutil::WriteFileAtomic(path, data); !st.ok()) {
    return base::Errorf("cache write: %w", st.error());
  }
  std::lock_guard pl(pendingMu_);
  // Added after the file is complete, so UploadPending cannot meet a pending hash whose file has
  // yet to be written.
  pending_.insert(hash);
  return base::OkStatus();
}

base::Status CachedCloudBlobStore::PutStream(const base::Context& ctx, const std::string& hash,
                                             ombrel::simple::ByteSource& reader, int64_t size) {
  if (!IsValidBlobHash(hash)) return ErrInvalidBlobHash;
  const std::string path = blobCachePath(hash);
  // One temporary per writer: two writers of one hash never share (and
  // truncate) each other's file; the last rename wins with whole content.
  static std::atomic<uint64_t> streamSerial{0};
  // For process 1234 and its first stream the suffix is ".1234-0.stream.tmp". The file lies in the
  // same directory as its target, as the rename below needs one file system.
  const std::string tmp = base::Format("%s.%d-%d.stream.tmp", path, static_cast<int64_t>(::getpid()),
                                       static_cast<int64_t>(streamSerial.fetch_add(1)));
  if (auto st = ombrel::fsutil::MkdirAll(ombrel::fsutil::Dir(path), kDirMode); !st.ok()) {
    return base::Errorf("cache mkdir: %w", st.error());
  }
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("cache create: %w", ombrel::fsutil::PathError("open", tmp, errno));
  // The error argument is built before the body runs, so errno still belongs to the failing call
  // and not to close or unlink.
  auto abandon = [&](base::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Status(std::move(err));
  };
  int64_t copied = 0;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n.ok()) return abandon(base::Errorf("cache write: %w", n.error()));
    if (*n == 0) break;
    size_t off = 0;
    // A write may take fewer bytes than asked; the loop goes on from the offset until the whole
    // chunk is stored.
    while (off < *n) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(base::Errorf("cache write: %w", ombrel::fsutil::PathError("write", tmp, errno)));
      }
      off += static_cast<size_t>(w);
    }
    copied += static_cast<int64_t>(*n);
  }
  // A size of zero or less means the length is unknown and is not checked. Otherwise both a short
  // and an overlong stream are rejected before the rename, so no wrong content appears under the
  // blob's name.
  if (size > 0 && copied != size) {
    return abandon(base::Errorf("cache write: short stream, wrote %d bytes, want %d", copied, size));
  }
  // Flushed before the rename: in deferred mode this file is the only copy, and a crash must not
  // leave the final name on unwritten content.
  if (::fsync(fd) != 0) return abandon(base::Errorf("cache sync: %w", ombrel::fsutil::PathError("fsync", tmp, errno)));
  // Does not go through abandon, which would close the descriptor a second time; its number may by
  // then belong to another thread's file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("cache close: %w", ombrel::fsutil::PathError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("cache rename: %w", ombrel::fsutil::PathError("rename", tmp, e));
  }
  if (deferredMode_) {
    std::lock_guard pl(pendingMu_);
    pending_.insert(hash);
    return base::OkStatus();
  }
  // Without deferred mode the blob is read back whole into memory, up to the record limit, and
  // takes the same path as a plain Put.
  auto data = ombrel::fsutil::ReadFile(path, ombrel::simple::kMaxBlobRecordSize);
  if (!data.ok()) return base::Errorf("cache read: %w", data.error());
  return putImmediate(ctx, hash, *data);
}

base::Status CachedCloudBlobStore::UploadPending(const base::Context& ctx) {
  std::optional<base::Error> first;
  // Works on a copied list, so pendingMu_ is not held during uploads. A failed blob stays pending
  // and the rest are still tried; the first error is returned at the end. A finished context stops
  // the loop before the next blob.
  for (const auto& h : PendingHashes()) {
    if (ctx.Done()) return ctx.Err();
    auto data = ombrel::fsutil::ReadFile(blobCachePath(h), ombrel::simple::kMaxBlobRecordSize);
    base::Status st =
        data.ok() ? putImmediate(ctx, h, *data) : base::Status(base::Errorf("cache read: %w", data.error()));
    if (!st.ok()) {
      if (!first) first = st.error();
      continue;
    }
    std::lock_guard pl(pendingMu_);
    pending_.erase(h);
  }
  if (first) return *first;
  return base::OkStatus();
}

std::vector<std::string> CachedCloudBlobStore::PendingHashes() const {
  std::lock_guard pl(pendingMu_);
  return {pending_.begin(), pending_.end()};
}

// Reads go to the backend and do not consult the cache directory, even for a blob that is still
// pending there.
base::Result<base::Bytes> CachedCloudBlobStore::Get(const base::Context& ctx, const std::string& hash) {
  return inner_->Get(ctx, hash);
}

base::Result<std::unique_ptr<ombrel::simple::BlobReader>> CachedCloudBlobStore::GetStream(const base::Context& ctx,
                                                                                          const std::string& hash) {
  return inner_->GetStream(ctx, hash);
}

base::Result<std::vector<std::string>> CachedCloudBlobStore::List(const base::Context& ctx, const std::string& shard) {
  return inner_->List(ctx, shard);
}

base::Result<std::vector<ombrel::simple::BlobInfo>> CachedCloudBlobStore::ListWithModTime(const base::Context& ctx,
                                                                                          const std::string& shard) {
  return inner_->ListWithModTime(ctx, shard);
}

base::Status CachedCloudBlobStore::Delete(const base::Context& ctx, const std::string& hash) {
  // The backend comes first: if it refuses, both the index entry and the cached copy stay. A
  // failure to remove the cached copy is ignored.
  if (auto st = inner_->Delete(ctx, hash); !st.ok()) return st;
  {
    std::unique_lock lk(indexMu_);
    if (index_) index_->hashes.erase(hash);
  }
  std::error_code ec;
  fs::remove(blobCachePath(hash), ec);
  return base::OkStatus();
}

base::Status CachedCloudBlobStore::CleanupBlobCache() {
  size_t pendingCount;
  {
    std::lock_guard pl(pendingMu_);
    pendingCount = pending_.size();
  }
  // Checked before anything is removed, because the cached files of pending blobs are their only
  // copies. Skipping is not an error for the caller.
  if (pendingCount > 0) {
    base::Log().Warn("OMBREL cloud blob cache cleanup skipped, pending uploads exist",
                     {{"source_id", sourceID_}, {"session_id", sessionID_}, {"repo", cacheDir_}});
    return base::OkStatus();
  }
  const fs::path qz = fs::path(cacheDir_) / "qz";
  std::error_code ec;
  fs::directory_iterator top(qz, ec);
  if (ec) {
    // No qz directory means nothing was cached, so there is nothing to clean.
    if (ec == std::errc::no_such_file_or_directory) return base::OkStatus();
    return ombrel::fsutil::PathError("open", qz.string(), ec.value());
  }
  int64_t removed = 0;
  uintmax_t freed = 0;
  for (const auto& sub : top) {
    std::error_code sec;
    // is_directory follows links, hence the second test: a linked directory is passed over and the
    // files it points to stay.
    if (!sub.is_directory(sec) || sub.is_symlink(sec)) continue;
    fs::directory_iterator files(sub.path(), sec);
    if (sec) continue;
    for (const auto& f : files) {
      std::error_code fec;
      if (f.is_directory(fec)) continue;
      const auto sz = f.file_size(fec);
      if (!fec) freed += sz;
      fs::remove(f.path(), fec);
      ++removed;
    }
    // Removes an empty directory only; one that still holds something stays, and the error is
    // ignored.
    fs::remove(sub.path(), sec);
  }
  fs::remove(qz, ec);
  if (removed > 0) {
    base::Log().Info("OMBREL cloud blob cache cleaned up",
                     {{"source_id", sourceID_},
                      {"session_id", sessionID_},
                      {"repo", cacheDir_},
                      {"removed_files", removed},
                      {"freed_mb", base::Format("%.1f", static_cast<double>(freed) / 1048576.0)}});
  }
  return base::OkStatus();
}

// The index is saved before the wrapped store closes, and that store is closed even if the save
// failed. When both fail, the close error is the one returned.
base::Status CachedCloudBlobStore::Close() {
  base::Status saved;
  {
    std::unique_lock lk(indexMu_);
    saved = saveLocked();
  }
  if (auto st = inner_->Close(); !st.ok()) return st;
  return saved;
}

}  // namespace tarnel::cloudstore
