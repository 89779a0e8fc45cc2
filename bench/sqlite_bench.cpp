// Speed of the configuration database's heaviest repository calls on a
// migrated database file: recording 100k blob references in one batch and
// estimating a deletion over them, one page of the snapshot list of a
// source with 100k snapshots, and session statistics over 50k sessions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/infra/sqlite/blob_ref_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"

namespace {

using namespace tarnel::sqlite;

const auto bg = base::Context::Background();

// A freshly migrated database in its own temporary folder, removed at the end.
class BenchDB {
 public:
  BenchDB() {
    char tmpl[] = "/tmp/sqlite_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    DatabaseOptions o = DefaultDBConfig();
    o.Path = dir_ + "/tarnel.db";
    auto db = Open(o);
    if (!db.ok()) throw std::runtime_error(db.error().message());
    db_ = *db;
    if (!RunMigrations(*db_).ok()) throw std::runtime_error("migrations failed");
  }
  ~BenchDB() {
    (void)Close(db_);
    std::filesystem::remove_all(dir_);
  }
  const std::shared_ptr<DB>& db() const { return db_; }
  void Exec(std::string_view sql, Args args = {}) const {
    if (!db_->Exec(bg, sql, args).ok()) throw std::runtime_error(std::string(sql));
  }

 private:
  std::string dir_;
  std::shared_ptr<DB> db_;
};

std::string Hash(int64_t i) {
  char buf[65];
  snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(i * 2654435761ULL));
  return buf;
}

// 100k references of 100 snapshots (1000 blobs each) of one source, every
// tenth blob also referenced by the next snapshot.
std::vector<SnapshotBlobRef> BlobRefs() {
  std::vector<SnapshotBlobRef> refs;
  refs.reserve(100000);
  for (int64_t s = 0; s < 100; ++s) {
    for (int64_t b = 0; b < 1000; ++b) {
      int64_t id = b % 10 == 0 && s > 0 ? (s - 1) * 1000 + b : s * 1000 + b;
      refs.push_back({1, 1000000 + s, "d:\\backups\\repo", Hash(id), 4096 + b});
    }
  }
  return refs;
}

void BM_BlobRefInsertBatch100k(benchmark::State& state) {
  BenchDB d;
  auto repo = NewSnapshotBlobRefRepo(d.db());
  const auto refs = BlobRefs();
  for (auto _ : state) {
    state.PauseTiming();
    d.Exec("DELETE FROM snapshot_blob_refs");
    state.ResumeTiming();
    if (!repo->InsertBatch(bg, refs).ok()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(refs.size()));
}
BENCHMARK(BM_BlobRefInsertBatch100k)->Unit(benchmark::kMillisecond);

// Deleting 10 of the 100 snapshots, over the 100k references.
void BM_BlobRefEstimate100k(benchmark::State& state) {
  BenchDB d;
  auto repo = NewSnapshotBlobRefRepo(d.db());
  if (!repo->InsertBatch(bg, BlobRefs()).ok()) throw std::runtime_error("insert failed");
  std::vector<int64_t> times;
  for (int64_t s = 40; s < 50; ++s) times.push_back(1000000 + s);
  for (auto _ : state) {
    auto e = repo->EstimateSpaceForDeletion(bg, 1, times, "d:\\backups\\repo");
    if (!e.ok() || e->TotalBlobCount != 10000) state.SkipWithError("estimate failed");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_BlobRefEstimate100k)->Unit(benchmark::kMillisecond);

// One page of 50 at the given offset of a source with 100k snapshots.
void BM_SnapshotListPage100k(benchmark::State& state) {
  BenchDB d;
  d.Exec("INSERT INTO sources (id, path, name) VALUES (1, 'c:\\data', 'data'), (2, 'c:\\other', 'other')");
  {
    auto tx = d.db()->Begin(bg);
    if (!tx.ok()) throw std::runtime_error("begin");
    for (int64_t i = 0; i < 100000; ++i) {
      auto r = (*tx)->Exec(bg,
                           "INSERT INTO snapshots (source_id, snapshot_time, file_count, total_size, status) "
                           "VALUES (?, ?, ?, ?, 'complete')",
                           {i % 10 == 0 ? 2 : 1, 1700000000000000 + i * 1000000, i, i * 100});
      if (!r.ok()) throw std::runtime_error(r.error().message());
    }
    if (!(*tx)->Commit().ok()) throw std::runtime_error("commit");
  }
  auto repo = NewSnapshotRepo(d.db());
  tarnel::snapshot::ListOptions opts{50, state.range(0)};
  for (auto _ : state) {
    auto page = repo->List(bg, 1, opts);
    if (!page.ok() || page->Items.size() != 50 || page->Total != 90000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SnapshotListPage100k)->Arg(0)->Arg(45000)->Unit(benchmark::kMillisecond);

// Statistics of all sources (arg 0) or of one source over 30 days (arg 1),
// over 50k sessions of 10 sources spread over the last 100 days.
void BM_SessionStats50k(benchmark::State& state) {
  BenchDB d;
  const int64_t now = base::Now().UnixMicro();
  {
    auto tx = d.db()->Begin(bg);
    if (!tx.ok()) throw std::runtime_error("begin");
    const char* statuses[] = {"completed", "completed", "completed", "failed", "cancelled"};
    const char* triggers[] = {"manual", "schedule", "watch", "api"};
    for (int64_t i = 0; i < 50000; ++i) {
      auto r = (*tx)->Exec(bg,
                           "INSERT INTO backup_sessions (id, source_id, status, trigger, started_at, duration_ms, "
                           "total_bytes, new_bytes, cached_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           {"s" + std::to_string(i), i % 10 + 1, statuses[i % 5], triggers[i % 4],
                            now - (i * 100LL * 86400 * 1000000) / 50000, 1000 + i % 5000, 1 << 20, i % 4096, 1 << 19});
      if (!r.ok()) throw std::runtime_error(r.error().message());
    }
    if (!(*tx)->Commit().ok()) throw std::runtime_error("commit");
  }
  auto repo = NewSessionRepo(d.db());
  const bool one = state.range(0) == 1;
  for (auto _ : state) {
    auto st = repo->GetSessionStats(bg, one ? 3 : 0, one ? 30 : 0);
    if (!st.ok() || st->TotalSessions == 0 || st->ByDay.empty()) state.SkipWithError("stats failed");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SessionStats50k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
