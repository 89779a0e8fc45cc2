// Snapshot summary notes and the byte-size formatter they use.
#include "pkg/infra/services/snapshot/ai_service.h"

#include "pkg/base/format.h"
#include "pkg/base/time.h"

namespace tarnel::services {

std::shared_ptr<aiService> NewAIService(std::shared_ptr<snapshot::SnapshotRepo> snapshots,
                                        std::shared_ptr<snapshot::SnapshotTargetRepo> targets) {
  return std::make_shared<aiService>(std::move(snapshots), std::move(targets));
}

// Values below 1024, negative ones included, print as plain bytes. For the largest int64_t the
// loop stops at exp 5 with unit at 2^60, so neither the letter index nor unit overflows.
std::string humanBytes(int64_t n) {
  if (n < 1024) return base::Format("%d B", n);
  int64_t unit = 1024;
  int exp = 0;
  // Whole division picks the unit before any rounding: 1048575 / 1024 gives 1023, the loop does
  // not run, and two decimals round the result up to 1024.00 KB.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    unit *= 1024;
    ++exp;
  }
  return base::Format("%.2f %cB", static_cast<double>(n) / static_cast<double>(unit), static_cast<int>("KMGTPE"[exp]));
}

base::Result<std::string> aiService::GenerateNote(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) {
  // Zero stands for the latest snapshot: a page of one item is read, which relies on the
  // repository listing the newest first.
  if (snapshot_time == 0) {
    auto page = snapshotRepo_->List(ctx, source_id, snapshot::ListOptions{1, 0});
    if (!page.ok()) return base::Errorf("list snapshots: %w", page.error());
    if (page->Items.empty()) return std::string("No snapshots yet");
    snapshot_time = page->Items[0].Timestamp;
  }
  auto targets = snapshotTgtRepo_->ListBySnapshot(ctx, source_id, snapshot_time);
  if (!targets.ok()) return base::Errorf("get snapshot details: %w", targets.error());
  // A time that matches no snapshot also ends here, since the snapshot itself is not looked up.
  if (targets->empty()) return std::string("Empty snapshot");

  // Sums run over repositories, so a file stored in two of them counts twice: two targets of 1000
  // files give 2000.
  int64_t totalSize = 0, files = 0, newFiles = 0, changed = 0, newBytes = 0;
  for (const auto& t : *targets) {
    totalSize += t.TotalSize;
    files += t.FileCount;
    newFiles += t.NewFiles;
    changed += t.ChangedFiles;
    newBytes += t.NewBytes;
  }
  std::string note = base::Format("Backup completed at %s",
                                  base::Time::FromUnixMicro(snapshot_time).Local().Format("2006-01-02 15:04"));
  note += "\n" + base::Format("Total: %s across %d repo(s)", humanBytes(totalSize), targets->size());
  note += "\n" + base::Format("Files: %d total (%d new, %d changed)", files, newFiles, changed);
  if (newBytes > 0) note += "\n" + base::Format("New data: %s", humanBytes(newBytes));
  return note;
}

// The answer is fixed; the source is not looked up, so an unknown id succeeds too.
base::Result<ai::SourceState> aiService::DetectState(const base::Context&, int64_t source_id) {
  ai::SourceState s;
  s.SourceID = source_id;
  s.State = "unknown";
  return s;
}

// The request text is ignored: every call gets these two steps.
base::Result<ai::Workflow> aiService::GenerateWorkflow(const base::Context&, const std::string&) {
  ai::Workflow w;
  w.Steps.push_back({"Backup", "Run tarnel backup", "tarnel backup"});
  w.Steps.push_back({"Verify", "Check backup status", "tarnel status"});
  return w;
}

base::Result<ai::DiagnoseResult> aiService::Diagnose(const base::Context&, const ai::DiagnoseRequest&) {
  return base::Error("use DiagnoseService instead");
}

base::Result<ai::RepairResult> aiService::Repair(const base::Context&, const ai::RepairRequest&) {
  return base::Error("use DiagnoseService instead");
}

}  // namespace tarnel::services
