// Registering file watches: a source tree of 10,000 folders registered by
// the watch service (one inotify watch per folder) against a plain lstat
// walk of the same tree in the same run. The registration may take at most
// twice the walk; a run above that is reported as an error.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/log.h"
#include "pkg/infra/services/schedule/watch_service.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;

// Builds a folder tree once, then in each iteration times a recursive lstat walk of it and the
// start of a watch service on it. The service learns of the tree through an enabled source row in
// a fresh database, so the row must be created before the service starts. Both times are summed
// over the iterations, and the verdict rests on those two sums, not on the time column of the
// benchmark library, which also covers building and stopping the service.
const auto bg = base::Context::Background();
// Initialized before main, so the default logger is already replaced when the benchmark runs.
const bool quiet = [] {
  base::SetDefaultLogger(base::Logger(nullptr));
  return true;
}();

// 10 top folders x 10 x 100 = 10,000 leaf folders (11,110 in all).
struct Tree {
  Tree() {
    char tmpl[] = "/tmp/watch_bench_XXXXXX";
    root = mkdtemp(tmpl);
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 100; ++c)
          fs::create_directories(root + "/src/" + std::to_string(a) + "/" + std::to_string(b) + "/" +
                                 std::to_string(c));
  }
  ~Tree() { fs::remove_all(root); }
  std::string root;
};

Tree& tree() {
  static Tree t;
  return t;
}

// Returns the number of folders below dir, without dir itself; a folder that cannot be opened adds
// nothing for its contents.
int64_t lstatWalk(const std::string& dir) {
  int64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Following "." would descend into the same folder again and again.
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is neither counted nor entered.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    n += 1 + lstatWalk(p);
  }
  ::closedir(d);
  return n;
}

double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RegisterVersusWalk(benchmark::State& state) {
  auto& t = tree();
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  // The database lies beside src, so its own writes stay outside the tree being watched.
  o.Path = t.root + "/tarnel.db";
  auto db = sqlite::Open(o);
  if (!db.ok() || !sqlite::RunMigrations(**db).ok()) {
    state.SkipWithError("database");
    return;
  }
  auto sources = sqlite::NewSourceRepo(*db);
  source::Source s;
  s.Path = t.root + "/src";
  s.Name = "src";
  s.Enabled = true;
  s.Schedule = "manual";
  s.Retention = "keep_all";
  s.WatchMode = "auto";
  if (!sources->Create(bg, &s).ok()) {
    state.SkipWithError("create source");
    return;
  }
  double walk = 0, reg = 0;
  for (auto _ : state) {
    walk += seconds([&] { benchmark::DoNotOptimize(lstatWalk(s.Path)); });
    auto svc = services::NewWatchService(sources, nullptr, nullptr);
    reg += seconds([&] {
      if (!svc->Start(bg).ok()) state.SkipWithError("watcher");
    });
    svc->Stop();
  }
  // The sums are in seconds: 0.25 s over 5 iterations gives 50 ms.
  state.counters["walk_ms"] = walk * 1000 / static_cast<double>(state.iterations());
  state.counters["register_ms"] = reg * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = reg / walk;
  if (reg > 2 * walk) state.SkipWithError("registering the tree took more than twice the lstat walk");
  (void)sqlite::Close(*db);
}
BENCHMARK(BM_RegisterVersusWalk)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
