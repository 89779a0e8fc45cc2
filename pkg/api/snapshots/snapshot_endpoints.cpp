// The snapshots family's endpoints (see snapshot_endpoints.h).
#include "pkg/api/snapshots/snapshot_endpoints.h"

#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::api {

namespace {

// The trailing slash belongs to the prefix, so the path "/api/v1/snapshots/" leaves an empty rest,
// which SnapshotByID answers with the list.
constexpr std::string_view kSnapshotsPrefix = "/api/v1/snapshots/";
// Bounds only the recount in Snapshots; if that fails, the list still goes out with the counts its
// records already carry.
constexpr auto kCountDeadline = std::chrono::seconds(5);

void snapshotUnavailable(http::ResponseWriter& w) {
  writeError(w, 503, "service_unavailable", "snapshot service unavailable");
}

// The window [start, end) of a page of `total` items; safe for offsets and
// limits near the 64-bit limit.
struct Window {
  int64_t start = 0, end = 0;
  bool hasMore = false;
};
// The sum start + limit is formed only when it stays below total, so a huge limit cannot overflow.
// With total 25, limit 20 and offset 0 the window is [0, 20) with more to come; offset INT64_MAX
// pulls start back to 25 and leaves it empty. Callers pass an offset of at least 0, as total -
// offset relies on that.
Window pageWindow(int64_t total, int64_t limit, int64_t offset) {
  Window win;
  win.start = std::min(std::max<int64_t>(offset, 0), total);
  win.end = limit >= total - win.start ? total : win.start + limit;
  win.hasMore = offset < total && limit < total - offset;
  return win;
}

// Both separators cut, so "a/b.txt" gives "b.txt" and "c\d.txt" gives "d.txt". A path without one
// is returned whole, and one ending in a separator gives an empty name.
std::string lastElement(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

snapshot::ChangedFile pushedFile(std::string path, std::string type, int64_t size) {
  snapshot::ChangedFile c;
  // Must come before the next line, which moves path away.
  c.FileName = lastElement(path);
  c.FilePath = std::move(path);
  c.ChangeType = std::move(type);
  c.Size = size;
  return c;
}

// An action other than "add" or "delete", an empty one included, counts as modified.
std::string pushedType(std::string_view action) {
  if (action == "add") return std::string(snapshot::kChangeNew);
  if (action == "delete") return std::string(snapshot::kChangeDeleted);
  return std::string(snapshot::kChangeModified);
}

}  // namespace

base::Json buildPushedChanges(std::string_view pushed_files, std::string_view type, int64_t limit, int64_t offset) {
  std::vector<snapshot::ChangedFile> kept;
  auto entries = snapshot::ParsePushedFiles(pushed_files);
  if (entries.ok()) {
    for (const auto& e : *entries) {
      std::string t = pushedType(e.Action);
      // Filtering happens before paging, so total and has_more describe the filtered list and not
      // the whole batch.
      if (!type.empty() && t != type) continue;
      kept.push_back(pushedFile(e.Path, std::move(t), e.Size));
    }
  } else {
    // The line form of older notes: one path per line, every one listed as
    // modified whatever the type filter says.
    std::string_view rest = pushed_files;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // On the last line nl is npos, and substr then takes all that remains.
      std::string_view line = base::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Stripping comes before the empty test, so a line of just "./" is skipped like a blank one.
      if (line.size() > 1 && line.starts_with("./")) line.remove_prefix(2);
      if (line.empty()) continue;
      kept.push_back(pushedFile(std::string(line), std::string(snapshot::kChangeModified), 0));
    }
  }
  const auto total = static_cast<int64_t>(kept.size());
  Window win = pageWindow(total, limit, offset);
  // Stays null only when nothing was kept; an offset past the end of a non-empty list gives an
  // empty array instead.
  base::Json items = nullptr;
  if (!kept.empty()) {
    items = base::Json::array();
    for (int64_t i = win.start; i < win.end; ++i) items.push_back(snapshot::ToJson(kept[static_cast<size_t>(i)]));
  }
  base::Json j = base::Json::object();
  j["items"] = std::move(items);
  j["total"] = total;
  j["has_more"] = win.hasMore;
  return j;
}

// Fetches one page, then fills in its items in a fixed order: recounted changes, targets, counts
// taken from targets, and last the merge of records that share a second. The merge comes last
// because counts and targets are looked up by each record's exact timestamp.
void SnapshotEndpoints::Snapshots(http::ResponseWriter& w, http::Request& r) {
  if (!d_.snapshots) return snapshotUnavailable(w);
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const std::string repo = r.Query("repo");
  const bool skipCounts = flagFromQuery(r, "skip_counts");
  snapshot::ListOptions opts;
  opts.Limit = int64FromQuery(r, "limit");
  // A missing or unreadable limit ends up here too and gets the default of 20.
  if (opts.Limit < 1) opts.Limit = 20;
  if (opts.Limit > 500) opts.Limit = 500;
  opts.Offset = std::max<int64_t>(int64FromQuery(r, "offset"), 0);

  auto page =
      repo.empty() ? d_.snapshots->List(r.ctx, sourceID, opts) : d_.snapshots->ListForRepo(r.ctx, sourceID, repo, opts);
  if (!page.ok()) {
    base::Log().Error("list snapshots", {{"component", "api"}, {"source_id", sourceID}, {"error", page.error()}});
    return writeError(w, 500, "internal_error", "list snapshots failed");
  }
  auto& items = page->Items;
  std::vector<int64_t> times;
  times.reserve(items.size());
  for (const auto& s : items) times.push_back(s.Timestamp);

  // Counts belong to one repository, so without repo the listed values stand.
  if (!repo.empty() && !skipCounts && !items.empty()) {
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kCountDeadline);
    auto counts = d_.snapshots->BatchCountChanges(ctx, sourceID, repo, times);
    cancel();
    if (!counts.ok()) {
      base::Log().Warn("BatchCountChanges failed",
                       {{"component", "api"}, {"source_id", sourceID}, {"repo", repo}, {"error", counts.error()}});
    } else {
      for (auto& s : items) {
        auto it = counts->find(s.Timestamp);
        // A time the recount does not know keeps its listed counts.
        if (it == counts->end()) continue;
        s.NewFiles = it->second.NewFiles;
        s.ChangedFiles = it->second.ChangedFiles;
        s.DeletedCount = it->second.DeletedCount;
        s.NewBytes = it->second.NewBytes;
      }
    }
  }
  if (!items.empty()) {
    // Targets are an enrichment: a failing query leaves the items without.
    if (auto targets = d_.snapshots->ListSnapshotTargets(r.ctx, sourceID, times); targets.ok()) {
      for (auto& s : items) {
        if (auto it = targets->find(s.Timestamp); it != targets->end()) s.Targets = it->second;
      }
    }
  }
  // Relies on the targets attached just above; an item with no target for this repo keeps its
  // listed counts.
  if (!repo.empty() && skipCounts) {
    for (auto& s : items) {
      for (const auto& t : s.Targets) {
        // Paths that differ only in ASCII case are taken as the same repository, and the first
        // match supplies the counts.
        if (t.RepoPath != repo && !base::EqualFoldASCII(t.RepoPath, repo)) continue;
        s.NewFiles = t.NewFiles;
        s.ChangedFiles = t.ChangedFiles;
        s.DeletedCount = t.DeletedCount;
        s.NewBytes = t.NewBytes;
        break;
      }
    }
  }
  // Records of one source within one second are one snapshot: a later one
  // replaces the earlier at its place, unless it is only a preview.
  std::vector<snapshot::Snapshot> merged;
  // Holds indexes into merged, which stay valid while the vector grows; pointers would not.
  std::map<std::pair<int64_t, int64_t>, size_t> placeOf;
  int64_t dropped = 0;
  for (auto& s : items) {
    // Timestamps are in microseconds, so the division gives the whole second: 1700000000000400 and
    // 1700000000000900 both fall in second 1700000000.
    auto key = std::make_pair(s.SourceID, s.Timestamp / 1000000);
    auto [it, fresh] = placeOf.try_emplace(key, merged.size());
    if (fresh) {
      merged.push_back(std::move(s));
      continue;
    }
    ++dropped;
    // Writing into the existing slot keeps the page order. A complete record after a preview takes
    // the preview's place, while a preview after a complete one is discarded.
    if (s.Status != "preview") merged[it->second] = std::move(s);
  }
  items = std::move(merged);
  // Each merged record lowers the total by one, and a page without items reports 0, even when the
  // offset lies past existing snapshots.
  page->Total = items.empty() ? 0 : page->Total - dropped;
  writeJSON(w, 200, snapshot::ToJson(*page));
}

void SnapshotEndpoints::SnapshotByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.starts_with(kSnapshotsPrefix)) rest.remove_prefix(kSnapshotsPrefix.size());
  if (rest.empty()) return Snapshots(w, r);
  if (!d_.snapshots) return snapshotUnavailable(w);
  std::string_view digits = rest;
  // std::from_chars accepts no leading plus sign, so one is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check rejects "12x", where parsing stops early, and ec catches numbers beyond 64 bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) {
    return writeError(w, 400, "bad_request", "Invalid snapshot ID");
  }
  // The number names the source; time 0 holds no snapshot, so a working
  // query answers [] (the details of a snapshot need its time).
  auto details = d_.snapshots->GetDetails(r.ctx, n, 0);
  if (!details.ok()) {
    // A failing lookup is answered as 404, so the log line is the only place its cause appears.
    base::Log().Warn("get snapshot details", {{"component", "api"}, {"id", n}, {"error", details.error()}});
    return writeError(w, 404, "snapshot_not_found", base::Format("Snapshot %d not found", n));
  }
  base::Json out = base::Json::array();
  for (const auto& d : *details) out.push_back(snapshot::ToJson(d));
  writeJSON(w, 200, out);
}

void SnapshotEndpoints::SnapshotChanges(http::ResponseWriter& w, http::Request& r) {
  const int64_t sourceID = int64FromQuery(r, "source_id");
  const int64_t snapTime = int64FromQuery(r, "snapshot");
  const int64_t offset = std::max<int64_t>(int64FromQuery(r, "offset"), 0);
  // Parameters are checked before the service, so an incomplete request gets 400 even when the
  // service is absent.
  if (sourceID == 0 || snapTime == 0) return writeError(w, 400, "bad_request", "source_id and snapshot are required");
  if (!d_.snapshots) return snapshotUnavailable(w);
  int64_t limit = int64FromQuery(r, "limit");
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  const std::string repo = r.Query("repo");
  const std::string type = r.Query("type");

  if (flagFromQuery(r, "pushed_only")) {
    if (auto notes = d_.snapshots->ListNotes(r.ctx, sourceID); notes.ok()) {
      for (const auto& n : *notes) {
        // The note must carry exactly this time and a non-empty batch. If none does, or the notes
        // cannot be read, the request falls through to the ordinary change list.
        if (n.SnapshotTime != snapTime || n.PushedFiles.empty()) continue;
        return writeJSON(w, 200, buildPushedChanges(n.PushedFiles, type, limit, offset));
      }
    }
  }
  auto page = d_.snapshots->ListFileChanges(r.ctx, sourceID, repo, snapTime, type, limit, offset);
  if (!page.ok()) {
    base::Log().Error("list snapshot file changes",
                      {{"component", "api"}, {"source_id", sourceID}, {"error", page.error()}});
    return writeError(w, 500, "internal_error", "list snapshot file changes failed");
  }
  writeJSON(w, 200, snapshot::ToJson(*page));
}

}  // namespace tarnel::api
