/*
 * Serves the pin and note routes by turning requests into calls on the services held in d_ and
 * their results into JSON or an error answer. The pin and sync handlers validate the request
 * before they look for their service, so a malformed request gets its 400 even where the service
 * is absent. Each failed check writes the answer itself, and the handler has to return at once so
 * that no second one follows. Longer calls run under a time-limited context that is cancelled as
 * soon as the work returns.
 */
#include "pkg/api/maintenance/note_endpoints.h"

#include <optional>
#include <string>
#include <vector>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/services/sync/note_sync_service.h"

namespace tarnel::api {

namespace {

// Replaces the note's content and pushed files by a title and a count. Source and author keys are
// left out when empty, and the order of the assignments is the order of the keys in the answer.
base::Json NoteSummaryJson(const snapshot::SnapshotNote& n) {
  base::Json j = base::Json::object();
  j["source_id"] = n.SourceID;
  j["repo_path"] = n.RepoPath;
  j["snapshot_time"] = n.SnapshotTime;
  if (!n.Source.empty()) j["source"] = n.Source;
  j["created_at"] = n.CreatedAt;
  if (!n.AuthorDeviceID.empty()) j["author_device_id"] = n.AuthorDeviceID;
  if (!n.AuthorName.empty()) j["author_name"] = n.AuthorName;
  j["title"] = std::string(noteTitle(n.Content));
  j["file_count"] = noteFileCount(n.PushedFiles);
  return j;
}

}  // namespace

// Without a line feed, find gives npos and substr returns the whole content; "\nstarts empty"
// gives an empty title. The view points into the content, so it must not outlive it.
std::string_view noteTitle(std::string_view content) { return content.substr(0, content.find('\n')); }

int64_t noteFileCount(std::string_view pushedFiles) {
  if (pushedFiles.empty()) return 0;
  // Valid JSON that is not an array, like text that does not parse, falls through to the line
  // count: "[not json" counts as one line.
  if (auto j = base::JsonParse(pushedFiles); j.ok() && j->is_array()) return static_cast<int64_t>(j->size());
  int64_t n = 0;
  while (true) {
    const size_t lf = pushedFiles.find('\n');
    // On the last piece lf is npos and substr takes all that is left. "a\n\n  b  \n" splits into
    // "a", "", "  b  " and "", of which two are not blank.
    if (!base::TrimSpace(pushedFiles.substr(0, lf)).empty()) ++n;
    // Has to leave before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (lf == std::string_view::npos) break;
    pushedFiles.remove_prefix(lf + 1);
  }
  return n;
}

NoteEndpoints::NoteEndpoints(NoteDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
}

// On false the 503 has already been written, so the caller only returns.
bool NoteEndpoints::available(http::ResponseWriter& w) {
  if (d_.snapshots) return true;
  writeError(w, 503, "service_unavailable", "Snapshot service not available");
  return false;
}

void NoteEndpoints::handlePins(http::ResponseWriter& w, http::Request& r) {
  // An absent source_id and one that is not a number, such as "abc", both arrive as 0 and get the
  // same 400.
  const int64_t sourceID = int64FromQuery(r, "source_id");
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (!available(w)) return;
  auto pins = d_.snapshots->ListPins(r.ctx, sourceID, r.Query("repo"));
  if (!pins.ok()) {
    writeError(w, 500, "internal_error", pins.error().message());
    return;
  }
  base::Json a = base::Json::array();
  for (const auto& p : *pins) a.push_back(snapshot::ToJson(p));
  writeJSON(w, 200, a);
}

void NoteEndpoints::handlePinCreate(http::ResponseWriter& w, http::Request& r) {
  // POST only: a pin keeps retention from a snapshot, and a page that can
  // make a cross-site GET must not change that.
  if (!maintenance::requireMethod(w, r, "POST", "Use POST")) return;
  snapshot::Pin pin;
  auto body = parseJSONBody(r);
  // The chain is checked once at its end. A key of the wrong type, such as snapshot_time as "500",
  // fails it, while an absent key leaves the field at its default for the zero check below.
  if (!body.ok() || !jsonrec::Reader(*body)
                         .Get("source_id", &pin.SourceID)
                         .Get("repo_path", &pin.RepoPath)
                         .Get("snapshot_time", &pin.SnapshotTime)
                         .Get("note", &pin.Note)
                         .ok()) {
    writeError(w, 400, "bad_request", "invalid request body");
    return;
  }
  // Zero stands for missing. repo_path and note are optional and may be empty.
  if (pin.SourceID == 0 || pin.SnapshotTime == 0) {
    writeError(w, 400, "bad_request", "source_id and snapshot_time are required");
    return;
  }
  if (!available(w)) return;
  if (auto st = d_.snapshots->Pin(r.ctx, pin.SourceID, pin.RepoPath, pin.SnapshotTime, pin.Note); !st.ok()) {
    writeError(w, 500, "internal_error", "create pin: " + st.message());
    return;
  }
  // Pin returns only a status, so the created_at of the answer is read from this handler's clock
  // after the store has succeeded.
  pin.CreatedAt = d_.clock->Now().UnixMicro();
  writeJSON(w, 201, snapshot::ToJson(pin));
}

void NoteEndpoints::handlePinDelete(http::ResponseWriter& w, http::Request& r) {
  // POST or DELETE only, for the same reason as the creation.
  if (r.method != "POST" && r.method != "DELETE") {
    writeError(w, 405, "method_not_allowed", "Use POST or DELETE");
    return;
  }
  // The pin is named in the query for both methods; a POST body is not read.
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const int64_t snapshotTime = int64FromQuery(r, "snapshot_time");
  if (sourceID == 0 || snapshotTime == 0) {
    writeError(w, 400, "bad_request", "source_id and snapshot_time are required");
    return;
  }
  if (!available(w)) return;
  if (auto st = d_.snapshots->Unpin(r.ctx, sourceID, r.Query("repo_path"), snapshotTime); !st.ok()) {
    writeError(w, 500, "internal_error", "delete pin: " + st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

// The method picks the action: PATCH relabels note sources, POST restores notes, and every other
// method lists them. The source_id comes from the query in all three cases.
void NoteEndpoints::handleNotes(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (r.method == "PATCH") {
    std::string oldSource, newSource;
    auto body = parseJSONBody(r);
    // Folds an undecodable body and a key of the wrong type into one status, so both get the same
    // 400 with the reason attached.
    base::Status st = body.ok() ? base::OkStatus() : base::Status(body.error());
    if (st.ok()) st = jsonrec::Reader(*body).Get("old_source", &oldSource).Get("new_source", &newSource).status();
    if (!st.ok()) {
      writeError(w, 400, "bad_request", "Invalid JSON: " + st.message());
      return;
    }
    if (!available(w)) return;
    auto n = d_.snapshots->UpdateNoteSource(r.ctx, sourceID, oldSource, newSource);
    if (!n.ok()) {
      writeError(w, 500, "internal_error", n.error().message());
      return;
    }
    writeJSON(w, 200, base::Json{{"updated", *n}});
    return;
  }
  if (r.method == "POST") {
    // The restore runs through its own function and does not touch d_.snapshots, which is why
    // available is not asked here.
    if (!d_.restoreNotes) {
      writeError(w, 503, "service_unavailable", "Snapshot service not available");
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
    auto n = d_.restoreNotes(ctx, sourceID);
    // Cancelled before the result is examined, so the success and the error path both release the
    // timeout.
    cancel();
    if (!n.ok()) {
      writeError(w, 500, "internal_error", n.error().message());
      return;
    }
    writeJSON(w, 200, base::Json{{"imported", n->imported}, {"updated", n->updated}});
    return;
  }
  if (!available(w)) return;
  std::optional<int64_t> snapshotTime;
  const bool summary = r.Query("summary") == "1";
  // The summary view ignores snapshot_time entirely, so even a malformed value is not refused
  // there. Otherwise the whole text has to be a number: "1.5" gives 400.
  if (const std::string t = r.Query("snapshot_time"); !summary && !t.empty()) {
    snapshotTime = parseBase10(t);
    if (!snapshotTime) {
      writeError(w, 400, "bad_request", "invalid snapshot_time");
      return;
    }
  }
  auto notes = d_.snapshots->ListNotes(r.ctx, sourceID);
  if (!notes.ok()) {
    writeError(w, 500, "internal_error", notes.error().message());
    return;
  }
  const std::string repoPath = r.Query("repo_path");
  base::Json a = base::Json::array();
  for (const auto& n : *notes) {
    if (summary) {
      a.push_back(NoteSummaryJson(n));
      continue;
    }
    // repo_path only narrows a snapshot_time match and filters nothing by itself. With notes at
    // time 100 in /a and /b, snapshot_time=100 keeps both, and adding repo_path=/b keeps one.
    if (snapshotTime && (n.SnapshotTime != *snapshotTime || (!repoPath.empty() && n.RepoPath != repoPath))) continue;
    a.push_back(snapshot::ToJson(n));
  }
  writeJSON(w, 200, a);
}

void NoteEndpoints::handleCleanupOrphanedNotes(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "method not allowed")) return;
  // Absent means every source, so an unreadable value has to be refused: read as absent, "x" would
  // start a clean-up of all sources.
  std::optional<int64_t> sourceID;
  if (const std::string raw = r.Query("source_id"); !raw.empty()) {
    sourceID = parseBase10(raw);
    if (!sourceID) {
      writeError(w, 400, "invalid_source_id", "invalid source_id");
      return;
    }
  }
  if (!d_.retention) {
    writeError(w, 503, "service_unavailable", "Retention service not available");
    return;
  }
  // One limit of 30 seconds covers the whole request; in the walk over all sources they share it.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
  if (sourceID) {
    auto n = d_.retention->CleanupOrphanedNotes(ctx, *sourceID);
    cancel();
    if (!n.ok()) {
      writeError(w, 500, "internal_error", n.error().message());
      return;
    }
    writeJSON(w, 200, base::Json{{"source_id", *sourceID}, {"cleaned", *n}});
    return;
  }
  // Needed only for the walk, so a clean-up of one named source works without the source service.
  if (!d_.sources) {
    cancel();
    writeError(w, 503, "service_unavailable", "Source service not available");
    return;
  }
  auto sources = d_.sources->List(ctx);
  if (!sources.ok()) {
    cancel();
    writeError(w, 500, "internal_error", sources.error().message());
    return;
  }
  int64_t total = 0;
  for (const auto& s : *sources) {
    // A source whose clean-up fails adds nothing and does not stop the walk; the answer is then
    // still 200 with the total of the others.
    if (auto n = d_.retention->CleanupOrphanedNotes(ctx, s.ID); n.ok()) total += *n;
  }
  cancel();
  writeJSON(w, 200, base::Json{{"cleaned", total}});
}

void NoteEndpoints::handleNoteSync(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "method not allowed")) return;
  int64_t sourceID = 0;
  std::string cloudRepoPath;
  auto body = parseJSONBody(r);
  base::Status st = body.ok() ? base::OkStatus() : base::Status(body.error());
  if (st.ok()) st = jsonrec::Reader(*body).Get("source_id", &sourceID).Get("cloud_repo_path", &cloudRepoPath).status();
  if (!st.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON: " + st.message());
    return;
  }
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (cloudRepoPath.empty()) {
    writeError(w, 400, "bad_request", "cloud_repo_path is required");
    return;
  }
  // The local shared pointer keeps the synchroniser alive for the whole call, whatever happens to
  // the field it was read from.
  auto syncer = maintenance::readLate(d_.noteSync);
  if (!syncer) {
    writeError(w, 503, "service_unavailable", "Note sync service not available");
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(60));
  auto res = syncer->SyncNotes(ctx, sourceID, cloudRepoPath);
  cancel();
  if (!res.ok()) {
    // The code sync_failed sets a failed exchange apart from the internal_error of the other
    // handlers.
    writeError(w, 500, "sync_failed", res.error().message());
    return;
  }
  writeJSON(w, 200, base::Json{{"pushed", res->Pushed}, {"pulled", res->Pulled}});
}

}  // namespace tarnel::api
