// Recovery of a local repository against loading its manifests alone.
//
// The engine's manifest writer fills a repository with 200 snapshots of one
// source, 100,000 files each (TARNEL_RECOVERY_SNAPSHOTS and
// TARNEL_RECOVERY_FILES change the sizes). Each measurement runs in a fresh
// process of this program, so that its peak resident size is its own:
// loading the newest manifest once, loading every manifest one after the
// other, and a whole recovery of the repository into a new database.
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// the recovery's peak resident size at most 1.5 times that of loading one
// manifest; its elapsed time at most 1.3 times that of loading the 200
// manifests.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/recovery/recovery_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/platform/process.h"

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a throwaway repository, then starts this same binary once per phase and compares what the
// child processes report. With a phase flag, main goes straight to loadPhase or recoverPhase,
// which prints one "result" line holding elapsed seconds, peak KiB and a count. Without a flag it
// is the parent: it writes the manifests, lets runPhase parse each child's line into a
// phaseResult, and prints the ratios. The repository must be complete before the first phase,
// since the children get only its path.
constexpr const char* kCloudID = "bench/1";

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// not the fallback.
int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Linux reports ru_maxrss in KiB as a high-water mark over the whole life of the process. It never
// falls, so two phases in one process would both show the larger peak.
int64_t peakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Lower is better here, and a ratio equal to the limit still counts as met.
void target(const char* name, double ratio, double limit) {
  std::printf("target %s ratio %.2f limit %.2f %s\n", name, ratio, limit, ratio <= limit ? "met" : "missed");
}

// The repository: one source, `snapshots` manifests of `files` files in
// folders of 100, one minute apart.
bool makeRepo(const std::string& repo, int64_t snapshots, int64_t files) {
  if (!ombrel::simple::InitRepo(repo, "bench").ok()) return false;
  auto m = ombrel::simple::NewManifest(1, kCloudID, "docs", "/bench/docs", "bench");
  for (int64_t i = 0; i < files; ++i) {
    ombrel::simple::FileEntry e;
    // File 12345 becomes d0123/file012345.txt.
    e.Name = base::Format("d%04d/file%06d.txt", i / 100, i);
    e.Size = 1000 + i;
    // The product wraps as unsigned 64-bit arithmetic, and the odd multiplier keeps the hashes of
    // different i distinct. File 0 gets 1, padded with zeros to 64 hex digits.
    e.ContentHash = base::Format("%064x", i * 2654435761ULL + 1);
    e.Mtime = "2024-05-06T07:08:09Z";
    e.Mode = 0644;
    e.Status = "new";
    m->AddFile(std::move(e));
  }
  const int64_t start = 1700000000;
  for (int64_t s = 0; s < snapshots; ++s) {
    // Only the timestamp changes between saves, so every snapshot lists the same files and costs
    // about the same to load. Snapshot 2 is stamped 1700000120.
    m->Timestamp = base::Time::FromUnix(start + s * 60).FormatRFC3339();
    auto saved = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {});
    if (!saved.ok()) {
      std::fprintf(stderr, "save manifest: %s\n", saved.error().message().c_str());
      return false;
    }
  }
  return true;
}

// Full paths, in the order readManifestFiles returns them. A failed listing gives an empty vector,
// which loadPhase turns into a failed phase.
std::vector<std::string> manifestFiles(const std::string& repo) {
  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), kCloudID);
  std::vector<std::string> out;
  auto files = ombrel::simple::readManifestFiles(dir);
  if (files.ok()) {
    for (const auto& f : *files) out.push_back(dir + "/" + f.name);
  }
  return out;
}

// --- the measured phases, each in a process of its own -------------------------------

int loadPhase(const std::string& repo, bool all) {
  auto files = manifestFiles(repo);
  if (files.empty()) return 1;
  // The last path stands for the newest manifest, so this relies on the listing's order. The
  // braced list copies the string before the vector's contents are replaced.
  if (!all) files = {files.back()};
  auto t = Clock::now();
  int64_t count = 0;
  // Each manifest is released before the next is loaded, so the peak reflects one at a time and
  // not their sum.
  for (const auto& f : files) {
    auto m = ombrel::simple::LoadManifest(f);
    if (!m.ok()) return 1;
    count += (*m)->Stats.FileCount;
  }
  std::printf("result %.3f %lld %lld\n", seconds(t), static_cast<long long>(peakKiB()), static_cast<long long>(count));
  return 0;
}

int recoverPhase(const std::string& repo, const std::string& dbDir) {
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = dbDir + "/tarnel.db";
  // The database file lies in this folder, so the folder has to exist before Open.
  fs::create_directories(dbDir);
  auto db = sqlite::Open(o);
  if (!db.ok() || !sqlite::RunMigrations(**db).ok()) return 1;
  auto mk = [] { return base::SecretBytes(base::Bytes(32, 3)); };
  services::RecoveryServiceDeps d;
  d.SourceRepo = sqlite::NewSourceRepo(*db);
  d.SnapshotRepo = sqlite::NewSnapshotRepo(*db);
  d.SnapshotTargetRepo = sqlite::NewSnapshotTargetRepo(*db);
  d.CloudBackendRepo = sqlite::NewCloudBackendRepo(*db, mk);
  d.RepoRepo = sqlite::NewRepositoryRepo(*db);
  d.PinRepo = sqlite::NewPinRepo(*db);
  d.NoteRepo = sqlite::NewSnapshotNoteRepo(*db);
  d.KeyStore = sqlite::NewKeyStoreRepo(*db, mk);
  d.Encryptor = ombrel::crypto::NewAESEncryptor();
  d.DataDir = dbDir;
  auto svc = services::NewRecoveryService(std::move(d));
  auto ctx = base::Context::Background();
  // The clock starts after the database is opened and migrated, so the elapsed time leaves that
  // setup out; the peak, covering the whole process, includes it.
  auto t = Clock::now();
  if (!svc->StartRecovery(ctx, {repo, ""}).ok()) return 1;
  recovery::RecoveryProgress p;
  // StartRecovery's work is followed by polling, so the measured time can run over by about one 5
  // ms sleep.
  for (;;) {
    p = *svc->GetRecoveryProgress(ctx, repo);
    if (p.Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double elapsed = seconds(t);
  if (p.Status != "completed") {
    std::fprintf(stderr, "recovery %s: %s\n", p.Status.c_str(), p.Message.c_str());
    return 1;
  }
  std::printf("result %.3f %lld %lld\n", elapsed, static_cast<long long>(peakKiB()),
              static_cast<long long>(p.ScannedSnapshots));
  // The service was given repositories built on this database, so it is destroyed before the
  // database is closed.
  svc.reset();
  (void)sqlite::Close(*db);
  return 0;
}

// The count means files for the load phases and scanned snapshots for the recovery. The other
// fields count only when ok is true.
struct phaseResult {
  double elapsed = 0;
  double peakMiB = 0;
  long long count = 0;
  bool ok = false;
};

phaseResult runPhase(const std::string& self, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {self};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunCollect(self, argv, platform::Environment(), std::chrono::hours(2));
  phaseResult out;
  if (!r.ok() || !r->status.Success()) {
    std::fprintf(stderr, "phase %s failed: %s\n", args[0].c_str(),
                 r.ok() ? r->output.c_str() : r.error().message().c_str());
    return out;
  }
  // Searching for the word lets other output come before the line. "result 1.250 204800 200" gives
  // 1.25 s, 200 MiB and a count of 200; fewer than three parsed values leave ok false.
  size_t at = r->output.find("result ");
  long long kib = 0;
  if (at == std::string::npos ||
      std::sscanf(r->output.c_str() + at, "result %lf %lld %lld", &out.elapsed, &kib, &out.count) != 3) {
    return out;
  }
  out.peakMiB = static_cast<double>(kib) / 1024.0;
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  base::SetDefaultLogger(
      base::Logger(base::NewTextHandler(base::StderrSink(), std::make_shared<base::LevelVar>(base::LogLevel::Error))));
  // The flags are checked before any repository is made, so a child never builds one or starts
  // further phases.
  if (argc >= 3 && std::string(argv[1]) == "--load-one") return loadPhase(argv[2], false);
  if (argc >= 3 && std::string(argv[1]) == "--load-all") return loadPhase(argv[2], true);
  if (argc >= 4 && std::string(argv[1]) == "--recover") return recoverPhase(argv[2], argv[3]);

  const int64_t snapshots = envInt("TARNEL_RECOVERY_SNAPSHOTS", 200);
  const int64_t files = envInt("TARNEL_RECOVERY_FILES", 100000);
  const fs::path dir = fs::temp_directory_path() / ("recovery_bench_" + std::to_string(getpid()));
  const std::string repo = (dir / "repo").string();
  // The link gives the running binary's full path, whatever argv[0] or the working directory is.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto t = Clock::now();
  if (!makeRepo(repo, snapshots, files)) return 1;
  std::printf("repository: %lld snapshots of %lld files written in %.1f s\n", static_cast<long long>(snapshots),
              static_cast<long long>(files), seconds(t));

  auto one = runPhase(self, {"--load-one", repo});
  auto all = runPhase(self, {"--load-all", repo});
  auto rec = runPhase(self, {"--recover", repo, (dir / "data").string()});
  std::error_code ec;
  // Removal comes before the results are checked, so a failed phase does not leave the folder
  // behind.
  fs::remove_all(dir, ec);
  // A recovery that scanned a different number of snapshots counts as failed, because its time
  // would not compare with loading them all.
  if (!one.ok || !all.ok || !rec.ok || rec.count != snapshots) {
    std::fprintf(stderr, "a phase failed\n");
    return 1;
  }
  std::printf("load one manifest: %.2f s, peak %.0f MiB\n", one.elapsed, one.peakMiB);
  // The load phase counts files, so dividing gives manifests: 20,000,000 / 100,000 = 200.
  std::printf("load %lld manifests: %.2f s, peak %.0f MiB\n", all.count / files, all.elapsed, all.peakMiB);
  std::printf("recovery: %.2f s, peak %.0f MiB, %lld snapshots\n", rec.elapsed, rec.peakMiB, rec.count);
  target("recovery_peak_rss_vs_one_manifest", rec.peakMiB / one.peakMiB, 1.5);
  target("recovery_elapsed_vs_loading_manifests", rec.elapsed / all.elapsed, 1.3);
  // A missed target shows only in its printed line; the exit status does not change.
  return 0;
}
