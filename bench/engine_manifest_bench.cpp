// Backup engine II benchmarks: chunker throughput, manifest encode/decode at
// 10k/100k/1M files (with the peak resident size as a counter) and the scan
// of a 100k-file tree.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/scan.h"

namespace {

using namespace ombrel::simple;

constexpr uint64_t kPol = 0x27f31c4cbd87adULL;

// On Linux ru_maxrss is in KiB, hence the division by 1024. It is the high-water mark of the whole
// process and never falls, so a small case that runs after a large one reports at least the larger
// peak. Run a single case in its own process to get its own figure.
double PeakRSSMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

base::Bytes Random(size_t n) {
  base::Bytes out(n);
  // The xorshift state must start nonzero, since zero would stay zero through all three steps.
  // Being constant, it also yields the same data on each run.
  uint64_t x = 88172645463325252ULL;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

void BM_Chunker(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the 256 MiB are generated only once.
  static const base::Bytes data = Random(256u << 20);
  // Each Chunker borrows this buffer by pointer, so it has to outlive them, and its allocation
  // stays out of the timing.
  base::Bytes buffer(kCDCReadBufferSize);
  for (auto _ : state) {
    size_t pos = 0;
    Chunker c(
        kPol,
        [&](uint8_t* b, size_t n) -> base::Result<size_t> {
          // The last read is cut to what is left, and once pos reaches the end the callback
          // returns 0. With 10 bytes left and n = 4096 it copies 10, then reports 0 on the next
          // call.
          size_t k = std::min(n, data.size() - pos);
          std::memcpy(b, data.data() + pos, k);
          pos += k;
          return k;
        },
        ChunkerParams{}, &buffer);
    size_t chunks = 0;
    while (true) {
      auto n = c.Next();
      if (!n.ok() || !n->has_value()) break;
      ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond);

std::shared_ptr<Manifest> Build(int64_t files) {
  auto m = NewManifest(7, "dev/7", "bench", "/src", "dev");
  for (int64_t i = 0; i < files; ++i) {
    FileEntry e;
    // The index keeps names unique and spreads files over directories: file 1234 becomes
    // dir12/sub2/file1234.dat. Each dir holds up to 100 files, divided among seven subs.
    e.Name = "dir" + std::to_string(i / 100) + "/sub" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".dat";
    // 64 copies of one letter from a to f have the form of a hex SHA-256, but there are only six
    // different values.
    e.ContentHash = std::string(64, 'a' + static_cast<char>(i % 6));
    e.Size = i * 17;
    e.Mtime = "2024-05-06T07:08:09Z";
    e.Mode = 0644;
    e.Status = "new";
    m->AddFile(std::move(e));
  }
  return m;
}

void BM_ManifestEncode(benchmark::State& state) {
  auto m = Build(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is created and freed in each iteration, so its allocation is part of the measured
    // cost.
    std::string json = MarshalManifest(*m);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["json_MiB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_ManifestEncode)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ManifestDecode(benchmark::State& state) {
  // The manifest is a temporary released at the end of this statement; the loop needs only the
  // JSON.
  std::string json = MarshalManifest(*Build(state.range(0)));
  for (auto _ : state) {
    // Fresh targets on each pass keep entries from an earlier decode out of this one. Their
    // destruction is timed as well.
    Manifest m;
    ManifestV1Parts v1;
    auto s = UnmarshalManifest(json, &m, &v1);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(m.Dirs.size());
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_ManifestDecode)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Whole file path: marshal, compress, envelope, write; then read back.
void BM_ManifestSaveLoad(benchmark::State& state) {
  auto m = Build(state.range(0));
  char tmpl[] = "/tmp/manifest_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int64_t second = 1700000000;
  for (auto _ : state) {
    // m is reused, and only its timestamp moves on by one second, so successive saves in one call
    // never write the same manifest.
    m->Timestamp = base::Time::FromUnix(second++).UTC().FormatRFC3339();
    auto p = SaveManifestWithKey(dir, *m, {});
    if (!p.ok()) state.SkipWithError(p.error().message().c_str());
    auto back = LoadManifest(*p);
    if (!back.ok()) state.SkipWithError(back.error().message().c_str());
  }
  std::system(("rm -rf " + dir).c_str());
  // A file counts once per iteration, so this is the rate of the save and load pair, not of either
  // half.
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_ManifestSaveLoad)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Scan100k(benchmark::State& state) {
  char tmpl[] = "/tmp/scan_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  constexpr int kFiles = 100000;
  // This makes 1000 leaf directories of 100 files, ten leaves under each top directory: d = 237
  // gives d23/e237.
  for (int d = 0; d < kFiles / 100; ++d) {
    std::string dir = root + "/d" + std::to_string(d / 10) + "/e" + std::to_string(d);
    std::system(("mkdir -p " + dir).c_str());
    // Names with f divisible by 10 get .tmp, ten per directory, or 10,000 of the 100,000 files.
    // The temporary stream closes at the end of each statement, so descriptors do not pile up.
    for (int f = 0; f < 100; ++f) std::ofstream(dir + "/f" + std::to_string(f) + (f % 10 ? ".txt" : ".tmp")) << "x";
  }
  auto rules = loadExcludePatterns({"*.tmp", "!keep.tmp", "node_modules"}, root);
  size_t found = 0;
  for (auto _ : state) {
    auto r = scanSourceTree(base::Context::Background(), root, rules);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    found = r->files.size();
  }
  std::system(("rm -rf " + root).c_str());
  // The rate is based on all files created, including those the rules exclude; files_kept shows
  // how many the last scan returned.
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(kFiles) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["files_kept"] = static_cast<double>(found);
}
// A fixed count spares the library its search for an iteration count, which would call the
// function again and rebuild the whole tree each time.
BENCHMARK(BM_Scan100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
