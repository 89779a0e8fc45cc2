// Throughput of the repository format: QZ1 seal/open, zstd level 1,
// SHA-256, local Put of small blobs (with its fsyncs) and Exists.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/local_blob_store.h"

namespace {

// The fixed seed gives the same bytes on each run. Blocks of 4096 bytes alternate, starting with
// the repeating 0 to 60 pattern, so a payload of 4096 bytes or fewer holds no random bytes at all.
base::Bytes Payload(size_t n) {
  std::mt19937_64 rng(42);
  base::Bytes b(n);
  // Half random, half repetitive: realistic for compression, cheap to build.
  for (size_t i = 0; i < n; ++i) b[i] = (i / 4096) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % 61);
  return b;
}

// Seal and open share this one key, 32 bytes of value 7, so a record sealed in setup can be opened
// in the timed loop.
const base::Bytes& Key() {
  static const base::Bytes k(32, 7);
  return k;
}

void BM_QZ1Seal(benchmark::State& state) {
  base::Bytes p = Payload(static_cast<size_t>(state.range(0)));
  // Built before the loop, so the timing covers Encrypt and not the construction of the Encryptor.
  ombrel::crypto::Encryptor e(Key(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(e.Encrypt(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The sizes are in bytes: 64 KiB, 4 MiB and 16 MiB.
BENCHMARK(BM_QZ1Seal)->Arg(64 << 10)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_QZ1Open(benchmark::State& state) {
  base::Bytes p = Payload(static_cast<size_t>(state.range(0)));
  // One record is sealed up front and opened again on each iteration. The key and the second
  // argument match those given to the Decryptor below.
  base::Bytes rec = *ombrel::crypto::Encryptor(Key(), 0).Encrypt(p);
  ombrel::crypto::Decryptor d(Key(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(d.Decrypt(rec));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_QZ1Open)->Arg(64 << 10)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

void BM_ZstdCompressL1(benchmark::State& state) {
  base::Bytes p = Payload(4 << 20);
  auto z = ombrel::compress::NewZstdCompressorWithLimit(1, 0, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(z->Compress(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_ZstdCompressL1)->Unit(benchmark::kMicrosecond);

void BM_ZstdDecompressL1(benchmark::State& state) {
  base::Bytes p = Payload(4 << 20);
  auto z = ombrel::compress::NewZstdCompressorWithLimit(1, 0, nullptr);
  base::Bytes c = *z->Compress(p);
  for (auto _ : state) benchmark::DoNotOptimize(z->Decompress(c));
  // The rate counts uncompressed bytes, not the size of c, so it can be compared directly with the
  // compression figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_ZstdDecompressL1)->Unit(benchmark::kMicrosecond);

void BM_SHA256(benchmark::State& state) {
  base::Bytes p = Payload(4 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_SHA256)->Unit(benchmark::kMicrosecond);

struct TempRepo {
  std::string root;
  TempRepo() {
    char tmpl[] = "/tmp/engine_bench_XXXXXX";
    // mkdtemp replaces the X characters in tmpl and returns a pointer into that local array, so
    // root has to copy the string before the constructor ends.
    root = ::mkdtemp(tmpl);
  }
  ~TempRepo() { std::filesystem::remove_all(root); }
};

// One small blob (4 KiB) per iteration, each with its file and directory
// fsyncs; items/s is puts per second.
void BM_LocalPutSmall(benchmark::State& state) {
  // Declared before the store because locals are destroyed in reverse order: the store goes first,
  // then the directory under it.
  TempRepo repo;
  auto store = ombrel::simple::NewLocalBlobStore(repo.root);
  base::Bytes p = Payload(4096);
  auto ctx = base::Context::Background();
  uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    // The counter goes into the first three bytes so that each blob has new content and a new key.
    // For i = 300 they are 44, 1 and 0. Contents repeat only after 16,777,216 puts. The hashing in
    // the Put call is timed too.
    p[0] = static_cast<uint8_t>(i);
    p[1] = static_cast<uint8_t>(i >> 8);
    p[2] = static_cast<uint8_t>(i >> 16);
    if (!store->Put(ctx, base::Sha256Hex(p), p).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_LocalPutSmall)->Unit(benchmark::kMicrosecond);

// Exists on present keys: arg 1 through the object's cache, arg 0 through a
// fresh object each time (one stat per call).
void BM_LocalExists(benchmark::State& state) {
  TempRepo repo;
  auto store = ombrel::simple::NewLocalBlobStore(repo.root);
  auto ctx = base::Context::Background();
  std::vector<std::string> keys;
  for (int i = 0; i < 256; ++i) {
    base::Bytes p = Payload(64);
    // One byte holds 0 to 255 exactly, so the 256 blobs differ and give 256 distinct keys.
    p[0] = static_cast<uint8_t>(i);
    keys.push_back(base::Sha256Hex(p));
    (void)store->Put(ctx, keys.back(), p);
  }
  size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      benchmark::DoNotOptimize(store->Exists(ctx, keys[i++ % keys.size()]));
    } else {
      // Constructing and destroying this object falls inside the timed loop, so the arg 0 figure
      // includes that cost as well as the lookup.
      ombrel::simple::LocalBlobStore fresh(repo.root);
      benchmark::DoNotOptimize(fresh.Exists(ctx, keys[i++ % keys.size()]));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LocalExists)->Arg(1)->Arg(0);

}  // namespace
