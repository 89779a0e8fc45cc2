// The blob sync (local repository to cloud repository) on the S3 server of
// the fixtures (s3rver on 127.0.0.1), one run:
// - a sync of 256 blobs of 4 MiB and 20,000 of 16 KiB (about 1.3 GiB) from
//   an unencrypted local repository into an empty cloud repository, as a
//   ratio to curl putting the same blob files, one after the other, to
//   another folder of the same bucket (curl --aws-sigv4 with an unsigned
//   payload, one process reading the list of uploads; ratio = curl time /
//   sync time); target at least 0.8;
// - the rerun with every hash indexed: the requests it sends besides the
//   index validation's sample of 20 (target 0), and its time for 100,000
//   hashes, estimated as the rerun of one hash over the same index (index
//   load, validation) plus 100,000 times the time of each further hash
//   (target under 1 s);
// - the peak resident size of the two runs against workers x 2 x 4 MiB +
//   the index (its hashes at 160 bytes each) + 64 MiB;
// - the load and the save of an index of 1,000,000 hashes (ms and file
//   bytes, printed, no target).
// It prints one line per target: "target <name> <value> <limit> met|missed",
// and exits 1 when one is missed. TARNEL_BENCH_CLOUDSYNC_LARGE and
// TARNEL_BENCH_CLOUDSYNC_SMALL change the two blob counts.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tasks.h"
#include "bench/cloud_sync_once.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloudstore/cloud_sync.h"
#include "pkg/infra/cloudstore/testing/counting_backend.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/cloud_servers.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;

const auto bg = base::Context::Background();
int misses = 0;

// Ends the run after its message is printed; main catches it, so the S3
// server is stopped on the way out.
struct Failed {};

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

void report(const std::string& name, double value, double limit, bool met) {
  if (!met) ++misses;
  std::printf("target %s %.3f %.3f %s\n", name.c_str(), value, limit, met ? "met" : "missed");
  std::fflush(stdout);
}
void atLeast(const std::string& name, double value, double limit) { report(name, value, limit, value >= limit); }
void atMost(const std::string& name, double value, double limit) { report(name, value, limit, value <= limit); }

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

std::shared_ptr<cloud::Backend> openS3(fixtures::S3Server& s, const std::string& base) {
  auto b = cloud::NewS3Backend(
      cloud::S3Config{s.endpoint(), s.region(), s.bucket(), s.accessKey(), s.secretKey(), base, "bench", "", 0});
  if (!b.ok()) {
    std::fprintf(stderr, "cloudsync_bench: open S3: %s\n", b.error().message().c_str());
    throw Failed{};
  }
  return *b;
}

// Writes the blobs into a local repository, one at a time, and returns the
// manifest of one file per blob.
ombrel::simple::Manifest writeLocal(const std::string& repo, int large, int small) {
  auto local = ombrel::simple::NewLocalBlobStore(repo);
  ombrel::simple::Manifest m;
  auto& dir = m.Dirs[""].emplace();
  for (int i = 0; i < large + small; ++i) {
    const size_t size = i < large ? size_t{4} << 20 : size_t{16} << 10;
    const base::Bytes data = bench::Pattern(size, static_cast<uint64_t>(i) + 1);
    ombrel::simple::FileEntry f;
    f.ContentHash = base::Sha256Hex(data);
    if (!local->Put(bg, f.ContentHash, data).ok()) {
      std::fprintf(stderr, "cloudsync_bench: local put failed\n");
      throw Failed{};
    }
    dir.Files.push_back(std::move(f));
  }
  return m;
}

// curl putting every blob file of the manifest below `base`, one after the
// other from one process (its upload list in a config file).
double curlPuts(fixtures::S3Server& s, const std::string& repo, const ombrel::simple::Manifest& m,
                const std::string& base, const std::string& scratch) {
  auto curl = platform::LookPath("curl");
  if (!curl.ok()) {
    std::fprintf(stderr, "cloudsync_bench: curl not found\n");
    throw Failed{};
  }
  auto local = ombrel::simple::NewLocalBlobStore(repo);
  const std::string list = scratch + "/curl-uploads.txt";
  {
    std::ofstream out(list);
    for (const auto& f : m.Dirs.at("")->Files) {
      out << "upload-file = \"" << local->BlobPath(f.ContentHash) << "\"\n";
      out << "url = \"" << s.endpoint() << "/" << s.bucket() << "/" << base << "/"
          << ombrel::simple::BlobKey(f.ContentHash) << "\"\n";
      out << "output = \"/dev/null\"\n";
    }
  }
  const auto t = Clock::now();
  auto r = platform::RunCollect(
      *curl,
      {"curl", "--silent", "--show-error", "--fail", "--aws-sigv4", "aws:amz:" + s.region() + ":s3", "--user",
       s.accessKey() + ":" + s.secretKey(), "--header", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-K", list},
      platform::Environment(), std::chrono::hours(2));
  const double secs = since(t);
  if (!r.ok() || !r->status.Success()) {
    std::fprintf(stderr, "cloudsync_bench: curl failed: %s\n",
                 r.ok() ? r->output.c_str() : r.error().message().c_str());
    throw Failed{};
  }
  return secs;
}

cloudstore::CloudSyncOutcome syncOnce(std::shared_ptr<cloud::Backend> backend, const std::string& data,
                                      const std::string& path, const std::string& repo,
                                      const ombrel::simple::Manifest& m) {
  auto out = bench::SyncBlobsOnce(std::move(backend), data, path, repo, m);
  if (!out.err.ok()) {
    std::fprintf(stderr, "cloudsync_bench: sync failed: %s\n", out.err.message().c_str());
    throw Failed{};
  }
  return out;
}

// An index file of n hashes, loaded and saved through a store.
void indexOfAMillion(fixtures::S3Server& s, const std::string& data) {
  constexpr int n = 1'000'000;
  const std::string path = "cloud://1/index";
  const std::string dir = cloud::RepoCacheDir(data, path);
  std::filesystem::create_directories(dir);
  std::vector<std::string> hashes(n);
  for (int i = 0; i < n; ++i) hashes[i] = base::Sha256Hex(std::string_view("h" + std::to_string(i)));
  std::sort(hashes.begin(), hashes.end());
  {
    std::ofstream out(dir + "/index.json");
    out << R"({"version":1,"repoPath":")" << path << R"(","updatedAt":"2026-01-01T00:00:00Z","hashes":{)";
    for (int i = 0; i < n; ++i) out << (i ? "," : "") << '"' << hashes[i] << "\":true";
    out << "}}";
  }
  cloudstore::CachedCloudBlobStore store(std::make_unique<cloudstore::CloudBlobStore>(openS3(s, "index"), ""), dir,
                                         path);
  auto t = Clock::now();
  const bool loaded = store.LoadIndex().ok() && store.IndexHashCount() == static_cast<size_t>(n);
  const double load = since(t);
  t = Clock::now();
  const bool saved = store.FlushIndex().ok();
  const double save = since(t);
  const auto bytes = std::filesystem::file_size(dir + "/index.json");
  (void)store.Close();
  if (!loaded || !saved) {
    std::fprintf(stderr, "cloudsync_bench: index of 1M hashes: load or save failed\n");
    ++misses;
    return;
  }
  std::printf("index of %d hashes: load %.0f ms, save %.0f ms, %ju bytes\n", n, load * 1000, save * 1000,
              static_cast<uintmax_t>(bytes));
}

}  // namespace

int run() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  const int large = envInt("TARNEL_BENCH_CLOUDSYNC_LARGE", 256);
  const int small = envInt("TARNEL_BENCH_CLOUDSYNC_SMALL", 20000);
  auto server = fixtures::StartS3Server();
  if (!server.ok()) {
    std::fprintf(stderr, "cloudsync_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  base::testing::TempDir tmp("tarnel-cloudsync-bench");
  const std::string repo = (tmp.path() / "local").string();
  const std::string data = (tmp.path() / "data").string();
  const auto m = writeLocal(repo, large, small);
  const size_t count = m.Dirs.at("")->Files.size();

  const double curl = curlPuts(s, repo, m, "curl", tmp.path().string());
  const auto t = Clock::now();
  const auto first = syncOnce(openS3(s, "sync"), data, "cloud://1/sync", repo, m);
  const double sync = since(t);
  std::printf("sync of %zu blobs (%.0f MiB): %.2f s, curl %.2f s, uploaded %d\n", count,
              static_cast<double>(first.result.Bytes) / (1 << 20), sync, curl, first.result.Uploaded);
  atLeast("cloudsync_vs_curl", curl / sync, 0.8);

  auto counted = std::make_shared<cloudstore::testing::CountingBackend>(openS3(s, "sync"));
  const auto t2 = Clock::now();
  const auto rerun = syncOnce(counted, data, "cloud://1/sync", repo, m);
  const double rerunSecs = since(t2);
  const int others =
      counted->Calls("put") + counted->Calls("get") + counted->Calls("list") + counted->Calls("head") +
      std::max(0, counted->Calls("exists") - static_cast<int>(cloudstore::CachedCloudBlobStore::kValidateSample));
  std::printf("rerun: %.3f s, skipped %d, existence requests %d (the validation sample)\n", rerunSecs,
              rerun.result.Skipped, counted->Calls("exists"));
  atMost("cloudsync_rerun_requests_beyond_validation", others, 0);
  // The rerun's fixed part (index load, the validation's requests) from a
  // rerun of one hash over the same index; the rest grows with the hashes.
  ombrel::simple::Manifest one = m;
  one.Dirs.at("")->Files.resize(1);
  const auto t3 = Clock::now();
  (void)syncOnce(openS3(s, "sync"), data, "cloud://1/sync", repo, one);
  const double fixedSecs = since(t3);
  const double perHash = std::max(0.0, rerunSecs - fixedSecs) / static_cast<double>(count > 1 ? count - 1 : 1);
  std::printf("rerun of one hash: %.3f s; per further hash %.2f us\n", fixedSecs, perHash * 1e6);
  atMost("cloudsync_rerun_seconds_for_100k_hashes_estimated", fixedSecs + perHash * 100000.0, 1.0);

  const int workers = cloudstore::SyncWorkerCount(static_cast<int>(std::thread::hardware_concurrency()), 0);
  const double limit = workers * 2 * 4 + static_cast<double>(count) * 160 / (1 << 20) + 64;
  atMost("cloudsync_peak_rss_mib", peakRSSMiB(), limit);

  indexOfAMillion(s, data);
  return misses == 0 ? 0 : 1;
}

int main() {
  try {
    return run();
  } catch (const Failed&) {
    return 1;
  }
}
