// JavaScript plugin calls: 200 Detect calls of a 20 KB script, each on a
// fresh interpreter as every plugin call is, against 200 runs of the same
// script in one reused interpreter (target js_call_overhead: the fresh
// heaps cost at most 3 times the reuse); and the resident memory that
// 2,000 calls leave behind (target js_heap_leak_mib: at most 16 MiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_targets.h"
#include "bench/peak_resident.h"
#include "duktape.h"
#include "pkg/infra/plugin/duktape/duk_heap_guard.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/infra/plugin/js_plugin_internal.h"

namespace {

using namespace tarnel;

// About 20 KB of script: many small functions and a detect that uses some.
std::string twentyKilobyteScript() {
  std::string s;
  int i = 0;
  while (s.size() < 20 * 1024 - 400) {
    s += "function f" + std::to_string(i) + "(a) { var t = a * " + std::to_string(i) +
         " + 1; return t % 7 === 0 ? t : t + 1; }\n";
    ++i;
  }
  s += "this['export'] = function () { return { detect: function () {\n"
       "  var apps = [];\n"
       "  for (var k = 0; k < 20; k++) apps.push({ name: 'app' + f1(k), config_paths: ['/x/' + f2(k)] });\n"
       "  return apps; } }; };\n";
  return s;
}

void BM_PluginJS(benchmark::State& state) {
  for (auto _ : state) {
    plugin::jsPluginManifest m;
    m.ID = "bench";
    m.Name = "Bench";
    m.Version = "1";
    m.Main = "main.js";
    auto host = plugin::NewHostFunctions(plugin::HostOptions{});
    auto p = plugin::NewJSPluginFromSource(m, twentyKilobyteScript(), host);
    auto* js = static_cast<plugin::jsPlugin*>(p.get());
    const base::Context bg = base::Context::Background();
    constexpr int kCalls = 200;

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto apps = p->Detect(bg, *host);
      if (!apps.ok() || apps->size() != 20) {
        state.SkipWithError("detect failed");
        return;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    plugin::DukHeapGuard guard;
    guard.cap = 64 * 1024 * 1024;
    plugin::jsRunEnv env;
    env.plugin = js;
    guard.env = &env;
    duk_context* dc = plugin::jsNewSandboxHeap(&guard);
    for (int i = 0; i < kCalls; ++i) {
      if (!js->runJSFunc(dc, "detect", {}).ok()) {
        state.SkipWithError("reused heap run failed");
        return;
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    duk_destroy_heap(dc);
    const double fresh = tarnel::bench::Seconds(t0, t1);
    const double reused = tarnel::bench::Seconds(t1, t2);
    std::printf("js_call_overhead: %d fresh heaps %.3fs, one reused heap %.3fs\n", kCalls, fresh, reused);
    tarnel::bench::Target("js_call_overhead", fresh / reused, 3);

    const int64_t before = ::bench::residentNow();
    for (int i = 0; i < 2000; ++i) (void)p->Detect(bg, *host);
    const int64_t after = ::bench::residentNow();
    const double growthMiB = static_cast<double>(after - before) / (1024.0 * 1024.0);
    std::printf("js_heap_leak_mib: resident %.1f MiB before, %.1f MiB after 2000 calls\n",
                static_cast<double>(before) / 1048576.0, static_cast<double>(after) / 1048576.0);
    tarnel::bench::Target("js_heap_leak_mib", growthMiB, 16);
    if (tarnel::bench::misses) state.SkipWithError("a target was missed");
  }
}
BENCHMARK(BM_PluginJS)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
