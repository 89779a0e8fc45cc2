// The read paths of the data API under load, on the server's own start-up
// (plain HTTP on 127.0.0.1, API token, one client address per client so the
// per-address limit does not cut the runs short).
//
// Data: a snapshot of 1,000,000 files (one folder of 10,000, 990 of 1,000)
// written by the engine's manifest writer into a local repository, and a
// folder backed up by the real backup service: one file of 1.5 GiB, four of
// 512 MiB (2 GiB for the ZIP) and 50 bitmap images.
//
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - p99_<route>: 64 clients paced at 2,000 requests/s on /api/v1/files (the
//   10,000-entry folder at offsets 0 and 9,900), /api/v1/snapshots and
//   /api/v1/sessions, p99 over that of /api/v1/health paced alike in the
//   same run, at most 3 (the goal, p99 under 5 ms, is printed);
// - download_file_rate, download_zip_rate: MB/s of download-file (1.5 GiB)
//   and of the ZIP (2 GiB) to a client that discards what it reads, over
//   the engine's `extract` of the same repository in the same run, at
//   least 0.5.
// Thumbnails per second are printed. Every file made is deleted at the end.
#include <string>
#include <vector>

#include "bench/api_bench_util.h"
#include "pkg/domain/backup/service.h"

using namespace bench::api;

int main(int, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("api_read_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cli = (fs::path(argv[0]).parent_path() / "engine_cli").string();
  auto srv = startServer(dir);
  if (!srv) {
    fs::remove_all(dir);
    return 1;
  }
  auto boot = srv->boot;
  auto& c = srv->ctr();
  const int port = srv->port;
  const std::string token = srv->token;
  auto bg = base::Context::Background();
  int status = 0;
  auto finish = [&](int code) {
    bootstrap::Shutdown(bg, boot);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
  };

  // The million-file snapshot.
  auto t0 = Clock::now();
  const fs::path repoA = dir / "repo-million";
  const int64_t idA = addSource(c, "million", dir / "million", repoA);
  const int64_t tA = idA ? writeManifestSnapshot(c, idA, repoA, "big", 10000, 990, 1000) : 0;
  if (tA == 0) {
    std::fprintf(stderr, "million-file snapshot failed\n");
    return finish(1);
  }
  std::printf("million-file snapshot written in %.1f s\n", since(t0));

  // The backed-up folder.
  t0 = Clock::now();
  const fs::path srcB = dir / "data-src", repoB = dir / "repo-data";
  writeNoise(srcB / "dl" / "big.bin", int64_t{3} << 29, 1);
  for (int i = 0; i < 4; ++i) writeNoise(srcB / "zip" / ("z" + std::to_string(i) + ".bin"), int64_t{512} << 20, 10 + i);
  const int kImages = 50;
  fs::create_directories(srcB / "img");
  for (int i = 0; i < kImages; ++i) {
    std::ofstream(srcB / "img" / ("i" + std::to_string(i) + ".bmp"), std::ios::binary) << bitmap(800, 600, i);
  }
  const auto [idB, tB] = backUpFolder(c, "data", srcB, repoB);
  if (idB == 0) {
    std::fprintf(stderr, "backup of the data folder failed\n");
    return finish(1);
  }
  std::printf("data folder (3.5 GiB) backed up in %.1f s\n", since(t0));

  // Latency: each route warmed once (the first listing loads the manifest).
  const std::string a = std::to_string(idA), ta = std::to_string(tA);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"files_offset_0", "/api/v1/files?source_id=" + a + "&snapshot=" + ta + "&dir=big&limit=100&offset=0"},
      {"files_offset_9900", "/api/v1/files?source_id=" + a + "&snapshot=" + ta + "&dir=big&limit=100&offset=9900"},
      {"snapshots", "/api/v1/snapshots?source_id=" + a},
      {"sessions", "/api/v1/sessions"},
  };
  if (!pacedAgainstHealth(port, token, routes)) status = 1;

  // Throughput against the engine's extract of the same repository.
  const double extract = engineExtract(cli, repoB, dir / "extract");
  const std::string b = std::to_string(idB), tb = std::to_string(tB / 1000);
  t0 = Clock::now();
  const int64_t fileBytes = discardingGet(
      port, "/api/v1/history/download-file?source_id=" + b + "&snapshot=" + tb + "&path=dl/big.bin", token);
  const double fileRate = static_cast<double>(fileBytes) / kMiB / since(t0);
  t0 = Clock::now();
  const int64_t zipBytes =
      discardingGet(port, "/api/v1/history/download-zip?source_id=" + b + "&snapshot=" + tb + "&path=zip", token);
  const double zipRate = static_cast<double>(zipBytes) / kMiB / since(t0);
  std::printf("engine extract %.1f MB/s; download-file %lld bytes, %.1f MB/s; zip %lld bytes, %.1f MB/s\n", extract,
              static_cast<long long>(fileBytes), fileRate, static_cast<long long>(zipBytes), zipRate);
  if (extract <= 0 || fileBytes != (int64_t{3} << 29) || zipBytes < (int64_t{2} << 30)) {
    std::fprintf(stderr, "a transfer failed\n");
    status = 1;
  }
  target("download_file_rate", extract > 0 ? fileRate / extract : 0, 0.5, true);
  target("download_zip_rate", extract > 0 ? zipRate / extract : 0, 0.5, true);

  // Thumbnails, each image once (no cache hits).
  t0 = Clock::now();
  int made = 0;
  for (int i = 0; i < kImages; ++i) {
    const std::string path =
        "/api/v1/thumbnail?source_id=" + b + "&snapshot=" + tb + "&path=img/i" + std::to_string(i) + ".bmp&size=256";
    const auto d = discardingRequest(port, "GET", path, token);
    if (d.status == 200 && d.bytes > 0) {
      ++made;
    } else {
      std::fprintf(stderr, "thumbnail %d: status %d\n", i, d.status);
    }
  }
  std::printf("thumbnails: %d of %d, %.1f per second\n", made, kImages, made / since(t0));
  if (made != kImages) status = 1;
  return finish(status || misses ? 1 : 0);
}
