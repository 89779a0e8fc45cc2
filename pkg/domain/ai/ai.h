// The assistant domain: the service that writes snapshot notes, reports a
// source's state and suggests a workflow, and that the diagnosis service
// implements for diagnosis and repair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::ai {

struct SourceState {
  int64_t SourceID = 0;
  std::string State;
  std::string Suggestion;
  bool operator==(const SourceState&) const = default;
};

struct WorkflowStep {
  std::string Name;
  std::string Description;
  std::string Action;
  bool operator==(const WorkflowStep&) const = default;
};

struct Workflow {
  std::vector<WorkflowStep> Steps;
  bool operator==(const Workflow&) const = default;
};

// The input of a diagnosis.
struct DiagnoseRequest {
  std::string Scope;
  int64_t SourceID = 0;  // 0 or less: all sources
  std::string RepoID;
};

// The input of a repair, naming one action of a diagnosis finding.
struct RepairRequest {
  std::string RepairID;
  int64_t SourceID = 0;
  bool Confirmed = false;
};

base::Json ToJson(const SourceState& s);
base::Json ToJson(const WorkflowStep& s);
base::Json ToJson(const Workflow& w);

// Holds no state of its own; every method may be called from several tasks
// at once.
class Service {
 public:
  virtual ~Service() = default;
  // The source's state; the note writer knows none and answers "unknown"
  // for every id, known or not.
  virtual base::Result<SourceState> DetectState(const base::Context& ctx, int64_t source_id) = 0;
  // Runs a diagnosis. The note writer refuses it ("use DiagnoseService
  // instead"): the diagnosis service implements it.
  virtual base::Status Diagnose(const base::Context& ctx, const DiagnoseRequest& req) = 0;
  // A plain-text summary of the snapshot; a time of 0 means the latest.
  // "No snapshots yet" for a source without snapshots, "Empty snapshot" for
  // a time without targets.
  virtual base::Result<std::string> GenerateNote(const base::Context& ctx, int64_t source_id,
                                                 int64_t snapshot_time) = 0;
  // The steps of a workflow for the text; the note writer answers the same
  // backup-and-check steps for every text.
  virtual base::Result<Workflow> GenerateWorkflow(const base::Context& ctx, const std::string& text) = 0;
  // Runs one repair action of a diagnosis; refused by the note writer like
  // Diagnose.
  virtual base::Status Repair(const base::Context& ctx, const RepairRequest& req) = 0;
};

}  // namespace tarnel::ai
