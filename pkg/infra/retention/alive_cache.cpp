// The caches of garbage collection below <data>/gc-cache/, one folder per
// key (folders 0700, files 0600):
//   local-<16 hex>/alive.json        the alive set of a local repository,
//                                    valid for one manifest count and
//                                    fingerprint, at most 7 days
//   cloud-<backend id>/incremental.json  what the last full cloud
//                                    collection of a backend found
// A cache is only ever a shortcut: whatever cannot be trusted (a file that
// does not read or parse, a hash that is no blob hash, a time older than 7
// days or ahead of the clock, a count or fingerprint that differs) is a
// miss, and the set is computed from the manifests again. A cached set is
// whole or not used; it is never merged with a partial one.
//
// alive.json is replaced whole: the new text goes to a temporary file of
// its own name, which is locked exclusively for a moment and then renamed
// over the file; readers hold a shared lock on alive.json while they read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/sha256.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"
#include "pkg/platform/confined_root.h"
#include "pkg/platform/file_lock.h"

namespace tarnel::retention {

namespace {

using Tree = nlohmann::json;

constexpr base::Duration kCacheMaxAge = std::chrono::hours(24 * 7);
// Far above any real cache (a million hashes take about 67 MB).
constexpr int64_t kMaxCacheFileBytes = int64_t{4} << 30;
constexpr const char* kAliveFile = "alive.json";
constexpr const char* kIncrementalFile = "incremental.json";

base::Logger CacheLog() { return base::Log().With({{"component", "rungc"}}); }

std::string CacheRoot(const std::string& dataDir) { return dataDir + "/gc-cache"; }

// Whether a cache written at `at` may still be used at `now`.
bool Fresh(base::Time at, base::Time now) { return !at.After(now) && now.Sub(at) <= kCacheMaxAge; }

// A JSON array of blob hashes as a set; nothing when it is no array or any
// element is no blob hash.
std::optional<std::unordered_set<std::string>> HashSet(const Tree& j) {
  if (!j.is_array()) return std::nullopt;
  std::unordered_set<std::string> out;
  out.reserve(j.size());
  for (const auto& h : j) {
    if (!h.is_string()) return std::nullopt;
    const auto& s = h.get_ref<const std::string&>();
    if (!ombrel::simple::IsValidBlobHash(s)) return std::nullopt;
    out.insert(s);
  }
  return out;
}

bool Int64(const Tree& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

// The parsed alive.json; hashes is nothing when "alive_hashes" is not a
// list of blob hashes.
struct aliveCacheFile {
  int64_t computedAt = 0;  // microseconds
  int64_t manifestCount = 0;
  std::string manifestSig;
  std::optional<std::unordered_set<std::string>> hashes;
};

// The text exactly as saveAliveCache writes it, read without building a
// document (a million hashes would take longer to parse than to use).
// Anything else, from the order of the keys to a stray blank, gives
// nothing, and the JSON reader decides.
std::optional<aliveCacheFile> ScanAliveCache(std::string_view t) {
  auto eat = [&](std::string_view lit) {
    if (!t.starts_with(lit)) return false;
    t.remove_prefix(lit.size());
    return true;
  };
  auto integer = [&](int64_t* out) {
    const size_t digits = t.starts_with('-') ? 1 : 0;
    // JSON allows no leading zero.
    if (t.size() > digits + 1 && t[digits] == '0' && t[digits + 1] >= '0' && t[digits + 1] <= '9') return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    if (ec != std::errc() || p == t.data()) return false;
    t.remove_prefix(static_cast<size_t>(p - t.data()));
    return true;
  };
  aliveCacheFile f;
  if (!eat("{\"computed_at\":") || !integer(&f.computedAt) || !eat(",\"manifest_count\":") ||
      !integer(&f.manifestCount) || !eat(",\"manifest_sig\":\"")) {
    return std::nullopt;
  }
  const size_t quote = t.find('"');
  if (quote == std::string_view::npos || t.substr(0, quote).find('\\') != std::string_view::npos) return std::nullopt;
  f.manifestSig = std::string(t.substr(0, quote));
  t.remove_prefix(quote + 1);
  if (!eat(",\"alive_hashes\":[")) return std::nullopt;
  std::unordered_set<std::string> set;
  set.reserve(t.size() / 67 + 1);
  if (!eat("]")) {
    for (;;) {
      if (t.size() < 66 || t[0] != '"' || t[65] != '"') return std::nullopt;
      const std::string_view h = t.substr(1, 64);
      if (!ombrel::simple::IsValidBlobHash(h)) return std::nullopt;
      set.emplace(h);
      t.remove_prefix(66);
      if (eat(",")) continue;
      if (eat("]")) break;
      return std::nullopt;
    }
  }
  if (!eat("}") || !t.empty()) return std::nullopt;
  f.hashes = std::move(set);
  return f;
}

std::optional<aliveCacheFile> ParseAliveCache(std::string_view text) {
  if (auto scanned = ScanAliveCache(text)) return scanned;
  Tree j = Tree::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  aliveCacheFile f;
  if (!Int64(j, "computed_at", &f.computedAt) || !Int64(j, "manifest_count", &f.manifestCount)) return std::nullopt;
  auto sig = j.find("manifest_sig");
  if (sig == j.end() || !sig->is_string()) return std::nullopt;
  f.manifestSig = sig->get<std::string>();
  auto hashes = j.find("alive_hashes");
  if (hashes == j.end()) return std::nullopt;
  f.hashes = HashSet(*hashes);
  return f;
}

// ["h1","h2",...] of valid blob hashes, which need no escaping.
void AppendHashArray(std::string* out, const std::vector<std::string>& hashes) {
  out->push_back('[');
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->push_back('"');
    out->append(hashes[i]);
    out->push_back('"');
  }
  out->push_back(']');
}

bool AllValid(const std::vector<std::string>& hashes) {
  return std::all_of(hashes.begin(), hashes.end(), [](const auto& h) { return ombrel::simple::IsValidBlobHash(h); });
}

// One <device>/<source> folder of a tree with its entries that are not
// folders.
struct treeFolder {
  const char* label;
  std::string dir;
  std::vector<ombrel::simple::DirEntry> files;
};

// Both trees in fingerprint order. A failure of a root, a device folder
// or the sub-folder listing goes to listErr; one of a <device>/<source>
// folder to readErr with the folder in failedDir.
struct treeRead {
  std::vector<treeFolder> folders;
  base::Status listErr;
  base::Status readErr;
  std::string failedDir;
};

treeRead ReadManifestTrees(const std::string& repo) {
  treeRead out;
  const std::string meta = ombrel::simple::MetaDir(repo);
  const std::pair<const char*, std::string> trees[] = {{"ombrel", meta + "/manifests"}, {"trash", meta + "/trash"}};
  for (const auto& [label, root] : trees) {
    auto dirs = listManifestSubDirs(root);
    if (!dirs.ok()) {
      out.listErr = dirs.error();
      return out;
    }
    for (auto& dir : *dirs) {
      auto entries = ombrel::simple::ReadDirSorted(dir);
      if (!entries.ok()) {
        out.readErr = entries.error();
        out.failedDir = dir;
        return out;
      }
      treeFolder f{label, std::move(dir), {}};
      for (auto& e : *entries) {
        // The engine's listing refuses manifests in folders below this
        // level; the count does not look there, so such a folder leaves
        // the cache aside and the computation decides.
        if (e.isDir) {
          out.listErr = base::Errorf("folder %s lies inside a manifest folder", f.dir + "/" + e.name);
          return out;
        }
        f.files.push_back(std::move(e));
      }
      out.folders.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> listManifestSubDirs(const std::string& root) {
  // No search below <device>/<source>: ReadManifestTrees refuses any
  // folder there.
  auto ids = ombrel::simple::detail::listCloudIDs(root, {.nameUnreadFolder = true, .searchNested = false});
  if (!ids.ok()) return ids.error();
  for (auto& id : *ids) id = root + "/" + id;
  return ids;
}

namespace {

base::Result<int64_t> CountOf(const treeRead& trees) {
  if (!trees.listErr.ok()) return base::Errorf("count local manifests: %w", trees.listErr.error());
  if (!trees.readErr.ok()) {
    return base::Errorf("count local manifests in %s: %w", trees.failedDir, trees.readErr.error());
  }
  int64_t n = 0;
  for (const auto& f : trees.folders) n += static_cast<int64_t>(f.files.size());
  return n;
}

base::Result<std::string> FingerprintOf(const treeRead& trees) {
  if (!trees.listErr.ok()) return base::Errorf("manifest fingerprint: %w", trees.listErr.error());
  if (!trees.readErr.ok()) {
    return base::Errorf("manifest fingerprint read %s: %w", trees.failedDir, trees.readErr.error());
  }
  base::Sha256Stream sum;
  for (const auto& f : trees.folders) {
    for (const auto& e : f.files) {
      struct stat st;
      if (::stat((f.dir + "/" + e.name).c_str(), &st) != 0) {
        return base::Errorf("manifest fingerprint stat %s: %w", e.name,
                            ombrel::fsutil::PathError("stat", f.dir + "/" + e.name, errno));
      }
      const int64_t mtime =
          base::SaturatingAdd(base::SaturatingMul(st.st_mtim.tv_sec, 1'000'000'000LL), st.st_mtim.tv_nsec);
      sum.Update(base::AsBytes(
          base::Format("%s|%s|%s|%d|%d\n", f.label, f.dir, e.name, static_cast<int64_t>(st.st_size), mtime)));
    }
  }
  return sum.HexFinal();
}

// The count and the fingerprint that key the alive set, from one reading
// of the trees; each fails as countLocalManifests and manifestFingerprint
// do.
struct manifestKey {
  base::Result<int64_t> count;
  base::Result<std::string> sig;
};

manifestKey ReadManifestKey(const std::string& repo) {
  const treeRead trees = ReadManifestTrees(repo);
  return {CountOf(trees), FingerprintOf(trees)};
}

}  // namespace

base::Result<std::string> manifestFingerprint(const std::string& repo) {
  return FingerprintOf(ReadManifestTrees(repo));
}

std::string RetentionService::gcCacheKeyForLocal(const std::string& repo) {
  const auto sum = base::Sha256(base::AsBytes(repo));
  return "local-" + base::HexEncode(base::ByteView(sum.data(), 8));
}

std::string RetentionService::gcCacheKeyForCloud(int64_t backendID) { return "cloud-" + std::to_string(backendID); }

base::Result<int64_t> RetentionService::countLocalManifests(const std::string& repo) {
  return CountOf(ReadManifestTrees(repo));
}

std::optional<std::unordered_set<std::string>> RetentionService::loadAliveCache(const std::string& key, int64_t count,
                                                                                const std::string& fingerprint) {
  if (d_.dataDir.empty()) return std::nullopt;
  const std::string path = CacheRoot(d_.dataDir) + "/" + key + "/" + kAliveFile;
  // Anything but a regular file (a FIFO would block the reader) is a miss.
  auto file = ombrel::fsutil::OpenStoredFile(path);
  if (!file.ok()) return std::nullopt;
  const platform::UniqueFd closer(file->fd);
  // Held until the file is closed: a save never changes the file itself,
  // but the lock keeps this reader apart from writers that lock it.
  if (!platform::LockFileWait(file->fd, platform::FileLockMode::Shared).ok()) return std::nullopt;
  base::Bytes text;
  if (!ombrel::fsutil::ReadStoredFileInto(*file, path, kMaxCacheFileBytes, text).ok()) return std::nullopt;
  auto f = ParseAliveCache(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!f) return std::nullopt;
  if (!Fresh(base::Time::FromUnixMicro(f->computedAt), clock_->Now())) return std::nullopt;
  if (f->manifestCount != count || f->manifestSig != fingerprint) return std::nullopt;
  return std::move(f->hashes);
}

void RetentionService::saveAliveCache(const std::string& key, int64_t count, const std::string& fingerprint,
                                      const std::unordered_set<std::string>& alive) {
  if (d_.dataDir.empty()) return;
  const std::string dir = CacheRoot(d_.dataDir) + "/" + key;
  (void)ombrel::fsutil::MkdirAll(dir, 0700);
  std::vector<std::string> sorted(alive.begin(), alive.end());
  // A text that the loader would refuse is not worth writing.
  if (!AllValid(sorted)) return;
  std::sort(sorted.begin(), sorted.end());
  std::string text =
      base::Format("{\"computed_at\":%d,\"manifest_count\":%d,\"manifest_sig\":", clock_->Now().UnixMicro(), count);
  text += base::JsonEncode(base::Json(fingerprint));
  text += ",\"alive_hashes\":";
  text.reserve(text.size() + sorted.size() * 67 + 2);
  AppendHashArray(&text, sorted);
  text += "}";

  // A temporary name of its own: two savers never write into one file.
  const std::string tmp = dir + "/" + kAliveFile + "." + base::NewUUID() + ".tmp";
  if (!ombrel::fsutil::WriteStagingFile(tmp, base::AsBytes(text), 0600).ok()) return;
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !platform::LockFileWait(fd, platform::FileLockMode::Exclusive).ok()) {
    if (fd >= 0) ::close(fd);
    (void)::unlink(tmp.c_str());
    return;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), (dir + "/" + kAliveFile).c_str()) != 0) {
    (void)::unlink(tmp.c_str());
    return;
  }
  (void)ombrel::fsutil::SyncParent(dir);
}

std::optional<RetentionService::incrementalCache> RetentionService::loadIncrementalCache(const std::string& key) {
  if (d_.dataDir.empty()) return std::nullopt;
  auto data = ombrel::fsutil::ReadFile(CacheRoot(d_.dataDir) + "/" + key + "/" + kIncrementalFile, kMaxCacheFileBytes);
  if (!data.ok()) return std::nullopt;
  Tree j = Tree::parse(data->begin(), data->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  incrementalCache out;
  int64_t at = 0;
  if (!Int64(j, "all_blob_computed_at", &at)) return std::nullopt;
  out.computedAt = base::Time::FromUnixMicro(at);
  if (!Fresh(out.computedAt, clock_->Now())) return std::nullopt;
  auto all = j.find("all_blob_hashes");
  auto alive = j.find("alive_hashes");
  if (all == j.end() || alive == j.end()) return std::nullopt;
  auto allSet = HashSet(*all);
  auto aliveSet = HashSet(*alive);
  if (!allSet || !aliveSet) return std::nullopt;
  out.allBlobHashes = std::move(*allSet);
  out.aliveHashes = std::move(*aliveSet);
  if (auto sizes = j.find("blob_sizes"); sizes != j.end()) {
    if (!sizes->is_object()) return std::nullopt;
    for (const auto& [h, n] : sizes->items()) {
      if (!n.is_number_integer() || !ombrel::simple::IsValidBlobHash(h)) return std::nullopt;
      out.blobSizes.emplace(h, n.get<int64_t>());
    }
  }
  return out;
}

void RetentionService::saveIncrementalCache(const std::string& key, std::vector<std::string>& allBlobHashes,
                                            std::vector<std::string>& aliveHashes,
                                            const std::map<std::string, int64_t>& blobSizes) {
  if (d_.dataDir.empty()) return;
  std::sort(allBlobHashes.begin(), allBlobHashes.end());
  std::sort(aliveHashes.begin(), aliveHashes.end());
  if (!AllValid(allBlobHashes) || !AllValid(aliveHashes)) return;
  const std::string dir = CacheRoot(d_.dataDir) + "/" + key;
  (void)ombrel::fsutil::MkdirAll(dir, 0700);
  std::string text = "{\"all_blob_hashes\":";
  AppendHashArray(&text, allBlobHashes);
  text += ",\"alive_hashes\":";
  AppendHashArray(&text, aliveHashes);
  if (!blobSizes.empty()) {
    text += ",\"blob_sizes\":{";
    bool first = true;
    for (const auto& [h, n] : blobSizes) {
      if (!ombrel::simple::IsValidBlobHash(h)) return;
      if (!first) text.push_back(',');
      first = false;
      text += base::Format("\"%s\":%d", h, n);
    }
    text.push_back('}');
  }
  text += base::Format(",\"all_blob_computed_at\":%d}", clock_->Now().UnixMicro());
  (void)ombrel::fsutil::WriteFileAtomic(dir + "/" + kIncrementalFile, base::AsBytes(text));
}

base::Result<std::unordered_set<std::string>> RetentionService::ComputeAliveBlobs(const base::Context& ctx,
                                                                                  const std::string& repo) {
  if (isPeerRepoPath(repo)) return std::unordered_set<std::string>{};
  if (repository::IsRemotePath(repo)) return computeAliveBlobsCloud(ctx, repo);

  const std::string key = gcCacheKeyForLocal(repo);
  auto [count, sig] = ReadManifestKey(repo);
  if (!count.ok()) {
    CacheLog().Warn("GC alive-set cache bypassed: manifest count incomplete",
                    {{"manifests", repo}, {"error", count.error()}});
  }
  if (!sig.ok()) {
    CacheLog().Warn("GC alive-set cache bypassed: manifest fingerprint incomplete",
                    {{"manifests", repo}, {"error", sig.error()}});
  }
  const bool keyed = count.ok() && sig.ok();
  if (keyed) {
    if (auto hit = loadAliveCache(key, *count, *sig)) {
      CacheLog().Info("cache hit", {{"count", hit->size()}, {"manifest_count", *count}, {"manifests", repo}});
      return std::move(*hit);
    }
  }
  auto alive = computeAliveBlobsOMBREL(ctx, repo);
  if (!alive.ok()) return alive.error();
  if (keyed) {
    // Stored only for a fingerprint that held from before the computation
    // to after it: a manifest that came or went meanwhile may or may not
    // be in the set.
    auto after = ReadManifestKey(repo);
    if (after.count.ok() && after.sig.ok() && *after.count == *count && *after.sig == *sig) {
      saveAliveCache(key, *count, *sig, *alive);
    } else {
      CacheLog().Info("alive set not cached: manifests changed while it was computed", {{"manifests", repo}});
    }
  }
  return alive;
}

base::Result<int> CleanupGCCache(const std::string& dataDir, base::Time now) {
  const std::string root = CacheRoot(dataDir);
  auto entries = ombrel::simple::ReadDirSorted(root);
  if (!entries.ok()) {
    if (ombrel::fsutil::IsNotExist(entries.error())) return 0;
    return base::Errorf("read gc-cache dir: %w", entries.error());
  }
  int removed = 0;
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    const std::string dir = root + "/" + e.name;
    auto data = ombrel::fsutil::ReadFile(dir + "/" + kAliveFile, kMaxCacheFileBytes);
    bool remove;
    if (!data.ok()) {
      // A file that is there but cannot be read may still be good.
      remove = ombrel::fsutil::IsNotExist(data.error());
    } else {
      auto f = ParseAliveCache(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      remove = !f || !Fresh(base::Time::FromUnixMicro(f->computedAt), now);
    }
    if (remove && fsutil::RemoveAllWithRetry(dir).ok()) ++removed;
  }
  if (removed > 0) {
    auto left = ombrel::simple::ReadDirSorted(root);
    if (!left.ok() || left->empty()) (void)fsutil::RemoveAllWithRetry(root);
  }
  return removed;
}

base::Result<int> CleanupGCCache(const std::string& dataDir) { return CleanupGCCache(dataDir, base::Now()); }

}  // namespace tarnel::retention
