// The clean-up of a local repository's trash: each trashed source's
// manifests go once they have lain in the trash (counted from the move)
// longer than its retention. When the trashed sources cannot be listed,
// nothing is cleaned.
//
// The clean-up of a cloud repository's trash: the trashed manifests of one
// cloud id go for good, all together, once the newest of them has lain in
// the trash longer than its retention. This installation's own cloud ids
// use the trash retention (none with Force or SafetyNone); every other
// device's keep the foreign retention whatever the flags say. A trashed
// object whose age cannot be learnt counts as young.
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/format.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;

namespace {

base::Logger CloudGCLog() { return base::Log().With({{"component", "cloud_gc"}}); }

// The own retention (none with Force or SafetyNone) and the foreign one,
// which no flag shortens.
std::pair<base::Duration, base::Duration> TrashRetentions(const SafetyParams& params) {
  const SafetyParams defaults = DefaultSafetyParams();
  base::Duration own = params.TrashRetention < base::Duration(0) ? defaults.TrashRetention : params.TrashRetention;
  if (params.Force || params.SafetyNone) own = base::Duration(0);
  const base::Duration foreign =
      params.ForeignTrashRetention > base::Duration(0) ? params.ForeignTrashRetention : defaults.ForeignTrashRetention;
  return {own, foreign};
}

}  // namespace

void RetentionService::cleanTrashManifests(const std::string& path, const SafetyParams& params) {
  const auto [own, foreign] = TrashRetentions(params);
  const std::string fingerprint = deviceID();
  const std::string meta = ombrel::simple::MetaDir(path);
  auto ids = ombrel::simple::ListTrashCloudIDs(meta);
  if (!ids.ok()) {
    GCLog().Warn("trash manifest cleanup skipped: trashed sources cannot be listed",
                 {{"repo", path}, {"error", ids.error()}});
    return;
  }
  int64_t cleaned = 0;
  for (const auto& id : *ids) {
    const bool isOwn = !fingerprint.empty() && id.substr(0, id.find('/')) == fingerprint;
    auto removed = ombrel::simple::CleanTrashManifestsForSource(meta, id, isOwn ? own : foreign, *clock_);
    if (!removed.ok()) {
      GCLog().Warn("trash cleanup failed for source", {{"repo", path}, {"cloud_id", id}, {"error", removed.error()}});
      continue;
    }
    cleaned += *removed;
  }
  if (cleaned > 0) GCLog().Info("trash manifests cleaned", {{"repo", path}, {"cleaned", cleaned}});
}

void RetentionService::cleanCloudTrashManifests(const base::Context& ctx, cloud::Backend& backend,
                                                const SafetyParams& params) {
  const SafetyParams defaults = DefaultSafetyParams();
  base::Duration own = params.TrashRetention < base::Duration(0) ? defaults.TrashRetention : params.TrashRetention;
  if (params.Force || params.SafetyNone) own = base::Duration(0);
  const base::Duration foreign =
      params.ForeignTrashRetention > base::Duration(0) ? params.ForeignTrashRetention : defaults.ForeignTrashRetention;
  const std::string fingerprint = deviceID();

  auto listed = backend.List(ctx, ombrel::simple::TrashKeyPrefix());
  if (!listed.ok()) {
    if (!isFolderNotFoundError(&listed.error())) {
      CloudGCLog().Warn("cloud trash manifest list failed", {{"error", listed.error()}});
    }
    return;
  }
  std::set<std::string> cloudIDs;
  for (const auto& o : *listed) {
    std::string_view rest = o.Key;
    if (const std::string trash = ombrel::simple::TrashKeyPrefix(); HasPrefix(rest, trash)) {
      rest.remove_prefix(trash.size());
    }
    const size_t first = rest.find('/');
    if (first == std::string_view::npos) continue;
    const size_t second = rest.find('/', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view device = rest.substr(0, first), src = rest.substr(first + 1, second - first - 1);
    if (device == "_sources" || src.empty()) continue;
    cloudIDs.insert(std::string(device) + "/" + std::string(src));
  }

  const base::Time now = clock_->Now();
  int64_t cleaned = 0;
  for (const auto& id : cloudIDs) {
    const bool isOwn = !fingerprint.empty() && id.substr(0, id.find('/')) == fingerprint;
    const base::Duration retention = isOwn ? own : foreign;
    auto objects = backend.List(ctx, ombrel::simple::TrashKeyPrefix() + id + "/");
    if (!objects.ok()) {
      if (!isFolderNotFoundError(&objects.error())) {
        CloudGCLog().Warn("cloud trash source list failed", {{"cloud_id", id}, {"error", objects.error()}});
      }
      continue;
    }
    if (retention > base::Duration(0)) {
      const int64_t cutoff = now.Add(-retention).Unix();
      bool young = false;
      for (const auto& o : *objects) {
        int64_t t = o.LastModified;
        if (t <= 0) {
          // A listing without times: ask the object; still unknown is young.
          auto head = backend.Head(ctx, o.Key);
          t = head.ok() ? *head : 0;
        }
        if (t <= 0 || t >= cutoff) {
          young = true;
          break;
        }
      }
      if (young) continue;
    }
    for (const auto& o : *objects) {
      if (auto st = backend.Delete(ctx, o.Key); !st.ok()) {
        CloudGCLog().Warn("cloud trash manifest delete failed", {{"key", o.Key}, {"error", st.error()}});
        continue;
      }
      ++cleaned;
    }
  }
  if (cleaned > 0) {
    CloudGCLog().Info("cloud trash manifests cleaned", {{"cleaned", cleaned},
                                                        {"local_retention", base::FormatDuration(own)},
                                                        {"foreign_retention", base::FormatDuration(foreign)}});
  }
}

}  // namespace tarnel::retention
