// A replication run of the cross-repository guard.
//
// Three local repositories of one source hold 2,000 manifests each (one an
// hour, the newest now; TARNEL_CROSSREPO_MANIFESTS and
// TARNEL_CROSSREPO_BYTES change the count and the size of each). A first
// run copies into each repository the other two's manifests that the
// thinning keeps; the same files are then copied with a plain read/write
// loop (copy and side file, no flushes) as the baseline. A second run must
// write nothing. Targets ("target <name> <value> <limit> met|missed"): the
// first run at most 1.5 times the baseline; the second run's copies 0.
// The folders live under TMPDIR.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_targets.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// An engine manifest file's layout around n bytes of payload.
std::string manifestBytes(int64_t i, int64_t n) {
  std::string payload("\x28\xB5\x2F\xFD", 4);
  payload.reserve(n);
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  while (static_cast<int64_t>(payload.size()) < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    payload.push_back(static_cast<char>(x));
  }
  const auto digest = base::Sha256(base::AsBytes(payload));
  return "QZR1" + std::string(reinterpret_cast<const char*>(digest.data()), digest.size()) + payload;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Error))));
  const int64_t manifests = envInt("TARNEL_CROSSREPO_MANIFESTS", 2000);
  const int64_t size = envInt("TARNEL_CROSSREPO_BYTES", 64 * 1024);
  const fs::path dir = fs::temp_directory_path() / ("cross_repo_bench_" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(dir / "db");

  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = (dir / "db" / "tarnel.db").string();
  auto db = sqlite::Open(o);
  if (!db.ok() || !sqlite::RunMigrations(**db).ok()) return 1;
  const base::Context ctx = base::Context::Background();
  auto sources = sqlite::NewSourceRepo(*db);
  std::vector<std::string> repos;
  for (const char* r : {"a", "b", "c"}) repos.push_back((dir / r).string());
  source::Source s;
  s.Path = (dir / "src").string();
  s.Name = "bench";
  s.DeviceID = "bench";
  if (!sources->Create(ctx, &s).ok() || !sources->SetRepoPaths(ctx, s.ID, repos).ok()) return 1;

  // The same snapshots in every repository, as one source's backups into
  // three repositories leave them.
  const int64_t now = base::Now().Unix();
  for (const auto& repo : repos) {
    const fs::path folder =
        ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), "bench/" + std::to_string(s.ID));
    for (int64_t i = 0; i < manifests; ++i) {
      const int64_t t = now - 3600 * (manifests - 1 - i);
      writeFile(folder / (std::to_string(t) + "_bench.json.zst"), manifestBytes(i, size));
    }
  }

  safety::CrossRepoGuardDeps d;
  d.SourceRepo = sources;
  d.ConfigRepo = sqlite::NewConfigRepo(*db, [] { return base::SecretBytes(base::Bytes(32, 5)); });
  d.DeviceID = "bench";
  d.DataDir = (dir / "data").string();
  auto guard = safety::NewCrossRepoGuard(std::move(d));

  auto t = Clock::now();
  const auto first = guard->Replicate(ctx);
  const double firstRun = bench::Seconds(t, Clock::now());

  // The same files, copied plainly.
  std::vector<std::pair<fs::path, fs::path>> copies;
  for (const auto& repo : repos) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(ombrel::simple::MetaDir(repo)) / "cross-repo")) {
      if (!e.is_regular_file() || e.path().extension() == ".sha256") continue;
      if (e.path().filename().string().rfind("config-", 0) == 0) continue;
      copies.push_back({e.path(), dir / "plain" / fs::relative(e.path(), dir)});
    }
  }
  int64_t bytes = 0;
  t = Clock::now();
  for (const auto& [from, to] : copies) {
    // The copy holds the origin manifest's bytes.
    const std::string data = readFile(from);
    writeFile(to, data);
    writeFile(to.string() + ".sha256", base::Sha256Hex(data));
    bytes += static_cast<int64_t>(data.size());
  }
  const double plain = bench::Seconds(t, Clock::now());

  t = Clock::now();
  const auto second = guard->Replicate(ctx);
  const double secondRun = bench::Seconds(t, Clock::now());
  fs::remove_all(dir, ec);

  std::printf("manifests: 3 repositories x %lld of %lld bytes\n", static_cast<long long>(manifests),
              static_cast<long long>(size));
  std::printf("first run: %lld copies (%lld bytes) in %.3f s; plain copy loop %.3f s\n",
              static_cast<long long>(first.Replicated), static_cast<long long>(bytes), firstRun, plain);
  std::printf("second run: %lld copies, %lld removed in %.3f s\n", static_cast<long long>(second.Replicated),
              static_cast<long long>(second.Cleaned), secondRun);
  if (first.Replicated != static_cast<int64_t>(copies.size())) {
    std::fprintf(stderr, "copies counted %lld, found %zu\n", static_cast<long long>(first.Replicated), copies.size());
    return 1;
  }
  bench::Target("cross_repo_first", plain > 0 ? firstRun / plain : 0, 1.5);
  bench::Target("cross_repo_rewrites", static_cast<double>(second.Replicated), 0);
  return bench::misses == 0 ? 0 : 1;
}
