// Unlocking a repository key file: at the cost the engine writes (QEK1 and
// QEK2: 3 passes of 64 MiB, 4 lanes) and at the largest costs a QEK2 file
// may record (16 passes of 64 MiB; 4 of 256 MiB; 8 lanes). Every accepted
// cost must unlock in a few seconds; anything above is refused unread.
#include <benchmark/benchmark.h>

#include "ombrel-core/simple/keyfile.h"

namespace {

const base::Bytes& Master() {
  static const base::Bytes k(32, 5);
  return k;
}

void BM_UnlockQEK1(benchmark::State& state) {
  base::Bytes file = *ombrel::simple::EncodeQEK1KeyFile(Master(), "pw");
  for (auto _ : state) benchmark::DoNotOptimize(ombrel::simple::UnlockKeyFileBytes(file, "pw"));
}
BENCHMARK(BM_UnlockQEK1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arguments: passes, memory in KiB, lanes.
void BM_UnlockQEK2(benchmark::State& state) {
  base::Bytes file = *ombrel::simple::EncodeQEK2KeyFileWithParams(Master(), "pw", static_cast<uint32_t>(state.range(0)),
                                                                  static_cast<uint32_t>(state.range(1)),
                                                                  static_cast<uint8_t>(state.range(2)), 32);
  for (auto _ : state) {
    auto k = ombrel::simple::UnlockKeyFileBytes(file, "pw");
    if (!k.ok()) state.SkipWithError(k.error().message().c_str());
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_UnlockQEK2)
    ->Args({3, 65536, 4})  // what ChangeRepoPassword writes
    ->Args({ombrel::simple::kMaxQEK2TimeCost, 65536, 4})
    ->Args({4, ombrel::simple::kMaxQEK2MemoryKiB, 4})
    ->Args({ombrel::simple::kMaxQEK2TimeCost, 65536, ombrel::simple::kMaxQEK2Lanes})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A file above the bound (the largest the reader once took: 64 passes of
// 4 GiB) is refused before any derivation.
void BM_RefuseOverCost(benchmark::State& state) {
  base::Bytes file = *ombrel::simple::EncodeQEK2KeyFileWithParams(Master(), "pw", 1, 8, 1, 32);
  const uint32_t time = 64, mem = 4194304;
  for (int i = 0; i < 4; ++i) {
    file[4 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
    file[8 + i] = static_cast<uint8_t>(mem >> (24 - 8 * i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(ombrel::simple::UnlockKeyFileBytes(file, "pw"));
}
BENCHMARK(BM_RefuseOverCost)->Unit(benchmark::kMicrosecond);

}  // namespace
