// Apply removing 10,000 of 100,000 snapshots of a source on a real database
// with local manifests, against the same work done directly: target,
// snapshot, note and pin deletions in batches of 100 through the repository
// objects and the same manifest moves into the trash, with the same 10 ms
// pause between batches, on a second source of the same shape, measured in
// the same run; target at most 1.5. Also prints the time of the plan alone
// (keep set and deletion plan) and the process's peak memory.
// It prints one line per target: "target <name> <ratio> <limit> met|missed",
// and exits 1 when one is missed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_targets.h"
#include "bench/peak_resident.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;
const base::Context bg = base::Context::Background();
using tarnel::bench::misses;
using tarnel::bench::Seconds;
using tarnel::bench::Target;

constexpr int kTotal = 100'000;
constexpr int kDeleted = 10'000;
constexpr int64_t kBase = 1'600'000'000;
constexpr size_t kBatch = 100;
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

std::string CloudID(int64_t id) { return std::string("d1/") + std::to_string(id); }

// A source of kTotal snapshots (one a minute) with a target each in `repo`,
// and an engine-written manifest for each of the kDeleted oldest ones.
int64_t MakeSource(sqlite::DB& db, source::SourceRepo& sources, const std::string& repo, const std::string& name) {
  source::Source s;
  s.Path = "/home/u/" + name;
  s.Name = name;
  s.Enabled = true;
  if (!sources.Create(bg, &s).ok()) std::abort();
  s.CloudID = CloudID(s.ID);
  (void)sources.Update(bg, &s);
  (void)sources.SetRepoPaths(bg, s.ID, {repo});
  auto tx = db.Begin(bg);
  if (!tx.ok()) std::abort();
  for (int i = 0; i < kTotal; ++i) {
    const int64_t t = (kBase + int64_t{i} * 60) * 1'000'000;
    (void)(*tx)->Exec(bg,
                      "INSERT INTO snapshots (source_id, snapshot_time, file_count, dir_count, deleted_count, "
                      "total_size, new_files, changed_files, new_bytes, duration_ms, status, trigger, created_at) "
                      "VALUES (?, ?, 1, 0, 0, 100, 1, 0, 100, 0, 'complete', 'schedule', 0)",
                      {s.ID, t});
    (void)(*tx)->Exec(bg,
                      "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status, file_count, "
                      "total_size, duration_ms, deleted_count, new_files, changed_files, new_bytes, created_at, "
                      "backfilled) VALUES (?, ?, ?, 'complete', 1, 100, 0, 0, 1, 0, 100, 0, 0)",
                      {s.ID, repository::normalizeRepoPath(repo), t});
  }
  if (!(*tx)->Commit().ok()) std::abort();
  for (int i = 0; i < kDeleted; ++i) {
    base::FakeClock when(base::Time::FromUnix(kBase + int64_t{i} * 60, 0));
    auto m = ombrel::simple::NewManifest(s.ID, s.CloudID, "docs", "/d", "d1", when);
    ombrel::simple::FileEntry f;
    f.Name = "a.bin";
    f.ContentHash = std::string(64, 'a');
    f.Size = 100;
    m->AddFile(f);
    if (!ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {}, when).ok()) std::abort();
  }
  return s.ID;
}

}  // namespace

int main() {
  services::testing::TestDB tdb;
  base::testing::TempDir dir;
  const std::string repo = (dir.path() / "repo").string();
  if (!ombrel::simple::InitRepo(repo, kDevice).ok()) return 2;
  auto sources = sqlite::NewSourceRepo(tdb.db);
  auto snaps = sqlite::NewSnapshotRepo(tdb.db);
  auto targets = sqlite::NewSnapshotTargetRepo(tdb.db);
  auto pins = sqlite::NewPinRepo(tdb.db);
  auto notes = sqlite::NewSnapshotNoteRepo(tdb.db);

  const int64_t viaApply = MakeSource(*tdb.db, *sources, repo, "apply");
  const int64_t direct = MakeSource(*tdb.db, *sources, repo, "direct");

  retention::ServiceDeps d;
  d.sourceRepo = sources;
  d.snapshotRepo = snaps;
  d.snapshotTargetRepo = targets;
  d.pinRepo = pins;
  d.snapshotNoteRepo = notes;
  d.dataDir = (dir.path() / "data").string();
  std::filesystem::create_directories(d.dataDir);
  retention::RetentionService svc(bg, d);
  const std::string keep = "{\"keep_last\":" + std::to_string(kTotal - kDeleted) + "}";

  // The plan alone.
  auto all = svc.listAllSnapshots(bg, viaApply);
  if (!all.ok()) return 2;
  auto p0 = Clock::now();
  auto plan = svc.planRetention(bg, viaApply, "custom", keep, *all);
  auto p1 = Clock::now();
  if (!plan.ok() || plan->plan.toDelete.size() != static_cast<size_t>(kDeleted)) {
    std::fprintf(stderr, "plan: unexpected result\n");
    return 2;
  }
  std::printf("plan of %d snapshots: %.1f ms, peak memory %lld KiB\n", kTotal, Seconds(p0, p1) * 1000.0,
              static_cast<long long>(::bench::peakResident() / 1024));

  // The direct work, newest first as Apply does.
  std::vector<int64_t> times;
  for (int i = kDeleted - 1; i >= 0; --i) times.push_back((kBase + int64_t{i} * 60) * 1'000'000);
  const std::string meta = ombrel::simple::MetaDir(repo);
  auto t0 = Clock::now();
  for (size_t start = 0; start < times.size(); start += kBatch) {
    const std::vector<int64_t> batch(times.begin() + start, times.begin() + std::min(times.size(), start + kBatch));
    (void)snaps->DeleteByTime(bg, direct, repo, batch);
    (void)snaps->DeleteBySourceAndTimestamps(bg, direct, batch);
    (void)notes->DeleteBySnapshotTimes(bg, direct, batch);
    (void)pins->DeleteBySnapshotTimes(bg, direct, batch);
    for (int64_t t : batch) {
      (void)ombrel::simple::TrashManifestFile(meta, CloudID(direct), std::to_string(t / 1'000'000) + "_d1.json.zst");
    }
    if (start + kBatch < times.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto t1 = Clock::now();
  auto res = svc.Apply(bg, viaApply, "custom", keep, false);
  auto t2 = Clock::now();
  if (!res.ok() || res->SnapshotsRemoved != kDeleted) {
    std::fprintf(stderr, "apply: %s\n", res.ok() ? "unexpected count" : res.error().message().c_str());
    return 2;
  }
  std::printf("direct: %.2f s, apply: %.2f s, peak memory %lld KiB\n", Seconds(t0, t1), Seconds(t1, t2),
              static_cast<long long>(::bench::peakResident() / 1024));
  Target("retention_apply_10k_of_100k", Seconds(t1, t2) / Seconds(t0, t1), 1.5);
  return misses > 0 ? 1 : 0;
}
