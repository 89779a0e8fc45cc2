// Command-line driver of the real backup pipeline, for measuring it.
//
//   engine_cli backup SRC REPO [--password P] [--workers N] [--force-full] [--source-id N]
//   engine_cli extract REPO OUT [--password P] [--manifest FILE]   the latest snapshot, or FILE
//   engine_cli limits DIR          what each pass costs alone on this machine
//   engine_cli corpus DIR [--small N] [--large N] [--large-mib M]
//   engine_cli bench [DIR]         corpus, limits, backups, second run, extract
//
// "bench" runs each backup and the extract in a child process of its own
// and reports each one's peak RSS; the RSS target holds the largest.
//
// Built as engine_cli and as engine_pipeline_bench (which scripts/bench runs;
// with no subcommand it runs "bench"). The corpus size of "bench" follows
// TARNEL_BENCH_SMALL (20000), TARNEL_BENCH_LARGE (4) and
// TARNEL_BENCH_LARGE_MIB (256).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_encode.h"
#include "ombrel-core/simple/cdc_polynomial.h"
#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/sha256.h"
#include "pkg/platform/memory.h"

namespace fs = std::filesystem;
using namespace ombrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDevice = "bench";
constexpr int64_t kSourceID = 1;
constexpr double kMiB = 1048576.0;

double lastExtractMBps = 0;

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

double peakRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Args {
  std::vector<std::string> pos;
  std::string password;
  std::string manifest;
  int workers = 0;
  bool forceFull = false;
  // Each folder backed up into one repository is a source of its own: the
  // second run of a source compares its files with that source's last
  // snapshot.
  int64_t sourceID = kSourceID;
  int small = 20000, large = 4, largeMiB = 256;
  std::string unknown;  // the first option not understood
};

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

Args parse(int argc, char** argv, int from) {
  Args a;
  a.small = envInt("TARNEL_BENCH_SMALL", 20000);
  a.large = envInt("TARNEL_BENCH_LARGE", 4);
  a.largeMiB = envInt("TARNEL_BENCH_LARGE_MIB", 256);
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (s == "--password")
      a.password = next();
    else if (s == "--manifest")
      a.manifest = next();
    else if (s == "--workers")
      a.workers = std::atoi(next().c_str());
    else if (s == "--force-full")
      a.forceFull = true;
    else if (s == "--source-id")
      a.sourceID = std::atoll(next().c_str());
    else if (s == "--small")
      a.small = std::atoi(next().c_str());
    else if (s == "--large")
      a.large = std::atoi(next().c_str());
    else if (s == "--large-mib")
      a.largeMiB = std::atoi(next().c_str());
    else if (s.rfind("--benchmark", 0) == 0)
      continue;  // from scripts/bench
    else if (s.size() > 1 && s[0] == '-' && a.unknown.empty())
      a.unknown = s;  // never taken for a folder: "--help" would become one
    else
      a.pos.push_back(s);
  }
  return a;
}

void fillRandom(std::mt19937_64& rng, uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int makeCorpus(const fs::path& dir, const Args& a) {
  std::mt19937_64 rng(42);
  static const std::string words =
      "backup snapshot chunk manifest registry repository folder document invoice report budget meeting ";
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < a.small; ++i) {
    fs::path p = dir / "small" / std::to_string(i % 100) / ("f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"));
    fs::create_directories(p.parent_path());
    size_t n = 1024 + rng() % (65536 - 1024 + 1);
    if (i % 2 == 0) {
      for (size_t k = 0; k < n; ++k) buf[k] = static_cast<uint8_t>(words[(k + i + (k / 97)) % words.size()]);
    } else {
      fillRandom(rng, buf.data(), n);
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !writeAll(fd, buf.data(), n)) return 1;
    ::close(fd);
  }
  std::vector<uint8_t> big(4 << 20);
  for (int i = 0; i < a.large; ++i) {
    fs::path p = dir / "large" / ("big" + std::to_string(i) + ".dat");
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    for (int64_t left = int64_t(a.largeMiB) << 20; left > 0; left -= int64_t(big.size())) {
      fillRandom(rng, big.data(), big.size());
      if (!writeAll(fd, big.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(big.size()))))) return 1;
    }
    ::close(fd);
  }
  return 0;
}

struct Limits {
  double sha = 0, zstd = 0, gcm = 0, read = 0, write = 0, fsyncPerSec = 0, chunker = 0;
  double parallelWrite = 0;        // all writers at once, MB/s in total
  double parallelFsyncPerSec = 0;  // 8 tasks at once, in total
  int writers = 1;
};

// Each pass alone over 256 MiB of random data in 4 MiB pieces, one thread.
Limits measureLimits(const fs::path& dir) {
  Limits l;
  const size_t piece = 4 << 20, total = 256 << 20;
  std::vector<uint8_t> data(piece);
  std::mt19937_64 rng(7);
  fillRandom(rng, data.data(), piece);
  auto rate = [&](auto&& fn) {
    auto t = Clock::now();
    for (size_t done = 0; done < total; done += piece) fn();
    return static_cast<double>(total) / kMiB / seconds(t);
  };
  l.sha = rate([&] { (void)base::Sha256(data); });
  {
    // The chunker alone over the same bytes, with the engine's sizes.
    auto pol = simple::RandomIrreduciblePolynomial();
    size_t fed = 0;
    simple::Chunker c(pol.ok() ? *pol : 0, [&](uint8_t* buf, size_t n) -> base::Result<size_t> {
      size_t k = std::min({n, total - fed, piece - fed % piece});
      std::memcpy(buf, data.data() + fed % piece, k);
      fed += k;
      return k;
    });
    auto t = Clock::now();
    while (true) {
      auto next = c.Next();
      if (!next.ok() || !next->has_value()) break;
    }
    l.chunker = static_cast<double>(total) / kMiB / seconds(t);
  }
  auto z = compress::NewZstdCompressorWithLimit(1, compress::kDefaultMaxOutput, nullptr);
  l.zstd = rate([&] { (void)z->Compress(data); });
  base::Bytes key(32, 1);
  auto g = crypto::Gcm::New(key);
  std::vector<uint8_t> out(piece + 16);
  uint8_t nonce[12] = {};
  l.gcm = rate([&] { (void)(*g)->Seal(base::ByteView(nonce, 12), data, {}, out.data()); });
  fs::create_directories(dir);
  fs::path f = dir / "limits.tmp";
  {
    auto t = Clock::now();
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t done = 0; done < total; done += piece) writeAll(fd, data.data(), piece);
    ::fsync(fd);
    ::close(fd);
    l.write = static_cast<double>(total) / kMiB / seconds(t);
  }
  {
    // Drop the file from the page cache where allowed, so the read is honest.
    int fd = ::open(f.c_str(), O_RDONLY);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    auto t = Clock::now();
    while (::read(fd, out.data(), piece) > 0) {
    }
    ::close(fd);
    l.read = static_cast<double>(total) / kMiB / seconds(t);
  }
  fs::remove(f);
  {
    // The disk with several writers at once (each 128 MiB, synced).
    l.writers = 4;
    const size_t each = 128 << 20;
    auto t = Clock::now();
    std::vector<std::thread> ts;
    for (int w = 0; w < l.writers; ++w) {
      ts.emplace_back([&, w] {
        fs::path pw = dir / ("pwrite" + std::to_string(w) + ".tmp");
        int fd = ::open(pw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; done < each; done += piece) writeAll(fd, data.data(), piece);
        ::fsync(fd);
        ::close(fd);
      });
    }
    for (auto& th : ts) th.join();
    l.parallelWrite = static_cast<double>(each * l.writers) / kMiB / seconds(t);
    for (int w = 0; w < l.writers; ++w) fs::remove(dir / ("pwrite" + std::to_string(w) + ".tmp"));
  }
  {
    std::vector<uint8_t> small(16384, 3);
    const int n = 200;
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) {
      fs::path p = dir / ("fsync" + std::to_string(i) + ".tmp");
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      writeAll(fd, small.data(), small.size());
      ::fsync(fd);
      ::close(fd);
    }
    l.fsyncPerSec = n / seconds(t);
    for (int i = 0; i < n; ++i) fs::remove(dir / ("fsync" + std::to_string(i) + ".tmp"));
    // The same from 8 tasks at once: does the disk scale with the workers?
    t = Clock::now();
    std::vector<std::thread> ts;
    for (int w = 0; w < 8; ++w) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < n; ++i) {
          fs::path p = dir / ("pfsync" + std::to_string(w) + "_" + std::to_string(i) + ".tmp");
          int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          writeAll(fd, small.data(), small.size());
          ::fsync(fd);
          ::close(fd);
        }
      });
    }
    for (auto& th : ts) th.join();
    l.parallelFsyncPerSec = 8 * n / seconds(t);
    for (int w = 0; w < 8; ++w) {
      for (int i = 0; i < n; ++i) fs::remove(dir / ("pfsync" + std::to_string(w) + "_" + std::to_string(i) + ".tmp"));
    }
  }
  return l;
}

void printLimits(const Limits& l) {
  std::printf(
      "limits (one thread): sha256 %.0f MB/s, chunker %.0f MB/s, zstd-1 %.0f MB/s, aes-gcm %.0f MB/s, read %.0f MB/s, "
      "write %.0f MB/s, write+fsync 16KiB %.0f files/s (%.0f with 8 tasks); write with %d writers at once %.0f MB/s in "
      "total\n",
      l.sha, l.chunker, l.zstd, l.gcm, l.read, l.write, l.fsyncPerSec, l.parallelFsyncPerSec, l.writers,
      l.parallelWrite);
}

// Initialisation that another run may be doing at the same moment: the
// loser of that race finds the repository made and goes on with it.
base::Status initRepo(const std::string& repo, const std::string& password) {
  if (simple::IsQZRepo(repo)) return base::OkStatus();
  base::Status st =
      password.empty() ? simple::InitRepo(repo, kDevice) : simple::InitRepoWithPassword(repo, kDevice, password);
  if (!st.ok() && base::Is(st.error(), simple::ErrRepoAlreadyInitialized)) return base::OkStatus();
  return st;
}

// The master key: the winner's key when another run created the repository,
// provided this password opens it ("wrong password or corrupted key file"
// otherwise).
base::Result<base::SecretBytes> repoKey(const std::string& repo, const std::string& password, bool create) {
  if (password.empty()) return base::SecretBytes();
  if (create) BASE_RETURN_IF_ERROR(initRepo(repo, password));
  return simple::UnlockRepoWithPassword(repo, password);
}

struct BackupFigures {
  int files = 0;
  int64_t bytes = 0, newBytes = 0;
  double secs = 0;
};

int doBackup(const std::string& srcDir, const std::string& repo, const Args& a, BackupFigures* out = nullptr) {
  if (a.password.empty()) {
    auto st = initRepo(repo, "");
    if (!st.ok()) return std::fprintf(stderr, "init: %s\n", st.error().message().c_str()), 1;
  }
  auto key = repoKey(repo, a.password, true);
  if (!key.ok()) return std::fprintf(stderr, "key: %s\n", key.error().message().c_str()), 1;
  // The run reads the previous manifest, which another backup into the same
  // encrypted repository may have written encrypted.
  if (!key->empty()) {
    base::Bytes k(key->data(), key->data() + key->size());
    simple::SetManifestDecryptHook([k](base::ByteView d) { return crypto::DecryptManifest(d, k); });
  }
  simple::PipelineConfig c;
  c.RepoRoot = repo;
  c.SourceID = a.sourceID;
  c.SourceName = "bench";
  c.SourcePath = fs::absolute(srcDir).string();
  c.DeviceID = kDevice;
  c.Key.assign(key->data(), key->data() + key->size());
  c.WorkerCount = a.workers;
  c.ForceFull = a.forceFull;
  auto t = Clock::now();
  auto p = simple::NewSimplePipeline(simple::NewLocalBlobStore(repo), c);
  auto r = p->Run(base::Context::Background());
  (void)p->Close();
  double secs = seconds(t);
  if (!r.ok()) return std::fprintf(stderr, "backup: %s\n", r.error().message().c_str()), 1;
  int files = static_cast<int>(r->Snapshot->Header().Stats.FileCount);
  std::printf(
      "backup%s: files %d, bytes %lld, new bytes %lld, failed %d, elapsed %.2f s, %.1f MB/s, %.0f files/s, "
      "peak RSS %.0f MiB\n",
      a.password.empty() ? "" : " (encrypted)", files, static_cast<long long>(r->TotalSourceSize),
      static_cast<long long>(r->UploadedBytes), r->FailedFiles, secs,
      static_cast<double>(r->TotalSourceSize) / kMiB / secs, files / secs, peakRSSMiB());
  if (out) *out = {files, r->TotalSourceSize, r->UploadedBytes, secs};
  return r->FailedFiles == 0 ? 0 : 1;
}

// The plaintext bytes that extract jobs at work hold, bounded: a job takes
// its blob's size before reading it and gives it back once written.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  int64_t Take(int64_t n) {
    n = std::clamp<int64_t>(n, 0, limit_);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return used_ == 0 || used_ + n <= limit_; });
    used_ += n;
    return n;
  }
  void Give(int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    used_ -= n;
    cv_.notify_all();
  }

 private:
  const int64_t limit_;
  int64_t used_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A chunked file being restored by many jobs, one per chunk, each written at
// its offset into the temporary file. The chunks are hashed in file order by
// one job at a time, as they arrive (a chunk that arrived before its turn is
// read back from the file); the job that ends last flushes the file and
// renames it once its size and whole-file hash match the manifest.
struct ChunkedRestore {
  const simple::FileEntry* f = nullptr;
  fs::path path;
  std::string tmp;
  std::vector<int64_t> offsets;  // of each chunk, from the manifest's sizes
  std::mutex mu;                 // guards what follows
  int fd = -1;
  bool opened = false;
  std::vector<char> done;  // written
  size_t hashed = 0;       // chunks hashed, in order
  size_t ended = 0;        // jobs ended, however
  bool hashing = false;
  std::string why;
  base::Sha256Stream whole;  // the hashing job's only
};

int doExtract(const std::string& repo, const std::string& outDir, const Args& a) {
  auto key = repoKey(repo, a.password, false);
  if (!key.ok()) return std::fprintf(stderr, "key: %s\n", key.error().message().c_str()), 1;
  base::Bytes k(key->data(), key->data() + key->size());
  simple::SetManifestDecryptHook([k](base::ByteView d) { return crypto::DecryptManifest(d, k); });
  auto t = Clock::now();
  auto m = a.manifest.empty()
               ? simple::LoadLatestManifest(simple::MetaDir(repo), simple::ResolveCloudID(kDevice, a.sourceID))
               : simple::LoadManifest(a.manifest);
  if (!m.ok()) return std::fprintf(stderr, "manifest: %s\n", m.error().message().c_str()), 1;
  auto store = simple::NewLocalBlobStore(repo);
  auto ctx = base::Context::Background();
  for (const auto& [dir, d] : (*m)->Dirs) fs::create_directories(fs::path(outDir) / dir);

  std::atomic<bool> failed{false};
  std::mutex failMu;
  std::string failure;
  auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> l(failMu);
    if (failure.empty()) failure = why;
    failed.store(true);
  };
  std::atomic<int64_t> bytes{0};
  ByteBudget budget(int64_t(32) << 20);
  // The plaintext of one blob, checked against its hash; "" or the reason.
  auto decode = [&](const std::string& hash, base::Bytes* plain) -> std::string {
    auto raw = store->Get(ctx, hash);
    if (!raw.ok()) return "blob " + hash + " failed: " + raw.error().message();
    auto p = simple::DecodeStoredBlob(*raw, k, hash);
    if (!p.ok()) return "blob " + hash + " failed: " + p.error().message();
    *plain = std::move(*p);
    return "";
  };
  // Beside the final name, short whatever its length (a name of up to
  // NAME_MAX bytes still gets a temporary name that fits).
  auto createTmp = [](const fs::path& p, std::string* tmp) {
    *tmp = (p.parent_path() / ("." + base::NewUUID() + ".tmp")).string();
    return ::open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  };
  // Flushes, closes and renames a restored temporary file; "" or why.
  auto commit = [](int fd, const std::string& tmp, const fs::path& p, std::string why) {
    if (why.empty() && ::fsync(fd) != 0) why = std::string("sync: ") + std::strerror(errno);
    ::close(fd);
    if (why.empty() && ::rename(tmp.c_str(), p.c_str()) != 0) why = "rename " + p.string();
    if (!why.empty()) ::unlink(tmp.c_str());
    return why;
  };
  auto sizeMismatch = [](const simple::FileEntry& f, int64_t written) {
    return base::Format("size mismatch: %s: restored %d bytes, manifest lists %d", f.Name, written, f.Size);
  };

  // A file of one blob (or none): one job. Its plaintext counts against
  // the budget until written, and is dropped before the flush.
  auto restoreSingle = [&](const simple::FileEntry& f) -> std::string {
    const fs::path p = fs::path(outDir) / f.Name;
    base::Bytes plain;
    struct Held {
      ByteBudget& b;
      int64_t n = 0;
      ~Held() { b.Give(n); }
    } held{budget};
    if (f.Size > 0 && !f.ContentHash.empty()) {
      held.n = budget.Take(f.Size);
      if (std::string e = decode(f.ContentHash, &plain); !e.empty()) return e;
    }
    // The blob's name is the hash of what it holds: the content is checked.
    const int64_t written = static_cast<int64_t>(plain.size());
    if (written != f.Size) return sizeMismatch(f, written);
    std::string tmp;
    int fd = createTmp(p, &tmp);
    if (fd < 0) return "create " + p.string();
    std::string why;
    if (!writeAll(fd, plain.data(), plain.size())) why = std::strerror(errno);
    plain = base::Bytes();
    budget.Give(std::exchange(held.n, 0));
    why = commit(fd, tmp, p, why);
    if (why.empty()) bytes += written;
    return why;
  };

  // One chunk of a chunked file.
  auto restoreChunk = [&](ChunkedRestore& r, size_t i) {
    const simple::FileEntry& f = *r.f;
    const int64_t size = f.Chunks[i].Size;
    std::string why;
    int fd = -1;
    {
      std::lock_guard<std::mutex> l(r.mu);
      if (!r.opened) {
        r.opened = true;
        r.fd = createTmp(r.path, &r.tmp);
        if (r.fd < 0) r.why = "create " + r.path.string();
      }
      fd = r.fd;
      why = r.why;
    }
    base::Bytes plain;
    int64_t took = 0;
    if (why.empty() && !failed.load()) {
      took = budget.Take(size);
      why = decode(f.Chunks[i].Hash, &plain);
      if (why.empty() && static_cast<int64_t>(plain.size()) != size) {
        why = base::Format("size mismatch: %s: chunk %d restored %d bytes, manifest lists %d", f.Name, i, plain.size(),
                           size);
      }
      if (why.empty()) {
        for (size_t done = 0; done < plain.size();) {
          ssize_t w = ::pwrite(fd, plain.data() + done, plain.size() - done, r.offsets[i] + int64_t(done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            why = std::string("write ") + r.path.string() + ": " + std::strerror(errno);
            break;
          }
          done += static_cast<size_t>(w);
        }
        // The disk starts on the chunk now, so that the flush at the end
        // has little left to wait for.
        if (why.empty()) (void)::sync_file_range(fd, r.offsets[i], size, SYNC_FILE_RANGE_WRITE);
      }
    } else if (why.empty()) {
      why = "stopped";
    }
    std::unique_lock<std::mutex> l(r.mu);
    if (!why.empty() && r.why.empty()) r.why = why;
    if (why.empty()) r.done[i] = 1;
    if (!r.hashing && r.why.empty()) {
      r.hashing = true;
      base::Bytes back;
      while (r.hashed < f.Chunks.size() && r.done[r.hashed] && r.why.empty()) {
        const size_t idx = r.hashed;
        l.unlock();
        std::string e;
        if (idx == i) {
          r.whole.Update(plain);
        } else {
          // Arrived before its turn: read back from the file.
          back.resize(std::min<size_t>(size_t(f.Chunks[idx].Size), size_t(1) << 20));
          for (int64_t off = 0; off < f.Chunks[idx].Size && e.empty();) {
            size_t want = static_cast<size_t>(std::min<int64_t>(f.Chunks[idx].Size - off, int64_t(back.size())));
            ssize_t n = ::pread(fd, back.data(), want, r.offsets[idx] + off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              e = std::string("read back ") + r.path.string();
              break;
            }
            r.whole.Update(base::ByteView(back.data(), static_cast<size_t>(n)));
            off += n;
          }
        }
        l.lock();
        if (!e.empty() && r.why.empty()) r.why = e;
        if (e.empty()) r.hashed++;
      }
      r.hashing = false;
    }
    if (took > 0) budget.Give(took);
    plain = base::Bytes();
    if (++r.ended < f.Chunks.size() || r.hashing) return;
    l.unlock();
    // The last job: every chunk is written and hashed, or the file failed.
    std::string e = r.why;
    const int64_t written = r.offsets.back();
    if (e.empty() && written != f.Size) e = sizeMismatch(f, written);
    if (e.empty() && r.whole.HexFinal() != f.ContentHash) e = "hash mismatch: " + f.Name;
    if (r.fd >= 0) e = commit(r.fd, r.tmp, r.path, e);
    if (e.empty()) {
      bytes += written;
    } else if (e != "stopped") {
      fail(e);
    }
  };

  std::vector<simple::FileEntry> files;
  for (auto& f : (*m)->AllFiles()) {
    if (f.Status != "error" && f.Status != "locked") files.push_back(std::move(f));
  }
  // Large files first, so that no large one starts last; their chunks in
  // order, then the files of one blob.
  std::stable_sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.Size > y.Size; });
  std::deque<ChunkedRestore> chunked;  // element addresses stay while it grows
  struct Job {
    const simple::FileEntry* single = nullptr;
    ChunkedRestore* chunked = nullptr;
    size_t chunk = 0;
  };
  std::vector<Job> jobs;
  for (const auto& f : files) {
    if (f.Chunks.empty()) {
      jobs.push_back(Job{&f, nullptr, 0});
      continue;
    }
    ChunkedRestore& r = chunked.emplace_back();
    r.f = &f;
    r.path = fs::path(outDir) / f.Name;
    r.done.assign(f.Chunks.size(), 0);
    int64_t off = 0;
    for (const auto& c : f.Chunks) {
      r.offsets.push_back(off);
      off += c.Size;
    }
    r.offsets.push_back(off);
    for (size_t i = 0; i < f.Chunks.size(); ++i) jobs.push_back(Job{nullptr, &r, i});
  }
  std::stable_partition(jobs.begin(), jobs.end(), [](const Job& j) { return j.chunked != nullptr; });
  size_t chunkJobs = 0;
  for (const auto& r : chunked) chunkJobs += r.f->Chunks.size();
  // Half as many workers as processors (at most four) take the chunks: the
  // large buffers stay with a few threads, whose decoding outruns the
  // disk. They then help with the files of one blob, which all other
  // workers take, four per processor in all: a restored file waits for its
  // flush, and the flushes of many files overlap.
  const int heavy = a.workers > 0 ? a.workers : std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 4);
  const int cores = std::clamp(int(std::thread::hardware_concurrency()), 2, 8);
  const int n = a.workers > 0 ? a.workers : 4 * cores;
  std::atomic<size_t> nextChunk{0}, nextSingle{chunkJobs};
  std::vector<std::thread> ts;
  for (int w = 0; w < n; ++w) {
    ts.emplace_back([&, takesChunks = w < heavy] {
      for (size_t i; takesChunks && (i = nextChunk.fetch_add(1)) < chunkJobs;) {
        restoreChunk(*jobs[i].chunked, jobs[i].chunk);
      }
      for (size_t i; (i = nextSingle.fetch_add(1)) < jobs.size();) {
        if (failed.load()) continue;
        std::string why = restoreSingle(*jobs[i].single);
        if (!why.empty()) fail(why);
      }
    });
  }
  for (auto& th : ts) th.join();
  if (!failure.empty()) return std::fprintf(stderr, "%s\n", failure.c_str()), 1;
  double secs = seconds(t);
  lastExtractMBps = static_cast<double>(bytes.load()) / kMiB / secs;
  std::printf("extract: files %zu, bytes %lld, elapsed %.2f s, %.1f MB/s, peak RSS %.0f MiB\n", files.size(),
              static_cast<long long>(bytes.load()), secs, lastExtractMBps, peakRSSMiB());
  return 0;
}

// One line per target: "target <name> ratio <r> limit <l> met|missed".
void target(const char* name, double ratio, double limit, bool atLeast) {
  const bool met = atLeast ? ratio >= limit : ratio <= limit;
  std::printf("target %s ratio %.2f limit %.2f %s\n", name, ratio, limit, met ? "met" : "missed");
}

// Peak resident memory of each phase, each run in a child process of its
// own, so that one phase's peak does not hide another's.
struct PhasePeaks {
  std::vector<std::pair<std::string, double>> mib;
  double max() const {
    double m = 0;
    for (const auto& [name, v] : mib) m = std::max(m, v);
    return m;
  }
};

// Runs fn (a backup or an extract) in a child process; its figures and the
// extract rate come back through a pipe, its peak RSS from wait4. The
// caller has no other thread running.
int inChild(const char* phase, PhasePeaks& peaks, const std::function<int(BackupFigures*)>& fn,
            BackupFigures* figures = nullptr) {
  struct Out {
    int status = 1;
    BackupFigures fig;
    double extractMBps = 0;
  };
  int fds[2];
  if (::pipe(fds) != 0) return std::fprintf(stderr, "%s: pipe: %s\n", phase, std::strerror(errno)), 1;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return std::fprintf(stderr, "%s: fork: %s\n", phase, std::strerror(errno)), 1;
  if (pid == 0) {
    ::close(fds[0]);
    Out o;
    o.status = fn(&o.fig);
    o.extractMBps = lastExtractMBps;
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(writeAll(fds[1], reinterpret_cast<const uint8_t*>(&o), sizeof o) ? 0 : 1);
  }
  ::close(fds[1]);
  Out o;
  size_t got = 0;
  while (got < sizeof o) {
    ssize_t r = ::read(fds[0], reinterpret_cast<uint8_t*>(&o) + got, sizeof o - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fds[0]);
  int ws = 0;
  struct rusage ru {};
  while (::wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
  }
  const double mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  peaks.mib.emplace_back(phase, mib);
  std::printf("%s: peak RSS %.0f MiB\n", phase, mib);
  if (got != sizeof o || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    return std::fprintf(stderr, "%s: the phase's process failed\n", phase), 1;
  }
  if (figures) *figures = o.fig;
  lastExtractMBps = o.extractMBps;
  return o.status;
}

int doBench(const Args& a) {
  fs::path dir =
      a.pos.empty() ? fs::temp_directory_path() / ("engine_bench_" + std::to_string(getpid())) : fs::path(a.pos[0]);
  fs::path src = dir / "src";
  const int oneMiB = envInt("TARNEL_BENCH_ONE_MIB", 1024);
  std::printf("corpus: %d small files (1-64 KiB, half text, half random), %d x %d MiB random; one file of %d MiB\n",
              a.small, a.large, a.largeMiB, oneMiB);
  std::fflush(stdout);
  if (!fs::exists(src) && makeCorpus(src, a) != 0) return std::fprintf(stderr, "corpus failed\n"), 1;
  const fs::path one = dir / "one";
  if (oneMiB > 0 && !fs::exists(one)) {
    Args o = a;
    o.small = 0;
    o.large = 1;
    o.largeMiB = oneMiB;
    if (makeCorpus(one, o) != 0) return std::fprintf(stderr, "corpus failed\n"), 1;
  }
  Limits l = measureLimits(dir / "scratch");
  printLimits(l);
  const int workers = a.workers > 0 ? a.workers : std::clamp(int(std::thread::hardware_concurrency()), 2, 8);
  std::printf("workers %d, processors %u\n", workers, std::thread::hardware_concurrency());
  target("chunker-vs-sha256", l.chunker / l.sha, 0.6, true);
  int status = 0;
  PhasePeaks peaks;
  Args enc = a;
  enc.password = "bench-password";

  // Large files alone, encrypted: the required passes per byte are two
  // reads, the whole-file and chunk hashes, the compression attempt, the
  // seal and one write, spread over the files in parallel. Content-defined
  // chunks add the chunker's pass, which is not counted as required.
  BackupFigures largeCDC;
  for (const char* cdc : {"1", "0"}) {
    if (a.large == 0) break;
    setenv("TARNEL_CDC", cdc, 1);
    const bool isCDC = cdc[0] == '1';
    std::printf("-- large files, encrypted, %s chunks\n", isCDC ? "content-defined" : "fixed");
    fs::path repo = dir / "repo-large";
    fs::remove_all(repo);
    BackupFigures f;
    status |= inChild(
        isCDC ? "large-cdc" : "large-fixed", peaks,
        [&](BackupFigures* o) { return doBackup((src / "large").string(), repo.string(), enc, o); }, &f);
    const double mib = static_cast<double>(f.bytes) / kMiB;
    const double passes = mib / l.read * 2 + mib / l.sha * 2 + mib / l.zstd + mib / l.gcm + mib / l.write;
    const int parallel = std::min(workers, a.large);
    std::printf("large: %.2f s; sum of passes %.2f s on one thread, %.2f s over %d files in parallel\n", f.secs, passes,
                passes / parallel, parallel);
    const double bound = passes / parallel;
    if (isCDC) {
      target("large-cdc-vs-passes", f.secs / bound, 1.3, false);
      largeCDC = f;
    } else {
      std::printf("large fixed: ratio %.2f to the required passes\n", f.secs / bound);
    }
    fs::remove_all(repo);
  }
  unsetenv("TARNEL_CDC");
  if (oneMiB > 0 && largeCDC.secs > 0) {
    fs::path repo = dir / "repo-one";
    fs::remove_all(repo);
    BackupFigures f;
    std::printf("-- one large file alone, encrypted, content-defined chunks\n");
    status |= inChild(
        "one-file", peaks, [&](BackupFigures* o) { return doBackup(one.string(), repo.string(), enc, o); }, &f);
    const double oneRate = static_cast<double>(f.bytes) / f.secs;
    const double fourRate = static_cast<double>(largeCDC.bytes) / largeCDC.secs;
    target("one-file-vs-4-files", oneRate / fourRate, 0.5, true);
    fs::remove_all(repo);
  }
  BackupFigures small;
  {
    fs::path repo = dir / "repo-small";
    fs::remove_all(repo);
    std::printf("-- small files, plain\n");
    status |= inChild(
        "small", peaks, [&](BackupFigures* o) { return doBackup((src / "small").string(), repo.string(), a, o); },
        &small);
    std::printf("small: %.0f files/s; write+fsync of one file per task, 8 tasks at once: %.0f files/s\n",
                small.files / small.secs, l.parallelFsyncPerSec);
    target("small-files-vs-fsync", (small.files / small.secs) / l.parallelFsyncPerSec, 1.0, true);
    BackupFigures again;
    std::printf("-- second run, nothing changed\n");
    status |= inChild(
        "second-run", peaks, [&](BackupFigures* o) { return doBackup((src / "small").string(), repo.string(), a, o); },
        &again);
    std::printf("second run: new bytes %lld\n", static_cast<long long>(again.newBytes));
    target("second-run-files-per-s", again.files / again.secs, 50000, true);
    target("second-run-new-bytes", static_cast<double>(again.newBytes), 0, false);
    fs::remove_all(repo);
  }
  {
    fs::path repo = dir / "repo-all";
    fs::remove_all(repo);
    std::printf("-- whole corpus, encrypted, then extract\n");
    BackupFigures all;
    status |= inChild(
        "corpus", peaks, [&](BackupFigures* o) { return doBackup(src.string(), repo.string(), enc, o); }, &all);
    if (largeCDC.secs > 0) target("corpus-vs-parts", all.secs / (small.secs + largeCDC.secs), 1.1, false);
    fs::path out = dir / "out";
    fs::remove_all(out);
    status |= inChild("extract", peaks, [&](BackupFigures*) { return doExtract(repo.string(), out.string(), enc); });
    std::printf("extract: %.0f MB/s; write with %d writers at once %.0f MB/s\n", lastExtractMBps, l.writers,
                l.parallelWrite);
    target("extract-vs-writers", lastExtractMBps / l.parallelWrite, 0.5, true);
    fs::remove_all(out);
    fs::remove_all(repo);
  }
  // The largest peak of any phase, each phase in its own process.
  std::string each;
  for (const auto& [name, mib] : peaks.mib) each += base::Format(" %s %.0f", name, mib);
  std::printf("peak RSS per phase (MiB):%s\n", each.c_str());
  target("peak-rss-mib", peaks.max(), 325, false);
  if (a.pos.empty()) fs::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::LimitHeapArenas();
  platform::FixMmapThreshold();
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  std::string cmd = argc > 1 ? argv[1] : "bench";
  if (cmd.rfind("--", 0) == 0) cmd = "bench";
  Args a = parse(argc, argv, cmd == "bench" && (argc < 2 || std::string(argv[1]) != "bench") ? 1 : 2);
  const bool help = a.unknown == "--help" || a.unknown == "-h";
  if (!a.unknown.empty() && !help) std::fprintf(stderr, "engine_cli: unknown option %s\n", a.unknown.c_str());
  if (!a.unknown.empty()) cmd = "usage";
  if (cmd == "backup" && a.pos.size() == 2) return doBackup(a.pos[0], a.pos[1], a);
  if (cmd == "extract" && a.pos.size() == 2) return doExtract(a.pos[0], a.pos[1], a);
  if (cmd == "limits" && a.pos.size() == 1) return printLimits(measureLimits(a.pos[0])), 0;
  if (cmd == "corpus" && a.pos.size() == 1) return makeCorpus(a.pos[0], a);
  if (cmd == "bench") return doBench(a);
  std::fprintf(stderr,
               "usage: engine_cli backup SRC REPO [--password P] [--workers N] [--force-full] [--source-id N]\n"
               "       engine_cli extract REPO OUT [--password P] [--manifest FILE | --source-id N]\n"
               "       engine_cli limits DIR | corpus DIR [--small N --large N --large-mib M] | bench [DIR]\n");
  return help ? 0 : 2;
}
