// Local garbage collection under kill -9 on a large repository: the crash
// scenario of the retention tests (pkg/infra/retention/testing/gc_crash.h)
// on 20,000 blobs (TARNEL_BENCH_GC_CRASH_BLOBS), half of them referenced by
// four manifests over two sources (one trashed), half old orphans. One
// collection in a child process is timed; 20 are killed at seeded random
// moments of that time (TARNEL_BENCH_GC_CRASH_SEED) and one at each phase
// boundary. After every kill each referenced blob must exist and decode to
// its hash and the pending-GC markers must be kept; the last run must take
// every orphan and only them.
//
// Prints "gc-crash: ..." with the figures, each fault, and the line
// "target retention_gc_crash_referenced_missing <n> 0 met|missed"; exits 1
// on any fault.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_targets.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/retention/testing/gc_crash.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;
using tarnel::bench::misses;
using tarnel::bench::Target;

constexpr const char* kCrashDevice = "0123456789abcdef0123456789abcdef";

int64_t CrashEnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// A source of `cloudID` backed up to the repository; answers its id (0
// when it could not be made).
int64_t AddCrashSource(source::SourceRepo& sources, const std::string& cloudID, const std::string& repo) {
  const auto bg = base::Context::Background();
  source::Source s;
  s.Path = "/home/u/" + cloudID;
  s.Name = cloudID;
  s.CloudID = cloudID;
  s.DeviceID = kCrashDevice;
  s.Enabled = true;
  if (!sources.Create(bg, &s).ok() || !sources.SetRepoPaths(bg, s.ID, {repo}).ok()) return 0;
  return s.ID;
}

}  // namespace

int main() {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  services::testing::TestDB tdb;
  if (!tdb.db) {
    std::fputs("gc-crash: the database could not be made\n", stderr);
    return 1;
  }
  const auto bg = base::Context::Background();
  const std::string dataDir = (tdb.dir.path() / "data").string();
  fs::create_directories(dataDir);
  std::ofstream(dataDir + "/device_id") << kCrashDevice << "\n";

  retention::testing::GCCrashSetup s;
  s.childPath = GC_CHILD_PATH;
  s.dataDir = dataDir;
  s.dbPath = (tdb.dir.path() / "db" / "tarnel.db").string();
  s.probeRepo = (tdb.dir.path() / "probe").string();
  s.repo = (tdb.dir.path() / "repo").string();
  s.id1 = std::string(kCrashDevice) + "/1";
  s.id2 = std::string(kCrashDevice) + "/2";
  auto sources = sqlite::NewSourceRepo(tdb.db);
  const int64_t src1 = AddCrashSource(*sources, s.id1, s.repo), src2 = AddCrashSource(*sources, s.id2, s.repo);
  if (src1 == 0 || src2 == 0) {
    std::fputs("gc-crash: the sources could not be made\n", stderr);
    return 1;
  }
  retention::ServiceDeps d;
  d.sourceRepo = sources;
  d.snapshotRepo = sqlite::NewSnapshotRepo(tdb.db);
  d.dataDir = dataDir;
  auto svc = std::make_shared<retention::RetentionService>(bg, d);
  s.markPending = [&] {
    svc->writePendingGC(s.repo, src1);
    svc->writePendingGC(s.repo, src2);
  };
  s.pendingMarkers = [&] { return int{svc->hasPendingGC(s.repo, src1)} + int{svc->hasPendingGC(s.repo, src2)}; };
  s.now = base::Now();
  s.blobs = static_cast<int>(CrashEnvInt("TARNEL_BENCH_GC_CRASH_BLOBS", 20'000));
  s.seed = static_cast<uint64_t>(CrashEnvInt("TARNEL_BENCH_GC_CRASH_SEED", static_cast<int64_t>(s.seed)));

  const auto out = retention::testing::RunGCCrashScenario(s);
  std::printf("gc-crash: blobs=%d seed=%llu measured run %.2f s kills=%d referenced_missing=%lld faults=%zu\n", s.blobs,
              static_cast<unsigned long long>(s.seed), out.measuredSeconds, out.kills,
              static_cast<long long>(out.referencedMissing), out.faults.size());
  for (const auto& f : out.faults) std::printf("gc-crash: fault: %s\n", f.c_str());
  Target("retention_gc_crash_referenced_missing", static_cast<double>(out.referencedMissing), 0);
  if (!out.faults.empty()) ++misses;
  return misses == 0 ? 0 : 1;
}
