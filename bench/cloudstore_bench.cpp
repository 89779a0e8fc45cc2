// The cloud repository store on the S3 and SFTP servers of the fixtures
// (s3rver and sshd on 127.0.0.1), one run on each:
// - 2,000 blobs of 64 KiB to 4 MiB (sizes spread evenly on a log scale), put
//   and then got through the store with 8 tasks, as a ratio to the raw
//   backend moving the same objects (ratio = backend time / store time;
//   each side runs twice, in the order store, backend, backend, store for
//   puts and the reverse for gets, after a tenth of the blobs was moved
//   once untimed, so neither side alone meets a cold server or the other's
//   write-back); target at least 0.95 for puts and for gets;
// - ListAliveHashes over 500 manifests of 3,000 files each (a desktop
//   backup's entries: names, sizes, times, modes, chunk lists; written by
//   the engine's manifest writer), each with its alive index, as a ratio to
//   the same call over the same manifests without them (the fallback that
//   downloads and decodes every manifest); target at least 5; printed
//   beside it, the raw backend's Get of the same alive indexes and
//   manifests with the same 8 tasks and no decoding, the floor that the
//   server sets for each side;
// - the process's peak resident size (printed, no target).
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed. TARNEL_BENCH_CLOUDSTORE_BLOBS and
// TARNEL_BENCH_CLOUDSTORE_MANIFESTS change the two counts.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tasks.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "tests/fixtures/cloud_servers.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 8;
constexpr size_t kMinBlob = 64 << 10;
constexpr size_t kMaxBlob = 4 << 20;
constexpr int kFilesPerManifest = 3000;
constexpr int64_t kChunkedFrom = 4 << 20;  // files from this size are chunked

using HashSetLike = cloudstore::HashSet;

const auto bg = base::Context::Background();
int misses = 0;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

void target(const std::string& name, double value, double limit) {
  const bool met = value >= limit;
  if (!met) ++misses;
  std::printf("target %s %.3f %.3f %s\n", name.c_str(), value, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool parallel(int count, const std::function<bool(int)>& job) { return tarnel::bench::RunParallel(count, kTasks, job); }

base::Bytes pattern(size_t n, uint64_t seed) { return tarnel::bench::Pattern(n, seed); }

double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;  // ru_maxrss is in KiB
}

// The blob set: 2,000 sizes from 64 KiB to 4 MiB, evenly on a log scale.
struct Blob {
  std::string hash;
  base::Bytes data;
};

std::vector<Blob> makeBlobs(int count) {
  std::vector<Blob> out(count);
  for (int i = 0; i < count; ++i) {
    const double f = count > 1 ? static_cast<double>(i) / (count - 1) : 0;
    const size_t size =
        static_cast<size_t>(kMinBlob * std::pow(static_cast<double>(kMaxBlob) / kMinBlob, f)) & ~size_t{7};
    out[i].data = pattern(size, static_cast<uint64_t>(i) + 1);
    out[i].hash = base::Sha256Hex(out[i].data);
  }
  return out;
}

// Puts and gets of the blob set through the store and through the raw
// backend, under two folders of one bucket.
void blobRatios(const std::function<std::shared_ptr<cloud::Backend>(const std::string&)>& open, const std::string& kind,
                int count) {
  const std::vector<Blob> blobs = makeBlobs(count);
  auto rawBackend = open("raw");
  cloudstore::CloudBlobStore store(open("store"), "");
  double storePut = 0, storeGet = 0, rawPut = 0, rawGet = 0;
  std::string runs;  // each run's seconds, in the order run
  auto note = [&](const char* side, double s) { runs += base::Format(" %s %.2f", side, s); };
  auto timeStore = [&](bool put) {
    auto t = Clock::now();
    const bool ok = parallel(count, [&](int i) {
      if (put) return store.Put(bg, blobs[i].hash, blobs[i].data).ok();
      auto got = store.Get(bg, blobs[i].hash);
      return got.ok() && got->size() == blobs[i].data.size();
    });
    const double took = since(t);
    (put ? storePut : storeGet) += took;
    note(put ? "store-put" : "store-get", took);
    return ok;
  };
  auto timeRaw = [&](bool put) {
    auto t = Clock::now();
    const bool ok = parallel(count, [&](int i) {
      const std::string key = "qz/" + blobs[i].hash.substr(0, 2) + "/" + blobs[i].hash + ".qz";
      if (put) return rawBackend->Put(bg, key, blobs[i].data).ok();
      auto got = rawBackend->Get(bg, key);
      return got.ok() && got->size() == blobs[i].data.size();
    });
    const double took = since(t);
    (put ? rawPut : rawGet) += took;
    note(put ? "backend-put" : "backend-get", took);
    return ok;
  };
  // A server met for the first time is slower for a while (the S3 server's
  // first 2,000 puts take a quarter longer than its later ones): a tenth of
  // the blobs is put and got once under a third folder, untimed, before
  // either side is timed.
  auto warm = open("warm");
  const int warmCount = std::max(1, count / 10);
  const bool warmed = parallel(warmCount, [&](int i) {
    const std::string key = "qz/" + blobs[i].hash.substr(0, 2) + "/" + blobs[i].hash + ".qz";
    return warm->Put(bg, key, blobs[i].data).ok() && warm->Get(bg, key).ok();
  });
  // Puts store, backend, backend, store; gets the other way round. The
  // second put of a blob replaces it, on both sides alike.
  if (!warmed || !timeStore(true) || !timeRaw(true) || !timeRaw(true) || !timeStore(true) || !timeRaw(false) ||
      !timeStore(false) || !timeStore(false) || !timeRaw(false)) {
    std::fprintf(stderr, "cloudstore_bench: a blob transfer failed\n");
    ++misses;
    return;
  }
  std::printf("%s blobs: %d, store put %.2f s get %.2f s, backend put %.2f s get %.2f s, two runs each (runs:%s)\n",
              kind.c_str(), count, storePut, storeGet, rawPut, rawGet, runs.c_str());
  target(kind + "_store_put_vs_backend", rawPut / storePut, 0.95);
  target(kind + "_store_get_vs_backend", rawGet / storeGet, 0.95);
}

// One backup of a desktop source as the engine's manifest writer stores it:
// kFilesPerManifest files under nested folders, each with its name, size,
// modification time (nanoseconds), mode and status; files of 4 MiB and more
// carry their chunk list (1 to 8 MiB chunks, hash and size each). File f
// changes every period(f) backups, so successive manifests share most of
// their hashes as a real history does. The hashes the manifest keeps alive
// are added to `alive`.
std::string manifestPath(int f) {
  static const char* const tops[] = {"Documents", "Pictures", "Music", "Projects", "Desktop", "Downloads"};
  static const char* const exts[] = {".docx", ".jpg", ".pdf", ".txt", ".xlsx", ".png", ".cpp", ".mp3"};
  const int folder = f / 25;
  return std::string(tops[folder % 6]) + "/folder-" + std::to_string(folder % 17) + "/part-" + std::to_string(folder) +
         "/file-" + std::to_string(f) + exts[(f * 7) % 8];
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb93e485ba7ebULL;
  return x ^ (x >> 33);
}

std::shared_ptr<ombrel::simple::Manifest> backupManifest(int i, int64_t seconds, HashSetLike* alive) {
  auto m = ombrel::simple::NewManifest(1, "bench/1", "bench", "/home/bench", "bench");
  m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
  for (int f = 0; f < kFilesPerManifest; ++f) {
    const uint64_t r = mix(static_cast<uint64_t>(f) + 1);
    const int period = 5 + static_cast<int>(r % 200);
    const int version = i / period;
    const std::string id = std::to_string(f) + ":" + std::to_string(version);
    ombrel::simple::FileEntry e;
    e.Name = manifestPath(f);
    // Sizes log-uniform from 256 B to 64 MiB: about one file in eight is
    // chunked.
    const double u = static_cast<double>(mix(r) % 1000000) / 1000000;
    e.Size = static_cast<int64_t>(256 * std::pow(262144.0, u));
    e.ContentHash = base::Sha256Hex(id);
    e.Mtime = base::Time::FromUnix(1600000000 + static_cast<int64_t>(r % 50000000) + version * 3600LL).FormatRFC3339();
    e.Mtime.insert(e.Mtime.size() - 1, base::Format(".%09d", static_cast<int>(mix(r + version) % 1000000000)));
    e.Mode = 0100644;
    e.Status = i % period == 0 ? "changed" : "unchanged";
    if (e.Size >= kChunkedFrom) {
      int64_t left = e.Size;
      for (int c = 0; left > 0; ++c) {
        const int64_t want = (1 << 20) + static_cast<int64_t>(mix(r + c) % (7 << 20));
        const int64_t size = std::min(left, want);
        e.Chunks.push_back({base::Sha256Hex(id + ":" + std::to_string(c)), size});
        left -= size;
      }
    }
    if (e.Chunks.empty()) {
      alive->insert(e.ContentHash);
    } else {
      for (const auto& c : e.Chunks) alive->insert(c.Hash);
    }
    m->AddFile(std::move(e));
  }
  return m;
}

// The CPU seconds this process has used.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The seconds of ListAliveHashes on one cloud id; the process's CPU seconds
// in that time are added to *cpu.
double timeAlive(cloudstore::CloudBlobStore& store, const std::string& cloudID, const HashSetLike& want,
                 const std::string& kind, double* cpu) {
  const double cpuBefore = cpuSeconds();
  auto t = Clock::now();
  auto r = store.ListAliveHashes(bg, cloudID);
  const double s = since(t);
  *cpu += cpuSeconds() - cpuBefore;
  if (!r.ok() || r->err || r->hashes != want) {
    std::fprintf(stderr, "cloudstore_bench: %s alive set of %s wrong or failed: %s\n", kind.c_str(), cloudID.c_str(),
                 !r.ok()  ? r.error().message().c_str()
                 : r->err ? r->err->message().c_str()
                          : "hashes differ");
    return -1;
  }
  return s;
}

// What decoding alone costs per object, without the transfer: one stored
// alive index and its manifest, each decoded to its hashes 20 times in a
// row (printed, no target).
void decodeCost(cloudstore::CloudBlobStore& store, const std::string& kind, int64_t seconds) {
  auto index = store.backend().Get(bg, store.aliveKey("bench/1", seconds, "bench"));
  auto manifest = store.backend().Get(bg, store.manifestKey("bench/1", seconds, "bench"));
  if (!index.ok() || !manifest.ok()) return;
  constexpr int kRounds = 20;
  size_t hashes = 0;
  auto t = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    auto plain = cloudstore::decompressIfZstd(*index);
    if (!plain.ok()) return;
    auto idx = ombrel::simple::UnmarshalAliveIndex(base::AsString(*plain));
    if (idx.ok()) hashes += idx->Hashes.size();
  }
  const double indexMs = since(t) * 1000 / kRounds;
  t = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    auto plain = cloudstore::decompressIfZstd(*manifest);
    if (!plain.ok()) return;
    auto m = ombrel::simple::LoadManifestFromData(*plain);
    if (m.ok()) hashes += ombrel::simple::ManifestToAliveIndex(**m).Hashes.size();
  }
  const double manifestMs = since(t) * 1000 / kRounds;
  std::printf("%s alive decode per object: alive index %.1f ms, manifest %.1f ms (%zu hashes decoded)\n", kind.c_str(),
              indexMs, manifestMs, hashes);
}

// ListAliveHashes over `count` manifests with and without alive indexes:
// bench/1 holds each manifest with its sidecar and alive index as
// UploadManifestFile stores them, bench/2 the same objects less the alive
// indexes. Each side is timed twice, in the order with, without, without,
// with, and the ratio is of the sums.
void aliveRatio(const std::function<std::shared_ptr<cloud::Backend>(const std::string&)>& open, const std::string& kind,
                int count) {
  base::testing::TempDir tmp("tarnel-cloudstore-bench");
  cloudstore::CloudBlobStore store(open("alive"), "");
  std::mutex mu;
  HashSetLike want;
  std::atomic<int64_t> manifestBytes{0}, indexBytes{0};
  const bool written = parallel(count, [&](int i) {
    const int64_t seconds = 1700000000 + static_cast<int64_t>(i) * 86400;
    HashSetLike alive;
    auto m = backupManifest(i, seconds, &alive);
    {
      std::lock_guard lock(mu);
      want.insert(alive.begin(), alive.end());
    }
    auto path = ombrel::simple::SaveManifestWithKey((tmp.path() / std::to_string(i)).string(), *m, {});
    auto failed = [&](const std::string& what, const base::Error& err) {
      std::fprintf(stderr, "cloudstore_bench: manifest %d: %s: %s\n", i, what.c_str(), err.message().c_str());
      return false;
    };
    if (!path.ok()) return failed("save", path.error());
    if (auto st = store.UploadManifestFile(bg, "bench/1", seconds, "bench", *path); !st.ok()) {
      return failed("upload", st.error());
    }
    // The manifest and its sidecar (when the writer made one) under bench/2.
    const std::string key = store.manifestKey("bench/1", seconds, "bench");
    const std::string copy = store.manifestKey("bench/2", seconds, "bench");
    auto index = store.backend().Get(bg, store.aliveKey("bench/1", seconds, "bench"));
    if (!index.ok()) return failed("alive index", index.error());
    auto bytes = store.backend().Get(bg, key);
    if (!bytes.ok()) return failed("manifest", bytes.error());
    manifestBytes += static_cast<int64_t>(bytes->size());
    indexBytes += static_cast<int64_t>(index->size());
    if (auto st = store.backend().Put(bg, copy, *bytes); !st.ok()) return failed("copy", st.error());
    if (std::filesystem::exists(*path + ".sha256")) {
      auto sidecar = store.backend().Get(bg, key + ".sha256");
      if (!sidecar.ok()) return failed("sidecar", sidecar.error());
      if (auto st = store.backend().Put(bg, copy + ".sha256", *sidecar); !st.ok()) return failed("copy", st.error());
    }
    return true;
  });
  if (!written) {
    std::fprintf(stderr, "cloudstore_bench: writing the manifests failed\n");
    ++misses;
    return;
  }
  double withS = 0, withoutS = 0, withCPU = 0, withoutCPU = 0;
  for (const bool indexFirst : {true, false}) {
    const double a =
        timeAlive(store, indexFirst ? "bench/1" : "bench/2", want, kind, indexFirst ? &withCPU : &withoutCPU);
    const double b =
        timeAlive(store, indexFirst ? "bench/2" : "bench/1", want, kind, indexFirst ? &withoutCPU : &withCPU);
    if (a < 0 || b < 0) {
      ++misses;
      return;
    }
    (indexFirst ? withS : withoutS) += a;
    (indexFirst ? withoutS : withS) += b;
  }
  std::printf(
      "%s alive: %d manifests of %d files (%.0f KiB each, alive index %.0f KiB), %zu hashes, with indexes %.2f s "
      "(client CPU %.2f s), without %.2f s (client CPU %.2f s), two runs each\n",
      kind.c_str(), count, kFilesPerManifest, static_cast<double>(manifestBytes) / count / 1024,
      static_cast<double>(indexBytes) / count / 1024, want.size(), withS, withCPU, withoutS, withoutCPU);
  target(kind + "_alive_index_vs_manifests", withoutS / withS, 5.0);
  // The floor of each side: the same objects fetched by the raw backend
  // with the same tasks, nothing decoded.
  auto rawGets = [&](const char* cloudID, bool index) {
    auto t = Clock::now();
    const bool ok = parallel(count, [&](int i) {
      const int64_t seconds = 1700000000 + static_cast<int64_t>(i) * 86400;
      return store.backend()
          .Get(bg, index ? store.aliveKey(cloudID, seconds, "bench") : store.manifestKey(cloudID, seconds, "bench"))
          .ok();
    });
    return ok ? since(t) * 1000 / count : -1;
  };
  const double indexGet = rawGets("bench/1", true), manifestGet = rawGets("bench/2", false);
  std::printf(
      "%s alive per manifest: with indexes %.2f ms, without %.2f ms; the backend's Get alone: alive index %.2f ms, "
      "manifest %.2f ms\n",
      kind.c_str(), withS * 1000 / (2 * count), withoutS * 1000 / (2 * count), indexGet, manifestGet);
  decodeCost(store, kind, 1700000000);
}

}  // namespace

int main() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  const int blobCount = envInt("TARNEL_BENCH_CLOUDSTORE_BLOBS", 2000);
  const int manifestCount = envInt("TARNEL_BENCH_CLOUDSTORE_MANIFESTS", 500);

  auto server = fixtures::StartS3Server();
  if (!server.ok()) {
    std::fprintf(stderr, "cloudstore_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  auto openS3 = [&](const std::string& base) -> std::shared_ptr<cloud::Backend> {
    auto b = cloud::NewS3Backend(
        cloud::S3Config{s.endpoint(), s.region(), s.bucket(), s.accessKey(), s.secretKey(), base, "bench", "", 0});
    if (!b.ok()) {
      std::fprintf(stderr, "cloudstore_bench: %s\n", b.error().message().c_str());
      std::exit(1);
    }
    return *b;
  };
  blobRatios(openS3, "s3", blobCount);
  aliveRatio(openS3, "s3", manifestCount);

  auto sshd = fixtures::StartSSHD();
  if (!sshd.ok()) {
    std::fprintf(stderr, "cloudstore_bench: %s\n", sshd.error().message().c_str());
    return 1;
  }
  auto& h = **sshd;
  base::testing::TempDir trust("tarnel-cloudstore-bench-hosts");
  const std::string knownHosts = (trust.path() / "known_hosts").string();
  std::ofstream(knownHosts) << "[" << h.host() << "]:" << h.port() << " " << h.hostKeyPublic() << "\n";
  auto openSFTP = [&](const std::string& base) -> std::shared_ptr<cloud::Backend> {
    cloud::SFTPDeps d;
    d.knownHostsFile = knownHosts;
    auto b =
        cloud::NewSFTPBackend(h.host(), h.port(), h.keyUser(), "", h.privateKey(), h.root() + "/" + base, "bench", d);
    if (!b.ok()) {
      std::fprintf(stderr, "cloudstore_bench: %s\n", b.error().message().c_str());
      std::exit(1);
    }
    return *b;
  };
  blobRatios(openSFTP, "sftp", blobCount);
  aliveRatio(openSFTP, "sftp", manifestCount);
  std::printf("peak_rss_mib %.1f\n", peakRSSMiB());
  return misses == 0 ? 0 : 1;
}
