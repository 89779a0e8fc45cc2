// The file-history index against plain work on the same data, in one run:
// a source of 100 snapshots of 100,000 files and one of 10 snapshots of
// 1,000,000 files, each snapshot changing 100 files, in a local repository.
//
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - build_<set>: a full index build against loading the same manifests
//   alone, 8 at a time, at most 1.5x;
// - update_<set>: bringing a stored index up to date after one new snapshot
//   (read the stored copy, fold one manifest, save) against loading that
//   manifest plus one save of the index, at most 2x;
// - query_<set>: a file-history request answered from the index in memory
//   against the manifest scan of the same request, at most 1%.
// Also printed: the stored index file's size per set, and the build's
// processor time against the loads' (user and system time of the process),
// which a busy machine disturbs less than the elapsed times.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const auto bg = base::Context::Background();

const bool quiet = [] {
  base::SetDefaultLogger(base::Logger(nullptr));
  return true;
}();

double timed(const std::function<void()>& fn) {
  auto t = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Processor time used by the process so far, in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int misses = 0;
void target(const std::string& name, double ratio, double limit) {
  const bool met = ratio <= limit;
  if (!met) ++misses;
  std::printf("target %s ratio %.4f limit %.4f %s\n", name.c_str(), ratio, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

struct set {
  std::string name;
  int snapshots;
  int64_t files;
  int changes;  // files whose content changes in each later snapshot
  int runs;     // measured runs per timing (median)
};

struct corpus {
  int64_t id = 0;
  std::vector<std::string> files;  // manifest files, oldest first
  std::vector<int64_t> times;      // snapshot times, ascending
  std::string probe;               // a path whose content changes
};

// Writes the manifests of one set into the repository's manifest folder of
// a new source, and records the snapshots.
corpus write(const set& s, const std::string& repo, source::SourceRepo& sources, snapshot::SnapshotRepo& snaps,
             int64_t first_second) {
  corpus c;
  source::Source src;
  src.DeviceID = "dev1";
  src.Name = s.name;
  src.Path = "/src/" + s.name;
  (void)sources.Create(bg, &src);
  (void)sources.SetRepoPaths(bg, src.ID, {repo});
  c.id = src.ID;
  auto m = ombrel::simple::NewManifest(src.ID, "dev1/" + std::to_string(src.ID), s.name, src.Path, "dev1");
  for (int64_t i = 0; i < s.files; ++i) {
    ombrel::simple::FileEntry e;
    std::string dir;
    for (int64_t f = i / 30, level = 0; level < 5; ++level, f /= 9) {
      dir += (level ? "/" : "") + ("d" + std::to_string(level) + "_" + std::to_string(f % 9));
    }
    e.Name = dir + "/file" + std::to_string(i) + ".dat";
    e.Size = 1000 + i % 5000;
    e.ContentHash = base::Sha256Hex(std::to_string(i));
    e.Mtime = "2024-05-06T07:08:09Z";
    e.Status = "unchanged";
    m->AddFile(std::move(e));
  }
  std::vector<ombrel::simple::FileEntry*> entries;
  std::vector<std::string> keys;
  for (auto& [key, dir] : m->Dirs) {
    if (!dir) continue;
    for (auto& f : dir->Files) {
      entries.push_back(&f);
      keys.push_back(key + "/" + f.Name);
    }
  }
  const std::string meta = ombrel::simple::MetaDir(repo);
  const int64_t n = static_cast<int64_t>(entries.size());
  for (int k = 0; k < s.snapshots; ++k) {
    if (k > 0) {
      for (int j = 0; j < s.changes; ++j) {
        auto* e = entries[(static_cast<int64_t>(j) * 7919 + k) % n];
        e->ContentHash = base::Sha256Hex("v" + std::to_string(k) + "/" + std::to_string(j));
        e->Size += 1;
        m->Stats.TotalSize += 1;
      }
    }
    const int64_t seconds = first_second + k;
    m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
    auto p = ombrel::simple::SaveManifestWithKey(meta, *m, {});
    if (!p.ok()) {
      std::fprintf(stderr, "save manifest: %s\n", p.error().message().c_str());
      return corpus{};
    }
    c.files.push_back(*p);
    snapshot::Snapshot sn;
    sn.SourceID = src.ID;
    sn.Timestamp = seconds * 1000000;
    sn.Status = "complete";
    (void)snaps.Create(bg, &sn);
    snapshot::SnapshotTarget t;
    t.SourceID = src.ID;
    t.RepoPath = repo;
    t.SnapshotTime = sn.Timestamp;
    t.Status = "complete";
    (void)snaps.CreateTarget(bg, t);
    c.times.push_back(sn.Timestamp);
  }
  c.probe = keys[1];  // changes once, in snapshot 1 (j = 0 changes entry k)
  return c;
}

void BM_FileHistory(benchmark::State& state) {
  for (auto _ : state) {
    char tmpl[] = "/tmp/file_history_bench_XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    const std::string repo = (dir / "repo").string();
    const std::string dataDir = (dir / "data").string();
    if (!ombrel::simple::InitRepo(repo, "dev1").ok()) {
      state.SkipWithError("init repo");
      return;
    }
    sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
    o.Path = (dir / "tarnel.db").string();
    auto db = sqlite::Open(o);
    if (!db.ok() || !sqlite::RunMigrations(**db).ok()) {
      state.SkipWithError("database");
      return;
    }
    auto sources = sqlite::NewSourceRepo(*db);
    auto snaps = sqlite::NewSnapshotRepo(*db);
    auto newService = [&](const std::string& data) {
      return services::NewManifestFallbackService(sources, snaps, nullptr, nullptr, nullptr,
                                                  ombrel::compress::NewCompressor("zstd", 3), data);
    };

    const std::vector<set> sets = {{"100x100k", 100, 100000, 100, 3}, {"10x1m", 10, 1000000, 100, 1}};
    int64_t second = 1700000000;
    for (const auto& s : sets) {
      corpus c = write(s, repo, *sources, *snaps, second);
      second += s.snapshots + 10;
      if (c.files.empty()) {
        state.SkipWithError("write manifests");
        return;
      }

      // Full build against loading the same manifests, 8 at a time.
      std::vector<double> loads, builds, loadCPU, buildCPU;
      for (int r = 0; r < s.runs; ++r) {
        double cpu = cpuSeconds();
        loads.push_back(timed([&] {
          services::forEachLimited(
              c.files.size(), 8, [&](size_t i) { benchmark::DoNotOptimize(ombrel::simple::LoadManifest(c.files[i])); });
        }));
        loadCPU.push_back(cpuSeconds() - cpu);
        auto svc = newService("");
        cpu = cpuSeconds();
        builds.push_back(timed([&] { benchmark::DoNotOptimize(svc->buildFHIndex(bg, c.id, repo, c.times)); }));
        buildCPU.push_back(cpuSeconds() - cpu);
      }
      state.counters["load_all_s_" + s.name] = median(loads);
      state.counters["build_s_" + s.name] = median(builds);
      target("build_" + s.name, median(builds) / median(loads), 1.5);
      std::printf("processor time build_%s: %.2f s against %.2f s for the loads (ratio %.4f)\n", s.name.c_str(),
                  median(buildCPU), median(loadCPU), median(buildCPU) / median(loadCPU));
      std::fflush(stdout);

      // Update after one snapshot, from the stored copy of the others.
      auto indexed = newService(dataDir);
      std::vector<int64_t> older(c.times.begin(), c.times.end() - 1);
      auto before = indexed->buildFHIndex(bg, c.id, repo, older);
      auto full = indexed->buildFHIndex(bg, c.id, repo, c.times);
      if (!before.ok() || !full.ok()) {
        state.SkipWithError("build");
        return;
      }
      std::vector<double> updates, baseline;
      std::shared_ptr<services::manifestFallbackService> updated;
      for (int r = 0; r < std::max(s.runs, 2); ++r) {
        (void)indexed->saveFHIndex(c.id, **before);
        updated = newService(dataDir);
        updates.push_back(timed([&] {
          auto mu = updated->getFHMutex(c.id);
          std::lock_guard lk(*mu);
          benchmark::DoNotOptimize(updated->getOrBuildFHIndex(bg, c.id, repo, c.times));
        }));
        baseline.push_back(timed([&] {
          benchmark::DoNotOptimize(ombrel::simple::LoadManifest(c.files.back()));
          benchmark::DoNotOptimize(indexed->saveFHIndex(c.id, **full));
        }));
      }
      state.counters["update_s_" + s.name] = median(updates);
      state.counters["load_one_and_save_s_" + s.name] = median(baseline);
      target("update_" + s.name, median(updates) / median(baseline), 2.0);
      auto stored = updated->loadFHIndex(c.id);
      if (!stored.ok() || !*stored || !(**stored == **full)) {
        state.SkipWithError("the updated index differs from a full build");
        return;
      }

      // A request from the index in memory against the manifest scan.
      auto fromIndex = updated->FileHistoryFromManifest(bg, c.id, repo, c.probe);
      std::vector<double> queries, scans;
      for (int r = 0; r < 21; ++r) {
        queries.push_back(
            timed([&] { benchmark::DoNotOptimize(updated->FileHistoryFromManifest(bg, c.id, repo, c.probe)); }));
      }
      base::Result<std::vector<snapshot::FileHistoryEntry>> fromScan = std::vector<snapshot::FileHistoryEntry>{};
      for (int r = 0; r < s.runs; ++r) {
        auto scan = newService("");
        scans.push_back(timed([&] { fromScan = scan->FileHistoryFromManifest(bg, c.id, repo, c.probe); }));
      }
      if (!fromIndex.ok() || !fromScan.ok() || fromIndex->size() != fromScan->size() || fromIndex->size() != 2) {
        state.SkipWithError("index and scan answer differently");
        return;
      }
      state.counters["query_s_" + s.name] = median(queries);
      state.counters["scan_s_" + s.name] = median(scans);
      target("query_" + s.name, median(queries) / median(scans), 0.01);

      const auto bytes = static_cast<int64_t>(fs::file_size(updated->fhIndexPath(c.id)));
      state.counters["index_file_bytes_" + s.name] = static_cast<double>(bytes);
      std::printf("index file %s: %lld bytes for %lld paths over %zu snapshots\n", s.name.c_str(),
                  static_cast<long long>(bytes), static_cast<long long>((*full)->Files.size()), c.times.size());
      std::fflush(stdout);
      // The manifests of this set are no longer needed.
      for (const auto& f : c.files) fs::remove(f);
    }
    fs::remove_all(dir);
    if (misses) state.SkipWithError("a target was missed");
  }
}
BENCHMARK(BM_FileHistory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
