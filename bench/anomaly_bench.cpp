// The safety services against the plain work they add to, in one run:
// - anomaly_check: the anomaly guard's check of a backup of a source of
//   1,000,000 files (the newest two snapshots' manifests, half the files
//   renamed to a new extension, so both rules fire and the trigger runs)
//   against loading the same two manifests with LoadManifest; at most 1.3x;
// - indexer_pass: one indexer pass over 1,000 hand-off files (read, record,
//   target, move) against writing the same records straight through the
//   snapshot store; at most 1.5x.
// Each timing is the best of three runs. Lines "target <name> <ratio>
// <limit> met|missed".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_targets.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/services/safety/anomaly_guard.h"
#include "pkg/infra/services/safety/indexer_service.h"
#include "pkg/infra/services/snapshot/snapshot_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Passed to the repository, guard and indexer calls below as their context.
const auto bg = base::Context::Background();

// The variable exists for its initializer: the lambda runs during static initialization, so the
// default logger is replaced before any benchmark body starts.
const bool quiet = [] {
  base::SetDefaultLogger(base::Logger(nullptr));
  return true;
}();

// Calls setup before the clock starts in each round, so preparation never counts towards the
// result, and keeps the smallest time of fn. A null setup is skipped.
double best(int runs, const std::function<void()>& setup, const std::function<void()>& fn) {
  double out = 1e30;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    auto t = Clock::now();
    fn();
    out = std::min(out, tarnel::bench::Seconds(t, Clock::now()));
  }
  return out;
}

// Creates the parent folder before opening the file in it. A failed open and a failed migration
// both give nullptr; the short circuit keeps a failed result from being dereferenced.
std::shared_ptr<sqlite::DB> openDB(const fs::path& dir) {
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = (dir / "db" / "tarnel.db").string();
  fs::create_directories(dir / "db");
  auto db = sqlite::Open(o);
  if (!db.ok() || !sqlite::RunMigrations(**db).ok()) return nullptr;
  return *db;
}

// Create gets s by pointer and has to come first, because the s.ID used by SetRepoPaths and by the
// callers is read after it.
source::Source newSource(source::SourceRepo& sources, const std::string& name, const std::string& repo) {
  source::Source s;
  s.Name = name;
  s.Path = "/src/" + name;
  s.DeviceID = "dev1";
  (void)sources.Create(bg, &s);
  (void)sources.SetRepoPaths(bg, s.ID, {repo});
  // Keeps the returned copy in step with the paths just handed to the repository.
  s.RepoPaths = {repo};
  return s;
}

// The manifest of n files at the second; every other file of `renamed`
// carries the extension ".locked".
std::string saveManifest(const std::string& repo, const source::Source& s, int64_t second, int64_t n, bool renamed) {
  // One fixed clock serves both building and saving, so the manifest carries the given second
  // instead of the wall time and can be paired with a snapshot row of the same second.
  base::FakeClock at(base::Time::FromUnix(second));
  auto m = ombrel::simple::NewManifest(s.ID, "dev1/" + std::to_string(s.ID), s.Name, s.Path, "dev1", at);
  for (int64_t i = 0; i < n; ++i) {
    ombrel::simple::FileEntry e;
    // A thousand files share a folder: file 1001 is "d1/file1001.txt" before and
    // "d1/file1001.locked" after, while the even file 1000 keeps its name.
    e.Name = "d" + std::to_string(i / 1000) + "/file" + std::to_string(i) + (renamed && i % 2 ? ".locked" : ".txt");
    e.Size = 1000 + i % 5000;
    // The suffix changes the hash of every file, so even those that keep their name differ in
    // content between the two manifests.
    e.ContentHash = base::Sha256Hex(std::to_string(i) + (renamed ? "r" : ""));
    e.Status = renamed ? "new" : "unchanged";
    m->AddFile(std::move(e));
  }
  auto path = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {}, at);
  return path.ok() ? *path : "";
}

// Saves two manifests and their matching rows, wires a guard to the same repositories, then times
// the plain loads before the check. Both timings read the same two files.
void anomalyCheck(const fs::path& dir, std::shared_ptr<sqlite::DB> db) {
  constexpr int64_t kFiles = 1'000'000;
  const std::string repo = (dir / "repo").string();
  auto sources = sqlite::NewSourceRepo(db);
  auto snaps = sqlite::NewSnapshotRepo(db);
  auto pins = sqlite::NewPinRepo(db);
  // The callback returns the same 32 bytes on each call, so values written and read during the run
  // share one key.
  auto configs = sqlite::NewConfigRepo(db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
  auto s = newSource(*sources, "big", repo);
  const int64_t prevSec = 1'700'000'000, curSec = 1'700'000'100;
  const std::string prevPath = saveManifest(repo, s, prevSec, kFiles, false);
  const std::string curPath = saveManifest(repo, s, curSec, kFiles, true);
  // Rows use microseconds where manifests use seconds: 1'700'000'100 becomes
  // 1'700'000'100'000'000. The newer row counts 500,000 files as new.
  for (auto [sec, added] : {std::pair{prevSec, kFiles}, {curSec, kFiles / 2}}) {
    snapshot::Snapshot row;
    row.SourceID = s.ID;
    row.Timestamp = sec * 1'000'000;
    row.FileCount = kFiles;
    row.NewFiles = added;
    // A rename shows up as one deleted and one new file, so the newer row has the same 500,000 for
    // both.
    row.DeletedCount = added;
    row.Status = "complete";
    (void)snaps->Create(bg, &row);
  }
  services::SnapshotServiceDeps sd;
  sd.snapshotRepo = snaps;
  sd.pinRepo = pins;
  sd.sourceRepo = sources;
  auto snapSvc = services::NewSnapshotService(std::move(sd));
  safety::AnomalyGuardDeps gd;
  gd.SourceRepo = sources;
  gd.SnapshotSvc = snapSvc;
  gd.ConfigRepo = configs;
  gd.Events = event::NewBus();
  gd.DeviceID = "dev1";
  auto guard = safety::NewAnomalyGuard(std::move(gd));

  // DoNotOptimize keeps the compiler from dropping loads whose results are otherwise unused.
  const double loads = best(3, nullptr, [&] {
    benchmark::DoNotOptimize(ombrel::simple::LoadManifest(prevPath));
    benchmark::DoNotOptimize(ombrel::simple::LoadManifest(curPath));
  });
  // The untimed setup deletes the guard's records and the pin on the previous snapshot, so each of
  // the three runs starts from the same state instead of meeting what the run before it left.
  const double check = best(
      3,
      [&] {
        (void)configs->Delete(bg, safety::kAnomalyRecordsKey);
        (void)pins->Delete(bg, s.ID, repo, prevSec * 1'000'000);
      },
      [&] { guard->checkSnapshot(bg, s.ID, curSec * 1'000'000); });
  // Since setup clears the records before each run, one record must remain after the last. Any
  // other count means the timed check did not do the expected work.
  if (guard->ListRecords(bg).size() != 1) std::printf("anomaly_check made no record\n");
  std::printf("anomaly_check: check %.3fs, two manifest loads %.3fs\n", check, loads);
  // For example, a check of 2.4 s against loads of 2.0 s gives 1.2.
  tarnel::bench::Target("anomaly_check", check / loads, 1.3);
  snapSvc->Close();
}

// Times the direct writes first, then the indexer on equal input. Both store into one database but
// under different sources.
void indexerPass(const fs::path& dir, std::shared_ptr<sqlite::DB> db) {
  constexpr int kHandoffs = 1000;
  const std::string data = (dir / "data").string();
  const std::string repo = (dir / "repo2").string();
  auto sources = sqlite::NewSourceRepo(db);
  auto snaps = sqlite::NewSnapshotRepo(db);
  auto direct = newSource(*sources, "direct", repo);
  auto indexed = newSource(*sources, "indexed", repo);
  // Builds the same content for both sides; just the source and the time vary, so the ratio
  // compares the route and not the data.
  auto handoff = [&](int64_t source, int64_t t) {
    safety::IndexerManifest m;
    m.SourceID = source;
    m.SnapshotTime = t;
    m.RepoPaths = {repo};
    m.SnapshotMeta.FileCount = 100;
    m.SnapshotMeta.TargetRepos = {{repo, "complete", 100, 1000, 5, 0, 1, 0, 10, ""}};
    return m;
  };
  // Gives every run its own time range: round 1 covers seconds 10,000 to 10,999 and round 2 starts
  // at 20,000, so no run repeats a snapshot time of its source.
  int round = 0;
  const double writes = best(
      3, [&] { ++round; },
      [&] {
        for (int i = 0; i < kHandoffs; ++i) {
          // The cast makes the product 64-bit; already 10,000 seconds in microseconds,
          // 10'000'000'000, would overflow an int.
          auto m = handoff(direct.ID, (int64_t(round) * 10'000 + i) * 1'000'000);
          auto rec = m.ToSnapshotRecord(base::Now());
          (void)snaps->Create(bg, &rec);
          for (const auto& t : m.ToSnapshotTargets(base::Now())) (void)snaps->CreateTarget(bg, t);
        }
      });
  safety::IndexerServiceDeps d;
  d.DataDir = data;
  d.SourceRepo = sources;
  d.SnapshotRepo = snaps;
  d.Events = event::NewBus();
  d.Preview = std::make_shared<safety::PreviewCache>();
  auto idx = safety::NewIndexerService(std::move(d));
  // Starting over is fine because these times belong to the other source.
  round = 0;
  // Setup writes 1,000 new hand-off files outside the clock, so each timed pass has a full batch
  // to process.
  const double pass = best(
      3,
      [&] {
        ++round;
        for (int i = 0; i < kHandoffs; ++i) {
          (void)safety::WriteManifest(data, handoff(indexed.ID, (int64_t(round) * 10'000 + i) * 1'000'000));
        }
      },
      [&] { idx->processAllPending(bg); });
  // Files left behind would mean the pass did less than the direct writes, making its time look
  // too good.
  if (!safety::ListPendingManifests(data)->empty()) std::printf("indexer_pass left files pending\n");
  std::printf("indexer_pass: pass %.3fs, direct writes %.3fs\n", pass, writes);
  tarnel::bench::Target("indexer_pass", pass / writes, 1.5);
}

void BM_Safety(benchmark::State& state) {
  for (auto _ : state) {
    // Declared before the database, so the folder outlives it within the iteration.
    base::testing::TempDir dir;
    auto db = openDB(dir.path());
    if (!db) {
      state.SkipWithError("database");
      return;
    }
    anomalyCheck(dir.path(), db);
    indexerPass(dir.path(), db);
    (void)sqlite::Close(db);
    // Turns a missed ratio, otherwise just a printed line, into an error of the benchmark itself.
    if (tarnel::bench::misses) state.SkipWithError("a target was missed");
  }
}
// One iteration is enough because the measured parts repeat themselves; the time reported here
// also includes building the data.
BENCHMARK(BM_Safety)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
