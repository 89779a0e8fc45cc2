// Speed of the activity log: what a writer pays per entry in bursts that fit
// the queue (it must never wait for the database in the common case), how
// long a burst far beyond the queue takes to reach the table, and one
// filtered page of the listing over 100k entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/database.h"

namespace {

using namespace tarnel;

const auto bg = base::Context::Background();

// Keep the process log (migrations, full-queue warnings) out of the results.
const bool quiet = [] {
  base::SetDefaultLogger(base::Logger(nullptr));
  return true;
}();

class BenchDB {
 public:
  BenchDB() {
    char tmpl[] = "/tmp/services_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
    o.Path = dir_ + "/tarnel.db";
    auto db = sqlite::Open(o);
    if (!db.ok()) throw std::runtime_error(db.error().message());
    db_ = *db;
    if (!sqlite::RunMigrations(*db_).ok()) throw std::runtime_error("migrations failed");
  }
  ~BenchDB() {
    (void)sqlite::Close(db_);
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<sqlite::DB> db() const { return db_; }

 private:
  std::string dir_;
  std::shared_ptr<sqlite::DB> db_;
};

config::LogWriteEntry Entry(int64_t i) {
  config::LogWriteEntry e;
  e.SourceID = 1 + i % 8;
  e.Level = "info";
  e.Stage = "backup";
  e.MessageKey = "backup.completed";
  e.Message = "backup completed: files=1200 failed=0";
  return e;
}

int64_t Rows(sqlite::DB& db) {
  int64_t n = 0;
  (void)db.QueryRow(bg, "SELECT COUNT(*) FROM activity_logs", {}, [&](const sqlite::Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  return n;
}

// The caller's cost of WriteEntry in the common case: bursts of 208 (13 batches) that
// fit the queue, the consumer draining between bursts (not timed).
void BM_LogWriteEntry(benchmark::State& state) {
  BenchDB b;
  auto svc = services::NewLogService(b.db());
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 208; ++k) (void)svc->WriteEntry(bg, Entry(i++));
    state.PauseTiming();
    while (Rows(*b.db()) < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(i);
  svc->Close();
}
BENCHMARK(BM_LogWriteEntry)->Unit(benchmark::kMicrosecond)->Iterations(30);

// A burst of 10k entries from the first submission until Close has written
// the last one: batches of 16 in one transaction each.
void BM_LogBurstToTable(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchDB b;
    auto svc = services::NewLogService(b.db());
    state.ResumeTiming();
    for (int64_t i = 0; i < 10000; ++i) (void)svc->WriteEntry(bg, Entry(i));
    svc->Close();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_LogBurstToTable)->Unit(benchmark::kMillisecond)->UseRealTime();

// One page of 50 of a source's warnings and errors among 100k entries.
void BM_LogListFiltered(benchmark::State& state) {
  BenchDB b;
  {
    auto tx = b.db()->Begin(bg);
    if (!tx.ok()) throw std::runtime_error(tx.error().message());
    const int64_t now = base::Now().UnixMicro();
    for (int64_t i = 0; i < 100000; ++i) {
      (void)(*tx)->Exec(bg,
                        "INSERT INTO activity_logs (source_id, level, stage, message, created_at) VALUES (?, ?, ?, ?, "
                        "?)",
                        {1 + i % 20, i % 10 == 0 ? "warn" : "info", "backup", "entry", now - i * 1000000});
    }
    if (!(*tx)->Commit().ok()) throw std::runtime_error("commit");
  }
  auto svc = services::NewLogService(b.db());
  config::ListLogOptions o;
  o.SourceID = 11;
  o.Level = "warn";
  o.Limit = 50;
  for (auto _ : state) {
    auto page = svc->List(bg, o);
    if (!page.ok() || page->Items.empty()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
  svc->Close();
}
BENCHMARK(BM_LogListFiltered)->Unit(benchmark::kMicrosecond);

}  // namespace
