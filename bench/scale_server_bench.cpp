// The server at a million files: searches of a 1,000,000-file snapshot and
// the memory the server holds after a backup and a burst of searches, on the
// server's own start-up (plain HTTP on 127.0.0.1, API token).
//
// Data: a snapshot of 1,000,000 files (one folder of 10,000, 990 of 1,000)
// written by the engine's manifest writer into a local repository, and a
// tree of empty files (SCALE_BACKUP_FILES, 100,000 by default, 1,000 per
// folder) backed up through the real backup service.
//
// Every search is the web interface's own call: no `repo` parameter.
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - search_p99: p99 of 200 `/api/v1/files?q=` searches of the snapshot over
//   the p99 of 200 `/api/v1/health` requests in the same run, at most 50;
// - global_search_p99: the same for `/api/v1/search`, at most 50;
// - search_p99_ms and global_search_p99_ms: those two p99s in milliseconds,
//   at most 50;
// - broad_search_p99_ms: p99 in milliseconds of 20 searches of the web
//   interface's deleted-files road (`/api/v1/search` with include_deleted)
//   for a text every file of the snapshot holds (".txt", a million
//   matches), at most 50;
// - server_rss_after_burst: resident memory after the backup and a burst of
//   60 searches, over resident memory before the backup plus the manifest
//   cache's byte budget, at most 1.2.
// The first search (which loads the manifest), the first view of a new
// folder after it and the resident memory ten seconds after the backup are
// printed. The program sets the allocator up as the server program does.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_bench_util.h"
#include "pkg/infra/services/manifest/manifest_cache.h"
#include "pkg/platform/memory.h"

using namespace bench::api;

namespace {

double residentMiB() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<double>(m->residentBytes) / kMiB : 0;
}

// p99 in milliseconds of one request per path, one after another; false in
// *ok when any answer is not 200.
double sequentialP99(int port, const std::string& token, const std::vector<std::string>& paths, bool* ok) {
  std::vector<double> ms;
  ms.reserve(paths.size());
  for (const auto& p : paths) {
    const auto t0 = Clock::now();
    const auto d = discardingRequest(port, "GET", p, token);
    ms.push_back(since(t0) * 1000);
    if (d.status != 200) {
      std::fprintf(stderr, "%s: status %d\n", p.c_str(), d.status);
      *ok = false;
    }
  }
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// A tree of n empty files, 1,000 per folder.
void writeEmptyTree(const fs::path& root, int n) {
  char name[64];
  for (int i = 0; i < n; ++i) {
    if (i % 1000 == 0) fs::create_directories(root / ("d" + std::to_string(i / 1000)));
    std::snprintf(name, sizeof name, "d%d/e%06d", i / 1000, i);
    std::ofstream(root / name);
  }
}

}  // namespace

int main() {
  // As the server program does at its start.
  platform::LimitHeapArenas();
  platform::FixMmapThreshold();
  const fs::path dir = fs::temp_directory_path() / ("scale_server_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* env = std::getenv("SCALE_BACKUP_FILES");
  const int backupFiles = env ? std::max(1, std::atoi(env)) : 100000;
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
  auto finish = [&](int code) {
    bootstrap::Shutdown(bg, boot);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
  };

  auto t0 = Clock::now();
  const fs::path repoA = dir / "repo-million";
  const int64_t idA = addSource(c, "million", dir / "million", repoA);
  const int64_t tA = idA ? writeManifestSnapshot(c, idA, repoA, "big", 10000, 990, 1000) : 0;
  if (tA == 0) {
    std::fprintf(stderr, "million-file snapshot failed\n");
    return finish(1);
  }
  std::printf("million-file snapshot written in %.1f s\n", since(t0));
  const fs::path tree = dir / "tree";
  writeEmptyTree(tree, backupFiles);
  platform::TrimHeap();
  const double before = residentMiB();

  t0 = Clock::now();
  const auto [idB, tB] = backUpFolder(c, "tree", tree, dir / "repo-tree");
  if (idB == 0) {
    std::fprintf(stderr, "backup of the tree failed\n");
    return finish(1);
  }
  std::printf("backup of %d empty files in %.1f s, resident %.1f MiB after it\n", backupFiles, since(t0),
              residentMiB());
  // The file-history index of the new snapshot is folded in after the
  // backup, on the reader's own task.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("resident 10 s after the backup %.1f MiB\n", residentMiB());

  const std::string a = std::to_string(idA), ta = std::to_string(tA);
  const std::string files = "/api/v1/files?source_id=" + a + "&snapshot=" + ta + "&limit=100&q=";
  const std::string global = "/api/v1/search?source_id=" + a + "&limit=100&q=";
  // Names that match a few files each, each one different.
  auto query = [](int i) {
    char q[32];
    std::snprintf(q, sizeof q, "f%05d", (i * 7919) % 1000);
    return std::string(q) + ".t";
  };
  bool ok = true;
  t0 = Clock::now();
  ok = discardingGet(port, files + "f00001.txt", token) >= 0 && ok;
  std::printf("first search (loads the manifest): %.1f ms\n", since(t0) * 1000);
  t0 = Clock::now();
  ok =
      discardingGet(port, "/api/v1/files?source_id=" + a + "&snapshot=" + ta + "&dir=d500&limit=100", token) >= 0 && ok;
  std::printf("first view of a new folder after it: %.1f ms\n", since(t0) * 1000);

  // The burst, then the server's memory once it is idle again.
  for (int i = 0; i < 60; ++i) {
    ok = discardingGet(port, (i % 2 ? global : files) + query(i), token) >= 0 && ok;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after = residentMiB();
  const double budget = static_cast<double>(services::manifestLRUCache::kDefaultByteBudget) / kMiB;
  std::printf("resident before the backup %.1f MiB, after the backup and 60 searches %.1f MiB, cache budget %.0f MiB\n",
              before, after, budget);

  std::vector<std::string> health(200, "/api/v1/health"), searches, globals;
  for (int i = 0; i < 200; ++i) {
    searches.push_back(files + query(i));
    globals.push_back(global + query(i));
  }
  const double healthP99 = sequentialP99(port, token, health, &ok);
  const double searchP99 = sequentialP99(port, token, searches, &ok);
  const double globalP99 = sequentialP99(port, token, globals, &ok);
  std::vector<std::string> broad(20, "/api/v1/search?source_id=" + a + "&limit=100&include_deleted=true&q=.txt");
  const double broadP99 = sequentialP99(port, token, broad, &ok);
  std::printf("p99: health %.3f ms, files?q= %.3f ms, search %.3f ms, search of a million matches %.3f ms\n", healthP99,
              searchP99, globalP99, broadP99);
  target("search_p99", healthP99 > 0 ? searchP99 / healthP99 : 1e9, 50, false);
  target("global_search_p99", healthP99 > 0 ? globalP99 / healthP99 : 1e9, 50, false);
  target("search_p99_ms", searchP99, 50, false);
  target("global_search_p99_ms", globalP99, 50, false);
  target("broad_search_p99_ms", broadP99, 50, false);
  target("server_rss_after_burst", after / (before + budget), 1.2, false);
  if (!ok) std::fprintf(stderr, "a request failed\n");
  return finish(!ok || misses ? 1 : 0);
}
