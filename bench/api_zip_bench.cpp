// The ZIP of a whole snapshot of many small files, on the server's own
// start-up (plain HTTP on 127.0.0.1, API token).
//
// Data: a source of 30,000 files of 16 KiB in 300 folders, and a second
// source of one file holding as many bytes, both backed up by the real
// backup service.
//
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - zip_first_byte: seconds from the request to the first byte of the
//   archive, at most 1 (the archive streams while the manifest is walked);
// - zip_rate: MB/s of the whole-snapshot ZIP over that of download-file of
//   the one file of the same bytes in the same run, at least 0.5.
// Every file made is deleted at the end.
#include <string>

#include "bench/api_bench_util.h"

using namespace bench::api;

namespace {

constexpr int kFolders = 300, kPerFolder = 100;
constexpr int64_t kFileSize = 16 << 10;

// Makes both sources, backs them up, downloads and prints the targets;
// the exit status.
int measure(Server& srv, const fs::path& dir) {
  auto t0 = Clock::now();
  const fs::path many = dir / "many-src";
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kPerFolder; ++i) {
      writeNoise(many / ("d" + std::to_string(f)) / ("f" + std::to_string(i) + ".bin"), kFileSize,
                 static_cast<uint64_t>(f * kPerFolder + i + 1));
    }
  }
  const int64_t total = int64_t{kFolders} * kPerFolder * kFileSize;
  const fs::path one = dir / "one-src";
  writeNoise(one / "all.bin", total, 7);
  const auto [idMany, tMany] = backUpFolder(srv.ctr(), "many", many, dir / "repo-many");
  const auto [idOne, tOne] = backUpFolder(srv.ctr(), "one", one, dir / "repo-one");
  if (idMany == 0 || idOne == 0) {
    std::fprintf(stderr, "backup failed\n");
    return 1;
  }
  std::printf("%d files and one file of %lld bytes backed up in %.1f s\n", kFolders * kPerFolder,
              static_cast<long long>(total), since(t0));

  t0 = Clock::now();
  const auto file = discardingRequest(srv.port, "GET",
                                      "/api/v1/history/download-file?source_id=" + std::to_string(idOne) +
                                          "&snapshot=" + std::to_string(tOne / 1000) + "&path=all.bin",
                                      srv.token);
  const double fileRate = static_cast<double>(file.bytes) / kMiB / since(t0);
  t0 = Clock::now();
  const auto zip = discardingRequest(
      srv.port, "GET",
      "/api/v1/history/download-zip?source_id=" + std::to_string(idMany) + "&snapshot=" + std::to_string(tMany / 1000),
      srv.token);
  const double zipRate = static_cast<double>(zip.bytes) / kMiB / since(t0);
  std::printf("download-file %lld bytes, %.1f MB/s; zip %lld bytes, %.1f MB/s, first byte after %.3f s\n",
              static_cast<long long>(file.bytes), fileRate, static_cast<long long>(zip.bytes), zipRate, zip.firstByte);
  int status = 0;
  if (file.status != 200 || file.bytes != total || zip.status != 200 || zip.bytes < total) {
    std::fprintf(stderr, "a transfer failed (file %d, zip %d)\n", file.status, zip.status);
    status = 1;
  }
  target("zip_first_byte", zip.firstByte < 0 ? 1e9 : zip.firstByte, 1.0, false);
  target("zip_rate", fileRate > 0 ? zipRate / fileRate : 0, 0.5, true);
  return status || misses ? 1 : 0;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("api_zip_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::optional<Server> srv = startServer(dir);
  const int code = srv ? measure(*srv, dir) : 1;
  if (srv) bootstrap::Shutdown(base::Context::Background(), srv->boot);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
