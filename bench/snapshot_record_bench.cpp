// How soon the server lists a backup's snapshot after the backup's engine
// run has ended, on the server's own start-up (plain HTTP on 127.0.0.1, API
// token).
//
// Data: a tree of SNAPSHOT_RECORD_FILES files (20,000 by default) of 1-16
// KiB, 100 per folder, and four large files (SNAPSHOT_RECORD_LARGE_MIB,
// 64 MiB by default), backed up through the real backup service three
// times, 30 s apart (the service's least interval between runs of a source):
// the first backup, a rerun that finds nothing changed and a rerun after 100
// files changed.
//
// The engine run's end is the last progress report of the run (the engine
// reports its phase "complete" as it returns); the snapshot is listed when
// `GET /api/v1/snapshots?source_id=` first holds one snapshot more than
// before the run, polled every 2 ms while the run goes on.
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// - listed_after_run_<first|rerun|changed>: that delay over 0.2 s, at most 1.
// Also printed: each run's time from its call to the listing.
#include <atomic>
#include <thread>

#include "bench/api_bench_util.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/event/event.h"

using namespace bench::api;

namespace {

// A file of n bytes of noise, the first 8 its number, so that every file has
// its own content.
void writeRecordFile(const fs::path& p, const std::string& noise, int64_t n, uint64_t id) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&id), sizeof id);
  out.write(noise.data() + id % 4096, n - static_cast<int64_t>(sizeof id));
}

// How many snapshots the source's listing holds, or -1. Each listing comes
// from a client address of its own: the polls stay under the server's
// per-address request window.
int listedSnapshots(int port, const std::string& token, int64_t sourceID) {
  static int polls = 0;
  ++polls;
  const std::string ip = "10.201." + std::to_string(polls / 250 % 250) + "." + std::to_string(polls % 250 + 1);
  std::string body;
  auto d =
      discardingRequest(port, "GET", "/api/v1/snapshots?source_id=" + std::to_string(sourceID), token, "", &body, ip);
  if (d.status != 200) return -1;
  int n = 0;
  for (size_t at = body.find("\"timestamp\":"); at != std::string::npos; at = body.find("\"timestamp\":", at + 1)) ++n;
  return n;
}

}  // namespace

int main() {
  const fs::path dir = freshBenchDir("snapshot_record_bench");
  const char* env = std::getenv("SNAPSHOT_RECORD_FILES");
  const int files = env ? std::max(1, std::atoi(env)) : 20000;
  auto srv = startServer(dir);
  if (!srv) return stopServer(Server{}, dir, 1);
  auto& c = srv->ctr();
  auto bg = base::Context::Background();
  auto finish = [&](int code) { return stopServer(*srv, dir, code); };

  std::mt19937_64 gen(7);
  std::string noise(16 * 1024 + 4096, '\0');
  for (auto& ch : noise) ch = static_cast<char>(gen());
  const fs::path tree = dir / "tree";
  std::vector<int64_t> sizes;
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) fs::create_directories(tree / ("d" + std::to_string(i / 100)));
    sizes.push_back(1024 + static_cast<int64_t>(gen() % (15 * 1024)));
    writeRecordFile(tree / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), noise, sizes.back(),
                    static_cast<uint64_t>(i));
  }
  // Large files too, as a home folder has (SNAPSHOT_RECORD_LARGE_MIB each,
  // 64 by default; 0 leaves them out).
  const char* large = std::getenv("SNAPSHOT_RECORD_LARGE_MIB");
  const int64_t largeMiB = large ? std::max(0, std::atoi(large)) : 64;
  for (int i = 0; i < 4 && largeMiB > 0; ++i) {
    writeNoise(tree / "large" / ("big" + std::to_string(i) + ".bin"), largeMiB << 20, static_cast<uint64_t>(i) + 11);
  }
  const int64_t id = addSource(c, "tree", tree, dir / "repo");
  if (id == 0) {
    std::fprintf(stderr, "add source failed\n");
    return finish(1);
  }

  // The time of the source's last progress report.
  std::atomic<int64_t> lastReport{0};
  auto queue = c.Events->Subscribe(event::kBackupProgress);
  if (!queue.ok()) return finish(1);
  std::thread reports([&, q = *queue] {
    while (auto p = q->Receive()) {
      const auto* b = std::any_cast<backup::BackupProgress>(&*p);
      if (!b || b->SourceID != id) continue;
      lastReport = Clock::now().time_since_epoch().count();
    }
  });

  struct run {
    std::string name;
    std::function<void()> before;
  };
  const std::vector<run> runs = {
      {"first", [] {}},
      {"rerun", [] {}},
      {"changed",
       [&] {
         for (int i = 0; i < files; i += std::max(1, files / 100)) {
           writeRecordFile(tree / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), noise, sizes[i],
                           static_cast<uint64_t>(i) + 1000000007);
         }
       }},
  };
  int code = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const auto& r = runs[k];
    // The service refuses a backup of a source that started less than 30 s
    // ago.
    if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30500));
    r.before();
    const int before = listedSnapshots(srv->port, srv->token, id);
    lastReport = 0;
    std::atomic<bool> done{false};
    base::Status result = base::OkStatus();
    const auto called = Clock::now();
    std::thread backup([&] {
      result = c.BackupService->BackupSource(bg, id, "manual");
      done = true;
    });
    int listed = before;
    Clock::time_point at;
    int64_t report = 0;  // the last progress report before the listing
    while (listed <= before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const bool ended = done;
      report = lastReport;
      listed = listedSnapshots(srv->port, srv->token, id);
      at = Clock::now();
      if (ended && listed <= before) break;
    }
    backup.join();
    if (!result.ok() || listed <= before || report == 0) {
      std::fprintf(stderr, "%s: backup %s, listed %d before %d\n", r.name.c_str(),
                   result.ok() ? "ok" : result.error().message().c_str(), listed, before);
      code = 1;
      break;
    }
    const Clock::time_point ended{Clock::duration(report)};
    const double delay = std::chrono::duration<double>(at - ended).count();
    std::printf("%s backup of %d files: listed %.3f s after the call, %.3f s after the engine run ended\n",
                r.name.c_str(), files, std::chrono::duration<double>(at - called).count(), delay);
    target("listed_after_run_" + r.name, delay / 0.2, 1.0, false);
  }
  c.Events->Unsubscribe(event::kBackupProgress, *queue);
  reports.join();
  if (code == 0 && misses) code = 1;
  return finish(code);
}
