// Restore and deep verification against the engine's own backup of the same
// tree.
//
// The corpus of `engine_cli bench` (made by `engine_cli corpus`, sizes from
// TARNEL_BENCH_SMALL, TARNEL_BENCH_LARGE and TARNEL_BENCH_LARGE_MIB) is
// backed up by the pipeline into an encrypted local repository, restored by
// a restore task into an empty folder, and deep-verified by a verification
// task. Targets, one line each ("target <name> ratio <r> limit <l>
// met|missed"): restore MB/s at least the backup's MB/s; deep verification
// MB/s at least half the slower of SHA-256 and AES-GCM alone; the restore's
// peak resident memory above what the process held when it started, over
// the largest file's largest chunk plus the task's byte budget, at most 1.5
// (restore_peak_rss); the restore's peak resident memory above its start
// over the backup's above its own start, at most 1 (restore_rss_vs_backup).
// The small
// files' restore rate is printed beside the rate at which 8 tasks can
// write and fsync 16 KiB files, the bound a restore would have if it
// fsynced each file on its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/peak_resident.h"
#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/log.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/services/common/testing/key_store_test_util.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/restore/restore_service.h"
#include "pkg/infra/services/verification/verification_service.h"
#include "pkg/platform/memory.h"
#include "pkg/platform/process.h"

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1048576.0;

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

void target(const char* name, double ratio, double limit) {
  std::printf("target %s ratio %.2f limit %.2f %s\n", name, ratio, limit, ratio >= limit ? "met" : "missed");
}
void targetAtMost(const char* name, double ratio, double limit) {
  std::printf("target %s ratio %.2f limit %.2f %s\n", name, ratio, limit, ratio <= limit ? "met" : "missed");
}

// MB/s of SHA-256 and of AES-GCM opening, one thread, over 64 MiB.
std::pair<double, double> cryptoRates() {
  base::Bytes data(64 << 20, 0x5a);
  auto t = Clock::now();
  (void)base::Sha256(data);
  const double sha = 64 / seconds(t);
  // AES-GCM opening in 4 MiB pieces, as blob records are sealed.
  base::Bytes key(32, 7);
  auto g = ombrel::crypto::Gcm::New(key);
  const size_t piece = 4 << 20;
  const base::Bytes nonce(12, 1);
  base::Bytes sealed(piece + 16), plain(piece);
  (void)(*g)->Seal(nonce, base::ByteView(data.data(), piece), {}, sealed.data());
  t = Clock::now();
  for (size_t i = 0; i < data.size() / piece; ++i) (void)(*g)->Open(nonce, sealed, {}, plain.data());
  const double gcm = 64 / seconds(t);
  return {sha, gcm};
}

// Files of 16 KiB written and fsynced per second by 8 tasks at once.
double parallelFsyncRate(const fs::path& dir) {
  fs::create_directories(dir);
  const int perTask = 200;
  std::vector<char> buf(16384, 'x');
  auto t = Clock::now();
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < perTask; ++i) {
        fs::path p = dir / ("f" + std::to_string(w) + "_" + std::to_string(i));
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) continue;
        if (::write(fd, buf.data(), buf.size()) < 0) perror("write");
        ::fsync(fd);
        ::close(fd);
      }
    });
  }
  for (auto& th : ts) th.join();
  const double rate = 8 * perTask / seconds(t);
  fs::remove_all(dir);
  return rate;
}

struct Run {
  double secs = 0;
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t peakGrowth = -1;   // resident bytes above the start, at the peak
  int64_t largestChunk = 0;  // the largest chunk of the largest file
};

}  // namespace

int main(int, char** argv) {
  // As the server does at its start: the restore service runs in this process.
  platform::LimitHeapArenas();
  platform::FixMmapThreshold();
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Warn))));
  const fs::path dir = fs::temp_directory_path() / ("restore_bench_" + std::to_string(getpid()));
  const fs::path src = dir / "src";
  const std::string cli = (fs::path(argv[0]).parent_path() / "engine_cli").string();
  auto made = platform::RunCollect(cli, {cli, "corpus", src.string()}, platform::Environment(), std::chrono::hours(1));
  if (!made.ok() || !made->status.Success()) {
    std::fprintf(stderr, "corpus failed: %s\n", made.ok() ? made->output.c_str() : made.error().message().c_str());
    return 1;
  }
  auto [sha, gcm] = cryptoRates();
  const double fsyncRate = parallelFsyncRate(dir / "scratch");
  std::printf("limits: sha256 %.0f MB/s, aes-gcm %.0f MB/s, write+fsync 16KiB with 8 tasks %.0f files/s\n", sha, gcm,
              fsyncRate);

  auto ctx = base::Context::Background();
  int status = 0;
  auto keys = std::make_shared<services::testing::MemoryKeyStore>();
  auto sources = std::make_shared<source::testing::FakeSourceRepo>();
  auto restoreRun = [&](const fs::path& tree, const std::string& name) -> std::pair<Run, Run> {
    const std::string repo = (dir / ("repo-" + name)).string();
    const std::string out = (dir / ("out-" + name)).string();
    if (!ombrel::simple::InitRepoWithPassword(repo, "bench", "bench-password").ok()) return {};
    auto key = ombrel::simple::UnlockRepoWithPassword(repo, "bench-password");
    base::Bytes k(key->view().begin(), key->view().end());
    (void)keys->SaveKey(ctx, repo, k);
    ombrel::simple::SetManifestDecryptHook([k](base::ByteView d) { return ombrel::crypto::DecryptManifest(d, k); });
    source::Source s;
    s.ID = 1;
    s.CloudID = "bench/1";
    sources->Add(s, {repo});

    ombrel::simple::PipelineConfig c;
    c.RepoRoot = repo;
    c.SourceID = 1;
    c.CloudID = "bench/1";
    c.SourceName = "bench";
    c.SourcePath = tree.string();
    c.DeviceID = "bench";
    c.Key = k;
    Run backup;
    const bool backupPeakReset = bench::resetPeakResident();
    const int64_t backupStart = bench::residentNow();
    auto t = Clock::now();
    auto p = ombrel::simple::NewSimplePipeline(ombrel::simple::NewLocalBlobStore(repo), c);
    auto r = p->Run(ctx);
    (void)p->Close();
    backup.secs = seconds(t);
    if (backupPeakReset) backup.peakGrowth = bench::peakResident() - backupStart;
    if (!r.ok()) {
      std::fprintf(stderr, "backup: %s\n", r.error().message().c_str());
      status = 1;
      return {};
    }
    backup.bytes = r->TotalSourceSize;
    backup.files = r->Snapshot->Header().Stats.FileCount;
    std::optional<ombrel::simple::FileEntry> largest;
    for (size_t i = 0; i < r->Snapshot->FileCount(); ++i) {
      ombrel::simple::FileEntry f = r->Snapshot->ExpandFile(i);
      if (!largest || f.Size > largest->Size) largest = std::move(f);
    }
    int64_t largestChunk = largest ? largest->Size : 0;
    if (largest && !largest->Chunks.empty()) {
      largestChunk = 0;
      for (const auto& ch : largest->Chunks) largestChunk = std::max(largestChunk, ch.Size);
    }
    r->Snapshot.reset();
    p.reset();
    platform::TrimHeap();

    services::RestoreServiceDeps d;
    d.SourceRepo = sources;
    d.Blobs = std::make_shared<services::restoreHelper>();
    d.Blobs->keyStore = keys;
    d.Blobs->encryptor = ombrel::crypto::NewAESEncryptor();
    auto svc = services::NewRestoreService(std::move(d));
    restore::RestoreRequest req;
    req.SourceID = 1;
    req.DestPath = out;
    Run rest;
    rest.largestChunk = largestChunk;
    const bool peakReset = bench::resetPeakResident();
    const int64_t startResident = bench::residentNow();
    t = Clock::now();
    auto id = svc->StartTask(ctx, req)->ID;
    restore::RestoreTask task;
    for (;;) {
      task = *svc->GetProgress(ctx, id);
      if (task.FinishedAt) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rest.secs = seconds(t);
    if (peakReset) rest.peakGrowth = bench::peakResident() - startResident;
    rest.bytes = task.RestoredBytes;
    rest.files = task.RestoredFiles;
    if (task.Status != "completed") {
      std::fprintf(stderr, "restore %s: %s\n", name.c_str(), task.Errors.empty() ? "" : task.Errors[0].Error.c_str());
      status = 1;
    }
    std::printf("%s: backup %.2f s (%.1f MB/s), restore %.2f s (%.1f MB/s, %.0f files/s), %lld files\n", name.c_str(),
                backup.secs, backup.bytes / kMiB / backup.secs, rest.secs, rest.bytes / kMiB / rest.secs,
                rest.files / rest.secs, static_cast<long long>(rest.files));
    fs::remove_all(out);
    return {backup, rest};
  };

  // The whole tree: restore against backup, then the deep check.
  auto [backup, rest] = restoreRun(src, "all");
  if (backup.secs > 0 && rest.secs > 0) {
    target("restore_vs_backup_mbps", (rest.bytes / rest.secs) / (backup.bytes / backup.secs), 1.0);
    // The task's budget: RestoreServiceDeps::MemoryBudget left at 0.
    const double budget = 64 * kMiB;
    std::printf("restore peak resident %.1f MiB above its start; largest chunk %.1f MiB, budget %.0f MiB\n",
                rest.peakGrowth / kMiB, rest.largestChunk / kMiB, budget / kMiB);
    if (rest.peakGrowth < 0) status = 1;
    targetAtMost("restore_peak_rss", rest.peakGrowth / (rest.largestChunk + budget), 1.5);
    std::printf("backup peak resident %.1f MiB above its start\n", backup.peakGrowth / kMiB);
    if (backup.peakGrowth <= 0) status = 1;
    targetAtMost("restore_rss_vs_backup",
                 static_cast<double>(rest.peakGrowth) / std::max<int64_t>(backup.peakGrowth, 1), 1.0);
    services::VerificationServiceDeps vd;
    vd.SourceRepo = sources;
    vd.KeyStore = keys;
    auto ver = services::NewVerificationService(vd);
    auto t = Clock::now();
    auto vid = ver->StartVerify(ctx, {1, (dir / "repo-all").string(), 0, true, false}).ID;
    verification::VerifyTask vt;
    for (;;) {
      vt = *ver->GetTask(ctx, vid);
      if (vt.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double vsecs = seconds(t);
    const double vmbps = backup.bytes / kMiB / vsecs;
    std::printf("deep verify: %.2f s, %lld of %lld blobs, %.1f MB/s of content\n", vsecs,
                static_cast<long long>(vt.VerifiedBlobs), static_cast<long long>(vt.TotalBlobs), vmbps);
    if (vt.Status != "completed" || vt.VerifiedBlobs != vt.TotalBlobs) status = 1;
    target("deep_verify_vs_crypto_mbps", vmbps / std::min(sha, gcm), 0.5);
  }
  fs::remove_all(dir / "repo-all");
  // The small files alone: bounded by creating, writing and syncing files.
  if (fs::exists(src / "small")) {
    auto [sb, sr] = restoreRun(src / "small", "small");
    if (sr.secs > 0) {
      std::printf(
          "small files: restore %.0f files/s beside %.0f files/s of write+fsync with 8 tasks (ratio %.2f); "
          "each file is one temporary write and a rename; on ext4, XFS or Btrfs the files and renames written "
          "while one syncfs runs share the next one (elsewhere each file is fsynced and the renames into one "
          "folder share its fsyncs)\n",
          sr.files / sr.secs, fsyncRate, (sr.files / sr.secs) / fsyncRate);
    }
  }
  fs::remove_all(dir);
  return status;
}
