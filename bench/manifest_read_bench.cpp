// The manifest reader against plain work on the same data, in one run:
// synthetic manifests of 100,000 and 1,000,000 files (folders six deep,
// 30 files each; the larger one also holds one flat folder of 100,000
// files) in a local repository.
//
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - cold_browse_<n>: the first browse of a snapshot against the engine's
//   LoadManifest of its file, at most 1.2x;
// - warm_browse_p99_<n>: browses of folders of a cached manifest, p99
//   against the cold browse, at most 1%;
// - flat_paging: the last page of 100 of the flat folder against the first,
//   at most 2x;
// - search_1m: SearchFromManifest over 1,000,000 files against a plain
//   lower-cased substring scan of the same names, at most 2x;
// - count_changes_1m: CountChangesFromManifest of two cached manifests
//   against a hash join of their file maps, at most 2x;
// - list_changes_page5000: ListChangesFromManifest page 5000 against page 1,
//   at most 1.5x;
// - cache_estimate: the compact size the manifest cache counts for a
//   cached manifest against the growth of resident memory it causes, in
//   0.5x-2x;
// - compact_bytes_per_entry: bytes of the cached form of the 1,000,000-file
//   manifest per entry, names not counted, at most 120 (also printed with
//   the names).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/platform/memory.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const auto bg = base::Context::Background();

const bool quiet = [] {
  base::SetDefaultLogger(base::Logger(nullptr));
  return true;
}();

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double timed(const std::function<void()>& fn) {
  auto t = Clock::now();
  fn();
  return since(t);
}

// The median of n runs.
double median(int n, const std::function<void()>& fn) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(timed(fn));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int misses = 0;
void target(const std::string& name, double ratio, double limit, double low = 0) {
  bool met = ratio <= limit && ratio >= low;
  if (!met) ++misses;
  std::printf("target %s ratio %.4f limit %s%.4f %s\n", name.c_str(), ratio,
              low > 0 ? (std::to_string(low).substr(0, 4) + "-").c_str() : "", limit, met ? "met" : "missed");
  std::fflush(stdout);
}

int64_t residentBytes() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<int64_t>(m->residentBytes) : 0;
}

std::string hashOf(int64_t i) { return base::Sha256Hex(std::to_string(i)); }

// A manifest of `files` files in folders six deep, 30 per folder, plus
// `flat` files in the folder "flat"; `changed` files (every n-th) get
// another content hash.
std::shared_ptr<ombrel::simple::Manifest> synthetic(int64_t files, int64_t flat, int64_t seconds, int changeEvery = 0) {
  auto m = ombrel::simple::NewManifest(1, "dev1/1", "docs", "/src", "dev1");
  m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
  int64_t i = 0;
  auto add = [&](const std::string& dir, int64_t n) {
    for (int64_t j = 0; j < n && i < files + flat; ++j, ++i) {
      ombrel::simple::FileEntry e;
      e.Name = dir + "/file" + std::to_string(j) + ".dat";
      e.Size = 1000 + i % 5000;
      e.ContentHash = hashOf(changeEvery && i % changeEvery == 0 ? -i - 1 : i);
      e.Mtime = "2024-05-06T07:08:09Z";
      e.Status = "new";
      m->AddFile(std::move(e));
    }
  };
  for (int64_t folder = 0; i < files; ++folder) {
    std::string dir;
    int64_t f = folder;
    for (int level = 0; level < 6; ++level, f /= 7)
      dir += (level ? "/" : "") + ("d" + std::to_string(level) + "_" + std::to_string(f % 7));
    add(dir, 30);
  }
  add("flat", flat);
  return m;
}

void BM_ManifestRead(benchmark::State& state) {
  // The allocator as the server program sets it up, where the reader runs.
  platform::LimitHeapArenas();
  platform::FixMmapThreshold();
  for (auto _ : state) {
    char tmpl[] = "/tmp/manifest_read_bench_XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::string repo = (dir / "repo").string();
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
    source::Source src;
    src.DeviceID = "dev1";
    src.Name = "docs";
    src.Path = "/src";
    (void)sources->Create(bg, &src);
    (void)sources->SetRepoPaths(bg, src.ID, {repo});
    const std::string meta = ombrel::simple::MetaDir(repo);
    auto record = [&](int64_t seconds) {
      snapshot::Snapshot s;
      s.SourceID = src.ID;
      s.Timestamp = seconds * 1000000;
      s.Status = "complete";
      (void)snaps->Create(bg, &s);
      snapshot::SnapshotTarget t;
      t.SourceID = src.ID;
      t.RepoPath = repo;
      t.SnapshotTime = s.Timestamp;
      t.Status = "complete";
      (void)snaps->CreateTarget(bg, t);
    };
    auto save = [&](std::shared_ptr<ombrel::simple::Manifest> m, int64_t seconds) {
      m->CloudID = "dev1/" + std::to_string(src.ID);
      m->SourceID = src.ID;
      auto p = ombrel::simple::SaveManifestWithKey(meta, *m, {});
      record(seconds);
      return p.ok() ? *p : std::string();
    };
    auto newService = [&] {
      return services::NewManifestFallbackService(sources, snaps, nullptr, nullptr, nullptr,
                                                  ombrel::compress::NewCompressor("zstd", 3), "");
    };
    const int64_t t100k = 1000, t1m = 2000, t1mb = 3000;
    std::string file100k = save(synthetic(100000, 0, t100k), t100k);
    std::string file1m = save(synthetic(900000, 100000, t1m), t1m);
    std::string file1mb = save(synthetic(900000, 100000, t1mb, 50), t1mb);

    // The size the cache counts against the memory a cached manifest takes,
    // and its bytes per entry.
    {
      platform::TrimHeap();
      int64_t before = residentBytes();
      services::CompactPtr c;
      {
        auto m = ombrel::simple::LoadManifest(file1m);
        c = ombrel::simple::CompactManifest::From(**m);
      }
      platform::TrimHeap();
      int64_t grown = residentBytes() - before;
      const double counted = static_cast<double>(c->Bytes());
      int64_t nameBytes = 0;
      for (size_t i = 0; i < c->FileCount(); ++i) nameBytes += static_cast<int64_t>(c->FileName(i).size());
      const double files = static_cast<double>(c->FileCount());
      state.counters["compact_bytes"] = counted;
      state.counters["resident_growth_bytes"] = static_cast<double>(grown);
      std::printf("compact manifest of %.0f files: %.1f bytes per entry with names, %.1f without\n", files,
                  counted / files, (counted - static_cast<double>(nameBytes)) / files);
      target("cache_estimate", counted / static_cast<double>(std::max<int64_t>(grown, 1)), 2.0, 0.5);
      target("compact_bytes_per_entry", (counted - static_cast<double>(nameBytes)) / files, 120);
    }

    for (const auto& run : {std::tuple{"100k", file100k, t100k}, std::tuple{"1m", file1m, t1m}}) {
      // Named variables rather than a structured binding: the lambdas below
      // capture them, which clang 14 does not allow for bindings.
      const auto name = std::get<0>(run);
      const auto& file = std::get<1>(run);
      const auto seconds = std::get<2>(run);
      double load = median(3, [&] { benchmark::DoNotOptimize(ombrel::simple::LoadManifest(file)); });
      double cold = median(3, [&] {
        auto svc = newService();
        benchmark::DoNotOptimize(svc->BrowseFromManifest(bg, {src.ID, repo, seconds * 1000000, "/", 100, 0}));
      });
      state.counters[std::string("load_s_") + name] = load;
      state.counters[std::string("cold_browse_s_") + name] = cold;
      target(std::string("cold_browse_") + name, cold / load, 1.2);

      // Warm: the manifest is cached; each browse is of a folder not
      // listed before.
      auto svc = newService();
      (void)svc->BrowseFromManifest(bg, {src.ID, repo, seconds * 1000000, "/", 100, 0});
      auto m = svc->manifestCache.Get(src.ID, seconds * 1000000, repo);
      std::vector<std::string> folders;
      for (size_t d = 0; d < m->DirCount(); ++d) folders.emplace_back(m->DirKey(d));
      std::vector<double> lat;
      for (size_t k = 0; k < 1000; ++k) {
        const std::string& f = folders[(k * 7919) % folders.size()];
        lat.push_back(timed([&] {
          benchmark::DoNotOptimize(svc->BrowseFromManifest(bg, {src.ID, repo, seconds * 1000000, f, 100, 0}));
        }));
      }
      std::sort(lat.begin(), lat.end());
      double p99 = lat[lat.size() * 99 / 100];
      state.counters[std::string("warm_p99_s_") + name] = p99;
      target(std::string("warm_browse_p99_") + name, p99 / cold, 0.01);
    }

    auto svc = newService();
    // Both 1M manifests stay cached for the change lists.
    svc->manifestCache.SetByteBudget(int64_t{8} << 30);
    const int64_t snap1m = t1m * 1000000, snap1mb = t1mb * 1000000;
    // Paging the flat folder, its listing cached.
    (void)svc->BrowseFromManifest(bg, {src.ID, repo, snap1m, "flat", 100, 0});
    double first = median(21, [&] { (void)svc->BrowseFromManifest(bg, {src.ID, repo, snap1m, "flat", 100, 0}); });
    double last = median(21, [&] { (void)svc->BrowseFromManifest(bg, {src.ID, repo, snap1m, "flat", 100, 99900}); });
    target("flat_paging", last / first, 2.0);

    // Search for a text no name holds: every name is looked at.
    auto cached = svc->manifestCache.Get(src.ID, snap1m, repo);
    double search = median(3, [&] { (void)svc->SearchFromManifest(bg, {src.ID, repo, snap1m, "ZzQq", 100, 0}); });
    double scan = median(3, [&] {
      int64_t hits = 0;
      for (size_t i = 0; i < cached->FileCount(); ++i) {
        std::string lower(cached->FileName(i));
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        hits += lower.find("zzqq") != std::string::npos;
      }
      benchmark::DoNotOptimize(hits);
    });
    state.counters["search_s"] = search;
    target("search_1m", search / scan, 2.0);

    // Changes between the two 1M snapshots, both cached, against a hash
    // join of their file maps, built before the clock starts.
    (void)svc->CountChangesFromManifest(bg, src.ID, repo, snap1mb);
    auto other = svc->manifestCache.Get(src.ID, snap1mb, repo);
    double count = median(3, [&] { (void)svc->CountChangesFromManifest(bg, src.ID, repo, snap1mb); });
    auto fullA = other->Expand(), fullB = cached->Expand();
    (void)fullA->BuildFileMap();
    (void)fullB->BuildFileMap();
    double join = median(3, [&] {
      const auto& a = fullA->BuildFileMap();
      const auto& b = fullB->BuildFileMap();
      int64_t n = 0;
      for (const auto& [p, e] : a) {
        auto it = b.find(p);
        n += it == b.end() || it->second.ContentHash != e.ContentHash;
      }
      for (const auto& [p, e] : b) n += !a.count(p);
      benchmark::DoNotOptimize(n);
    });
    state.counters["count_changes_s"] = count;
    target("count_changes_1m", count / join, 2.0);

    // The first snapshot: every one of its 1,000,000 files is new.
    double page1 = median(3, [&] { (void)svc->ListChangesFromManifest(bg, src.ID, repo, snap1m, "", 100, 0); });
    double page5000 =
        median(3, [&] { (void)svc->ListChangesFromManifest(bg, src.ID, repo, snap1m, "", 100, 4999 * 100); });
    target("list_changes_page5000", page5000 / page1, 1.5);

    svc.reset();
    cached.reset();
    other.reset();
    fullA.reset();
    fullB.reset();
    fs::remove_all(dir);
    if (misses) state.SkipWithError("a target was missed");
  }
}
BENCHMARK(BM_ManifestRead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
