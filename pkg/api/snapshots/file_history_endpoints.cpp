// The file history family's endpoints (see file_history_endpoints.h).
#include "pkg/api/snapshots/file_history_endpoints.h"

#include <chrono>

#include "pkg/api/request_helpers.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/listing.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::api {

namespace {

// Answers questions about one file across snapshots (its versions, its content at a time, the
// difference between two times), starts a restore of it, and lists or searches a snapshot's
// folders. Each handler checks its input first, then that the service it needs is configured, and
// only then calls it, so a bad request gets a 400 even when the service is absent. Errors from the
// service are mostly logged in detail and answered with a fixed message. Times are held in
// microseconds for the file lookups and divided by 1000 where content is answered. The deadline
// below bounds each content read.
constexpr auto kReadDeadline = std::chrono::minutes(5);

void fileHistoryUnavailable(http::ResponseWriter& w) {
  writeError(w, 503, "service_unavailable", "service unavailable");
}

void writeTooLarge(http::ResponseWriter& w) {
  writeError(w, 413, "too_large", "file too large for inline content (max 10MB)");
}

// The source and path every history route requires; false once the 400 is
// written.
bool requireSourceAndPath(http::ResponseWriter& w, int64_t source_id, const std::string& path) {
  if (source_id != 0 && !path.empty()) return true;
  writeError(w, 400, "bad_request", "source_id and path are required");
  return false;
}

// The timeout is derived from the request's context, so the read ends at whichever comes first,
// the request's own cancellation or the deadline. cancel is called on success and failure alike,
// to release the timer.
base::Result<base::Bytes> readContent(snapshot::Service& svc, const base::Context& parent, int64_t source_id,
                                      const std::string& repo, int64_t t, const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(parent, kReadDeadline);
  auto content = svc.ReadFileContent(ctx, source_id, repo, t, path);
  cancel();
  return content;
}

// The last guard on size, and the only one that measures the bytes really read; the earlier checks
// rely on listed sizes, which may be absent. A file of exactly kMaxInlineContent still passes.
// Content goes out as Base64 because a JSON string cannot carry arbitrary bytes.
void writeContent(http::ResponseWriter& w, int64_t source_id, const std::string& path, int64_t time_ms, int64_t size,
                  const std::string& hash, const base::Bytes& content) {
  if (static_cast<int64_t>(content.size()) > kMaxInlineContent) return writeTooLarge(w);
  base::Json j = base::Json::object();
  j["source_id"] = source_id;
  j["path"] = path;
  j["snapshot_time"] = time_ms;
  j["size"] = size;
  j["hash"] = hash;
  j["content"] = base::Base64Encode(content);
  writeJSON(w, 200, j);
}

}  // namespace

void FileHistoryEndpoints::History(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const std::string path = r.Query("path");
  if (!requireSourceAndPath(w, sourceID, path)) return;
  if (!d_.snapshots) return fileHistoryUnavailable(w);
  auto history = d_.snapshots->GetFileHistory(r.ctx, sourceID, r.Query("repo"), path);
  if (!history.ok()) {
    base::Log().Error("get file history", {{"component", "api"}, {"source_id", sourceID}, {"error", history.error()}});
    return writeError(w, 500, "internal_error", "get file history failed");
  }
  // Starting from an array makes a file without versions answer [] and not null.
  base::Json out = base::Json::array();
  for (const auto& e : *history) out.push_back(snapshot::ToJson(e.ToMS()));
  writeJSON(w, 200, out);
}

// Finds content in one of two ways: straight from the snapshot at t, or through the recorded
// version in force at t. The direct way is taken on from_manifest, and also as a fallback when no
// version can be found. It has no recorded hash, so it answers an empty one.
void FileHistoryEndpoints::HistoryContent(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const std::string path = r.Query("path");
  if (!requireSourceAndPath(w, sourceID, path)) return;
  if (!d_.snapshots) return fileHistoryUnavailable(w);
  auto& svc = *d_.snapshots;
  const std::string repo = r.Query("repo");
  const int64_t t = toSnapshotMicros(int64FromQuery(r, "snapshot"));

  // The manifest lists the size: a file too large to answer inline is
  // refused before any of its content is read.
  if (t > 0) {
    auto listed = svc.GetFileEntry(r.ctx, sourceID, repo, t, path);
    // A failed lookup or a missing entry is not an error here; the request goes on, and the later
    // steps decide the answer.
    if (listed.ok() && listed->has_value() && (*listed)->Size > kMaxInlineContent) return writeTooLarge(w);
  }

  if (flagFromQuery(r, "from_manifest") && t > 0) {
    auto content = readContent(svc, r.ctx, sourceID, repo, t, path);
    if (!content.ok()) {
      base::Log().Warn("history: read file content failed",
                       {{"component", "api"}, {"source_id", sourceID}, {"error", content.error()}});
      return writeError(w, 404, "not_found", "File not found in snapshot");
    }
    return writeContent(w, sourceID, path, t / 1000, static_cast<int64_t>(content->size()), "", *content);
  }

  auto version = svc.GetFileVersionAt(r.ctx, sourceID, repo, path, t);
  if (!version.ok()) {
    if (t > 0) {
      // The version lookup can fail although the snapshot holds the file, so the snapshot itself
      // is tried before answering 404. Without a positive t there is no snapshot to try.
      if (auto content = readContent(svc, r.ctx, sourceID, repo, t, path); content.ok()) {
        return writeContent(w, sourceID, path, t / 1000, static_cast<int64_t>(content->size()), "", *content);
      }
    }
    return writeError(w, 404, "not_found", "file version not found");
  }
  // A deletion is a version of its own with no content to return, so it answers like a missing
  // one.
  if (version->IsDeleted) return writeError(w, 404, "not_found", "file version not found");
  if (version->Size > kMaxInlineContent) return writeTooLarge(w);
  // The content is read from the snapshot where this version first appeared, not from the one
  // asked for; t serves when no first appearance is recorded.
  const int64_t at = version->FirstSeen != 0 ? version->FirstSeen : t;
  auto content = readContent(svc, r.ctx, sourceID, repo, at, path);
  if (!content.ok()) {
    base::Log().Error("history: read file content",
                      {{"component", "api"}, {"source_id", sourceID}, {"error", content.error()}});
    // A version is on record at this point, so a failed read is a server error and not a 404 as
    // above.
    return writeError(w, 500, "read_content_failed", "read file content failed");
  }
  writeContent(w, sourceID, path, version->FirstSeen / 1000, version->Size, version->ContentHash, *content);
}

void FileHistoryEndpoints::HistoryDiff(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const std::string path = r.Query("path");
  if (!requireSourceAndPath(w, sourceID, path)) return;
  if (!d_.snapshots) return fileHistoryUnavailable(w);
  const std::string repo = r.Query("repo");
  const int64_t o = toSnapshotMicros(int64FromQuery(r, "old_snapshot"));
  const int64_t n = toSnapshotMicros(int64FromQuery(r, "new_snapshot"));
  auto oldV = d_.snapshots->GetFileEntry(r.ctx, sourceID, repo, o, path);
  if (!oldV.ok()) {
    base::Log().Error("get file entry", {{"component", "api"}, {"source_id", sourceID}, {"error", oldV.error()}});
    return writeError(w, 500, "internal_error", "get file entry failed");
  }
  auto newV = d_.snapshots->GetFileEntry(r.ctx, sourceID, repo, n, path);
  if (!newV.ok()) {
    base::Log().Error("get file entry", {{"component", "api"}, {"source_id", sourceID}, {"error", newV.error()}});
    return writeError(w, 500, "internal_error", "get file entry failed");
  }
  // Both lookups succeeded, but either may have found nothing. The double dereference below is
  // valid only after this check.
  if (!oldV->has_value() || !newV->has_value()) {
    return writeError(w, 404, "not_found", "one or both snapshot versions not found");
  }
  const auto& a = **oldV;
  const auto& b = **newV;
  // The hashes give the first answer, and a change in the deleted flag overrides it, even when the
  // hashes are equal. If both entries are deleted, or neither is, the hash result stands.
  std::string diffType = a.ContentHash == b.ContentHash ? "unchanged" : "modified";
  if (b.IsDeleted && !a.IsDeleted) diffType = "deleted";
  if (!b.IsDeleted && a.IsDeleted) diffType = "restored";
  base::Json j = base::Json::object();
  j["source_id"] = sourceID;
  j["path"] = path;
  j["diff_type"] = diffType;
  j["old"] = snapshot::ToJson(a);
  j["new"] = snapshot::ToJson(b);
  // New minus old, so a file that shrank from 100 to 40 bytes gives -60.
  j["size_delta"] = b.Size - a.Size;
  writeJSON(w, 200, j);
}

void FileHistoryEndpoints::HistoryRestore(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto body = parseJSONBody(r);
  int64_t sourceID = 0, seconds = 0;
  std::string path, dest;
  if (!body.ok() || !body->is_object() || !base::JsonGet(*body, "source_id", &sourceID).ok() ||
      !base::JsonGet(*body, "path", &path).ok() || !base::JsonGet(*body, "snapshot", &seconds).ok() ||
      !base::JsonGet(*body, "dest", &dest).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  if (!requireSourceAndPath(w, sourceID, path)) return;
  // The default is filled in before validation, so a path used as its own destination passes
  // through the same check as one given by the caller.
  if (dest.empty()) dest = path;
  if (auto st = restore::ValidateRestoreDestPath(dest); !st.ok()) {
    return writeError(w, 400, "bad_request", st.message());
  }
  if (!d_.restores) return fileHistoryUnavailable(w);
  restore::RestoreRequest req;
  req.SourceID = sourceID;
  // Seconds to microseconds: 1700000000 becomes 1700000000000000. The value comes from the client,
  // and saturating keeps a huge one at the limit where a plain product would overflow, which is
  // undefined for signed integers.
  req.SnapshotTime = base::SaturatingMul(seconds, int64_t{1000000});
  req.DestPath = dest;
  req.Mode = "file";
  req.RelPaths = {path};
  auto task = d_.restores->StartTask(r.ctx, req);
  // The service can still refuse a destination that passed the check above. That is the caller's
  // mistake, so it must be told apart before the general 500 below.
  if (!task.ok() && base::Is(task.error(), restore::ErrDestinationRefused)) {
    return writeError(w, 400, "bad_request", task.error().message());
  }
  if (!task.ok()) {
    base::Log().Error("start restore task", {{"component", "api"}, {"source_id", sourceID}, {"error", task.error()}});
    return writeError(w, 500, "internal_error", "start restore task failed");
  }
  base::Json j = base::Json::object();
  j["task_id"] = task->ID;
  j["status"] = task->Status;
  // 202, because the task has only been started; the caller gets its id and its status at this
  // moment.
  writeJSON(w, 202, j);
}

void FileHistoryEndpoints::Files(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  if (sourceID == 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (!d_.snapshots) return fileHistoryUnavailable(w);
  int64_t limit = int64FromQuery(r, "limit");
  // A missing, zero or negative limit becomes 100, and 900 becomes 500, so one request cannot ask
  // for an unbounded page.
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  const int64_t offset = std::max<int64_t>(int64FromQuery(r, "offset"), 0);
  const std::string q = r.Query("q");
  // A placeholder, since the result needs a value before the branches; both of them overwrite it.
  base::Result<snapshot::DirectoryPage> page = base::Error("unset");
  // A non-empty q selects the search, and dir is then not used at all. Both branches give the same
  // page type, so the error handling and encoding below serve both.
  if (!q.empty()) {
    snapshot::SearchRequest req;
    req.SourceID = sourceID;
    req.RepoPath = r.Query("repo");
    req.SnapshotTime = int64FromQuery(r, "snapshot");
    req.Query = q;
    req.Limit = limit;
    req.Offset = offset;
    page = d_.snapshots->SearchDirectory(r.ctx, req);
  } else {
    snapshot::BrowseRequest req;
    req.SourceID = sourceID;
    req.RepoPath = r.Query("repo");
    req.SnapshotTime = int64FromQuery(r, "snapshot");
    req.DirPath = r.Query("dir");
    req.Limit = limit;
    req.Offset = offset;
    page = d_.snapshots->BrowseDirectory(r.ctx, req);
  }
  if (!page.ok()) {
    base::Log().Error(q.empty() ? "browse directory" : "search directory",
                      {{"component", "api"}, {"source_id", sourceID}, {"error", page.error()}});
    return writeError(w, 500, "internal_error", "list snapshot folder failed");
  }
  // A page of a cached folder listing is written from the listing's
  // encoded text.
  writeJSONText(w, 200, snapshot::EncodeDirectoryPage(*page));
}

}  // namespace tarnel::api
