// Helpers of the data API benchmarks that run the server's own start-up:
// the target lines, data files, a discarding HTTP client, the engine's
// extract as the yardstick, paced latency runs and sources.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/http_load.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/base/context.h"
#include "pkg/base/sha256.h"
#include "pkg/base/time.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"

namespace bench::api {

using namespace tarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr double kMiB = 1048576.0;

inline int misses = 0;
inline void target(const std::string& name, double ratio, double limit, bool atLeast) {
  const bool met = atLeast ? ratio >= limit : ratio <= limit;
  if (!met) ++misses;
  std::printf("target %s ratio %.4f limit %.4f %s\n", name.c_str(), ratio, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A file of n pseudo-random bytes, written in 4 MiB pieces.
inline void writeNoise(const fs::path& p, int64_t n, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> buf(512 * 1024);
  for (int64_t done = 0; done < n;) {
    for (auto& v : buf) v = gen();
    const int64_t piece = std::min<int64_t>(n - done, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), piece);
    done += piece;
  }
}

// A 24-bit bitmap of w x h with a gradient that depends on seed.
inline std::string bitmap(int w, int h, int seed) {
  const int row = (w * 3 + 3) / 4 * 4;
  std::string out(54 + static_cast<size_t>(row * h), '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<uint32_t>(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  out[26] = 1;
  out[28] = 24;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t at = 54 + static_cast<size_t>(y * row + x * 3);
      out[at] = static_cast<char>((x + seed) & 0xff);
      out[at + 1] = static_cast<char>((y * 2 + seed) & 0xff);
      out[at + 2] = static_cast<char>((x ^ y) & 0xff);
    }
  }
  return out;
}

// One request with "Connection: close" whose answer is read and thrown
// away: the status and the bytes after the header.
struct Discarded {
  int status = 0;
  int64_t bytes = -1;
  double firstByte = -1;  // seconds from the request sent to the first byte of the body
};
// With body set, the bytes after the header are also kept there; ip is the
// client address the request names.
inline Discarded discardingRequest(int port, const std::string& method, const std::string& target,
                                   const std::string& token, const std::string& extra = "", std::string* body = nullptr,
                                   const std::string& ip = "10.200.0.1") {
  Discarded out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarnel-Token: " + token +
                          "\r\nX-Real-IP: " + ip + "\r\n" + extra + "Connection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  const auto sent = Clock::now();
  std::vector<char> buf(1 << 20);
  std::string head;
  bool inBody = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (inBody) {
      if (out.firstByte < 0) out.firstByte = since(sent);
      out.bytes += n;
      if (body) body->append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      inBody = true;
      out.bytes = static_cast<int64_t>(head.size() - end - 4);
      if (body) body->assign(head, end + 4);
      if (out.bytes > 0) out.firstByte = since(sent);
      if (head.size() > 12) out.status = std::atoi(head.c_str() + 9);
    }
  }
  ::close(fd);
  return out;
}
// A GET as above: the body's bytes, or -1 when the status is not 200.
inline int64_t discardingGet(int port, const std::string& target, const std::string& token) {
  auto d = discardingRequest(port, "GET", target, token);
  return d.status == 200 ? d.bytes : -1;
}

// The engine's extract of the repository's one snapshot (the manifest the
// backup wrote): its MB/s (MiB per second), or -1.
inline double engineExtract(const std::string& cli, const fs::path& repo, const fs::path& out) {
  // The manifest with the most files: the metadata folder holds other
  // manifests and JSON files beside the snapshot's.
  std::string manifest;
  size_t most = 0;
  for (const auto& e : fs::recursive_directory_iterator(ombrel::simple::MetaDir(repo.string()))) {
    if (!e.is_regular_file() || !ombrel::simple::isManifestFile(e.path().filename().string())) continue;
    auto m = ombrel::simple::LoadManifest(e.path().string());
    if (m.ok() && (*m)->BuildFileMap().size() > most) {
      most = (*m)->BuildFileMap().size();
      manifest = e.path().string();
    }
  }
  if (manifest.empty()) return -1;
  FILE* p = ::popen(
      ("'" + cli + "' extract '" + repo.string() + "' '" + out.string() + "' --manifest '" + manifest + "' 2>&1")
          .c_str(),
      "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = ::pclose(p);
  std::error_code ec;
  fs::remove_all(out, ec);
  const auto at = text.find(" MB/s");
  if (st != 0 || at == std::string::npos) {
    std::fprintf(stderr, "extract failed: %s\n", text.c_str());
    return -1;
  }
  const auto from = text.rfind(", ", at);
  const double rate = std::atof(text.substr(from + 2, at - from - 2).c_str());
  if (rate <= 0) std::fprintf(stderr, "extract: %s\n", text.c_str());
  return rate;
}

// The paced latency runs: clients, requests per client, and the offered
// requests per second over all clients.
inline constexpr int kPacedClients = 64;
inline constexpr int kPacedPerClient = 160;
inline constexpr double kPacedRate = 2000;

// p99 of a paced run, the first request of each connection left out.
inline double pacedP99(int port, const std::string& path, const std::string& token, int run, int* failures) {
  bench::LoadSpec spec;
  spec.port = port;
  spec.clients = kPacedClients;
  spec.per_client = kPacedPerClient;
  spec.rate = kPacedRate;
  spec.path = path;
  spec.warm_threads = true;
  spec.headers = [&token, run](int c) {
    return "X-Tarnel-Token: " + token + "\r\nX-Real-IP: 10." + std::to_string(run) + "." + std::to_string(c) + ".1\r\n";
  };
  bench::LoadRun r = bench::RunLoad(spec);
  *failures += r.failures;
  std::vector<double> steady;
  for (auto& v : r.latencies) {
    if (v.size() > 1) steady.insert(steady.end(), v.begin() + 1, v.end());
  }
  const double p99 = bench::Percentile(steady, 0.99);
  std::printf("%-60s %zu requests, p50 %.3f ms, p99 %.3f ms, failures %d\n", path.c_str(), steady.size(),
              bench::Percentile(steady, 0.5), p99, r.failures);
  std::fflush(stdout);
  return p99;
}

inline int64_t addSource(app::Container& c, const std::string& name, const fs::path& path, const fs::path& repo) {
  source::Source s;
  s.Name = name;
  s.Path = path.string();
  s.Enabled = true;
  s.Schedule = source::kScheduleManual;
  s.Retention = source::kRetentionKeepAll;
  s.DeviceID = c.DeviceID;
  auto bg = base::Context::Background();
  if (!c.SourceRepo->Create(bg, &s).ok() || !c.SourceRepo->SetRepoPaths(bg, s.ID, {repo.string()}).ok()) return 0;
  return s.ID;
}

// Backs the folder up once through the real backup service into repo as a
// new source, then deletes the folder: the source id and the snapshot time
// (microseconds), or {0, 0}.
inline std::pair<int64_t, int64_t> backUpFolder(app::Container& c, const std::string& name, const fs::path& src,
                                                const fs::path& repo) {
  auto bg = base::Context::Background();
  const int64_t id = addSource(c, name, src, repo);
  const bool ok = id != 0 && c.BackupService->BackupSource(bg, id, "manual").ok();
  fs::remove_all(src);
  if (!ok) return {0, 0};
  auto list = c.SnapshotRepo->List(bg, id, {});
  if (!list.ok() || list->Items.empty()) return {0, 0};
  return {id, list->Items.front().Timestamp};
}

// Each route warmed once (a first listing loads its manifest), then
// /api/v1/health and each route paced alike; one target line per route,
// its p99 over that of health, at most 3. False when a route does not
// answer 200 or a paced request failed.
inline bool pacedAgainstHealth(int port, const std::string& token,
                               const std::vector<std::pair<std::string, std::string>>& routes) {
  for (const auto& [name, path] : routes) {
    const auto t0 = Clock::now();
    if (discardingGet(port, path, token) < 0) {
      std::fprintf(stderr, "%s does not answer 200\n", path.c_str());
      return false;
    }
    std::printf("first %s: %.1f ms\n", name.c_str(), since(t0) * 1000);
  }
  int failures = 0, run = 1;
  const double health = pacedP99(port, "/api/v1/health", token, run++, &failures);
  for (const auto& [name, path] : routes) {
    const double p99 = pacedP99(port, path, token, run++, &failures);
    std::printf("goal p99 < 5 ms for %s: %.3f ms (%s)\n", name.c_str(), p99, p99 < 5 ? "reached" : "not reached");
    target("p99_" + name, health > 0 ? p99 / health : 1e9, 3, false);
  }
  if (failures) std::fprintf(stderr, "%d requests failed\n", failures);
  return failures == 0;
}

// A snapshot of a source written straight into a new repository's
// metadata folder by the engine's manifest writer, and recorded: `files`
// folders of `per` files each ("d%03d/f%05d.txt"), the first one named
// `first` instead; its time (microseconds), or 0.
inline int64_t writeManifestSnapshot(app::Container& c, int64_t id, const fs::path& repo, const std::string& first,
                                     int firstCount, int folders, int per) {
  if (!ombrel::simple::InitRepo(repo.string(), c.DeviceID).ok()) return 0;
  auto m =
      ombrel::simple::NewManifest(id, c.DeviceID + "/" + std::to_string(id), "million", "/src/million", c.DeviceID);
  const int64_t seconds = base::Now().Unix() - 3600;
  m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
  auto add = [&](const std::string& path) {
    ombrel::simple::FileEntry e;
    e.Name = path;
    e.Size = 100;
    e.ContentHash = base::Sha256Hex(path);
    e.Chunks.push_back(ombrel::simple::ChunkRef{e.ContentHash, 100});
    e.Mtime = "2024-01-02T03:04:05Z";
    e.Status = "new";
    m->AddFile(e);
  };
  char name[64];
  int64_t count = 0;
  for (int i = 0; i < firstCount; ++i, ++count) {
    std::snprintf(name, sizeof name, "%s/f%05d.txt", first.c_str(), i);
    add(name);
  }
  for (int d = 0; d < folders; ++d) {
    for (int i = 0; i < per; ++i, ++count) {
      std::snprintf(name, sizeof name, "d%03d/f%05d.txt", d, i);
      add(name);
    }
  }
  if (!ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo.string()), *m, {}).ok()) return 0;
  const int64_t t = seconds * 1000000;
  auto bg = base::Context::Background();
  snapshot::Snapshot s;
  s.SourceID = id;
  s.Timestamp = t;
  s.Status = "complete";
  s.FileCount = count;
  snapshot::SnapshotTarget tg;
  tg.SourceID = id;
  tg.RepoPath = repo.string();
  tg.SnapshotTime = t;
  tg.Status = "complete";
  if (!c.SnapshotRepo->Create(bg, &s).ok() || !c.SnapshotRepo->CreateTarget(bg, tg).ok()) return 0;
  return t;
}

// The server's own start-up on a fresh data folder below dir: plain HTTP on
// an ephemeral port of 127.0.0.1, client addresses from X-Real-IP (each
// client its own, under the per-address limit).
struct Server {
  std::shared_ptr<bootstrap::Result> boot;
  int port = 0;
  std::string token;
  app::Container& ctr() const { return *boot->Container; }
};
inline std::optional<Server> startServer(const fs::path& dir) {
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TARNEL_API_ADDR", "127.0.0.1", 1);
  ::setenv("TARNEL_API_PORT", "0", 1);
  ::setenv("TARNEL_HAS_BROWSER", "1", 1);
  ::setenv("TARNEL_TRUST_PROXY", "1", 1);
  bootstrap::Config cfg;
  cfg.DataDir = (dir / "data").string();
  cfg.Version = "bench";
  auto booted = bootstrap::Bootstrap(base::Context::Background(), cfg);
  if (!booted.ok()) {
    std::fprintf(stderr, "start-up: %s\n", booted.error().message().c_str());
    return std::nullopt;
  }
  Server s;
  s.boot = *booted;
  s.port = s.boot->APIServer->BoundPort();
  s.token = s.boot->APIServer->Token();
  return s;
}

// A fresh folder of the temporary folder for one run of the named program.
inline fs::path freshBenchDir(const std::string& program) {
  const fs::path dir = fs::temp_directory_path() / (program + "_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Shuts the server down and removes dir (the folder it was started in);
// gives code.
inline int stopServer(const Server& s, const fs::path& dir, int code) {
  bootstrap::Shutdown(base::Context::Background(), s.boot);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}

}  // namespace bench::api
