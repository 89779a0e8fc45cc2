// notion_mount_bench: a 2,000-page workspace synced from the fake Notion into
// a live folder and mounted in Markdown through FUSE in a slot folder; every
// file is read through the mount twice. The first pass is set against the
// Markdown export of the same tree, the second (contents cached) against
// reading the same bytes from a plain folder; the process's peak resident
// memory over both passes is printed. Skipped, with a line saying why, when
// /dev/fuse does not open.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "bench/bench_targets.h"
#include "bench/notion_bench_util.h"
#include "bench/peak_resident.h"
#include "pkg/api/http/types.h"
#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/notion/notion_mount.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/datasync/notion_service.h"
#include "pkg/infra/services/mount/mount_slots.h"
#include "pkg/platform/fuse_host.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

// Reads every regular file below root; the number of bytes read.
int64_t readAll(const fs::path& root, int* files) {
  int64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) total += in.gcount();
    ++*files;
  }
  return total;
}

}  // namespace

int main() {
  if (auto fuse = platform::CheckFUSEAvailable(); !fuse.Available) {
    std::printf("notion_mount: skipped, no /dev/fuse here (%s)\n", fuse.Reason.c_str());
    return 0;
  }
  auto fake = tarnel::bench::StartNotionBenchFake(tarnel::bench::NotionBenchSeed());
  if (!fake) return 1;
  base::testing::TempDir dir("notion-mount-bench");
  const auto ctx = base::Context::Background();
  auto notionSvc = tarnel::bench::SyncNotionBenchSource(*fake, dir.path().string());
  if (!notionSvc) return 1;

  // The Markdown export of the same tree, as the export endpoint makes it.
  api::NotionDeps deps;
  deps.notion = notionSvc;
  api::NotionEndpoints ep(std::move(deps));
  api::http::Request req = api::http::NewRequest(
      "POST", "/api/v1/notion/export",
      base::JsonEncode(
          base::Json{{"source_id", 1}, {"format", "markdown"}, {"dest_path", (dir.path() / "export").string()}}));
  api::http::RecordingWriter w;
  const auto e0 = std::chrono::steady_clock::now();
  ep.handleNotionExport(w, req);
  const double exportSecs = tarnel::bench::Seconds(e0, std::chrono::steady_clock::now());
  if (w.status() != 200) {
    std::fprintf(stderr, "export: %d %s\n", w.status(), w.body().c_str());
    return 1;
  }

  auto md = api::notionMountDepsOf(nullptr, base::SystemClock());
  md.notion = notionSvc;
  md.slots = services::NewMountSlotTable(dir.path().string());
  api::notionMountManager mgr(std::move(md));
  auto m = mgr.Mount(ctx, 1, 0, "", "markdown", false);
  if (!m.ok() || m->MountType != "fuse") {
    std::fprintf(stderr, "mount: %s\n", m.ok() ? ("type " + m->MountType).c_str() : m.error().message().c_str());
    return 1;
  }
  const fs::path folder = m->MountPoint;
  ::bench::resetPeakResident();
  const int64_t rssBefore = ::bench::residentNow();

  int firstFiles = 0, secondFiles = 0, plainFiles = 0;
  const auto f0 = std::chrono::steady_clock::now();
  const int64_t firstBytes = readAll(folder, &firstFiles);
  const double firstSecs = tarnel::bench::Seconds(f0, std::chrono::steady_clock::now());
  const auto s0 = std::chrono::steady_clock::now();
  const int64_t secondBytes = readAll(folder, &secondFiles);
  const double secondSecs = tarnel::bench::Seconds(s0, std::chrono::steady_clock::now());
  const int64_t peak = ::bench::peakResident();

  // The same bytes in a plain folder, read the same way.
  const fs::path plain = dir.path() / "plain";
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const auto to = plain / fs::relative(e.path(), folder);
    fs::create_directories(to.parent_path());
    fs::copy_file(e.path(), to);
  }
  mgr.Close();
  const auto p0 = std::chrono::steady_clock::now();
  const int64_t plainBytes = readAll(plain, &plainFiles);
  const double plainSecs = tarnel::bench::Seconds(p0, std::chrono::steady_clock::now());

  std::printf("first pass: %d files, %lld bytes in %.2f s; export %.2f s\n", firstFiles,
              static_cast<long long>(firstBytes), firstSecs, exportSecs);
  std::printf("second pass: %d files, %lld bytes in %.3f s; plain folder %d files, %lld bytes in %.3f s\n", secondFiles,
              static_cast<long long>(secondBytes), secondSecs, plainFiles, static_cast<long long>(plainBytes),
              plainSecs);
  std::printf("peak resident during both passes: %.1f MiB (%.1f MiB before)\n", double(peak) / (1 << 20),
              double(rssBefore) / (1 << 20));
  if (firstBytes != secondBytes || secondBytes != plainBytes) {
    std::fprintf(stderr, "the passes read different amounts\n");
    return 1;
  }
  tarnel::bench::Target("notion_mount_cached_read", secondSecs / plainSecs, 3);
  tarnel::bench::Target("notion_mount_first_read", firstSecs / exportSecs, 1.5);
  return tarnel::bench::misses > 0 ? 1 : 0;
}
