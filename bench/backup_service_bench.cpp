// One run over a 20,000-file tree that is already backed up: the engine
// pipeline alone, the same no-change backup through the backup service's
// BackupSource (slot, session, lock, records, activity log, events), and the
// service's dry run. The service may cost at most 1.25x the pipeline; the
// dry run may cost no more than the pipeline. The benchmark fails with an
// error when either bound is broken; the counters show the measured times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/clock.h"
#include "pkg/base/log.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/services/backup/backup_service.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const auto bg = base::Context::Background();
constexpr int kFiles = 20000;

// Runs during static initialisation, so the default logger is already replaced when the first
// benchmark starts. The bool exists just to carry that call.
const bool quiet = [] {
  base::SetDefaultLogger(base::Logger(nullptr));
  return true;
}();

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Builds one source tree and two separate repositories, one filled by the bare pipeline and one by
// the service, then times three runs over the unchanged tree in turn. The limits are checked after
// the loop, once the counters hold the figures.
void BM_NoChangeBackup20k(benchmark::State& state) {
  char tmpl[] = "/tmp/backup_service_bench_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path src = dir / "src", repo = dir / "repo", pipeRepo = dir / "pipe-repo", data = dir / "data";
  for (int i = 0; i < kFiles; ++i) {
    // Integer division puts 200 files in each folder: file 4321 goes to d21/f4321.txt, and 20,000
    // files fill d0 to d99.
    fs::path p = src / ("d" + std::to_string(i / 200)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of file " << i << '\n';
  }
  fs::create_directories(data);
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = (dir / "tarnel.db").string();
  auto db = sqlite::Open(o);
  if (!db.ok() || !sqlite::RunMigrations(**db).ok()) {
    state.SkipWithError("database");
    return;
  }
  // One clock object is shared by the source repository, the log, session and backup services, so
  // the Advance in the loop reaches them all. The timings come from steady_clock and are not
  // touched by it.
  auto clock = std::make_shared<base::FakeClock>();
  auto sources = sqlite::NewSourceRepo(*db, clock);
  auto snapshots = sqlite::NewSnapshotRepo(*db);
  auto logs = services::NewLogService(*db, clock);
  services::BackupServiceDeps deps;
  deps.SourceRepo = sources;
  deps.Events = event::NewBus();
  deps.LogService = logs;
  deps.SessionService = services::NewSessionService(sqlite::NewSessionRepo(*db), snapshots, sources, clock);
  deps.DataDir = data.string();
  deps.DeviceID = "bench";
  deps.SnapshotRepo = snapshots;
  deps.RepoOpLocks = retention::NewRepoOpLocks();
  deps.Clock = clock;
  auto svc = services::NewBackupService(std::move(deps));
  svc->Start();
  source::Source s;
  s.Path = src.string();
  s.Name = "bench";
  s.Enabled = true;
  s.DeviceID = "bench";
  s.Retention = source::kRetentionKeepAll;
  (void)sources->Create(bg, &s);
  (void)sources->SetRepoPaths(bg, s.ID, {repo.string()});

  // Same source id, name, path and device as the service's source, so both sides read the same
  // tree. The repository differs, so neither side finds its data already stored by the other. The
  // id is read from s, so the source has to be created first.
  ombrel::simple::PipelineConfig pc;
  pc.RepoRoot = pipeRepo.string();
  pc.SourceID = s.ID;
  pc.SourceName = s.Name;
  pc.SourcePath = s.Path;
  pc.DeviceID = "bench";
  pc.CloudID = "bench/" + std::to_string(s.ID);
  (void)ombrel::simple::InitRepo(pipeRepo.string(), "default");
  // Opens a new blob store and pipeline on each call, so what carries over between runs is the
  // repository on disk. Opening and closing count towards the measured time.
  auto pipelineRun = [&] {
    auto p = ombrel::simple::NewSimplePipeline(ombrel::simple::NewLocalBlobStore(pipeRepo.string()), pc);
    auto r = p->Run(bg);
    (void)p->Close();
    return r.ok();
  };
  // The first backups store everything; the measured runs find no change.
  if (!pipelineRun() || !svc->BackupSource(bg, s.ID, "manual").ok()) {
    state.SkipWithError("first backup failed");
    return;
  }
  double pipe = 0, service = 0, dry = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    if (!pipelineRun()) state.SkipWithError("pipeline run failed");
    pipe = seconds(t);
    // Falls between two timed spans: pipe is already taken and t is reset on the next line.
    clock->Advance(std::chrono::seconds(31));
    t = Clock::now();
    if (!svc->BackupSource(bg, s.ID, "manual").ok()) state.SkipWithError("service run failed");
    service = seconds(t);
    t = Clock::now();
    auto r = svc->DryRun(bg, s.ID);
    dry = seconds(t);
    // A dry run that missed files would look cheap, so its time counts only if all 20,000 files
    // were seen as unchanged.
    if (!r.ok() || r->UnchangedFiles != kFiles) state.SkipWithError("dry run did not find the tree unchanged");
  }
  state.counters["pipeline_s"] = pipe;
  state.counters["service_s"] = service;
  state.counters["dryrun_s"] = dry;
  state.counters["service_ratio"] = service / pipe;
  state.counters["dryrun_ratio"] = dry / pipe;
  // With a pipeline time of 2.0 s the service may take up to 2.5 s: 2.4 s passes, 2.6 s fails.
  if (service > 1.25 * pipe) state.SkipWithError("backup through the service costs more than 1.25x the pipeline");
  if (dry > pipe) state.SkipWithError("dry run slower than the pipeline");
  // Users close before what they use: the service holds the log service, both rest on the
  // database, and the database file lies in the folder removed last.
  svc->Close();
  logs->Close();
  (void)sqlite::Close(*db);
  fs::remove_all(dir);
}
// One iteration, so the variables set in the loop describe a single run. The reported time covers
// all three runs together; the separate times are in the counters.
BENCHMARK(BM_NoChangeBackup20k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
