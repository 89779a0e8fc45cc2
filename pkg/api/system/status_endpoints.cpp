// The status family's endpoints (see status_endpoints.h).
#include "pkg/api/system/status_endpoints.h"

#include <optional>
#include <shared_mutex>

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"

namespace tarnel::api {

namespace {

// Builds a value such as 299 - "text", where 299 is HTTP's code for a miscellaneous persistent
// warning and the dash stands for an unnamed agent. The text is not escaped, so it must contain no
// quotes or backslashes. Handlers call this before writing, so that later error answers carry the
// header too.
void setWarning(http::ResponseWriter& w, std::string_view text) {
  w.header().Set("Warning", "299 - \"" + std::string(text) + "\"");
}

// A JSON field read as a 64-bit integer; absent is 0. A value of another
// type is an error naming the field, as a decoder would report it.
base::Result<int64_t> intField(const base::Json& b, const char* key) {
  if (!b.contains(key) || b[key].is_null()) return int64_t{0};
  const auto& v = b[key];
  // Unsigned first: the JSON library counts unsigned numbers as integers
  // too, and one beyond the 64-bit range would wrap.
  if (v.is_number_unsigned()) {
    // A number that is too large returns nothing here and falls through to the error at the end:
    // 9223372036854775808 is refused. Fractions end up there as well, since they match neither
    // branch.
    if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    // Reached by negative numbers, which the parser keeps as signed.
    return v.get<int64_t>();
  }
  return base::Errorf("json: cannot unmarshal %s into field %s of type int64", std::string(v.type_name()), key);
}

// Absent and null both give the empty string, so callers that need the field have to test for
// empty.
base::Result<std::string> stringField(const base::Json& b, const char* key) {
  if (!b.contains(key) || b[key].is_null()) return std::string();
  if (!b[key].is_string()) {
    return base::Errorf("json: cannot unmarshal %s into field %s of type string", std::string(b[key].type_name()), key);
  }
  return b[key].get<std::string>();
}

// Absent and null give an empty list, but a null inside the list is an error. The first misfit
// ends the reading, so a caller never gets part of a list.
base::Result<std::vector<int64_t>> intListField(const base::Json& b, const char* key) {
  std::vector<int64_t> out;
  if (!b.contains(key) || b[key].is_null()) return out;
  if (!b[key].is_array())
    return base::Errorf("json: cannot unmarshal %s into field %s", std::string(b[key].type_name()), key);
  for (const auto& v : b[key]) {
    // A number beyond the 64-bit range is refused like any other misfit
    // rather than wrapped into a negative one.
    const bool fits =
        v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : v.is_number_integer();
    if (!fits) {
      return base::Errorf("json: cannot unmarshal %s into field %s of type int64", std::string(v.type_name()), key);
    }
    // Exact for unsigned values too, because the range was checked just above.
    out.push_back(v.get<int64_t>());
  }
  return out;
}

// An object body, or the decoder's complaint.
base::Result<base::Json> objectBody(http::Request& r) {
  auto body = readJSON(r);
  if (!body.ok()) return body.error();
  // The field readers look up keys, so a body that is valid JSON but a list or a text has to be
  // stopped here.
  if (!body->is_object())
    return base::Errorf("json: cannot unmarshal %s into an object", std::string(body->type_name()));
  return body;
}

// fmt.Sscanf's %d: leading blanks, an optional sign, at least one digit;
// whatever follows the digits is ignored.
std::optional<int64_t> scanInt(std::string_view s) {
  // Examples: "12abc" gives 12, " +7" gives 7, "-5" gives -5, and "abc" or a lone "-" gives
  // nothing.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tests before multiplying, so v never overflows. With v at 922337203685477580, a further 7
    // passes and gives exactly INT64_MAX, while a further 8 lowers the bound to 922337203685477579
    // and is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  // Negating cannot overflow because v is at most INT64_MAX; for the same reason the lowest 64-bit
  // value cannot be read.
  return neg ? -v : v;
}

constexpr base::Duration kDedupCacheTTL = std::chrono::hours(6);

}  // namespace

// Defined here and only declared in the header. The report and its time belong together and must
// be read and written under the same lock.
struct StatusEndpoints::DedupCache {
  std::shared_mutex mu;
  std::optional<base::Json> report;  // guarded by mu
  base::Time at;                     // guarded by mu
};

StatusEndpoints::StatusEndpoints(StatusDeps deps) : d_(std::move(deps)), dedup_(std::make_unique<DedupCache>()) {}
// Has to be defined after DedupCache is complete, since the unique_ptr deletes it here.
StatusEndpoints::~StatusEndpoints() = default;

void StatusEndpoints::Status(http::ResponseWriter& w, http::Request& r) {
  auto* sources = d_.sources.get();
  // The source list is the one dependency this endpoint cannot do without; the missing others
  // leave zero or false in the answer.
  if (!sources) {
    writeError(w, 500, "internal_error", "source repository not available");
    return;
  }
  auto list = sources->List(r.ctx);
  if (!list.ok()) {
    writeError(w, 500, "internal_error", list.error().message());
    return;
  }
  int64_t enabled = 0, used = 0;
  for (const auto& s : *list) {
    if (s.Enabled) ++enabled;
    used += s.TotalBytes;
  }
  int64_t snapshots = 0;
  if (d_.snapshotSvc) {
    // A failed count is shown as 0 and does not fail the overview, unlike a failed source list.
    snapshots = d_.snapshotSvc->CountAll(r.ctx).value_or(0);
  } else if (d_.snapshots) {
    snapshots = d_.snapshots->CountAll(r.ctx).value_or(0);
  }
  bool running = false;
  // One progress entry, for whichever source, is enough to count as running.
  if (d_.backups) running = !d_.backups->GetAllProgress(r.ctx).empty();
  base::Json j = base::Json::object();
  j["source_count"] = static_cast<int64_t>(list->size());
  j["enabled_count"] = enabled;
  j["snapshot_count"] = snapshots;
  j["storage_used"] = used;
  j["backup_running"] = running;
  writeJSON(w, 200, j);
}

// The method is checked before the warning is set, so a 405 answer carries no Warning header while
// later answers do.
void StatusEndpoints::IndexHealth(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  setWarning(w, "index/health is a stub (A16); index database has been removed");
  snapshot::IndexHealthReport report;
  if (d_.snapshotSvc) {
    auto got = d_.snapshotSvc->IntegrityCheck(r.ctx);
    if (!got.ok()) {
      writeError(w, 500, "internal_error", got.error().message());
      return;
    }
    report = std::move(*got);
  } else {
    // What the service answers: healthy, checked now, nothing checked.
    report.Healthy = true;
    // Microseconds since the Unix epoch. This branch needs the clock, so it must be present when
    // the snapshot service is not.
    report.CheckedAt = d_.clock->Now().UnixMicro();
  }
  writeJSON(w, 200, snapshot::ToJson(report));
}

void StatusEndpoints::IndexStats(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  setWarning(w, "index/stats is a stub (A16); index database has been removed");
  std::string sid = r.Query("source_id"), repo = r.Query("repo_path");
  if (sid.empty() || repo.empty()) {
    writeError(w, 400, "missing_params", "source_id and repo_path are required");
    return;
  }
  // Only the leading number counts: source_id=12abc is taken as 12, while abc is refused.
  auto id = scanInt(sid);
  if (!id) {
    writeError(w, 400, "invalid_source_id", "source_id must be a number");
    return;
  }
  // Without the service this default-built record is the answer, after the same parameter checks.
  snapshot::IndexStats stats;
  if (d_.snapshotSvc) {
    auto got = d_.snapshotSvc->GetIndexStats(r.ctx, *id, repo);
    if (!got.ok()) {
      writeError(w, 500, "internal_error", got.error().message());
      return;
    }
    stats = *got;
  }
  writeJSON(w, 200, snapshot::ToJson(stats));
}

// Checks types first, then presence, and only then asks the service, so wrong types answer
// invalid_json and missing values missing_params.
void StatusEndpoints::IndexCompact(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  setWarning(w, "index/compact is a stub (A16); index database has been removed");
  auto body = objectBody(r);
  if (!body.ok()) {
    writeError(w, 400, "invalid_json", body.error().message());
    return;
  }
  auto sid = intField(*body, "source_id");
  auto repo = stringField(*body, "repo_path");
  auto keep = intField(*body, "keep_days");
  // All three fields have been read by now; the first error in the order source_id, repo_path,
  // keep_days is the one reported. The pointers refer to the results above, which outlive the
  // loop.
  for (const base::Error* e :
       {sid.ok() ? nullptr : &sid.error(), repo.ok() ? nullptr : &repo.error(), keep.ok() ? nullptr : &keep.error()}) {
    if (e) {
      writeError(w, 400, "invalid_json", e->message());
      return;
    }
  }
  // An absent source_id was read as 0, so 0 cannot be used as an id here.
  if (*sid == 0 || repo->empty()) {
    writeError(w, 400, "missing_params", "source_id and repo_path are required");
    return;
  }
  // Without an index there is nothing to compact, whatever the policy.
  snapshot::CompactResult result;
  if (d_.snapshotSvc) {
    snapshot::CompactPolicy policy;
    // Absent, zero and negative values all become one day; keep_days of -3 gives 1.
    policy.KeepDays = *keep > 0 ? *keep : 1;
    policy.VacuumAfter = true;
    auto got = d_.snapshotSvc->CompactIndex(r.ctx, *sid, *repo, policy);
    if (!got.ok()) {
      writeError(w, 500, "internal_error", got.error().message());
      return;
    }
    result = *got;
  }
  writeJSON(w, 200, snapshot::ToJson(result));
}

// Checks the request in the same way as IndexCompact but uses no service or store: a valid request
// is answered with zero corrections.
void StatusEndpoints::FixFirstSeen(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  setWarning(w, "index/fix-first-seen is a stub (A16); index database has been removed");
  auto body = objectBody(r);
  if (!body.ok()) {
    writeError(w, 400, "invalid_json", body.error().message());
    return;
  }
  auto sid = intField(*body, "source_id");
  auto repo = stringField(*body, "repo_path");
  if (!sid.ok() || !repo.ok()) {
    // When both fields are wrong, only the source_id error is reported.
    writeError(w, 400, "invalid_json", (!sid.ok() ? sid.error() : repo.error()).message());
    return;
  }
  if (*sid == 0 || repo->empty()) {
    writeError(w, 400, "missing_params", "source_id and repo_path are required");
    return;
  }
  writeJSON(w, 200, {{"paths_corrected", 0}});
}

// Answers from the cache while it is fresh; otherwise it lists the snapshots, gathers the figures
// for their timestamps, derives the ratios and stores the report. Nothing is locked in between, so
// two requests that both miss each compute a report and the later one to finish stays in the
// cache.
void StatusEndpoints::DedupStats(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  setWarning(w, "index/dedup partially stubbed (A16); dedup stats are empty");
  {
    // Shared, so that several requests can read the cached report together. The block ends the
    // lock before the exclusive one below is taken; holding both in one thread would block
    // forever.
    std::shared_lock lk(dedup_->mu);
    // The comparison is strict: a report exactly six hours old is computed again.
    if (dedup_->report && d_.clock->Now().Sub(dedup_->at) < kDedupCacheTTL) {
      writeJSON(w, 200, *dedup_->report);
      return;
    }
  }
  auto* svc = d_.snapshotSvc.get();
  auto* snaps = d_.snapshots.get();
  if (!svc && !snaps) {
    writeError(w, 500, "internal_error", "snapshot service not available");
    return;
  }
  auto all = svc ? svc->ListAll(r.ctx) : snaps->ListAll(r.ctx);
  if (!all.ok()) {
    writeError(w, 500, "internal_error", base::Errorf("list snapshots for dedup stats: %w", all.error()).message());
    return;
  }
  std::vector<int64_t> times;
  for (const auto& s : *all) times.push_back(s.Timestamp);
  // Per-file figures came from the removed index: the service answers them
  // all zero, and so does its stand-in.
  snapshot::DedupStatsReport stats;
  if (svc) {
    auto got = svc->DedupStats(r.ctx, times);
    if (!got.ok()) {
      writeError(w, 500, "internal_error", got.error().message());
      return;
    }
    stats = *got;
  }
  if (!times.empty()) {
    // Starts as an error so that having neither the service nor the blob store looks the same as a
    // failed query.
    base::Result<snapshot::BlobStats> st = base::Error("no blob references");
    if (svc) {
      st = svc->UniqueBlobStatsForSnapshots(r.ctx, times);
    } else if (d_.blobRefs) {
      st = d_.blobRefs->UniqueBlobStatsForSnapshots(r.ctx, times);
    }
    // A failure here is not reported: the two figures keep the values they had, and the report is
    // still sent and cached.
    if (st.ok()) {
      stats.UniqueBlobs = st->Count;
      stats.UniqueDataSize = st->TotalBytes;
    }
  }
  const int64_t logical = stats.TotalLogicalSize, unique = stats.UniqueDataSize;
  // Both must be positive, which also keeps the divisions away from zero. With 1000 logical and
  // 250 unique bytes the ratio is 4, the savings 750 bytes and the percentage 75.
  if (logical > 0 && unique > 0) {
    stats.DedupRatio = static_cast<double>(logical) / static_cast<double>(unique);
    stats.SavingsBytes = logical - unique;
    stats.SavingsPercent = static_cast<double>(logical - unique) / static_cast<double>(logical) * 100;
  }
  base::Json report = snapshot::ToJson(stats);
  {
    // Error answers have returned before this point, so only finished reports are cached. The age
    // counts from here, not from the start of the request.
    std::unique_lock lk(dedup_->mu);
    dedup_->report = report;
    dedup_->at = d_.clock->Now();
  }
  writeJSON(w, 200, report);
}

void StatusEndpoints::WatchStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Use GET");
    return;
  }
  // The deferred start publishes the watch service; until then nothing is
  // watched.
  auto watch = d_.watch ? d_.watch() : nullptr;
  writeJSON(w, 200, schedule::ToJson(watch ? watch->GetStatus() : schedule::WatchStatusResult{}));
}

void StatusEndpoints::SnapshotSpaceEstimate(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST");
    return;
  }
  auto body = objectBody(r);
  // The three results have no value to start with, because the fields can be read only once the
  // body is known to be an object.
  std::optional<base::Result<int64_t>> sid;
  std::optional<base::Result<std::vector<int64_t>>> times;
  std::optional<base::Result<std::string>> repo;
  if (body.ok()) {
    sid = intField(*body, "source_id");
    times = intListField(*body, "snapshot_times");
    repo = stringField(*body, "repo_path");
  }
  // The order matters: if the body failed, the optionals are empty, and the short circuit keeps
  // them from being dereferenced. All misfits share one message here, unlike in the index
  // endpoints.
  if (!body.ok() || !sid->ok() || !times->ok() || !repo->ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  // The first star opens the optional, the second the result inside it.
  if (**sid == 0 || (*times)->empty() || (*repo)->empty()) {
    writeError(w, 400, "bad_request", "source_id, snapshot_times, and repo_path are required");
    return;
  }
  auto* refs = d_.blobRefs.get();
  if (!d_.snapshotSvc && !refs) {
    writeError(w, 500, "internal_error", "snapshot service not available");
    return;
  }
  // refs may be null when the service is present, so it must be used only in the second branch.
  auto est = d_.snapshotSvc ? d_.snapshotSvc->EstimateSpaceForDeletion(r.ctx, **sid, **times, **repo)
                            : refs->EstimateSpaceForDeletion(r.ctx, **sid, **times, **repo);
  if (!est.ok()) {
    writeError(w, 500, "internal_error", est.error().message());
    return;
  }
  writeJSON(w, 200, snapshot::ToJson(*est));
}

}  // namespace tarnel::api
