// The note-writing assistant: summaries of snapshots from their recorded
// figures, without any model behind them.
#pragma once

#include <memory>

#include "pkg/domain/ai/ai.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::services {

class aiService final : public ai::Service {
 public:
  aiService(std::shared_ptr<snapshot::SnapshotRepo> snapshots, std::shared_ptr<snapshot::SnapshotTargetRepo> targets)
      : snapshotRepo_(std::move(snapshots)), snapshotTgtRepo_(std::move(targets)) {}

  base::Result<ai::SourceState> DetectState(const base::Context& ctx, int64_t source_id) override;
  // Refused: diagnosis belongs to the diagnosis service.
  base::Result<ai::DiagnoseResult> Diagnose(const base::Context& ctx, const ai::DiagnoseRequest& req) override;
  base::Result<std::string> GenerateNote(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) override;
  base::Result<ai::Workflow> GenerateWorkflow(const base::Context& ctx, const std::string& text) override;
  base::Result<ai::RepairResult> Repair(const base::Context& ctx, const ai::RepairRequest& req) override;

 private:
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo_;
  std::shared_ptr<snapshot::SnapshotTargetRepo> snapshotTgtRepo_;
};

std::shared_ptr<aiService> NewAIService(std::shared_ptr<snapshot::SnapshotRepo> snapshots,
                                        std::shared_ptr<snapshot::SnapshotTargetRepo> targets);

// "512 B", "1.50 KB", "1024.00 KB", ... up to exabytes.
std::string humanBytes(int64_t n);

}  // namespace tarnel::services
