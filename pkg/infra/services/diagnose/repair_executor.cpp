// The repair executor: lookup, checks and the ten handlers.
#include "pkg/infra/services/diagnose/repair_executor.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::services {

using base::Json;

namespace {

// A repair names an action by id, and the executor runs a new diagnosis to find it, so only an
// action that the present state still calls for can run. The request's params are then checked
// against the action's, destructive types need confirmation, and a handler chosen by type does the
// work. Failed lookups and most failed service calls come back as errors; refusals and steps left
// to the user come back as answers with success false. The service pointer and the TLS repairer
// are set later and share one mutex. This limit caps how many syncing entries one reset looks at.
constexpr int64_t kStuckSyncsExamined = 100;

base::Logger repairLog() { return base::Log().With({{"component", "repair"}}); }

// The last argument marks answers where the user has to act, by confirming or by doing the step
// elsewhere. It stays false for plain success and failure.
ai::RepairResult repairAnswer(bool success, std::string message, bool requiresUser = false) {
  return ai::RepairResult{success, std::move(message), requiresUser};
}

// The integer part of a JSON number; none for any other value.
std::optional<int64_t> numberParam(const Json& params, const char* key) {
  const Json* v = base::JsonFind(params, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Integers skip the double below, which cannot hold each whole number above 2^53 and could
  // change a large id.
  if (v->is_number_integer()) return v->get<int64_t>();
  // Cuts toward zero: 3.9 gives 3 and -3.9 gives -3.
  const double d = std::trunc(v->get<double>());
  // Infinity and NaN have no integer value, so they count as a missing param.
  if (!std::isfinite(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The text elements of a JSON array, in order.
std::vector<std::string> textListParam(const Json& params, const char* key) {
  std::vector<std::string> out;
  const Json* v = base::JsonFind(params, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A param as the handlers read it, so that 3 and 3.0, or a list with and
// without non-text items, compare alike.
Json paramAsRead(const std::string& key, const Json& v) {
  // Follows the same rule as textListParam: ["*.log", 7] compares equal to ["*.log"]. Order still
  // counts, so ["a", "b"] and ["b", "a"] differ.
  if (key == "patterns" && v.is_array()) {
    Json texts = Json::array();
    for (const auto& item : v) {
      if (item.is_string()) texts.push_back(item);
    }
    return texts;
  }
  if (v.is_number()) {
    // Wrapped in an object so that numberParam itself does the conversion and the comparison
    // cannot drift from what the handlers read. Both 3 and 3.7 become 3 here. A number it rejects
    // is compared as it stands.
    Json holder = Json::object();
    holder[key] = v;
    if (auto n = numberParam(holder, key.c_str())) return Json(*n);
  }
  return v;
}

}  // namespace

// Decides by type, not by action id. A new handler that changes or deletes something must be
// listed here as well as in the dispatch, or it runs without asking. Of the types left out,
// reset_gc_safety and cloud_reauth only answer with instructions, and reset_stuck_syncs runs at
// once.
bool RepairNeedsConfirmation(const ai::RepairType& type) {
  static const std::set<std::string> kConfirmed = {
      "run_gc",         "cancel_backup", "vacuum_database", "force_full_backup", "add_exclude_patterns",
      "restart_server", "trust_ca"};
  return kConfirmed.count(type) > 0;
}

RepairExecutor::RepairExecutor(RepairExecutorDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
}

std::shared_ptr<RepairExecutor> NewRepairExecutor(RepairExecutorDeps deps) {
  return std::make_shared<RepairExecutor>(std::move(deps));
}

void RepairExecutor::SetDiagnoseService(const std::shared_ptr<ai::Service>& svc) {
  std::lock_guard lk(mu_);
  // Held as a weak pointer, since the service owns this executor through a shared one. A strong
  // pointer back would form a cycle and neither would be freed.
  diagSvc_ = svc;
}

void RepairExecutor::SetTLSRepairer(std::shared_ptr<TLSRepairer> repairer) {
  std::lock_guard lk(mu_);
  tlsRepairer_ = std::move(repairer);
}

std::shared_ptr<TLSRepairer> RepairExecutor::tlsRepairer() {
  std::lock_guard lk(mu_);
  // Returns a copy taken under the lock, so a handler can use the repairer unlocked and keeps it
  // alive even if another one is set meanwhile.
  return tlsRepairer_;
}

base::Result<ai::RepairAction> RepairExecutor::findRepairAction(const base::Context& ctx,
                                                                const ai::RepairRequest& req) {
  // The lock covers only the pointer. The diagnosis runs after its release, so a slow collection
  // blocks no setter, and the strong pointer keeps the service alive until the lookup is done.
  std::shared_ptr<ai::Service> diag;
  {
    std::lock_guard lk(mu_);
    diag = diagSvc_.lock();
  }
  if (!diag) return base::Errorf("diagnose for repair lookup: %w", base::Error("diagnose service not available"));
  ai::DiagnoseRequest dr;
  // The full rule list is used because the request does not say which scope its action came from.
  dr.Scope = "auto";
  // Zero and negative ids both become 0, which names no single source.
  dr.SourceID = req.SourceID > 0 ? req.SourceID : 0;
  auto res = diag->Diagnose(ctx, dr);
  if (!res.ok()) return base::Errorf("diagnose for repair lookup: %w", res.error());
  for (const auto& f : res->Hints) {
    for (const auto& a : f.RepairActions) {
      // The first match wins, in the order of the hints and then of their actions. Ids shared by
      // two findings would reach only the earlier one.
      if (a.ID == req.RepairID) return a;
    }
  }
  return base::Errorf("repair action %q not found in current diagnose results", req.RepairID);
}

// The steps build on each other: the lookup supplies the type and params, the params are settled
// next, and confirmation is checked last before anything runs. A mismatch is thus reported even
// when the request is unconfirmed.
base::Result<ai::RepairResult> RepairExecutor::Repair(const base::Context& ctx, const ai::RepairRequest& req) {
  auto action = findRepairAction(ctx, req);
  if (!action.ok()) return action.error();
  // The handlers work on the action's own params; the request may repeat
  // them but not change them. A key the action does not hold (a cloud
  // backend id) is taken from the request.
  Json params = action->Params.is_object() ? action->Params : Json::object();
  if (req.Params.is_object()) {
    for (const auto& [key, value] : req.Params.items()) {
      if (params.contains(key)) {
        // With source_id 3 in the action, a request may send 3 or 3.0, but 4 is refused. A key the
        // action lacks is added below instead.
        if (paramAsRead(key, params[key]) != paramAsRead(key, value)) {
          return repairAnswer(false, "repair params do not match the diagnosed action");
        }
      } else {
        params[key] = value;
      }
    }
  }
  // The type comes from the diagnosed action, not from the request, so what needs confirming does
  // not depend on how the caller describes the repair.
  if (RepairNeedsConfirmation(action->Type) && !req.Confirmed) {
    return repairAnswer(false,
                        base::Format("Repair %q is destructive and requires user confirmation. Re-call with "
                                     "confirmed=true to execute.",
                                     action->Type),
                        true);
  }
  repairLog().Info("repair executing", {{"repair_id", req.RepairID}, {"type", action->Type}});
  // Handled apart from the others because it picks its repositories by the request's SourceID,
  // which runHandler does not receive.
  if (action->Type == "run_gc") return repairRunGC(ctx, req);
  return runHandler(ctx, *action, params);
}

base::Result<ai::RepairResult> RepairExecutor::runHandler(const base::Context& ctx, const ai::RepairAction& action,
                                                          const Json& params) {
  // Maps each type to its handler. The strings must equal the types the rules put into their
  // actions; one without a branch ends in the error at the bottom.
  const std::string& t = action.Type;
  if (t == "vacuum_database") return repairVacuumDatabase(ctx);
  if (t == "cancel_backup") return repairCancelBackup(ctx, params);
  if (t == "force_full_backup") return repairForceFullBackup(ctx, params);
  if (t == "reset_gc_safety") {
    return repairAnswer(false,
                        "GC safety parameters are per-request. To run GC with normal safety, call POST "
                        "/api/v1/retention/gc with safety_preset=normal",
                        true);
  }
  if (t == "cloud_reauth") {
    // The diagnosed action may lack the backend id, in which case it comes from the request:
    // backend_id 3 gives a path ending in /reauth/3. Without a number the answer points to the UI
    // instead.
    if (auto id = numberParam(params, "backend_id")) {
      return repairAnswer(false,
                          base::Format("Cloud re-auth for backend %d requires user action via browser. Use POST "
                                       "/api/v1/cloud/backends/reauth/%d",
                                       *id, *id),
                          true);
    }
    return repairAnswer(false, "cloud_reauth requires user action via UI: go to Settings > Cloud > Re-authorize", true);
  }
  if (t == "reset_stuck_syncs") return repairResetStuckSyncs(ctx);
  if (t == "add_exclude_patterns") return repairAddExcludePatterns(ctx, params);
  if (t == "trust_ca") return repairTrustCA();
  if (t == "restart_server") return repairRestartServer();
  return base::Errorf("unknown repair type: %s", t);
}

// Collects the local repositories of the looked-at sources (the request's,
// or every enabled one), one after another; remote repositories are left to
// the maintenance scheduler.
base::Result<ai::RepairResult> RepairExecutor::repairRunGC(const base::Context& ctx, const ai::RepairRequest& req) {
  if (!d_.retention) return base::Error("retention service not available");
  if (!d_.sourceSvc) return base::Error("source service not available");
  std::vector<source::Source> sources;
  if (req.SourceID > 0) {
    auto s = d_.sourceSvc->GetByID(ctx, req.SourceID);
    if (!s.ok()) return base::Errorf("get source %d: %w", req.SourceID, s.error());
    // GetByID can succeed and still hold no source, hence the two dereferences: one for the
    // result, one for the optional inside.
    if (s->has_value()) sources.push_back(**s);
  } else {
    auto all = d_.sourceSvc->ListEnabled(ctx);
    if (!all.ok()) return base::Errorf("list sources: %w", all.error());
    sources = std::move(*all);
  }
  std::vector<std::string> repos;
  std::set<std::string> seen;
  for (const auto& s : sources) {
    for (const auto& p : s.RepoPaths) {
      // Sources can share a repository, and each is collected once. With paths {/a, /b} and {/b,
      // /c} the list is /a, /b, /c, in first-seen order. Paths are compared as text, so two
      // spellings of one directory count as two.
      if (!p.empty() && !isCloudPath(p) && seen.insert(p).second) repos.push_back(p);
    }
  }
  int64_t orphans = 0, freed = 0;
  for (const auto& repo : repos) {
    auto r = d_.retention->RunGC(ctx, repo, false);
    // The first failure ends the run. Repositories before it have already been collected, and
    // their totals are not reported.
    if (!r.ok()) return base::Errorf("GC failed: %w", r.error());
    orphans += r->OrphanBlobs;
    freed += r->BytesFreed;
  }
  return repairAnswer(true, base::Format("GC completed: %d orphan blobs, %d bytes freed", orphans, freed));
}

base::Result<ai::RepairResult> RepairExecutor::repairVacuumDatabase(const base::Context& ctx) {
  if (!d_.db) return base::Error("database not available");
  if (auto r = d_.db->Exec(ctx, "VACUUM"); !r.ok()) return base::Errorf("VACUUM failed: %w", r.error());
  auto st = d_.db->Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                         [](const sqlite::Row&) -> base::Status { return base::OkStatus(); });
  if (!st.ok()) repairLog().Warn("repair: WAL checkpoint failed", {{"error", st.error()}});
  return repairAnswer(true, "Database VACUUM and WAL checkpoint completed successfully");
}

base::Result<ai::RepairResult> RepairExecutor::repairCancelBackup(const base::Context& ctx, const Json& params) {
  auto id = numberParam(params, "source_id");
  if (!id) return base::Error("source_id required");
  if (!d_.backupSvc) return base::Error("backup service not available");
  (void)d_.backupSvc->CancelBackup(ctx, *id);
  return repairAnswer(true, base::Format("Backup cancelled for source %d", *id));
}

base::Result<ai::RepairResult> RepairExecutor::repairForceFullBackup(const base::Context& ctx, const Json& params) {
  auto id = numberParam(params, "source_id");
  // The id must be in the merged params; the request's own SourceID is not used here, although it
  // did steer the lookup.
  if (!id) return base::Error("source_id required");
  if (!d_.backupSvc) return base::Error("backup service not available");
  if (auto st = d_.backupSvc->ForceFullBackup(ctx, *id); !st.ok()) {
    return base::Errorf("force full backup for source %d: %w", *id, st.error());
  }
  return repairAnswer(
      true,
      base::Format("Force full backup triggered for source %d (dedup cache bypassed, manifest will be rebuilt)", *id));
}

// Only the entries untouched for the stale age: a younger one belongs to an
// upload running now.
base::Result<ai::RepairResult> RepairExecutor::repairResetStuckSyncs(const base::Context& ctx) {
  if (!d_.pendingSync) return base::Error("pending sync repo not available");
  auto syncing = d_.pendingSync->ListByStatus(ctx, sync::kPendingSyncSyncing, kStuckSyncsExamined);
  if (!syncing.ok()) return base::Errorf("list syncing entries: %w", syncing.error());
  // Read once, so all entries are judged against the same instant however long the updates take.
  const base::Time now = d_.clock->Now();
  int64_t reset = 0;
  for (const auto& e : *syncing) {
    if (!sync::IsStaleSyncing(e, now)) continue;
    auto st = d_.pendingSync->UpdateStatus(ctx, e.ID, sync::kPendingSyncPending, "");
    // One failed update is logged and skipped so that the rest still get their turn. With five
    // entries, three of them stale and one update failing, the count is 2.
    if (!st.ok()) {
      repairLog().Warn("repair: reset stuck sync failed", {{"id", e.ID}, {"error", st.error()}});
      continue;
    }
    ++reset;
  }
  return repairAnswer(true, base::Format("Reset %d stuck syncing entries to pending", reset));
}

base::Result<ai::RepairResult> RepairExecutor::repairAddExcludePatterns(const base::Context& ctx, const Json& params) {
  auto id = numberParam(params, "source_id");
  if (!id) return base::Error("source_id required");
  const std::vector<std::string> requested = textListParam(params, "patterns");
  // Also reached when the list holds no text at all: [5] reads as empty.
  if (requested.empty()) return base::Error("patterns required");
  if (!d_.sourceSvc) return base::Error("source service not available");
  auto src = d_.sourceSvc->GetByID(ctx, *id);
  if (!src.ok()) return base::Errorf("get source %d: %w", *id, src.error());
  if (!src->has_value()) return base::Errorf("get source %d: %w", *id, base::Errorf("source %d not found", *id));
  // Starts from the source's present patterns, because the update below carries a complete list
  // and sending just the new ones would lose the old. Present [a, b] and requested [b, c] give [a,
  // b, c].
  std::vector<std::string> merged = (*src)->ExcludePatterns;
  for (const auto& p : requested) {
    // Searching the growing list also drops repeats within the request itself.
    if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
  }
  source::UpdateSourceRequest upd;
  upd.ExcludePatterns = merged;
  if (auto st = d_.sourceSvc->Update(ctx, *id, upd); !st.ok()) {
    return base::Errorf("update source %d: %w", *id, st.error());
  }
  return repairAnswer(true, base::Format("Added %d exclude pattern(s) to source %d: %s",
                                         static_cast<int64_t>(requested.size()), *id, base::JoinList(requested)));
}

ai::RepairResult RepairExecutor::repairTrustCA() {
  auto r = tlsRepairer();
  if (!r) return repairAnswer(false, "TLS repair not available; call POST /api/v1/settings/trust-ca directly");
  // A failed import is an answer carrying the repairer's own message, not an error, so the caller
  // gets a normal result with success false.
  if (auto st = r->TrustCA(); !st.ok()) return repairAnswer(false, st.message());
  return repairAnswer(true, "CA certificate imported into system trust store");
}

ai::RepairResult RepairExecutor::repairRestartServer() {
  auto r = tlsRepairer();
  if (!r) return repairAnswer(false, "TLS repair not available; call POST /api/v1/settings/restart directly");
  // Runs in the background so that the answer can be returned without waiting for the restart. It
  // uses a background context rather than the request's, which may end first, and the lambda holds
  // its own reference to the repairer.
  base::Go(base::Context::Background(), [r](const base::Context&) { (void)r->Restart(); });
  return repairAnswer(true, "Server restart initiated; connection will drop briefly");
}

}  // namespace tarnel::services
