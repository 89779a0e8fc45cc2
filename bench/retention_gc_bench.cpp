// Local garbage collection against plain work on the same files, each limit
// measured in the same run:
// - mark of a repository of 1,000,000 blobs (TARNEL_BENCH_GC_BLOBS), 90 %
//   of them referenced by 100 manifests of overlapping snapshots: the blob
//   listing at most 1.2 times, and the whole mark (the alive set from the
//   manifests, then the listing) at most 3 times a plain readdir and stat
//   walk of the same qz tree; the mark with a collection's cross-check
//   (a second alive set, from the cache when it holds one) is printed;
// - deletion of 100,000 orphans (TARNEL_BENCH_GC_ORPHANS) through
//   deleteOrphanBlobs, at most 1.5 times a plain unlink loop over a copy of
//   the same tree;
// - content verification of 4,096 blobs of 64 KiB
//   (TARNEL_BENCH_GC_VERIFY_BLOBS) with 8 workers through the verification
//   service, at least as fast as a single SHA-256 pass over the same bytes.
// Each time is the best of a few runs on a warm page cache. One line per
// target: "target <name> <ratio> <limit> met|missed"; exit 1 when one is
// missed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_targets.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/verification/verification_service.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;
const base::Context bg = base::Context::Background();
using tarnel::bench::misses;
using tarnel::bench::Target;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// The best of `runs` timings of fn, in seconds; `before` runs untimed first.
double Best(int runs, const std::function<void()>& fn, const std::function<void()>& before = {}) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string HashOf(int64_t i) { return base::Sha256Hex(std::to_string(i)); }

void WriteSmall(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::fprintf(stderr, "write %s failed\n", path.c_str());
    std::exit(2);
  }
  ::close(fd);
}

// Blob files of the hashes at the store's paths, written directly (the
// store's own put flushes every file, which the bench does not measure).
void WriteBlobs(const ombrel::simple::LocalBlobStore& store, const std::vector<std::string>& hashes,
                std::string_view data) {
  for (const auto& h : hashes) {
    const std::string path = store.BlobPath(h);
    const std::string dir = fs::path(path).parent_path().string();
    static std::string lastDir;
    if (dir != lastDir && !fs::exists(dir)) fs::create_directories(dir);
    lastDir = dir;
    WriteSmall(path, data);
  }
}

// The plain walk: every shard folder read, every entry stat'ed by path.
int64_t PlainWalk(const std::string& repo) {
  const std::string area = ombrel::simple::BlobDir(repo);
  int64_t n = 0;
  DIR* top = ::opendir(area.c_str());
  if (!top) return 0;
  while (dirent* s = ::readdir(top)) {
    if (s->d_name[0] == '.') continue;
    const std::string shard = area + "/" + s->d_name;
    DIR* d = ::opendir(shard.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (::stat((shard + "/" + e->d_name).c_str(), &st) == 0) n += st.st_size > 0;
    }
    ::closedir(d);
  }
  ::closedir(top);
  return n;
}

retention::ServiceDeps Deps(const std::string& dataDir) {
  retention::ServiceDeps d;
  d.dataDir = dataDir;
  d.repoOpLocks = retention::NewRepoOpLocks();
  return d;
}

void MarkBench(const std::string& work) {
  const int64_t blobs = EnvInt("TARNEL_BENCH_GC_BLOBS", 1'000'000);
  constexpr int kManifests = 100;
  constexpr int kChunksPerFile = 10;
  // Each manifest references `span` consecutive hashes, sharing about a
  // ninth of them with the next one, so that 90 % of the blobs are alive.
  const int64_t alive = blobs * 9 / 10;
  const int64_t step = alive * 8 / (8 * kManifests + 1);
  const int64_t span = alive - step * (kManifests - 1);
  const std::string repo = work + "/mark";
  const std::string data = work + "/mark-data";
  fs::create_directories(data);
  auto store = ombrel::simple::NewLocalBlobStore(repo);
  std::vector<std::string> hashes;
  hashes.reserve(static_cast<size_t>(blobs));
  for (int64_t i = 0; i < blobs; ++i) hashes.push_back(HashOf(i));
  WriteBlobs(*store, hashes, "blob-record-bytes-of-thirty-two!");
  const std::string meta = ombrel::simple::MetaDir(repo);
  for (int m = 0; m < kManifests; ++m) {
    base::FakeClock at(base::Time::FromUnix(1'700'000'000 + m * 3600, 0));
    auto man = ombrel::simple::NewManifest(1, "d1/1", "docs", "/docs", "d1", at);
    const int64_t first = m * step;
    for (int64_t c = 0; c < span; c += kChunksPerFile) {
      ombrel::simple::FileEntry f;
      f.Name = "dir/file" + std::to_string(c) + ".bin";
      f.ContentHash = HashOf(blobs + m * span + c);
      for (int64_t k = c; k < std::min(span, c + kChunksPerFile); ++k) {
        f.Chunks.push_back({hashes[static_cast<size_t>(first + k)], 4096});
      }
      f.Size = 4096 * static_cast<int64_t>(f.Chunks.size());
      man->AddFile(f);
    }
    auto saved = ombrel::simple::SaveManifestWithKey(meta, *man, {}, at);
    if (!saved.ok()) {
      std::fprintf(stderr, "save manifest: %s\n", saved.error().message().c_str());
      std::exit(2);
    }
  }
  retention::RetentionService svc(bg, Deps(data));

  (void)PlainWalk(repo);  // warms the page cache for every measurement
  int64_t walked = 0;
  const double walk = Best(3, [&] { walked = PlainWalk(repo); });
  size_t listedN = 0;
  const double listing = Best(3, [&] {
    auto fresh = ombrel::simple::NewLocalBlobStore(repo);
    auto listed = fresh->ListWithModTime(bg, "");
    listedN = listed.ok() ? listed->size() : 0;
  });
  size_t aliveN = 0;
  // The mark: the alive set from the manifests, then the listing.
  auto mark = [&](bool crossCheck) {
    auto set = svc.computeAliveBlobsOMBREL(bg, repo);
    if (!set.ok()) {
      std::fprintf(stderr, "alive set: %s\n", set.error().message().c_str());
      std::exit(2);
    }
    if (crossCheck) {
      // A real collection's second look, through the cache.
      auto second = svc.ComputeAliveBlobs(bg, repo);
      if (!second.ok()) std::exit(2);
      set->insert(second->begin(), second->end());
    }
    aliveN = set->size();
    auto fresh = ombrel::simple::NewLocalBlobStore(repo);
    auto listed = fresh->ListWithModTime(bg, "");
    listedN = listed.ok() ? listed->size() : 0;
  };
  const double whole = Best(3, [&] { mark(false); });
  const double crossMiss = Best(
      2, [&] { mark(true); }, [&] { fs::remove_all(data + "/gc-cache"); });
  const double crossHit = Best(2, [&] { mark(true); });
  std::printf(
      "mark: %lld blobs walked, %zu listed, %zu alive; walk %.3f s, listing %.3f s, mark %.3f s; "
      "with the cross-check of a collection %.3f s (%.2fx) on an empty cache, %.3f s (%.2fx) on a filled one\n",
      static_cast<long long>(walked), listedN, aliveN, walk, listing, whole, crossMiss, crossMiss / walk, crossHit,
      crossHit / walk);
  Target("retention_gc_mark_listing_1m", listing / walk, 1.2);
  Target("retention_gc_mark_whole_1m", whole / walk, 3.0);
  fs::remove_all(repo);
}

void DeleteBench(const std::string& work) {
  const int64_t orphans = EnvInt("TARNEL_BENCH_GC_ORPHANS", 100'000);
  const std::string ours = work + "/delete-gc";
  const std::string plain = work + "/delete-plain";
  std::vector<std::string> hashes;
  for (int64_t i = 0; i < orphans; ++i) hashes.push_back(HashOf(10'000'000 + i));
  auto store = ombrel::simple::NewLocalBlobStore(ours);
  auto copy = ombrel::simple::NewLocalBlobStore(plain);
  WriteBlobs(*store, hashes, "orphan");
  WriteBlobs(*copy, hashes, "orphan");
  auto listed = store->ListWithModTime(bg, "");
  if (!listed.ok() || listed->size() != hashes.size()) {
    std::fprintf(stderr, "listing of the orphans failed\n");
    std::exit(2);
  }
  std::vector<std::string> paths;
  for (const auto& h : hashes) paths.push_back(copy->BlobPath(h));
  (void)PlainWalk(ours);
  (void)PlainWalk(plain);

  auto t0 = Clock::now();
  int64_t unlinked = 0;
  for (const auto& p : paths) unlinked += ::unlink(p.c_str()) == 0;
  const double loop = std::chrono::duration<double>(Clock::now() - t0).count();

  retention::RetentionService svc(bg, Deps(work + "/delete-data"));
  retention::SafetyParams params = retention::DefaultSafetyParams();
  params.MinBlobAge = base::Duration(0);
  retention::storeDeleter deleter(*store);
  const base::Time markStart = base::Now().Add(std::chrono::hours(1));
  t0 = Clock::now();
  auto del = svc.deleteOrphanBlobs(bg, deleter, {}, *listed, params, ours, markStart);
  const double ourTime = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("delete: %lld unlinked in %.3f s; %zu deleted, %zu errors in %.3f s\n", static_cast<long long>(unlinked),
              loop, del.deleted.size(), del.errors.size(), ourTime);
  if (static_cast<int64_t>(del.deleted.size()) != orphans || unlinked != orphans) ++misses;
  Target("retention_gc_delete_100k", ourTime / loop, 1.5);
  fs::remove_all(ours);
  fs::remove_all(plain);
}

void VerifyBench(const std::string& work) {
  const int64_t n = EnvInt("TARNEL_BENCH_GC_VERIFY_BLOBS", 4096);
  constexpr size_t kBlobBytes = 64 * 1024;
  const std::string repo = work + "/verify";
  auto store = ombrel::simple::NewLocalBlobStore(repo);
  std::vector<std::string> hashes;
  std::string content(kBlobBytes, '\0');
  for (int64_t i = 0; i < n; ++i) {
    // Distinct contents, stored as they are: the name is their SHA-256.
    for (size_t k = 0; k < content.size(); k += 8) {
      const uint64_t v = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL + k * 0xBF58476D1CE4E5B9ULL;
      std::memcpy(content.data() + k, &v, 8);
    }
    const std::string h = base::Sha256Hex(content);
    hashes.push_back(h);
    WriteBlobs(*store, {h}, content);
  }
  int64_t bad = 0;
  const double single = Best(3, [&] {
    for (const auto& h : hashes) {
      auto bytes = ombrel::fsutil::ReadFile(store->BlobPath(h));
      bad += !bytes.ok() || base::Sha256Hex(*bytes) != h;
    }
  });
  retention::RetentionService svc(bg, Deps(work + "/verify-data"));
  svc.SetVerificationService(services::NewVerificationService({}));
  retention::verifyHashOutcome out;
  const double parallel = Best(3, [&] { out = svc.verifyRepoBlobsHash(bg, repo, hashes); });
  std::printf(
      "verify: %lld blobs of %zu bytes; one SHA-256 pass %.3f s (%lld bad), 8 workers %.3f s "
      "(%lld verified, %zu corrupt, %zu missing)\n",
      static_cast<long long>(n), kBlobBytes, single, static_cast<long long>(bad), parallel,
      static_cast<long long>(out.verified), out.corrupt.size(), out.missing.size());
  if (out.verified != n || bad != 0) ++misses;
  Target("retention_gc_verify_8_workers", single / parallel, 1.0, false);
  fs::remove_all(repo);
}

}  // namespace

int main() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  base::testing::TempDir dir;
  const std::string work = dir.path().string();
  MarkBench(work);
  DeleteBench(work);
  VerifyBench(work);
  return misses == 0 ? 0 : 1;
}
