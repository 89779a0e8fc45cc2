// Throughput of the foundation's hot helpers: the JSON writer over a large
// document (bytes of output per second) and Go-style formatting.
#include <benchmark/benchmark.h>

#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace {

// A manifest-shaped document: many small records with text, numbers and
// nested arrays, the shape the writer spends most of its time on.
base::Json LargeDocument(int files) {
  base::Json dirs = base::Json::object();
  for (int d = 0; d < files / 100; ++d) {
    base::Json list = base::Json::array();
    for (int f = 0; f < 100; ++f) {
      base::Json e = base::Json::object();
      e["name"] = base::Format("file-%d-<%d>.txt", d, f);
      e["hash"] = std::string(64, 'a' + (f % 6));
      e["size"] = int64_t(1) << (f % 40);
      e["mtime"] = "2026-12-15T03:27:16.123456789Z";
      e["mode"] = 0644;
      e["chunks"] = base::Json::array({base::Json::object({{"h", std::string(64, 'c')}, {"s", 1048576}})});
      list.push_back(std::move(e));
    }
    dirs[base::Format("dir/%d", d)] = base::Json::object({{"files", std::move(list)}});
  }
  return base::Json::object({{"version", 2}, {"dirs", std::move(dirs)}});
}

void BM_JsonEncodeCompact(benchmark::State& state) {
  base::Json doc = LargeDocument(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = base::JsonEncode(doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonEncodeCompact)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_JsonEncodeIndent(benchmark::State& state) {
  base::Json doc = LargeDocument(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = base::JsonEncodeIndent(doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonEncodeIndent)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Format(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = base::Format("open %s: %d bytes at %q (%v)", "file.txt", 12345, "x y", 2.5);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Format);

}  // namespace
