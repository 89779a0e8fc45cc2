// The assistant domain: the service that writes snapshot notes, reports a
// source's state and suggests a workflow, and that the diagnosis service
// implements for diagnosis and repair; the records of a diagnosis (its
// context, findings and repair actions) and of a repair.
//
// Every record has a JSON form whose keys are read by outside callers (AI
// coding agents reaching the server through its HTTP API); keys marked
// "omitted" are left out when empty, zero or absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/infra/certs/trust.h"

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

// The name of a group of rules: "backup_failure", "gc_issues",
// "repo_health", "cloud_sync", "tls", "auto" (as a request: every rule).
using DiagnoseScope = std::string;
// "info", "warning" or "critical".
using FindingSeverity = std::string;
// What the repair executor does: "run_gc", "vacuum_database",
// "cancel_backup", "force_full_backup", "reset_gc_safety", "cloud_reauth",
// "reset_stuck_syncs", "add_exclude_patterns", "trust_ca", "restart_server".
using RepairType = std::string;

// The input of a diagnosis. JSON: scope, source_id and repo_id omitted.
struct DiagnoseRequest {
  DiagnoseScope Scope;
  int64_t SourceID = 0;  // 0 or less: all sources
  std::string RepoID;    // carried along; nothing reads it
  bool operator==(const DiagnoseRequest&) const = default;
};

// --- The diagnosis context: one picture of the server's state ---

// One warning of the activity log. message_key and source_id omitted.
struct LogEntry {
  int64_t Timestamp = 0;  // microseconds since the Unix epoch
  std::string Level;
  std::string Stage;
  std::string MessageKey;
  std::string Message;
  int64_t SourceID = 0;  // the source the entry belongs to; 0 for none
  bool operator==(const LogEntry&) const = default;
};

// progress_stale, current_phase and started_at_millis omitted.
struct BackupStatus {
  bool IsRunning = false;
  bool ProgressStale = false;  // the running backup started over 10 min ago
  std::string CurrentPhase;
  int64_t StartedAtMillis = 0;
  bool operator==(const BackupStatus&) const = default;
};

// The free space of one volume; only the first record carries Extra. path
// and extra omitted.
struct DiskSpace {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t FreeBytes = 0;  // free for the server's user
  std::string Path;        // the path whose volume was queried
  std::vector<DiskSpace> Extra;
  bool operator==(const DiskSpace&) const = default;
};

// limit_mb and limit_percent omitted.
struct MemoryUsage {
  uint64_t TotalBytes = 0;      // whole MiB, in bytes; 0 when unknown
  uint64_t AvailableBytes = 0;  // likewise
  uint64_t WorkingSetMB = 0;    // heap in use by the process
  uint64_t LimitMB = 0;         // the memory guard's limit; 0 without one
  int64_t LimitPercent = 0;     // the working set as a percentage of the limit
  bool operator==(const MemoryUsage&) const = default;
};

// One "gc" row of the clean-up log. error omitted.
struct GCRun {
  int64_t Timestamp = 0;  // microseconds since the Unix epoch
  std::string Action;
  int64_t BlobsRemoved = 0;
  int64_t BytesFreed = 0;
  std::string Error;
  bool operator==(const GCRun&) const = default;
};

// The blobs of the local repositories of one source.
struct BlobStats {
  int64_t TotalBlobs = 0;
  int64_t TotalBytes = 0;
  int64_t OrphanBlobs = 0;  // not counted: always 0
  int64_t AvgBlobBytes = 0;
  int64_t DBSizeBytes = 0;
  bool operator==(const BlobStats&) const = default;
};

// file_count, total_bytes and exclude_patterns omitted.
struct SourceInfo {
  int64_t SourceID = 0;
  std::string Path;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  std::vector<std::string> ExcludePatterns;
  bool operator==(const SourceInfo&) const = default;
};

// The collection safety settings as compact durations ("5m", "4h", "1d").
struct SafetyConfig {
  std::string SafetyPreset;  // "normal" or "aggressive"
  std::string MinBlobAge;
  std::string MarginBetweenGC;
  std::string TrashRetention;
  bool operator==(const SafetyConfig&) const = default;
};

// missing_manifests omitted.
struct ManifestHealth {
  int64_t TotalSnapshots = 0;
  std::vector<std::string> MissingManifest;  // "source_<id>"
  int64_t CorruptManifest = 0;
  int64_t TrashCount = 0;
  bool operator==(const ManifestHealth&) const = default;
};

// last_sync_success omitted.
struct CloudSyncStatus {
  int64_t PendingSyncs = 0;
  int64_t StuckSyncs = 0;  // "syncing" entries untouched for 30 minutes
  int64_t LastSyncSuccess = 0;
  int64_t AuthErrors = 0;
  bool operator==(const CloudSyncStatus&) const = default;
};

// last_sync_at, last_sync_error and item_count omitted.
struct NotionSource {
  int64_t SourceID = 0;
  std::string Name;
  std::string Status;
  int64_t LastSyncAt = 0;  // Unix seconds
  std::string SyncError;
  bool HasToken = false;
  bool AutoSync = false;
  int64_t ItemCount = 0;
  bool operator==(const NotionSource&) const = default;
};

// retention_days omitted.
struct AiNotesStatus {
  int64_t TotalNotes = 0;
  int64_t AiNotes = 0;
  int64_t PushNotes = 0;
  int64_t RetentionDays = 0;
  bool operator==(const AiNotesStatus&) const = default;
};

// The API server's TLS state, as the API server reports it.
using TLSStatus = certs::TLSStatus;

// Every field omitted when absent or empty.
struct DiagnoseContext {
  std::vector<LogEntry> RecentErrors;
  std::optional<ai::BackupStatus> BackupStatus;
  std::optional<ai::DiskSpace> DiskSpace;
  std::optional<ai::MemoryUsage> MemoryUsage;
  std::vector<GCRun> GCHistory;
  std::optional<ai::BlobStats> BlobStats;
  std::vector<ai::SourceInfo> SourceInfo;
  std::optional<ai::SafetyConfig> SafetyConfig;
  std::optional<ai::ManifestHealth> ManifestHealth;
  std::optional<ai::CloudSyncStatus> CloudSyncStatus;
  std::vector<NotionSource> NotionStatus;
  std::optional<ai::AiNotesStatus> AiNotesStatus;
  std::optional<ai::TLSStatus> TLSStatus;
  bool operator==(const DiagnoseContext&) const = default;
};

// --- Findings and repairs ---

// steps omitted.
struct Fix {
  std::string Description;
  std::string Risk;  // "none", "low" or "medium"
  bool Reversible = false;
  std::vector<std::string> Steps;
  bool operator==(const Fix&) const = default;
};

// One repair a finding offers. params, requires_user_action and
// user_action_url omitted.
struct RepairAction {
  std::string ID;
  RepairType Type;
  std::string Description;
  std::string Risk;
  bool Reversible = false;
  base::Json Params = base::Json::object();  // "source_id", "patterns", "preset"
  bool RequiresUserAction = false;
  std::string UserActionURL;
  bool operator==(const RepairAction&) const = default;
};

// root_cause, confidence, evidence, fix and repair_actions omitted.
struct Finding {
  std::string Category;
  FindingSeverity Severity;
  std::string Symptom;
  std::string RootCause;
  std::string Confidence;  // "high" or "medium"
  std::vector<std::string> Evidence;
  std::optional<ai::Fix> Fix;
  std::vector<RepairAction> RepairActions;
  bool operator==(const Finding&) const = default;
};

// hints omitted; context always present.
struct DiagnoseResult {
  std::string ID;  // "diag-<start in Unix milliseconds>"
  DiagnoseScope Scope;
  std::vector<Finding> Hints;
  DiagnoseContext Context;
  bool operator==(const DiagnoseResult&) const = default;
};

// The input of a repair, naming one action of a diagnosis finding. The
// params must agree with the action's own. params, source_id and confirmed
// omitted.
struct RepairRequest {
  std::string RepairID;
  base::Json Params = base::Json::object();  // "source_id", "patterns", "backend_id"
  int64_t SourceID = 0;                      // the source whose diagnosis is repeated
  bool Confirmed = false;
  bool operator==(const RepairRequest&) const = default;
};

// requires_user_action omitted.
struct RepairResult {
  bool Success = false;
  std::string Message;
  bool RequiresUserAction = false;
  bool operator==(const RepairResult&) const = default;
};

base::Json ToJson(const SourceState& s);
base::Json ToJson(const WorkflowStep& s);
base::Json ToJson(const Workflow& w);
base::Json ToJson(const DiagnoseRequest& r);
base::Json ToJson(const LogEntry& e);
base::Json ToJson(const BackupStatus& s);
base::Json ToJson(const DiskSpace& d);
base::Json ToJson(const MemoryUsage& m);
base::Json ToJson(const GCRun& g);
base::Json ToJson(const BlobStats& b);
base::Json ToJson(const SourceInfo& s);
base::Json ToJson(const SafetyConfig& s);
base::Json ToJson(const ManifestHealth& m);
base::Json ToJson(const CloudSyncStatus& c);
base::Json ToJson(const NotionSource& n);
base::Json ToJson(const AiNotesStatus& a);
base::Json ToJson(const DiagnoseContext& c);
base::Json ToJson(const Fix& f);
base::Json ToJson(const RepairAction& a);
base::Json ToJson(const Finding& f);
base::Json ToJson(const DiagnoseResult& r);
base::Json ToJson(const RepairRequest& r);
base::Json ToJson(const RepairResult& r);

// The readers of the records that come in from outside or go back out;
// a value of the wrong type is an error, a missing key keeps the field.
base::Status FromJson(const base::Json& j, DiagnoseRequest* out);
base::Status FromJson(const base::Json& j, RepairRequest* out);
base::Status FromJson(const base::Json& j, RepairResult* out);
base::Status FromJson(const base::Json& j, Fix* out);
base::Status FromJson(const base::Json& j, RepairAction* out);
base::Status FromJson(const base::Json& j, Finding* out);
base::Status FromJson(const base::Json& j, LogEntry* out);
base::Status FromJson(const base::Json& j, BackupStatus* out);
base::Status FromJson(const base::Json& j, DiskSpace* out);
base::Status FromJson(const base::Json& j, MemoryUsage* out);
base::Status FromJson(const base::Json& j, GCRun* out);
base::Status FromJson(const base::Json& j, BlobStats* out);
base::Status FromJson(const base::Json& j, SourceInfo* out);
base::Status FromJson(const base::Json& j, SafetyConfig* out);
base::Status FromJson(const base::Json& j, ManifestHealth* out);
base::Status FromJson(const base::Json& j, CloudSyncStatus* out);
base::Status FromJson(const base::Json& j, NotionSource* out);
base::Status FromJson(const base::Json& j, AiNotesStatus* out);
base::Status FromJson(const base::Json& j, TLSStatus* out);
base::Status FromJson(const base::Json& j, DiagnoseContext* out);
base::Status FromJson(const base::Json& j, DiagnoseResult* out);

// Builds the diagnosis context. May be called from several tasks at once.
class ContextCollector {
 public:
  virtual ~ContextCollector() = default;
  // Of the request only SourceID is read.
  virtual base::Result<DiagnoseContext> Collect(const base::Context& ctx, const DiagnoseRequest& req) = 0;
};

// One rule: a finding or none for a context. Rules hold no state and may
// run on any number of tasks at once.
class DiagnoseRule {
 public:
  virtual ~DiagnoseRule() = default;
  // Never changes the context.
  virtual std::optional<Finding> Match(const DiagnoseContext& ctx) const = 0;
  virtual DiagnoseScope Scope() const = 0;
};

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
  virtual base::Result<DiagnoseResult> Diagnose(const base::Context& ctx, const DiagnoseRequest& req) = 0;
  // A plain-text summary of the snapshot; a time of 0 means the latest.
  // "No snapshots yet" for a source without snapshots, "Empty snapshot" for
  // a time without targets.
  virtual base::Result<std::string> GenerateNote(const base::Context& ctx, int64_t source_id,
                                                 int64_t snapshot_time) = 0;
  // The steps of a workflow for the text; the note writer answers the same
  // backup-and-check steps for every text.
  virtual base::Result<Workflow> GenerateWorkflow(const base::Context& ctx, const std::string& text) = 0;
  // Runs one repair action of a diagnosis; refused by the note writer like
  // Diagnose. Refusals a person must see are results with Success false;
  // lookup and work failures are errors.
  virtual base::Result<RepairResult> Repair(const base::Context& ctx, const RepairRequest& req) = 0;
};

}  // namespace tarnel::ai
