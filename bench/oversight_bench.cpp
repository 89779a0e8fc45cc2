// The oversight service's two heavy paths, each against the same work done
// directly in the same run:
// - an uncached CheckAll over 200 enabled sources with two local
//   repositories each and 100 snapshots per source, against issuing the
//   same store queries and folder listings one by one; target at most 2;
// - the repair of 10,000 blobs missing from a repository, copied from a
//   plain compressed donor, against a loop that reads each donor file,
//   decompresses and hashes it, and writes it durably (temporary file,
//   flush, rename, then each shard folder flushed once); target at most
//   1.5.
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_targets.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_encode.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/session/service.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/oversight/oversight_service.h"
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

// Serves both as the device given to InitRepo and NewManifest and as the first part of each
// source's CloudID, as in "<device>/7".
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
constexpr int kSources = 200;
constexpr int kSnapshots = 100;
constexpr int kBlobs = 10'000;
// Timed rounds of the CheckAll comparison. The times are summed over the rounds, so one slow round
// weighs less in the ratio.
constexpr int kRuns = 5;

// Drops every log line: the verification logs each of the 10,000 missing
// blobs.
class Quiet : public base::LogHandler {
 public:
  // Refuses every level, and Handle drops any record that reaches it all the same, so log output
  // takes no part in the measured times.
  bool Enabled(base::LogLevel) const override { return false; }
  void Handle(const base::LogRecord&) override {}
};

// One set of stores shared by the service and by directCheck, so both sides query the same
// database through the same objects.
struct Stores {
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<session::Service> sessions;
  std::shared_ptr<services::logService> logs;
};

// Entries of a folder; -1 when it cannot be read.
int64_t countEntries(const fs::path& dir) {
  // The error_code overload reports a folder that cannot be opened instead of throwing.
  // buildSystem makes no trash folders, so a missing one must not end the benchmark; it just adds
  // -1 to a sum that nobody reads.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return -1;
  int64_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

// The reads a whole check makes, issued one by one.
int64_t directCheck(const Stores& s) {
  // The sum only gives each answer a use; both callers discard it. With 200 sources of two
  // repositories each, the three parts below make 2,603 store calls (3 lists of sources, 800 for
  // backups, 1,200 for retention, 600 for gc) and 800 folder listings.
  int64_t work = 0;
  auto list = s.sources->ListEnabled(bg);
  for (const auto& src : *list) {  // backups
    session::ListSessionsOptions o;
    o.SourceID = src.ID;
    o.Limit = 10;
    work += static_cast<int64_t>(s.sessions->ListSessions(bg, o)->Items.size());
    work += s.snapshots->List(bg, src.ID, {.Limit = 5, .Offset = 0})->Total;
    auto paths = s.sources->GetRepoPaths(bg, src.ID);
    work += s.snapshots->List(bg, src.ID, {.Limit = 100, .Offset = 0})->Total;
    for (const auto& p : *paths) {
      work += countEntries(ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(p), src.CloudID));
    }
  }
  // The list is fetched again for each part rather than kept, because these reads stand for those
  // of a whole check, one by one. Reusing the first list would make the direct side cheaper and
  // raise the ratio.
  list = s.sources->ListEnabled(bg);
  for (const auto& src : *list) {  // retention
    work += *s.snapshots->Count(bg, src.ID);
    work += s.snapshots->List(bg, src.ID, {.Limit = 1, .Offset = 0})->Total;
    auto paths = s.sources->GetRepoPaths(bg, src.ID);
    for (const auto& p : *paths) {
      work += static_cast<int64_t>(s.pins->List(bg, src.ID, p)->size());
    }
    work += s.snapshots->List(bg, src.ID, {.Limit = 10, .Offset = 0})->Total;
  }
  list = s.sources->ListEnabled(bg);
  // A set, so that a repository shared by several sources is looked at once. Here no two sources
  // share one, which leaves 400 entries.
  std::set<std::string> repos;  // gc
  for (const auto& src : *list) {
    auto paths = s.sources->GetRepoPaths(bg, src.ID);
    repos.insert(paths->begin(), paths->end());
  }
  for (const auto& r : repos) {
    work += static_cast<int64_t>(s.logs->GetCleanupLogs(bg, 10)->size());
    work += countEntries(fs::path(ombrel::simple::MetaDir(r)) / "trash");
  }
  return work;
}

// 200 sources, two repositories each holding one manifest of the source,
// 100 snapshot rows and 10 sessions per source.
void buildSystem(sqlite::DB& db, const Stores& s, const std::string& root) {
  for (int i = 0; i < kSources; ++i) {
    source::Source src;
    src.Path = "/home/u/s" + std::to_string(i);
    src.Name = "s" + std::to_string(i);
    src.CloudID = std::string(kDevice) + "/" + std::to_string(i);
    src.Enabled = true;
    src.Schedule = "daily";
    src.Retention = "smart";
    // Create gets a pointer because src.ID is needed right after it: the repository paths,
    // snapshots and sessions below all refer to that ID.
    if (!s.sources->Create(bg, &src).ok()) std::abort();
    std::vector<std::string> repos;
    for (int k = 0; k < 2; ++k) {
      const std::string repo = root + "/r" + std::to_string(i) + "_" + std::to_string(k);
      const fs::path dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), src.CloudID);
      fs::create_directories(dir);
      std::ofstream(dir / "1700000000_dev.json.zst") << "m";
      repos.push_back(repo);
    }
    (void)s.sources->SetRepoPaths(bg, src.ID, repos);
    // The 110 rows of a source go in under one transaction, so SQLite commits once per source
    // instead of once per row. Over all sources that makes 20,000 snapshots and 2,000 sessions.
    auto tx = db.Begin(bg);
    if (!tx.ok()) std::abort();
    // Snapshot times are in microseconds and one minute apart: k = 0 gives 1,700,000,000,000,000
    // and k = 1 gives 1,700,000,060,000,000, so no two snapshots of a source share a time.
    for (int k = 0; k < kSnapshots; ++k) {
      (void)(*tx)->Exec(bg,
                        "INSERT INTO snapshots (source_id, snapshot_time, file_count, dir_count, deleted_count, "
                        "total_size, new_files, changed_files, new_bytes, duration_ms, status, trigger, created_at) "
                        "VALUES (?, ?, 100, 0, 0, 100, 1, 0, 100, 0, 'complete', 'schedule', 0)",
                        {src.ID, (int64_t{1'700'000'000} + k * 60) * 1'000'000});
    }
    // The source's index is part of the session ID, as in "s3-7", which keeps IDs distinct across
    // sources. Start times differ by one microsecond, and ten sessions just fill the Limit of 10
    // in directCheck.
    for (int k = 0; k < 10; ++k) {
      (void)(*tx)->Exec(bg, "INSERT INTO backup_sessions (id, source_id, status, started_at) VALUES (?, ?, ?, ?)",
                        {base::Format("s%d-%d", i, k), src.ID, "completed", int64_t{1'700'000'000'000'000} + k});
    }
    if (!(*tx)->Commit().ok()) std::abort();
  }
}

// Builds the system once, warms up both sides, then times a service check and the direct reads
// back to back in each round, so that both meet similar conditions.
void benchCheckAll(services::testing::TestDB& tdb, const std::string& root) {
  Stores s;
  s.sources = sqlite::NewSourceRepo(tdb.db);
  s.snapshots = sqlite::NewSnapshotRepo(tdb.db);
  s.pins = sqlite::NewPinRepo(tdb.db);
  s.sessions = services::NewSessionService(sqlite::NewSessionRepo(tdb.db), s.snapshots, s.sources);
  s.logs = services::NewLogService(tdb.db);
  buildSystem(*tdb.db, s, root);
  // The service's time stands still unless the loop advances it. Without the 11 minutes added
  // before each round, CheckAll could answer from its cache and the ratio would mean nothing. The
  // measurements themselves use the real steady clock.
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'800'000'000));
  services::OversightDeps d;
  d.sources = s.sources;
  d.snapshots = s.snapshots;
  d.targets = sqlite::NewSnapshotTargetRepo(tdb.db);
  d.sessions = s.sessions;
  d.pins = s.pins;
  d.logs = s.logs;
  d.clock = clock;  // no retention service: the check starts no verification
  auto svc = services::NewOversightService(d);
  (void)svc->CheckAll(bg);  // warm-up
  (void)directCheck(s);
  double viaService = 0, direct = 0;
  for (int r = 0; r < kRuns; ++r) {
    clock->Advance(std::chrono::minutes(11));  // past the overall cache
    auto t0 = Clock::now();
    auto h = svc->CheckAll(bg);
    auto t1 = Clock::now();
    // A round counts only if the answer is complete: 200 backup entries and 400 gc entries, one
    // per repository. Exit code 2 marks a run that could not be measured, as opposed to 1 for a
    // missed target.
    if (!h.ok() || h->BackupHealths.size() != static_cast<size_t>(kSources) ||
        h->GCHealths.size() != static_cast<size_t>(2 * kSources)) {
      std::fprintf(stderr, "CheckAll: unexpected answer\n");
      std::exit(2);
    }
    (void)directCheck(s);
    auto t2 = Clock::now();
    viaService += Seconds(t0, t1);
    direct += Seconds(t1, t2);
  }
  // The printed figures are averages per round in milliseconds. The ratio can use the plain sums,
  // since dividing both by kRuns would not change it.
  std::printf("CheckAll of %d sources: %.1f ms, direct reads %.1f ms\n", kSources, viaService / kRuns * 1000,
              direct / kRuns * 1000);
  Target("oversight_checkall", viaService / direct, 2.0);
  // The service holds the log service too, so it is stopped before the logs are closed.
  svc->Stop();
  s.logs->Close();
}

base::Bytes plainOf(int i) {
  std::string t;
  while (t.size() < 70 * 1024) t += base::Format("blob %d line %d; ", i, t.size());
  return base::Bytes(t.begin(), t.end());
}

// Reads, checks and durably writes every donor record into dst.
void copyLoop(const std::string& src, const std::string& dst, const std::vector<std::string>& hashes) {
  // Shard folders met so far. The set lets each folder be created once, on its first blob, and
  // flushed once at the end.
  std::set<std::string> shards;
  for (const auto& h : hashes) {
    std::ifstream in(ombrel::simple::BlobPath(src, h), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Decoding is only the check against the hash; what gets written below is the stored, still
    // compressed record, so nothing is compressed again.
    if (!ombrel::simple::DecodeStoredBlob(base::AsBytes(stored), {}, h).ok()) std::abort();
    const std::string shard = ombrel::simple::BlobShardDir(dst, h);
    if (shards.insert(shard).second) fs::create_directories(shard);
    const std::string final = ombrel::simple::BlobPath(dst, h);
    // The temporary file lies in the same folder as the final one, so the rename stays within one
    // file system and replaces the name in one step. The data is flushed before the rename;
    // otherwise a crash could leave the final name on an incomplete file.
    const std::string tmp = final + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, stored.data(), stored.size()) != static_cast<ssize_t>(stored.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    fs::rename(tmp, final);
  }
  // Flushing a file does not make its new name durable; that takes a flush of the folder holding
  // it. Doing this after all the renames needs one flush per shard instead of one per blob.
  for (const auto& shard : shards) {
    const int fd = ::open(shard.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
  }
}

// Prepares a target that lacks every blob and a donor that has them all, waits for the
// verification to finish, then times the service's repair against copyLoop, which fills a third
// repository from the same donor.
void benchRepair(services::testing::TestDB& tdb, const std::string& root) {
  const std::string target = root + "/target";
  const std::string donor = root + "/donor";
  const std::string copy = root + "/copy";
  for (const auto& r : {target, donor, copy}) {
    if (!ombrel::simple::InitRepo(r, kDevice).ok()) std::exit(2);
  }
  auto sources = sqlite::NewSourceRepo(tdb.db);
  // RepairMissingBlobs is given only the target's path. This source, which lists both target and
  // donor as its repositories, is what ties the two together.
  source::Source src;
  src.Path = "/home/u/repair";
  src.Name = "repair";
  src.CloudID = std::string(kDevice) + "/repair";
  src.Enabled = true;
  if (!sources->Create(bg, &src).ok()) std::exit(2);
  (void)sources->SetRepoPaths(bg, src.ID, {target, donor});

  // The donor holds every blob, compressed as a backup stores it; the
  // target's manifest references them all, and it holds none.
  auto store = ombrel::simple::NewLocalBlobStore(donor);
  ombrel::simple::BlobEncoder enc(store, {});
  auto m = ombrel::simple::NewManifest(src.ID, src.CloudID, "repair", src.Path, kDevice);
  std::vector<std::string> hashes;
  for (int i = 0; i < kBlobs; ++i) {
    const base::Bytes plain = plainOf(i);
    // The name of a blob is the hash of its plain bytes, not of the compressed record, so checking
    // a record means decompressing it first.
    const std::string h = base::Sha256Hex(plain);
    auto stored = enc.encode(plain, true, false);
    if (!stored.ok() || !store->Put(bg, h, *stored).ok()) std::exit(2);
    hashes.push_back(h);
    ombrel::simple::FileEntry f;
    f.Name = "f" + std::to_string(i);
    f.ContentHash = h;
    f.Size = static_cast<int64_t>(plain.size());
    // Each file is a single chunk whose hash is also the hash of the whole content. One file thus
    // stands for one blob, and the repair has to restore exactly kBlobs of them.
    f.Chunks = {{h, f.Size}};
    m->AddFile(f);
  }
  (void)store->SyncBarrier(bg);
  // Saved under the target only, after the donor's blobs have been put and synced. It makes the
  // target refer to 10,000 blobs that its own store does not have.
  if (!ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(target), *m, {}).ok()) std::exit(2);

  auto logs = services::NewLogService(tdb.db);
  retention::ServiceDeps rd;
  rd.sourceRepo = sources;
  rd.snapshotRepo = sqlite::NewSnapshotRepo(tdb.db);
  rd.pinRepo = sqlite::NewPinRepo(tdb.db);
  rd.logService = logs;
  rd.repoOpLocks = retention::NewRepoOpLocks();
  rd.dataDir = root + "/data";
  fs::create_directories(rd.dataDir);
  auto ret = std::make_shared<retention::RetentionService>(bg, rd);
  services::OversightDeps d;
  d.sources = sources;
  d.snapshots = rd.snapshotRepo;
  d.pins = rd.pinRepo;
  // Unlike in benchCheckAll, a retention service is passed, because here the verification has to
  // run.
  d.retention = ret;
  d.logs = logs;
  auto svc = services::NewOversightService(d);
  (void)svc->GetGCHealth(bg, target);
  // Asks every 20 ms, for at most five minutes, until VerifiedAt is no longer 0. Waiting here
  // keeps that verification out of the time measured for the repair.
  if (!base::testing::WaitUntil([&] { return svc->GetGCHealth(bg, target)->VerifiedAt != 0; }, std::chrono::minutes(5),
                                std::chrono::milliseconds(20))) {
    std::fprintf(stderr, "the verification did not finish\n");
    std::exit(2);
  }

  // Both start from the page cache.
  for (const auto& h : hashes) (void)base::testing::ReadFileText(ombrel::simple::BlobPath(donor, h));
  // The three time points share t1, so the copy starts as soon as the repair returns. Checking the
  // result waits until after t2 and is charged to neither side.
  auto t0 = Clock::now();
  auto res = svc->RepairMissingBlobs(bg, target);
  auto t1 = Clock::now();
  copyLoop(donor, copy, hashes);
  auto t2 = Clock::now();
  // A repair that restored fewer blobs would have done less work than copyLoop and look faster
  // than it is, so it ends the run instead of giving a ratio.
  if (!res.ok() || res->RestoredBlobs != kBlobs) {
    std::fprintf(stderr, "repair: %s\n", res.ok() ? "not every blob restored" : res.error().message().c_str());
    std::exit(2);
  }
  std::printf("repair of %d blobs: %.2f s, direct copy %.2f s\n", kBlobs, Seconds(t0, t1), Seconds(t1, t2));
  Target("oversight_repair", Seconds(t0, t1) / Seconds(t1, t2), 1.5);
  svc->Stop();
  logs->Close();
}

}  // namespace

int main() {
  // Set before any service exists, so that no log line of either part is written.
  base::SetDefaultLogger(base::Logger(std::make_shared<Quiet>()));
  {
    // Each part has a database and a folder of its own, both gone at the end of its block, so the
    // 200 sources of the first part cannot turn up in the repair.
    services::testing::TestDB tdb;
    base::testing::TempDir dir;
    benchCheckAll(tdb, dir.path().string());
  }
  {
    services::testing::TestDB tdb;
    base::testing::TempDir dir;
    benchRepair(tdb, dir.path().string());
  }
  return misses > 0 ? 1 : 0;
}
