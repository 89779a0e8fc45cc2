// Snapshot mounts through a real FUSE slot against the snapshot file system
// read in the process, on one local repository.
//
// The repository holds a 256 MiB file in 64 chunks of 4 MiB (stored as
// plain blobs, so the passes measure the mount, not the decompressor) and a
// folder of 10,000 small files, listed by one manifest. One run, three
// measures, one target line each ("target <name> <r> <limit> met|missed"):
// - fuse_read_ratio: MB/s of sequential 1 MiB reads of the file through the
//   slot over the same reads by ReadAt on the file system, at least 0.6;
// - fuse_read_rss: the process's largest growth of resident memory during
//   the FUSE read (the FUSE host runs in this process) over the file size,
//   at most 0.25;
// - fuse_list_ratio: the first listing with attributes of the folder
//   through the slot (readdir, then stat of each entry) over ReadDir plus
//   Stat of each entry on a fresh file system, at most 3.0.
// Without a usable /dev/fuse it prints why and measures nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"
#include "pkg/base/time.h"
#include "pkg/infra/services/mount/snapshot_fs.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/platform/fuse_host.h"
#include "pkg/platform/memory.h"

namespace {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChunkSize = 4 << 20;
constexpr int64_t kFileChunks = 64;
constexpr int64_t kFileSize = kChunkSize * kFileChunks;
constexpr size_t kReadSize = 1 << 20;
constexpr int kFolderEntries = 10000;
constexpr int64_t kSource = 1;
const std::string kCloud = "dev1/1";
const std::string kBigName = "big.bin";
const std::string kFolder = "many";

int missed = 0;
void target(const char* name, double r, double limit, bool at_least) {
  const bool met = at_least ? r >= limit : r <= limit;
  if (!met) ++missed;
  std::printf("target %s %.4f %.4g %s\n", name, r, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int64_t rss() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<int64_t>(m->residentBytes) : 0;
}

// Chunk i of the file: bytes of a small linear congruential sequence, so
// each chunk differs and the reader can check a byte at any offset.
uint8_t byteAt(int64_t off) {
  uint64_t x = static_cast<uint64_t>(off) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>(x >> 56);
}

struct repoSetup {
  std::string root;
  int64_t snapTime = 0;
};

bool writeBlob(const std::string& root, const base::Bytes& b, std::string* hash) {
  *hash = base::Sha256Hex(b);
  fs::path p = ombrel::simple::BlobPath(root, *hash);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

bool makeRepo(const fs::path& dir, repoSetup* s) {
  s->root = (dir / "repo").string();
  if (!ombrel::simple::InitRepo(s->root, "dev1").ok()) return false;
  auto m = ombrel::simple::NewManifest(kSource, kCloud, "docs", "/src", "dev1");
  ombrel::simple::FileEntry big;
  big.Name = kBigName;
  big.Size = kFileSize;
  big.Mtime = "2024-05-06T07:08:09Z";
  big.Status = "new";
  base::Sha256Stream whole;
  base::Bytes chunk(kChunkSize);
  for (int64_t c = 0; c < kFileChunks; ++c) {
    for (int64_t k = 0; k < kChunkSize; ++k) chunk[k] = byteAt(c * kChunkSize + k);
    whole.Update(chunk);
    std::string h;
    if (!writeBlob(s->root, chunk, &h)) return false;
    big.Chunks.push_back(ombrel::simple::ChunkRef{h, kChunkSize});
  }
  big.ContentHash = whole.HexFinal();
  m->AddFile(big);
  // Entries whose content the listing never reads: one shared blob.
  std::string small;
  base::Bytes tiny(100, 7);
  if (!writeBlob(s->root, tiny, &small)) return false;
  for (int i = 0; i < kFolderEntries; ++i) {
    ombrel::simple::FileEntry e;
    e.Name = kFolder + "/file-" + std::to_string(i) + ".txt";
    e.Size = 100;
    e.ContentHash = small;
    e.Mtime = "2024-05-06T07:08:09Z";
    e.Status = "new";
    m->AddFile(e);
  }
  const int64_t seconds = 1700000000;
  m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
  if (!ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(s->root), *m, {}).ok()) return false;
  s->snapTime = seconds * 1000000;
  return true;
}

// A fresh mount's file system over the repository's blob files.
std::shared_ptr<platform::SnapshotFS> openFS(const repoSetup& s) {
  auto blobs = std::make_shared<services::restoreHelper>();
  services::MountBlobReader reader = [blobs](const base::Context& ctx, const std::string& repo,
                                             const std::string& hash) { return blobs->getBlob(ctx, repo, hash); };
  auto dirs =
      std::make_shared<services::webdavDirLoader>(nullptr, kSource, s.snapTime, kCloud, nullptr, nullptr, s.root);
  auto files = std::make_shared<services::webdavFileLoader>(reader, nullptr, nullptr, nullptr, kSource, s.snapTime,
                                                            nullptr, s.root);
  return services::NewLazySnapshotFS(files, dirs, "");
}

// Seconds for the whole file by 1 MiB ReadAt calls on one handle.
double directRead(const repoSetup& s) {
  auto fsys = openFS(s);
  auto bg = base::Context::Background();
  if (!fsys->Stat(bg, kBigName).ok()) return -1;
  base::Bytes buf(kReadSize);
  auto t = Clock::now();
  auto h = fsys->Open(bg, kBigName);
  if (!h.ok()) return -1;
  int64_t off = 0;
  while (off < kFileSize) {
    auto n = (*h)->ReadAt(bg, off, buf);
    if (!n.ok() || *n == 0 || buf[0] != byteAt(off)) return -1;
    off += static_cast<int64_t>(*n);
  }
  return secondsSince(t);
}

// Seconds for the whole file by 1 MiB read(2) calls through the slot, and
// the largest growth of resident memory meanwhile.
std::pair<double, int64_t> fuseRead(const std::string& slot) {
  std::vector<uint8_t> buf(kReadSize);
  platform::TrimHeap();
  const int64_t base = rss();
  int64_t peak = 0;
  auto t = Clock::now();
  int fd = ::open((slot + "/" + kBigName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {-1, 0};
  int64_t off = 0;
  while (off < kFileSize) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0 || buf[0] != byteAt(off)) {
      ::close(fd);
      return {-1, 0};
    }
    off += n;
    if (off % (4 << 20) == 0) peak = std::max(peak, rss() - base);
  }
  ::close(fd);
  return {secondsSince(t), peak};
}

// Seconds for ReadDir of the folder and Stat of every entry, first visit.
double directList(const repoSetup& s) {
  auto fsys = openFS(s);
  auto bg = base::Context::Background();
  auto t = Clock::now();
  auto entries = fsys->ReadDir(bg, kFolder);
  if (!entries.ok() || entries->size() != static_cast<size_t>(kFolderEntries)) return -1;
  for (const auto& e : *entries) {
    if (!fsys->Stat(bg, kFolder + "/" + e.Name).ok()) return -1;
  }
  return secondsSince(t);
}

// Seconds for readdir of the folder through the slot and stat of every
// entry, first visit on a fresh mount.
double fuseList(const std::string& slot) {
  const std::string dir = slot + "/" + kFolder;
  auto t = Clock::now();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd(d), e->d_name, &st, 0) != 0 || st.st_size != 100) {
      ::closedir(d);
      return -1;
    }
    ++n;
  }
  ::closedir(d);
  return n == kFolderEntries ? secondsSince(t) : -1;
}

// Mounts a fresh file system on the folder and runs f on it.
template <typename F>
auto withSlot(const repoSetup& s, const std::string& slot, F f) -> decltype(f(slot)) {
  auto host = platform::FuseHost::Mount(openFS(s), slot, nullptr);
  if (!host.ok()) {
    std::fprintf(stderr, "mount: %s\n", host.error().message().c_str());
    return decltype(f(slot)){};
  }
  auto r = f(slot);
  (*host)->Unmount();
  return r;
}

}  // namespace

int main() {
  base::SetDefaultLogger(base::Logger(nullptr));
  if (auto a = platform::CheckFUSEAvailable(); !a.Available) {
    std::printf("mount_bench skipped: no usable /dev/fuse here (%s)\n", a.Reason.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/mount_bench_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  repoSetup s;
  if (!makeRepo(dir, &s)) {
    std::fprintf(stderr, "setup failed\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string slot = (dir / "mounts" / "Z").string();
  fs::create_directories(slot);
  (void)directRead(s);  // warms the page cache over the blob files

  const double direct = directRead(s);
  auto [fuse, grown] = withSlot(s, slot, fuseRead);
  const double listDirect = directList(s);
  const double listFuse = withSlot(s, slot, fuseList);
  fs::remove_all(dir);
  if (direct <= 0 || fuse <= 0 || listDirect <= 0 || listFuse <= 0) {
    std::fprintf(stderr, "a pass failed\n");
    return 1;
  }
  const double mb = static_cast<double>(kFileSize) / 1e6;
  std::printf("ReadAt %.0f MB/s, FUSE %.0f MB/s, RSS growth %.1f MiB; listing %d entries: direct %.3f s, FUSE %.3f s\n",
              mb / direct, mb / fuse, static_cast<double>(grown) / 1048576.0, kFolderEntries, listDirect, listFuse);
  target("fuse_read_ratio", direct / fuse, 0.6, true);
  target("fuse_read_rss", static_cast<double>(grown) / static_cast<double>(kFileSize), 0.25, false);
  target("fuse_list_ratio", listFuse / listDirect, 3.0, false);
  return missed ? 1 : 0;
}
