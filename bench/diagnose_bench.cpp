// The diagnosis context's collection for one source whose two local
// repositories hold 200,000 blob files each, against a plain walk of the
// same qz folders (readdir and lstat of every entry) plus the load of the
// newest manifest of each repository, in the same run; target at most 1.3.
// It prints "target diagnose_collect <ratio> <limit> met|missed" and exits 1
// when the target is missed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_targets.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/diagnose/diagnose_collector.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnel::bench::misses;
using tarnel::bench::Seconds;
using tarnel::bench::Target;
const base::Context bg = base::Context::Background();

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
// Per repository, so the source has 400,000 blobs in all, the total that both timed sides must
// report in main.
constexpr int kBlobsPerRepo = 200'000;
constexpr int kRuns = 3;

// Installed as the default logger by main. Enabled answers false for each level and Handle drops
// its record, so no log output goes into the timed calls.
class Quiet : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return false; }
  void Handle(const base::LogRecord&) override {}
};

// 200,000 small blob files under <repo>/qz/<ab>/<key>.qz.
void fillBlobs(const std::string& repo, int seed) {
  const std::string data(64, 'b');
  for (int i = 0; i < kBlobsPerRepo; ++i) {
    // The key is the SHA-256 of "seed-i", so the two repositories hold different blobs. main
    // builds the same strings again to name blobs that exist, so the format must stay the same in
    // both places.
    const std::string key = base::Sha256Hex(base::AsBytes(base::Format("%d-%d", seed, i)));
    const std::string shard = ombrel::simple::BlobShardDir(repo, key);
    // Saves a directory call for most files. The first 1,024 keys fall at random over 256
    // two-digit shards, which leaves about 256 * e^-4, or 5, of them without a folder; the retry
    // below makes those.
    if (i < 256 * 4) fs::create_directories(shard);
    const std::string path = ombrel::simple::BlobPath(repo, key);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      fs::create_directories(shard);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // A repository with fewer or shorter blobs would make the comparison meaningless, so a failed
    // or short write ends the process.
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
}

// Counts the blob files and their bytes with readdir and lstat.
void walk(const std::string& dir, int64_t& count, int64_t& bytes) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that can't be opened adds nothing; main notices through the blob count it expects.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Without this the recursion would enter the same folder again and climb into the parent.
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a folder is not descended into. An entry
    // that can't be examined is left out of the count.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, count, bytes);
    } else if (name.size() >= 3 && name.ends_with(".qz")) {
      ++count;
      bytes += st.st_size;
    }
  }
  ::closedir(d);
}

// The baseline: one walk and one manifest load per repository. walk adds to the counters it is
// given, so count runs on across the repositories, and the caller compares it with the expected
// total.
int64_t direct(const std::vector<std::string>& repos, const std::string& cloudID) {
  int64_t count = 0, bytes = 0;
  for (const auto& r : repos) {
    walk(ombrel::simple::BlobDir(r), count, bytes);
    if (!ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(r), cloudID).ok()) std::abort();
  }
  return count;
}

}  // namespace

// Builds the two repositories and the services over one test database, then times the collector
// against direct. Exit status 2 means that the setup or an answer was wrong, 1 that the target was
// missed.
int main() {
  base::SetDefaultLogger(base::Logger(std::make_shared<Quiet>()));
  base::testing::TempDir dir("diagnose-bench");
  services::testing::TestDB tdb;
  const std::string root = dir.path().string();
  auto sources = sqlite::NewSourceRepo(tdb.db);
  auto snapshots = sqlite::NewSnapshotRepo(tdb.db);
  source::Source src;
  src.Path = "/home/u/docs";
  src.Name = "docs";
  // The manifests are saved under this id and direct looks them up by it, so both must use the
  // same value.
  src.CloudID = std::string(kDevice) + "/docs";
  src.DeviceID = kDevice;
  src.Enabled = true;
  src.Schedule = "daily";
  src.Retention = "smart";
  // Has to come before the manifests and the request are built, since both carry src.ID.
  if (!sources->Create(bg, &src).ok()) return 2;
  std::vector<std::string> repos;
  for (int k = 0; k < 2; ++k) {
    const std::string repo = root + "/repo" + std::to_string(k);
    if (!ombrel::simple::InitRepo(repo, kDevice).ok()) return 2;
    fillBlobs(repo, k);
    auto m = ombrel::simple::NewManifest(src.ID, src.CloudID, "docs", src.Path, kDevice);
    for (int i = 0; i < 1000; ++i) {
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.Size = 64;
      // The same string that fillBlobs hashed for seed k, so the 1,000 entries name the first
      // 1,000 of the 200,000 blobs, and the size of 64 matches what was written there.
      f.ContentHash = base::Sha256Hex(base::AsBytes(base::Format("%d-%d", k, i)));
      // A single chunk covers the whole file, so its hash is the file's content hash.
      f.Chunks = {{f.ContentHash, 64}};
      m->AddFile(f);
    }
    if (!ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {}).ok()) return 2;
    repos.push_back(repo);
  }
  (void)sources->SetRepoPaths(bg, src.ID, repos);

  auto logs = services::NewLogService(tdb.db);
  services::OversightDeps od;
  od.sources = sources;
  od.snapshots = snapshots;
  od.targets = sqlite::NewSnapshotTargetRepo(tdb.db);
  od.sessions = services::NewSessionService(sqlite::NewSessionRepo(tdb.db), snapshots, sources);
  od.pins = sqlite::NewPinRepo(tdb.db);
  od.logs = logs;
  auto oversight = services::NewOversightService(od);
  services::DiagnoseCollectorDeps cd;
  cd.sourceRepo = sources;
  cd.oversightSvc = oversight;
  cd.logSvc = logs;
  cd.pendingSync = sqlite::NewPendingSyncRepo(tdb.db);
  cd.aiNoteSvc = std::make_shared<services::aiNoteCollectorAdapter>(tdb.db, nullptr);
  cd.dataDir = root;
  auto collector = services::NewDiagnoseContextCollector(cd);

  const ai::DiagnoseRequest req{"auto", src.ID, ""};
  (void)collector->Collect(bg, req);  // warm-up: the folders are in the cache for both
  (void)direct(repos, src.CloudID);
  double viaCollector = 0, plain = 0;
  // Each round times both sides back to back, so a slow spell of the machine tends to touch both
  // and not just one.
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    auto c = collector->Collect(bg, req);
    auto t1 = Clock::now();
    const int64_t walked = direct(repos, src.CloudID);
    auto t2 = Clock::now();
    // Checked after t2, outside both timings. A ratio counts only if both sides saw all 400,000
    // blobs and the collector found no corrupt manifest; otherwise a side that skipped work would
    // look fast.
    if (!c.ok() || !c->BlobStats || c->BlobStats->TotalBlobs != 2 * kBlobsPerRepo || walked != 2 * kBlobsPerRepo ||
        !c->ManifestHealth || c->ManifestHealth->CorruptManifest != 0) {
      std::fprintf(stderr, "Collect: unexpected answer\n");
      return 2;
    }
    viaCollector += Seconds(t0, t1);
    plain += Seconds(t1, t2);
  }
  std::printf("Collect of one source with %d blobs: %.1f ms, walk and manifest loads %.1f ms\n", 2 * kBlobsPerRepo,
              viaCollector / kRuns * 1000, plain / kRuns * 1000);
  // The ratio of the sums equals the ratio of the averages, as both sides have kRuns rounds.
  // Averages of 360 ms and 300 ms give 1.2, which is within the limit.
  Target("diagnose_collect", viaCollector / plain, 1.3);
  // The oversight service was given logs, so it is stopped before the log service is closed.
  oversight->Stop();
  logs->Close();
  return misses ? 1 : 0;
}
