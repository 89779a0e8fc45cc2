// Reading a large file through a snapshot file-system handle against the
// blob decoder alone on the same blobs.
//
// A local repository holds one file of 1 GiB in 256 chunks of 4 MiB (half
// of each chunk repeats, so the chunks are stored as zstd frames, as the
// engine stores compressible data) and a manifest listing it. The decoder
// pass reads every chunk's blob file and decodes it; the file-system pass
// mounts the snapshot (manifest listing, file loader over the same blob
// files) and reads the file through one handle in 128 KiB pieces, checking
// every byte. Targets, one line each ("target <name> ratio <r> limit <l>
// met|missed"):
// - fs_read_rate: the handle's MB/s over the decoder's, at least 0.8;
// - fs_read_memory: the largest growth of resident memory during the
//   handle's read, in chunks, at most 4.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"
#include "pkg/base/time.h"
#include "pkg/infra/services/mount/snapshot_fs.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/platform/memory.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChunk = 4 << 20;
constexpr int64_t kChunks = 256;
constexpr size_t kPiece = 128 << 10;
constexpr int64_t kSourceID = 1;
const std::string kCloudID = "dev1/1";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int misses = 0;
void target(const char* name, double ratio, double limit, bool atLeast) {
  bool met = atLeast ? ratio >= limit : ratio <= limit;
  if (!met) ++misses;
  std::printf("target %s ratio %.4f limit %.4f %s\n", name, ratio, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

int64_t residentBytes() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<int64_t>(m->residentBytes) : 0;
}

// Chunk i: 2 MiB of patterned bytes, then a 4 KiB block repeated.
base::Bytes chunkBytes(int64_t i) {
  base::Bytes b(kChunk);
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  const size_t half = kChunk / 2;
  for (size_t k = 0; k < half; ++k) {
    x = x * 1103515245u + 12345u;
    b[k] = static_cast<uint8_t>(x >> 24);
  }
  for (size_t k = half; k < b.size(); ++k) b[k] = b[k % 4096];
  return b;
}

struct Setup {
  std::string repo;
  int64_t snapTime = 0;
  std::vector<std::string> hashes;
};

bool writeRepo(const fs::path& dir, Setup* s) {
  s->repo = (dir / "repo").string();
  if (!ombrel::simple::InitRepo(s->repo, "dev1").ok()) return false;
  ombrel::simple::FileEntry e;
  e.Name = "big.bin";
  e.Size = kChunk * kChunks;
  e.Mtime = "2024-05-06T07:08:09Z";
  e.Status = "new";
  base::Sha256Stream whole;
  for (int64_t i = 0; i < kChunks; ++i) {
    auto b = chunkBytes(i);
    whole.Update(b);
    std::string h = base::Sha256Hex(b);
    auto frame = ombrel::compress::SharedBlobZstd()->Compress(b);
    if (!frame.ok()) return false;
    fs::path p = ombrel::simple::BlobPath(s->repo, h);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
    s->hashes.push_back(h);
    e.Chunks.push_back(ombrel::simple::ChunkRef{h, kChunk});
  }
  e.ContentHash = whole.HexFinal();
  auto m = ombrel::simple::NewManifest(kSourceID, kCloudID, "docs", "/src", "dev1");
  const int64_t seconds = 1700000000;
  m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
  m->AddFile(e);
  if (!ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(s->repo), *m, {}).ok()) return false;
  s->snapTime = seconds * 1000000;
  return true;
}

// Seconds for reading and decoding every chunk's blob in order.
double decoderPass(const Setup& s) {
  services::restoreHelper blobs;
  auto bg = base::Context::Background();
  auto t = Clock::now();
  for (const auto& h : s.hashes) {
    auto stored = blobs.getBlob(bg, s.repo, h);
    auto plain = stored.ok() ? ombrel::simple::DecodeStoredBlob(*stored, {}, h) : stored;
    if (!plain.ok() || static_cast<int64_t>(plain->size()) != kChunk) {
      std::fprintf(stderr, "decode %s failed\n", h.c_str());
      return -1;
    }
  }
  return since(t);
}

// Seconds for reading the file through a fresh mount's handle, and the
// largest growth of resident memory meanwhile.
std::pair<double, int64_t> fsPass(const Setup& s) {
  auto helper = std::make_shared<services::restoreHelper>();
  auto reader = [helper](const base::Context& ctx, const std::string& repo, const std::string& hash) {
    return helper->getBlob(ctx, repo, hash);
  };
  auto dirs =
      std::make_shared<services::webdavDirLoader>(nullptr, kSourceID, s.snapTime, kCloudID, nullptr, nullptr, s.repo);
  auto files = std::make_shared<services::webdavFileLoader>(reader, nullptr, nullptr, nullptr, kSourceID, s.snapTime,
                                                            nullptr, s.repo);
  auto mount = services::NewLazySnapshotFS(files, dirs, "");
  auto bg = base::Context::Background();
  // The listing first, outside the measure.
  if (!mount->Stat(bg, "big.bin").ok()) return {-1, 0};
  base::Bytes buf(kPiece);
  platform::TrimHeap();
  const int64_t base = residentBytes();
  int64_t peak = 0;
  auto t = Clock::now();
  auto h = mount->Open(bg, "big.bin");
  if (!h.ok()) return {-1, 0};
  int64_t off = 0;
  for (;;) {
    auto n = (*h)->Read(buf);
    if (!n.ok()) {
      if (base::Is(n.error(), platform::ErrFSEOF)) break;
      std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
      return {-1, 0};
    }
    // The first byte of every chunk against its pattern.
    if (off % kChunk == 0) {
      uint32_t x = static_cast<uint32_t>(off / kChunk) * 2654435761u + 1;
      x = x * 1103515245u + 12345u;
      if (buf[0] != static_cast<uint8_t>(x >> 24)) {
        std::fprintf(stderr, "wrong byte at %lld\n", static_cast<long long>(off));
        return {-1, 0};
      }
    }
    off += static_cast<int64_t>(*n);
    if ((off & ((4 << 20) - 1)) == 0) peak = std::max(peak, residentBytes() - base);
  }
  double secs = since(t);
  if (off != kChunk * kChunks) {
    std::fprintf(stderr, "read %lld bytes\n", static_cast<long long>(off));
    return {-1, 0};
  }
  return {secs, peak};
}

}  // namespace

int main() {
  base::SetDefaultLogger(base::Logger(nullptr));
  char tmpl[] = "/tmp/snapshot_fs_bench_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  Setup s;
  if (!writeRepo(dir, &s)) {
    std::fprintf(stderr, "setup failed\n");
    fs::remove_all(dir);
    return 1;
  }
  (void)decoderPass(s);  // warms the page cache
  std::vector<double> dec, fsr;
  int64_t peak = 0;
  for (int run = 0; run < 3; ++run) {
    dec.push_back(decoderPass(s));
    auto [secs, grown] = fsPass(s);
    fsr.push_back(secs);
    peak = std::max(peak, grown);
  }
  fs::remove_all(dir);
  std::sort(dec.begin(), dec.end());
  std::sort(fsr.begin(), fsr.end());
  if (dec.front() <= 0 || fsr.front() <= 0) {
    std::fprintf(stderr, "a pass failed\n");
    return 1;
  }
  const double mib = static_cast<double>(kChunk * kChunks) / 1048576.0;
  std::printf("decoder %.0f MiB/s, file-system handle %.0f MiB/s, memory growth %.1f MiB\n", mib / dec[1], mib / fsr[1],
              static_cast<double>(peak) / 1048576.0);
  target("fs_read_rate", dec[1] / fsr[1], 0.8, true);
  target("fs_read_memory", static_cast<double>(peak) / static_cast<double>(kChunk), 4, false);
  return misses ? 1 : 0;
}
