// The control paths of the data API on the server's own start-up (plain
// HTTP on 127.0.0.1, API token, one client address per client).
//
// Data: a folder with one file of 1.5 GiB backed up by the real backup
// service, and a snapshot with a folder of 10,000 files written by the
// engine's manifest writer, and one of 100,005 files, five of them in a
// folder of their own.
//
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - webdav_get_rate: MB/s of a WebDAV GET of the 1.5 GiB file through
//   /webdav/<session>/ to a client that discards it, over the engine's
//   `extract` of the same repository in the same run, at least 0.5;
// - webdav_get_memory: the largest growth of the process's resident memory
//   during that GET, in MiB, at most 64;
// - propfind_vs_files: a PROPFIND Depth 1 of the 10,000-entry folder over
//   the 100 pages of 100 that /api/v1/files gives of it, at most 2;
// - propfind_depth1_vs_browse: a PROPFIND Depth 1 of a folder of 5 files in
//   a snapshot of 100,005 over the data API's browse of the same folder
//   (/api/v1/files), medians of 21 each, at most 2 (what a file manager's
//   walk pays per folder);
// - p99_sources, p99_repositories, p99_backup_progress: 64 clients paced
//   at 2,000 requests/s, p99 over that of /api/v1/health paced alike in the
//   same run, at most 3 (the goal, p99 under 5 ms, is printed).
// Every file made is deleted at the end.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/api_bench_util.h"
#include "pkg/api/http/testing/client.h"
#include "pkg/base/json.h"
#include "pkg/domain/backup/service.h"
#include "pkg/platform/memory.h"

using namespace bench::api;

namespace {

int64_t residentBytes() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<int64_t>(m->residentBytes) : 0;
}

// A WebDAV session over the snapshot: its token, or "".
std::string webdavSession(const Server& s, int64_t source, int64_t t) {
  tarnel::api::http::testing::Client cl(s.port);
  const std::string body = "{\"source_id\":" + std::to_string(source) + ",\"snapshot_time\":" + std::to_string(t) + "}";
  cl.Send("POST /api/v1/webdav/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarnel-Token: " + s.token +
          "\r\nX-Real-IP: 10.201.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  auto r = cl.Read();
  if (!r || r->status != 200) {
    std::fprintf(stderr, "webdav session: %d %s\n", r ? r->status : 0, r ? r->body.c_str() : "");
    return "";
  }
  auto j = base::JsonParse(r->body);
  if (!j.ok() || !(*j)["session_id"].is_string()) return "";
  return (*j)["session_id"].get<std::string>();
}

// A PROPFIND Depth 1 of the session's folder: the bytes of its answer, or
// -1 when it is not a 207.
int64_t propfindDepth1(int port, const std::string& session, const std::string& folder, const std::string& token) {
  auto d = discardingRequest(port, "PROPFIND", "/webdav/" + session + "/" + folder + "/", token, "Depth: 1\r\n");
  return d.status == 207 ? d.bytes : -1;
}

// The median seconds of n runs of a and of b, taken in turn; a run that
// answers nothing (0 bytes or fewer) sets *status to 1.
std::pair<double, double> alternatingMedians(int n, const std::function<int64_t()>& a,
                                             const std::function<int64_t()>& b, int* status) {
  std::vector<double> ta, tb;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (a() <= 0) *status = 1;
    ta.push_back(since(t0));
    t0 = Clock::now();
    if (b() <= 0) *status = 1;
    tb.push_back(since(t0));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

}  // namespace

int main(int, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("api_control_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cli = (fs::path(argv[0]).parent_path() / "engine_cli").string();
  auto srv = startServer(dir);
  if (!srv) {
    fs::remove_all(dir);
    return 1;
  }
  auto& c = srv->ctr();
  const int port = srv->port;
  const std::string token = srv->token;
  auto bg = base::Context::Background();
  int status = 0;
  auto finish = [&](int code) {
    bootstrap::Shutdown(bg, srv->boot);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
  };

  // The backed-up 1.5 GiB file.
  auto t0 = Clock::now();
  const int64_t kBig = int64_t{3} << 29;
  const fs::path src = dir / "data-src", repo = dir / "repo-data";
  writeNoise(src / "dl" / "big.bin", kBig, 3);
  const auto [idB, tB] = backUpFolder(c, "data", src, repo);
  if (idB == 0) {
    std::fprintf(stderr, "backup of the data folder failed\n");
    return finish(1);
  }
  std::printf("1.5 GiB file backed up in %.1f s\n", since(t0));

  // The 10,000-entry folder.
  const fs::path repoA = dir / "repo-folder";
  const int64_t idA = addSource(c, "folder", dir / "folder", repoA);
  const int64_t tA = idA ? writeManifestSnapshot(c, idA, repoA, "big", 10000, 0, 0) : 0;
  if (tA == 0) return finish(1);

  // WebDAV GET against the engine's extract, and the memory meanwhile.
  const double extract = engineExtract(cli, repo, dir / "extract");
  const std::string wB = webdavSession(*srv, idB, tB);
  if (wB.empty()) return finish(1);
  std::atomic<bool> reading{true};
  const int64_t before = residentBytes();
  std::atomic<int64_t> peak{0};
  std::thread sampler([&] {
    while (reading.load()) {
      peak = std::max<int64_t>(peak.load(), residentBytes() - before);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  t0 = Clock::now();
  const int64_t got = discardingGet(port, "/webdav/" + wB + "/dl/big.bin", token);
  const double getRate = static_cast<double>(got) / kMiB / since(t0);
  reading = false;
  sampler.join();
  std::printf("engine extract %.1f MB/s; WebDAV GET %lld bytes, %.1f MB/s, memory growth %.1f MiB\n", extract,
              static_cast<long long>(got), getRate, static_cast<double>(peak.load()) / kMiB);
  if (extract <= 0 || got != kBig) {
    std::fprintf(stderr, "a transfer failed\n");
    status = 1;
  }
  target("webdav_get_rate", extract > 0 ? getRate / extract : 0, 0.5, true);
  // A failed GET read nothing: its memory figure says nothing either.
  target("webdav_get_memory", got == kBig ? static_cast<double>(peak.load()) / kMiB : 1e9, 64, false);

  // PROPFIND Depth 1 of the folder against its /api/v1/files pages, each
  // warmed once; the median of five.
  const std::string wA = webdavSession(*srv, idA, tA);
  if (wA.empty()) return finish(1);
  const std::string filesPage =
      "/api/v1/files?source_id=" + std::to_string(idA) + "&snapshot=" + std::to_string(tA) + "&dir=big&limit=100";
  auto propfind = [&] { return propfindDepth1(port, wA, "big", token); };
  auto pages = [&] {
    tarnel::api::http::testing::Client cl(port);
    int64_t n = 0;
    for (int off = 0; off < 10000; off += 100) {
      auto r =
          cl.Get(filesPage + "&offset=" + std::to_string(off),
                 "X-Tarnel-Token: " + token + "\r\nX-Real-IP: 10.202.0." + std::to_string(off / 100 % 250) + "\r\n");
      if (!r || r->status != 200) return int64_t{-1};
      n += static_cast<int64_t>(r->body.size());
    }
    return n;
  };
  if (propfind() <= 0 || pages() <= 0) {
    std::fprintf(stderr, "PROPFIND or the files pages failed\n");
    return finish(1);
  }
  const auto [pf, fp] = alternatingMedians(5, propfind, pages, &status);
  std::printf("PROPFIND Depth 1 of 10,000 entries %.1f ms; 100 files pages %.1f ms\n", pf * 1000, fp * 1000);
  target("propfind_vs_files", pf / fp, 2, false);

  // PROPFIND Depth 1 of a small folder of a large snapshot against the
  // browse of the same folder, both over a new connection each time (as
  // the web interface's and a file manager's requests come), each warmed
  // once; the medians of 21.
  const fs::path repoS = dir / "repo-small";
  const int64_t idS = addSource(c, "small", dir / "small", repoS);
  const int64_t tS = idS ? writeManifestSnapshot(c, idS, repoS, "few", 5, 1000, 100) : 0;
  if (tS == 0) return finish(1);
  const std::string wS = webdavSession(*srv, idS, tS);
  if (wS.empty()) return finish(1);
  const std::string browse =
      "/api/v1/files?source_id=" + std::to_string(idS) + "&snapshot=" + std::to_string(tS) + "&dir=few&limit=100";
  auto smallPropfind = [&] { return propfindDepth1(port, wS, "few", token); };
  if (smallPropfind() <= 0 || discardingGet(port, browse, token) <= 0) {
    std::fprintf(stderr, "PROPFIND or the browse of the small folder failed\n");
    return finish(1);
  }
  const auto [spf, sbr] = alternatingMedians(
      21, smallPropfind, [&] { return discardingGet(port, browse, token); }, &status);
  std::printf("PROPFIND Depth 1 of a folder of 5 (snapshot of 100,005 files) %.2f ms; its browse %.2f ms\n", spf * 1000,
              sbr * 1000);
  target("propfind_depth1_vs_browse", sbr > 0 ? spf / sbr : 1e9, 2, false);

  // Paced latency.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"sources", "/api/v1/sources"},
      {"repositories", "/api/v1/repositories"},
      {"backup_progress", "/api/v1/backup/progress"},
  };
  if (!pacedAgainstHealth(port, token, routes)) status = 1;
  return finish(status || misses ? 1 : 0);
}
