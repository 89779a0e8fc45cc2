// The patrol's blob check against the plain work it consists of.
//
// One local repository holds a manifest of 200,000 files with two chunks
// each (TARNEL_PATROL_FILES changes the count) and every blob those 400,000
// references name, one byte each. In one run, after a warm-up walk that
// pages the folder entries in, a plain lstat loop over the 400,000 blob
// paths is timed, then the patrol's check of the newest manifest (its load
// included; the load alone is printed beside). Target, one line: "target patrol_blob_check <ratio> 1.5
// met|missed", the check's time as a ratio to the loop's.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_targets.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/safety/patrol_service.h"

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCloudID = "bench/1";

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

std::string chunkHash(int64_t file, int c) { return base::Format("%064x", file * 2 + c + 1); }

// The repository with its manifest and every blob; answers the blob hashes
// in reference order.
bool makeRepo(const std::string& repo, int64_t files, std::vector<std::string>* hashes) {
  if (!ombrel::simple::InitRepo(repo, "bench").ok()) return false;
  auto m = ombrel::simple::NewManifest(1, kCloudID, "docs", "/bench/docs", "bench");
  for (int64_t i = 0; i < files; ++i) {
    ombrel::simple::FileEntry e;
    e.Name = base::Format("d%04d/file%06d.bin", i / 1000, i);
    e.Size = 2;
    e.ContentHash = base::Format("%064x", (i + 1) * 2654435761ULL);
    e.Mtime = "2024-05-06T07:08:09Z";
    e.Mode = 0644;
    e.Status = "new";
    for (int c = 0; c < 2; ++c) {
      const std::string h = chunkHash(i, c);
      e.Chunks.push_back({h, 1});
      const std::string p = ombrel::simple::BlobPath(repo, h);
      hashes->push_back(h);
      std::error_code ec;
      fs::create_directories(fs::path(p).parent_path(), ec);
      std::ofstream(p, std::ios::binary) << "x";
    }
    m->AddFile(std::move(e));
  }
  m->Timestamp = base::Time::FromUnix(1700000000).FormatRFC3339();
  auto saved = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {});
  if (!saved.ok()) {
    std::fprintf(stderr, "save manifest: %s\n", saved.error().message().c_str());
    return false;
  }
  return true;
}

// The baseline: one lstat per path, counting regular non-empty files.
int64_t lstatLoop(const std::vector<std::string>& hashes, const std::string& repo) {
  int64_t present = 0;
  for (const auto& h : hashes) {
    struct stat st {};
    if (::lstat(ombrel::simple::BlobPath(repo, h).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      ++present;
    }
  }
  return present;
}

}  // namespace

int main() {
  base::SetDefaultLogger(base::Logger(
      base::NewTextHandler([](std::string_view) {}, std::make_shared<base::LevelVar>(base::LogLevel::Error))));
  const int64_t files = envInt("TARNEL_PATROL_FILES", 200000);
  // TARNEL_PATROL_DIR keeps the repository there for the next run (made
  // once); otherwise it is made in a temporary folder and removed.
  const char* keep = std::getenv("TARNEL_PATROL_DIR");
  const fs::path root =
      keep && *keep ? fs::path(keep)
                    : fs::temp_directory_path() / base::Format("tarnel-patrol-bench-%d", static_cast<int>(getpid()));
  const std::string repo = (root / "repo").string();
  std::vector<std::string> hashes;
  if (keep && *keep && fs::exists(ombrel::simple::MetaDir(repo))) {
    for (int64_t i = 0; i < files; ++i) {
      for (int c = 0; c < 2; ++c) hashes.push_back(chunkHash(i, c));
    }
  } else if (!makeRepo(repo, files, &hashes)) {
    return 1;
  }

  (void)lstatLoop(hashes, repo);  // warm-up
  auto t0 = Clock::now();
  const int64_t present = lstatLoop(hashes, repo);
  const double loop = bench::Seconds(t0, Clock::now());

  safety::PatrolServiceDeps d;
  safety::PatrolService svc(std::move(d));
  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), kCloudID);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  t0 = Clock::now();
  auto loaded = ombrel::simple::LoadManifest(dir + "/" + names.front());
  const double load = bench::Seconds(t0, Clock::now());
  if (!loaded.ok()) return 1;
  loaded->reset();
  t0 = Clock::now();
  auto missing = svc.checkLatestManifestBlobs(base::Context::Background(), repo, dir, names);
  const double check = bench::Seconds(t0, Clock::now());
  std::error_code ec;
  if (!keep || !*keep) fs::remove_all(root, ec);
  if (!missing.ok() || *missing != 0 || present != static_cast<int64_t>(hashes.size())) {
    std::fprintf(stderr, "check failed: present=%lld missing=%s\n", static_cast<long long>(present),
                 missing.ok() ? std::to_string(*missing).c_str() : missing.error().message().c_str());
    return 1;
  }
  std::printf("references %zu: lstat loop %.3f s, blob check %.3f s (manifest load alone %.3f s)\n", hashes.size(),
              loop, check, load);
  bench::Target("patrol_blob_check", check / loop, 1.5);
  return bench::misses > 0 ? 1 : 0;
}
