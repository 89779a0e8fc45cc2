// The S3 backend against the S3 server of the fixtures (s3rver on
// 127.0.0.1), one run:
// - puts and gets of 256 objects of 4 MiB, 8 tasks at once, and of one
//   object of 1 GiB, each timed through the backend and as a ratio to curl
//   --aws-sigv4 moving the same bytes to the same server in the same run
//   (the 4 MiB set with curl as 8 loops at once, like the backend's tasks;
//   the object by one curl). Ratio = curl's time / the backend's time, each
//   the fastest of 2 rounds, the two sides taking turns to go first.
//   Targets: the 4 MiB set at least 0.9, the 1 GiB object at least 0.8;
// - the process's peak resident size at most the object size + 128 MiB.
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed. The files and objects it makes are
// deleted at the end (with the server's folder).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tasks.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/cloud_servers.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSmall = 4 << 20;
constexpr int kSmallCount = 256;
constexpr int kTasks = 8;
constexpr size_t kLarge = size_t{1} << 30;
// Rounds of each measurement, the backend first in even rounds and curl
// first in odd ones.
constexpr int kRounds = 2;
constexpr double kMiB = 1048576.0;

const auto bg = base::Context::Background();
int misses = 0;

void target(const std::string& name, double value, double limit, bool atLeast) {
  const bool met = atLeast ? value >= limit : value <= limit;
  if (!met) ++misses;
  std::printf("target %s %.3f %.3f %s\n", name.c_str(), value, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes what the server and this process left dirty to disk before a
// timed step, so that no step pays for the writing of the one before.
void settle() { ::sync(); }

// The fastest of several timings, in seconds.
struct Best {
  double s = 0;
  void add(double t) { s = s == 0 ? t : std::min(s, t); }
};

bool parallel(int count, int tasks, const std::function<bool(int)>& job) {
  return tarnel::bench::RunParallel(count, tasks, job);
}

base::Bytes pattern(size_t n) { return tarnel::bench::Pattern(n); }

bool writeFile(const fs::path& p, base::ByteView data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024 / kMiB;  // ru_maxrss is in KiB
}

// curl --aws-sigv4 against the server: an upload of `file` or a download
// into /dev/null.
struct Curl {
  std::string program, endpoint, bucket, user;
  bool run(const std::string& key, const std::string& upload) const {
    std::vector<std::string> argv = {program,  "-sSf",     "--aws-sigv4", "aws:amz:us-east-1:s3",
                                     "--user", user,       "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                     "-o",     "/dev/null"};
    if (!upload.empty()) {
      argv.push_back("-T");
      argv.push_back(upload);
    }
    argv.push_back(endpoint + "/" + bucket + "/" + key);
    auto r = platform::RunCollect(program, argv, platform::Environment(), std::chrono::minutes(10));
    if (!r.ok() || !r->status.Success()) {
      std::fprintf(stderr, "curl %s: %s %s\n", key.c_str(), r.ok() ? r->status.String().c_str() : "",
                   r.ok() ? r->output.c_str() : r.error().message().c_str());
      return false;
    }
    return true;
  }
};

}  // namespace

int main() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  auto server = fixtures::StartS3Server();
  if (!server.ok()) {
    std::fprintf(stderr, "cloud_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  auto curlPath = platform::LookPath("curl");
  if (!curlPath.ok()) {
    std::fprintf(stderr, "cloud_bench: curl is missing\n");
    return 1;
  }
  const Curl curl{*curlPath, s.endpoint(), s.bucket(), s.accessKey() + ":" + s.secretKey()};
  ::setenv("TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1", 1);
  repository::CloudBackendConfig cfg;
  cfg.Type = "s3";
  cfg.Name = "bench";
  cfg.Endpoint = s.endpoint();
  cfg.Region = s.region();
  cfg.Bucket = s.bucket();
  cfg.AccessKey = s.accessKey();
  cfg.SecretKey = s.secretKey();
  auto backend = cloud::NewBackendFactory()->Create(cfg, "");
  if (!backend.ok()) {
    std::fprintf(stderr, "cloud_bench: %s\n", backend.error().message().c_str());
    return 1;
  }
  auto& b = **backend;
  base::testing::TempDir files("tarnel-cloud-bench");
  auto key = [](const char* set, int i) { return std::string(set) + "/" + std::to_string(i) + ".bin"; };

  // Each transfer is timed in rounds, the backend's and curl's taking turns
  // to go first, after the disks have settled, and the fastest round of each
  // counts: the machine may be busy with other work, and both sides get the
  // same chances.
  // 256 x 4 MiB, 8 tasks.
  {
    const base::Bytes small = pattern(kSmall);
    const fs::path smallFile = files.path() / "small.bin";
    if (!writeFile(smallFile, small)) return 1;
    Best ourPut, ourGet, curlPut, curlGet;
    auto ours = [&](bool put) {
      settle();
      auto t = Clock::now();
      const bool ok = parallel(kSmallCount, kTasks, [&](int i) {
        if (put) return b.Put(bg, key("ours", i), small).ok();
        auto got = b.Get(bg, key("ours", i));
        return got.ok() && got->size() == kSmall;
      });
      (put ? ourPut : ourGet).add(since(t));
      return ok;
    };
    auto theirs = [&](bool put) {
      settle();
      auto t = Clock::now();
      const bool ok =
          parallel(kSmallCount, kTasks, [&](int i) { return curl.run(key("curl", i), put ? smallFile.string() : ""); });
      (put ? curlPut : curlGet).add(since(t));
      return ok;
    };
    for (int round = 0; round < kRounds; ++round) {
      for (bool put : {true, false}) {
        const bool ok = round % 2 == 0 ? ours(put) && theirs(put) : theirs(put) && ours(put);
        if (!ok) return 1;
      }
    }
    std::printf("256 x 4 MiB, 8 tasks, fastest of %d: backend put %.2f s, get %.2f s; curl put %.2f s, get %.2f s\n",
                kRounds, ourPut.s, ourGet.s, curlPut.s, curlGet.s);
    target("put_4MiB_x256", curlPut.s / ourPut.s, 0.9, true);
    target("get_4MiB_x256", curlGet.s / ourGet.s, 0.9, true);
    parallel(kSmallCount, kTasks,
             [&](int i) { return b.Delete(bg, key("ours", i)).ok() && b.Delete(bg, key("curl", i)).ok(); });
  }

  // One object of 1 GiB; the bytes put are freed before the get, so that
  // the process holds one object at a time.
  {
    const fs::path largeFile = files.path() / "large.bin";
    Best ourPut, ourGet, curlPut, curlGet;
    auto ours = [&](bool put) {
      if (put) {
        const base::Bytes large = pattern(kLarge);
        if (!fs::exists(largeFile) && !writeFile(largeFile, large)) return false;
        settle();
        auto t = Clock::now();
        auto st = b.Put(bg, "large/ours.bin", large);
        ourPut.add(since(t));
        if (!st.ok()) std::fprintf(stderr, "put 1 GiB: %s\n", st.message().c_str());
        return st.ok();
      }
      settle();
      auto t = Clock::now();
      auto got = b.Get(bg, "large/ours.bin");
      ourGet.add(since(t));
      if (!got.ok() || got->size() != kLarge) {
        std::fprintf(stderr, "get 1 GiB: %s\n", got.ok() ? "short" : got.error().message().c_str());
        return false;
      }
      return true;
    };
    auto theirs = [&](bool put) {
      settle();
      auto t = Clock::now();
      const bool ok = curl.run("large/curl.bin", put ? largeFile.string() : "");
      (put ? curlPut : curlGet).add(since(t));
      return ok;
    };
    for (int round = 0; round < kRounds; ++round) {
      for (bool put : {true, false}) {
        // The first put writes the file that curl sends.
        const bool ok = round % 2 == 0 || !fs::exists(largeFile) ? ours(put) && theirs(put) : theirs(put) && ours(put);
        if (!ok) return 1;
      }
    }
    std::printf("1 GiB, fastest of %d: backend put %.2f s, get %.2f s; curl put %.2f s, get %.2f s\n", kRounds,
                ourPut.s, ourGet.s, curlPut.s, curlGet.s);
    target("put_1GiB", curlPut.s / ourPut.s, 0.8, true);
    target("get_1GiB", curlGet.s / ourGet.s, 0.8, true);
    (void)b.Delete(bg, "large/ours.bin");
    (void)b.Delete(bg, "large/curl.bin");
  }
  target("peak_rss_MiB", peakRSSMiB(), kLarge / kMiB + 128, false);
  return misses == 0 ? 0 : 1;
}
