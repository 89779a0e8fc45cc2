// A collector that answers the context a test sets, or an error.
#pragma once

#include <mutex>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/domain/ai/ai.h"

namespace tarnel::services::testing {

class FakeCollector : public ai::ContextCollector {
 public:
  base::Result<ai::DiagnoseContext> Collect(const base::Context&, const ai::DiagnoseRequest& req) override {
    std::lock_guard lk(mu);
    requests.push_back(req);
    if (error) return base::Error(*error);
    return context;
  }
  void Set(ai::DiagnoseContext c) {
    std::lock_guard lk(mu);
    context = std::move(c);
  }
  std::mutex mu;
  ai::DiagnoseContext context;
  std::optional<std::string> error;
  std::vector<ai::DiagnoseRequest> requests;
};

// A context that makes every rule with an action offer it, for source
// `id`: twelve actions of the ten repair types.
inline ai::DiagnoseContext EveryActionContext(int64_t id) {
  ai::DiagnoseContext c;
  c.SourceInfo = {{id, "/home/u/src", 0, 0, {}}};
  c.RecentErrors = {
      {3, "warn", "backup", "backup.completed", "source=src, done, failed=1", id},
      {3, "warn", "file", "backup.file_error", "source=src, failed=1 files=/home/u/src/x.lock errors=busy", id},
      {2, "warn", "db", "", "insert: database is locked", 0},
  };
  c.BackupStatus = ai::BackupStatus{true, true, "writing", 1};
  c.DiskSpace = ai::DiskSpace{100ull << 30, (100ull << 30) - (1ull << 20), 1ull << 20, "/home/u/src", {}};
  c.MemoryUsage = ai::MemoryUsage{16ull << 30, 8ull << 30, 100, 0, 0};
  c.BlobStats = ai::BlobStats{1000, 1000, 500, 1, 0};
  c.SafetyConfig = ai::SafetyConfig{"aggressive", "5m", "4h", "1d"};
  c.ManifestHealth = ai::ManifestHealth{3, {base::Format("source_%d", id)}, 0, 2000};
  c.CloudSyncStatus = ai::CloudSyncStatus{0, 2, 0, 1};
  ai::TLSStatus t;
  t.Enabled = true;
  t.CertExpiry = 1'800'000'000;
  t.DaysToExpiry = 3;
  t.Platform = "linux";
  c.TLSStatus = t;
  return c;
}

}  // namespace tarnel::services::testing
