// The cloud repository store on the S3 and SFTP servers of the fixtures
// (s3rver and sshd on 127.0.0.1), one run on each:
// - 2,000 blobs of 64 KiB to 4 MiB (sizes spread evenly on a log scale), put
//   and then got through the store with 8 tasks, as a ratio to the raw
//   backend moving the same objects (ratio = backend time / store time, the
//   two sides taking turns to go first); target at least 0.95 for puts and
//   for gets;
// - ListAliveHashes over 500 manifests of 1,000 files, each with its alive
//   index, as a ratio to the same call over the same manifests without them
//   (the fallback that downloads and decodes every manifest); target at
//   least 5;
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
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tasks.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/bytes.h"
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
constexpr int kFilesPerManifest = 1000;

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
  auto timeStore = [&](bool put) {
    auto t = Clock::now();
    const bool ok = parallel(count, [&](int i) {
      if (put) return store.Put(bg, blobs[i].hash, blobs[i].data).ok();
      auto got = store.Get(bg, blobs[i].hash);
      return got.ok() && got->size() == blobs[i].data.size();
    });
    (put ? storePut : storeGet) = since(t);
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
    (put ? rawPut : rawGet) = since(t);
    return ok;
  };
  // Puts with the store first, gets with the backend first.
  if (!timeStore(true) || !timeRaw(true) || !timeRaw(false) || !timeStore(false)) {
    std::fprintf(stderr, "cloudstore_bench: a blob transfer failed\n");
    ++misses;
    return;
  }
  std::printf("%s blobs: %d, store put %.2f s get %.2f s, backend put %.2f s get %.2f s\n", kind.c_str(), count,
              storePut, storeGet, rawPut, rawGet);
  target(kind + "_store_put_vs_backend", rawPut / storePut, 0.95);
  target(kind + "_store_get_vs_backend", rawGet / storeGet, 0.95);
}

// ListAliveHashes over `count` manifests with and without alive indexes.
void aliveRatio(const std::function<std::shared_ptr<cloud::Backend>(const std::string&)>& open, const std::string& kind,
                int count) {
  base::testing::TempDir tmp("tarnel-cloudstore-bench");
  cloudstore::CloudBlobStore store(open("alive"), "");
  std::atomic<bool> ok{true};
  parallel(count, [&](int i) {
    const int64_t seconds = 1700000000 + i;
    auto m = ombrel::simple::NewManifest(1, "bench/1", "bench", "/src", "bench");
    m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
    for (int f = 0; f < kFilesPerManifest; ++f) {
      ombrel::simple::FileEntry e;
      e.Name = "dir" + std::to_string(f % 20) + "/file-" + std::to_string(f) + ".dat";
      e.Size = 1000 + f;
      e.ContentHash = base::Sha256Hex(std::to_string(i) + ":" + std::to_string(f));
      e.Mtime = "2024-01-02T03:04:05Z";
      m->AddFile(e);
    }
    auto path = ombrel::simple::SaveManifestWithKey((tmp.path() / std::to_string(i)).string(), *m, {});
    if (!path.ok()) return ok = false;
    // With alive indexes under bench/1; the same bytes without them under
    // bench/2.
    if (!store.UploadManifestFile(bg, "bench/1", seconds, "bench", *path).ok()) return ok = false;
    auto bytes = store.backend().Get(bg, store.manifestKey("bench/1", seconds, "bench"));
    if (!bytes.ok() || !store.backend().Put(bg, store.manifestKey("bench/2", seconds, "bench"), *bytes).ok()) {
      return ok = false;
    }
    return true;
  });
  if (!ok) {
    std::fprintf(stderr, "cloudstore_bench: writing the manifests failed\n");
    ++misses;
    return;
  }
  auto t = Clock::now();
  auto with = store.ListAliveHashes(bg, "bench/1");
  const double withS = since(t);
  t = Clock::now();
  auto without = store.ListAliveHashes(bg, "bench/2");
  const double withoutS = since(t);
  if (!with.ok() || !without.ok() || with->err || without->err || with->hashes != without->hashes ||
      with->hashes.size() != static_cast<size_t>(count) * kFilesPerManifest) {
    std::fprintf(stderr, "cloudstore_bench: the alive sets differ or failed\n");
    ++misses;
    return;
  }
  std::printf("%s alive: %d manifests, %zu hashes, with indexes %.2f s, without %.2f s\n", kind.c_str(), count,
              with->hashes.size(), withS, withoutS);
  target(kind + "_alive_index_vs_manifests", withoutS / withS, 5.0);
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
