// A push of 2,000 files of 4 KiB into a staging session against writing the
// same files by temporary file and rename: the push may take at most 1.5
// times as long.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "pkg/base/format.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/staging/staging_service.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/staging_session_repo.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
const auto bg = base::Context::Background();
constexpr int kFiles = 2000;
constexpr size_t kSize = 4096;

// The monotonic clock keeps a change of the system time out of the measurement; anything fn throws
// passes straight through.
double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Spreads the files over 20 folders of 100 each: file 45 becomes d5/f45.bin. The full index in the
// name keeps the paths unique.
std::string relPath(int i) { return base::Format("d%d/f%d.bin", i % 20, i); }

// The plain way: each file to name.tmp, then renamed over name.
void writeByRename(const fs::path& root, const std::string& content) {
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = root / relPath(i);
    // Runs for every file, so the baseline's time includes this call even when the folder already
    // exists.
    fs::create_directories(p.parent_path());
    std::string tmp = p.string() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too. Aborting ends the whole process, so a partial
    // baseline never reaches the ratio.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) std::abort();
  }
}

void BM_PushVersusRenameWrites(benchmark::State& state) {
  // Declared first and so destroyed last, after the database handle and the service that keep
  // their files under it.
  base::testing::TempDir dir("tarnel-staging-bench");
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = (dir.path() / "tarnel.db").string();
  auto db = sqlite::Open(o);
  // The order matters: the result is dereferenced for the migrations only once opening has
  // succeeded.
  if (!db.ok() || !sqlite::RunMigrations(**db).ok()) {
    state.SkipWithError("database");
    return;
  }
  auto sources = sqlite::NewSourceRepo(*db);
  source::Source s;
  s.Path = (dir.path() / "src").string();
  s.Name = "src";
  s.Enabled = true;
  fs::create_directories(s.Path);
  // Must come before the pushes, which name their source by s.ID.
  if (!sources->Create(bg, &s).ok()) {
    state.SkipWithError("create source");
    return;
  }
  services::StagingServiceDeps d;
  d.Repo = sqlite::NewStagingSessionRepo(*db);
  d.SourceRepo = sources;
  d.DataDir = (dir.path() / "data").string();
  auto svc = services::NewStagingService(std::move(d));
  const std::string content(kSize, 'x');
  // Built once outside both timed calls, so filling the 2,000 buffers (8,192,000 bytes of content)
  // counts for neither side.
  std::vector<staging::FilePush> files;
  for (int i = 0; i < kFiles; ++i) {
    staging::FilePush f;
    f.RelPath = relPath(i);
    f.Action = "add";
    f.Content = base::Bytes(content.begin(), content.end());
    files.push_back(std::move(f));
  }
  double plain = 0, push = 0;
  int round = 0;
  for (auto _ : state) {
    // A new folder each round (plain-0, plain-1, ...) makes the baseline create its files instead
    // of replacing earlier ones.
    fs::path target = dir.path() / base::Format("plain-%d", round++);
    plain += seconds([&] { writeByRename(target, content); });
    push += seconds([&] {
      auto r = svc->PushFiles(bg, s.ID, "bench", files);
      if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    });
  }
  svc->Close();
  state.counters["rename_ms"] = plain * 1000 / static_cast<double>(state.iterations());
  state.counters["push_ms"] = push * 1000 / static_cast<double>(state.iterations());
  // Both sums cover the same rounds, so no division by iterations is needed: 0.75 s against 0.6 s
  // gives 1.25.
  state.counters["ratio"] = push / plain;
  std::printf("plain writes %.1f ms, push %.1f ms per round of %d files; ratio %.2f (limit 1.5)\n",
              plain * 1000 / static_cast<double>(state.iterations()),
              push * 1000 / static_cast<double>(state.iterations()), kFiles, push / plain);
  // Exactly 1.5 still passes; anything above it marks the benchmark as failed in its results.
  if (push > 1.5 * plain) state.SkipWithError("the push took more than 1.5 times the plain writes");
}

// The fixed count stops the library from choosing its own number of rounds.
BENCHMARK(BM_PushVersusRenameWrites)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnel
