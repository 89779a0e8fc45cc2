// The maintenance routes of the data API under load, on the server's own
// start-up (plain HTTP on 127.0.0.1, API token, one client address per
// client so the per-address limit does not cut the runs short).
//
// Data, written straight into the configuration database: 100,000
// deletion-audit rows, 100,000 clean-up log rows, one source with 10,000
// snapshots each carrying a note, and 10,000 abandoned pending syncs of
// that source (no worker takes them up).
//
// Targets, one line each ("target <name> ratio <r> limit <l> met|missed"):
// p99_<route> of 64 clients paced at 2,000 requests/s on
// /api/v1/oversight/delete-audit and /api/v1/oversight/cleanup-logs (offsets
// 0 and 99,900), /api/v1/notes?summary=1 and /api/v1/pending-syncs, over
// the p99 of the same service call made in-process by 64 tasks paced alike
// in the same run, at most 2. Every file made is deleted at the end.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_bench_util.h"
#include "pkg/domain/config/delete_audit.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/sync/service.h"
#include "pkg/infra/sqlite/db.h"

using namespace bench::api;

namespace {

// p99 of fn called by kPacedClients tasks, kPacedPerClient times each,
// paced at kPacedRate calls per second in all like the HTTP runs of
// pacedP99; the first call of each task left out, as those runs leave out
// the first request of each connection.
double inProcessP99(const std::string& name, const std::function<bool()>& fn, int* failures) {
  std::vector<std::vector<double>> lat(kPacedClients);
  std::vector<int> failed(kPacedClients, 0);
  std::vector<std::thread> ts;
  const auto interval = std::chrono::duration<double>(kPacedClients / kPacedRate);
  const auto start = Clock::now();
  for (int c = 0; c < kPacedClients; ++c) {
    ts.emplace_back([&, c] {
      auto next = start + std::chrono::duration_cast<Clock::duration>(interval * c / kPacedClients);
      for (int i = 0; i < kPacedPerClient; ++i) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        if (!fn()) ++failed[c];
        if (i > 0) lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        next += std::chrono::duration_cast<Clock::duration>(interval);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (int c = 0; c < kPacedClients; ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    *failures += failed[c];
  }
  const double p99 = bench::Percentile(all, 0.99);
  std::printf("%-60s in-process %zu calls, p50 %.3f ms, p99 %.3f ms\n", name.c_str(), all.size(),
              bench::Percentile(all, 0.5), p99);
  std::fflush(stdout);
  return p99;
}

bool exec(sqlite::DB& db, const std::string& sql) {
  auto r = db.Exec(base::Context::Background(), sql);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
  return r.ok();
}

}  // namespace

int main(int, char**) {
  const fs::path dir = fs::temp_directory_path() / ("api_maintenance_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto srv = startServer(dir);
  if (!srv) {
    fs::remove_all(dir);
    return 1;
  }
  auto boot = srv->boot;
  auto& c = srv->ctr();
  auto bg = base::Context::Background();
  auto finish = [&](int code) {
    bootstrap::Shutdown(bg, boot);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
  };
  if (!c.DB || !c.DeleteAuditService || !c.LogService || !c.SnapshotService || !c.SyncService) {
    std::fprintf(stderr, "a service of the routes is missing\n");
    return finish(1);
  }

  auto t0 = Clock::now();
  const int64_t id = addSource(c, "notes", dir / "notes-src", dir / "repo");
  const std::string seq = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
  const std::string sid = std::to_string(id);
  const bool seeded =
      id != 0 &&
      exec(*c.DB, seq +
                      "100000) INSERT INTO delete_audit_log (repo_path, action, reason, trigger, blobs_affected, "
                      "bytes_freed, created_at) SELECT '/bench/repo', 'gc_delete', 'orphan', 'schedule', i, i * 4096, "
                      "1700000000000000 + i * 1000000 FROM n") &&
      exec(*c.DB, seq +
                      "100000) INSERT INTO cleanup_logs (repo_path, action, blobs_removed, bytes_freed, created_at) "
                      "SELECT '/bench/repo', 'gc', i, i * 4096, 1700000000000000 + i * 1000000 FROM n") &&
      exec(*c.DB, seq + "10000) INSERT INTO snapshots (source_id, snapshot_time) SELECT " + sid +
                      ", 1700000000000000 + i * 1000000 FROM n") &&
      exec(*c.DB, seq + "10000) INSERT INTO snapshot_notes (source_id, repo_path, snapshot_time, content) SELECT " +
                      sid + ", '" + (dir / "repo").string() +
                      "', 1700000000000000 + i * 1000000, 'note ' || i || char(10) || 'body' FROM n") &&
      exec(*c.DB,
           seq + "10000) INSERT INTO pending_syncs (source_id, repo_path, snapshot_id, status, created_at) SELECT " +
               sid + ", 'cloud://1/bench', 'snap-' || i, 'abandoned', 1700000000000000 + i * 1000000 FROM n");
  if (!seeded) return finish(1);
  std::printf("rows written in %.1f s\n", since(t0));
  std::fflush(stdout);

  struct Route {
    std::string name, path;
    std::function<bool()> call;
  };
  auto auditPage = [&c, bg](int offset) {
    return [&c, bg, offset] {
      config::DeleteAuditListOptions o;
      o.Limit = 50;
      o.Offset = offset;
      auto p = c.DeleteAuditService->ListAuditLogs(bg, o);
      return p.ok() && !p->Items.empty();
    };
  };
  auto cleanupPage = [&c, bg](int offset) {
    return [&c, bg, offset] {
      auto p = c.LogService->ListCleanupLogs(bg, "", "", 50, offset);
      return p.ok() && !p->Items.empty();
    };
  };
  const std::vector<Route> routes = {
      {"delete_audit_offset_0", "/api/v1/oversight/delete-audit?offset=0", auditPage(0)},
      {"delete_audit_offset_99900", "/api/v1/oversight/delete-audit?offset=99900", auditPage(99900)},
      {"cleanup_logs_offset_0", "/api/v1/oversight/cleanup-logs?offset=0", cleanupPage(0)},
      {"cleanup_logs_offset_99900", "/api/v1/oversight/cleanup-logs?offset=99900", cleanupPage(99900)},
      {"notes_summary", "/api/v1/notes?summary=1&source_id=" + sid,
       [&c, bg, id] {
         auto n = c.SnapshotService->ListNotes(bg, id);
         return n.ok() && n->size() == 10000;
       }},
      {"pending_syncs", "/api/v1/pending-syncs",
       [&c, bg] {
         auto p = c.SyncService->ListPendingSyncs(bg, 0, "", 50, 0);
         return p.ok() && !p->Items.empty();
       }},
  };
  int failures = 0, run = 1;
  for (const auto& r : routes) {
    if (discardingGet(srv->port, r.path, srv->token) < 0 || !r.call()) {
      std::fprintf(stderr, "%s does not answer\n", r.path.c_str());
      return finish(1);
    }
    const double inProcess = inProcessP99(r.name, r.call, &failures);
    const double http = pacedP99(srv->port, r.path, srv->token, run++, &failures);
    target("p99_" + r.name, inProcess > 0 ? http / inProcess : 1e9, 2, false);
  }
  if (failures) std::fprintf(stderr, "%d requests failed\n", failures);
  return finish(failures || misses ? 1 : 0);
}
