// The guard's settings and alerts, the names and tags of copies, the
// replication run and the thinning of old copies.
#include "pkg/infra/services/safety/cross_repo_guard.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/safety/cross_repo_guard_internal.h"
#include "pkg/infra/services/safety/cross_repo_guard_store.h"

namespace tarnel::safety {

namespace simple = ombrel::simple;
namespace ofsutil = ombrel::fsutil;

// The component field is set once here, so the guard's log records can be found by that one field,
// whichever method wrote them.
base::Logger guardLog() { return base::Log().With({{"component", "crossrepoguard"}}); }

namespace {

// Names with this ending get their time from the engine's parser, the others from olderFormTime.
// listManifestNames accepts no other ending, so older-form names enter the selection only as
// copies already lying in a tag folder.
constexpr std::string_view kEngineSuffix = ".json.zst";
constexpr std::string_view kSideSuffix = ".sha256";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Used when the deps bring no stored settings. The 48 and 30 must stay in step with the orDefault
// calls in replicateSource and cleanRemoteRepo, which put in the same numbers for an unset count.
config::CrossRepoBackupConfig defaultConfig() {
  config::CrossRepoBackupConfig c;
  c.Enabled = true;
  c.HourlyKeep = 48;
  c.DailyKeep = 30;
  c.AutoRecoverMax = 10;
  c.AutoRecoverPct = 50;
  return c;
}

// Zero and negative counts mean "unset", not "keep nothing": a stored HourlyKeep of 0 becomes 48.
// Without this a zero count would make selectGFSKeep keep no copy by that bucket size.
int64_t orDefault(int64_t v, int64_t def) { return v <= 0 ? def : v; }

// The time of an older-form name "YYYY-MM-DDTHH-MM-SS.ffffff_<text>.json"
// (UTC); zero when the name is not of that form.
base::Time olderFormTime(std::string_view name) {
  if (!endsWith(name, ".json")) return {};
  const size_t us = name.rfind('_');
  if (us == std::string_view::npos) return {};
  std::string_view stamp = name.substr(0, us);
  // The stamp is 10 characters of date, the T, 8 of time, the dot and 6 digits of microseconds, 26
  // in all. The fixed length is what makes the positions used below valid.
  if (stamp.size() != 26) return {};
  for (size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    const bool digit = c >= '0' && c <= '9';
    // want is the separator due at this position, or 0 where a digit is due. Since each position
    // is checked first, num can subtract '0' without meeting a sign, a space or a letter.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? '-' : i == 19 ? '.' : 0;
    if (want ? c != want : !digit) return {};
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  const int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // The digit check alone would let month 13 or hour 24 through. Such a name counts as having no
  // time, and isCopyName then does not take it for a copy.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return {};
  // Microseconds are scaled to nanoseconds: a fraction of 123456 gives 123456000. The largest
  // possible value, 999999000, still fits an int.
  return base::Time::Date(num(0, 4), month, day, hour, minute, second, num(20, 6) * 1000, 0);
}

}  // namespace

// --- Names, tags and the selection ---

bool isSafeManifestName(std::string_view name) {
  // Names are appended to a folder key to form the path that is read, written or removed, so a
  // separator or a dot name could lead out of that folder. cleanRemoteRepo puts tag folder names
  // through the same test.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // A drive or volume prefix ("C:x") would make the name a path elsewhere
  // on the systems that have them.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  return true;
}

// The tag must come out the same on each run, because it names the folder in which replicateSource
// looks for earlier copies. Under a changed scheme it would start a new folder and copy everything
// kept once more.
std::string repoTag(std::string_view repo_path) {
  if (repository::IsRemotePath(repo_path)) {
    return base::Format("cloud-%d", repository::ParseCloudPath(repo_path).BackendID);
  }
  // Four bytes of the digest give the 8 digits. Hashing after CleanPath gives one tag to all
  // spellings that it reduces to the same path.
  const auto digest = base::Sha256(base::AsBytes(base::CleanPath(repo_path)));
  return "local-" + base::HexEncode(base::ByteView(digest.data(), 4));
}

base::Time snapshotTimeOfName(std::string_view name) {
  if (endsWith(name, kEngineSuffix)) {
    // A failure at either parsing step gives the zero time, which selectGFSKeep takes as a sign to
    // use the modification time instead.
    auto stamp = simple::ParseManifestFilenameTimestamp(name);
    if (!stamp.ok()) return {};
    auto t = base::ParseRFC3339(*stamp);
    return t.ok() ? t->UTC() : base::Time{};
  }
  return olderFormTime(name);
}

bool isCopyName(std::string_view name) {
  // A hook record may carry an older-form stamp and ends in .json, so without this test it could
  // pass the olderFormTime check below and be thinned as a copy.
  if (!isSafeManifestName(name) || endsWith(name, kSideSuffix) || endsWith(name, ".hooks.json")) return false;
  // An engine name counts as a copy even when its time cannot be read; it is then sorted by its
  // modification time.
  if (endsWith(name, kEngineSuffix)) return true;
  return !olderFormTime(name).IsZero();
}

// Makes one pass by hour and one by day over the same sorted list and returns the union, so a name
// picked twice appears once, in name order. What is left out is what cleanRemoteRepo deletes;
// replicateSource asks the same function first, so that it does not write a copy the thinning
// would remove.
std::vector<std::string> selectGFSKeep(const std::vector<crossRepoRemoteEntry>& entries, int64_t hourly, int64_t daily,
                                       base::Time now) {
  if (entries.empty()) return {};
  struct timed {
    const crossRepoRemoteEntry* e;
    base::Time t;
  };
  std::vector<timed> all;
  all.reserve(entries.size());
  for (const auto& e : entries) all.push_back({&e, e.SnapTime.IsZero() ? e.LastModTime : e.SnapTime});
  // Newest first; names break ties so that the choice is the same each run.
  std::sort(all.begin(), all.end(), [](const timed& a, const timed& b) {
    if (!a.t.Equal(b.t)) return a.t.After(b.t);
    return a.e->Name > b.e->Name;
  });
  std::set<std::string> keep;
  auto pick = [&](std::string_view layout, int64_t count, base::Duration window) {
    std::map<std::string, const timed*, std::greater<>> newest;  // bucket -> its newest entry
    // The list runs newest first and emplace leaves a filled bucket alone, so the first entry to
    // arrive is the bucket's newest: of 10:50 and 10:10, bucket 10 holds 10:50.
    for (const auto& t : all) newest.emplace(t.t.Format(layout), &t);
    const base::Time cutoff = now.Add(-window);
    int64_t taken = 0;
    // The count and the window both limit the choice. At 12:30 with a count of 2 and entries at
    // 12:10, 11:50 and 10:45, buckets 12 and 11 use up the count, so 10:45 is not picked although
    // it lies after the 10:30 cutoff. With just 12:10 and 09:00, the second bucket is within the
    // count but too old.
    for (const auto& [bucket, t] : newest) {
      if (taken++ >= count) break;
      if (t->t.After(cutoff)) keep.insert(t->e->Name);
    }
  };
  // The layouts are written as a reference time: the first cuts a time to its hour, the second to
  // its day.
  pick("2006-01-02T15", hourly, std::chrono::hours(hourly));
  pick("2006-01-02", daily, std::chrono::hours(24 * daily));
  return std::vector<std::string>(keep.begin(), keep.end());
}

// --- Construction, settings and alerts ---

CrossRepoGuard::CrossRepoGuard(CrossRepoGuardDeps deps) : d_(std::move(deps)) {
  if (!d_.Clock) d_.Clock = base::SystemClock();
  // No lock is needed yet, as no other task can hold the object during construction.
  config_ = d_.Config ? *d_.Config : defaultConfig();
  loadAlerts();
}

CrossRepoGuard::~CrossRepoGuard() = default;

std::shared_ptr<CrossRepoGuard> NewCrossRepoGuard(CrossRepoGuardDeps deps) {
  return std::make_shared<CrossRepoGuard>(std::move(deps));
}

// The keep counts are stored as given, zero and negative ones included; the runs replace those
// through orDefault when they use them.
void CrossRepoGuard::SetConfig(bool enabled, int64_t hourly_keep, int64_t daily_keep, int64_t auto_recover_max,
                               int64_t auto_recover_pct) {
  std::unique_lock lock(mu_);
  config_.Enabled = enabled;
  config_.HourlyKeep = hourly_keep;
  config_.DailyKeep = daily_keep;
  config_.AutoRecoverMax = auto_recover_max;
  config_.AutoRecoverPct = auto_recover_pct;
}

config::CrossRepoBackupConfig CrossRepoGuard::GetConfig() {
  std::shared_lock lock(mu_);
  return config_;
}

std::vector<crossrepo::Alert> CrossRepoGuard::GetAlerts() {
  std::shared_lock lock(mu_);
  return alerts_;
}

// The lock is released before the file is written, so GetAlerts does not wait for the disk.
void CrossRepoGuard::ClearAlerts() {
  {
    std::unique_lock lock(mu_);
    alerts_.clear();
  }
  saveAlerts({});
}

std::string CrossRepoGuard::alertsPath() const { return ofsutil::Join(d_.DataDir, "cross-repo-alerts.json"); }

// All or nothing: a missing or malformed file leaves the list empty, and one bad entry discards
// the whole file. The list is built aside and moved in under the lock at the end.
void CrossRepoGuard::loadAlerts() {
  if (d_.DataDir.empty()) return;
  auto data = ofsutil::ReadFile(alertsPath());
  if (!data.ok()) return;
  auto j = base::JsonParse(base::AsString(*data));
  if (!j.ok() || !j->is_array()) return;
  std::vector<crossrepo::Alert> alerts;
  for (const auto& item : *j) {
    crossrepo::Alert a;
    if (!item.is_object() || !crossrepo::FromJson(item, &a).ok()) return;
    alerts.push_back(std::move(a));
  }
  std::unique_lock lock(mu_);
  alerts_ = std::move(alerts);
}

// The file names repositories and manifests: private to the server's user.
void CrossRepoGuard::saveAlerts(const std::vector<crossrepo::Alert>& alerts) {
  if (d_.DataDir.empty()) return;
  // An empty list is encoded as null. loadAlerts takes anything but an array as no alerts, so a
  // cleared list stays cleared after a restart.
  base::Json j = alerts.empty() ? base::Json() : jsonrec::List(alerts);
  if (auto st = ofsutil::MkdirAll(d_.DataDir, 0700); !st.ok()) {
    guardLog().Error("create alerts dir", {{"path", d_.DataDir}, {"error", st.error()}});
    return;
  }
  if (auto st = ofsutil::WriteFileAtomic(alertsPath(), base::AsBytes(base::JsonEncode(j))); !st.ok()) {
    guardLog().Error("write alerts file", {{"path", alertsPath()}, {"error", st.error()}});
  }
}

// --- Repositories ---

std::unique_ptr<repoStore> CrossRepoGuard::openStore(const std::string& repo_path) {
  // A null result means that the repository takes no part, be it for its path, an absent
  // collaborator or a backend that could not be opened. Callers skip it and go on with the others.
  if (repo_path.empty()) return nullptr;
  if (!repository::IsRemotePath(repo_path)) return newLocalStore(repo_path);
  // The factory opens only cloud:// paths; the other remote forms take no
  // part.
  if (!repository::IsCloudPath(repo_path) || !d_.CloudBackendRepo || !d_.BackendFactory) return nullptr;
  // Opening the backend is not tied to the caller's context; the reads and writes made later
  // through the store are given the run's own.
  auto backend = cloud::CreateBackendFromCloudPath(base::Context::Background(), d_.CloudBackendRepo,
                                                   d_.BackendFactory.get(), repo_path, "");
  if (!backend.ok()) {
    guardLog().Warn("open cloud repository", {{"repo", repo_path}, {"error", backend.error()}});
    return nullptr;
  }
  return newCloudStore(*backend, repository::ParseCloudPath(repo_path).BackendID);
}

// The id becomes part of the manifest folder key, so replicateSource gives up on a source whose id
// fails the engine's check.
std::optional<std::string> checkedCloudID(const std::string& cloud_id) {
  if (!simple::validateCloudID(cloud_id).ok()) return std::nullopt;
  return cloud_id;
}

// A failed listing looks like an empty folder. replicateSource then copies nothing out of that
// repository but may still write copies of its siblings into it.
std::vector<manifestName> listManifestNames(const base::Context& ctx, repoStore& store, const std::string& cloud_id) {
  std::vector<manifestName> out;
  auto entries = store.list(ctx, simple::ManifestDirKey(cloud_id), true);
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    if (e.isDir || !endsWith(e.name, kEngineSuffix) || !simple::isManifestFile(e.name)) continue;
    if (!isSafeManifestName(e.name)) continue;
    out.push_back({e.name, e.modTime});
  }
  return out;
}

// --- Replication ---

crossrepo::GuardResult CrossRepoGuard::Replicate(const base::Context& ctx) {
  crossrepo::GuardResult res;
  // One copy of the settings serves the whole run, so replication and thinning select with the
  // same counts even if SetConfig is called in between.
  const auto c = GetConfig();
  if (!c.Enabled) return res;
  auto sources = d_.SourceRepo->List(ctx);
  if (!sources.ok()) {
    guardLog().Error("cross-repo replicate: list sources failed", {{"error", sources.error()}});
    return res;
  }
  for (const auto& s : *sources) {
    if (ctx.Done()) return res;
    res.Replicated += replicateSource(ctx, s, c);
  }
  if (ctx.Done()) return res;
  res.Cleaned = cleanRemote(ctx, *sources, c);
  replicateConfigSnapshot(ctx, *sources);
  return res;
}

namespace {

// A copy present in a tag folder is intact when its side file holds the
// SHA-256 of its bytes.
bool copyIntact(const base::Context& ctx, repoStore& store, const std::string& key) {
  // The small side file is read first, so a copy without one is rejected before its manifest is
  // fetched.
  auto side = store.read(ctx, key + std::string(kSideSuffix));
  if (!side.ok()) return false;
  auto copy = store.read(ctx, key);
  if (!copy.ok()) return false;
  return base::TrimSpace(base::AsString(*side)) == base::Sha256Hex(*copy);
}

}  // namespace

// Writes into each other repository Q, under P's tag, the manifests of P
// that the thinning would keep in that tag folder, judged over P's names
// together with the copies Q already holds: what the thinning removed is
// never written again, and a run that finds the copies in place writes
// nothing. A present copy is rewritten only when its side file is missing
// or does not match it (a copy torn by a crash).
int64_t CrossRepoGuard::replicateSource(const base::Context& ctx, const source::Source& s,
                                        const config::CrossRepoBackupConfig& c) {
  auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
  if (!paths.ok() || paths->size() < 2) return 0;
  const auto cloudID = checkedCloudID(source::CloudIDOf(s));
  if (!cloudID) return 0;
  const int64_t hourly = orDefault(c.HourlyKeep, 48), daily = orDefault(c.DailyKeep, 30);
  const base::Time now = d_.Clock->Now();

  // Both vectors run parallel to paths. A repository that could not be opened keeps its place as a
  // null store with no names, so one index means the same repository in all three, and a non-empty
  // name list implies a store.
  std::vector<std::unique_ptr<repoStore>> stores;
  std::vector<std::vector<manifestName>> names;
  for (const auto& p : *paths) {
    stores.push_back(openStore(p));
    names.push_back(stores.back() ? listManifestNames(ctx, *stores.back(), *cloudID) : std::vector<manifestName>{});
  }

  int64_t written = 0;
  for (size_t i = 0; i < paths->size(); ++i) {
    if (names[i].empty()) continue;
    const std::string tag = repoTag((*paths)[i]);
    std::map<std::string, std::optional<base::Bytes>> read;  // P's manifests, read once
    // Failed reads are cached too, as nullopt, so an unreadable manifest is tried once per origin
    // and not once per destination. The returned references stay valid because std::map does not
    // move its elements when others are inserted.
    auto manifestOf = [&](const std::string& name) -> const std::optional<base::Bytes>& {
      auto it = read.find(name);
      if (it != read.end()) return it->second;
      auto got = stores[i]->read(ctx, simple::ManifestDirKey(*cloudID) + name);
      return read.emplace(name, got.ok() ? std::optional<base::Bytes>(std::move(*got)) : std::nullopt).first->second;
    };
    for (size_t j = 0; j < paths->size(); ++j) {
      if (j == i || (*paths)[j] == (*paths)[i] || !stores[j]) continue;
      const std::string folder = tagFolderKey(s.ID, tag);
      auto present = stores[j]->list(ctx, folder, true);
      if (!present.ok()) continue;  // what Q holds is unknown: write nothing there
      std::map<std::string, crossRepoRemoteEntry> entries;
      std::set<std::string> copies;
      for (const auto& e : *present) {
        if (e.isDir || !isCopyName(e.name)) continue;
        copies.insert(e.name);
        entries[e.name] = {e.name, snapshotTimeOfName(e.name), base::Time::FromUnix(e.modTime).Local()};
      }
      // try_emplace leaves the entry of a copy that Q already holds, with the copy's own
      // modification time. That time decides when the name gives none, and it is the one
      // cleanRemoteRepo will judge by.
      for (const auto& n : names[i]) {
        entries.try_emplace(
            n.name, crossRepoRemoteEntry{n.name, snapshotTimeOfName(n.name), base::Time::FromUnix(n.modTime).Local()});
      }
      std::vector<crossRepoRemoteEntry> all;
      for (auto& [name, e] : entries) all.push_back(e);
      // Suppose P holds a manifest of 10:10 and Q a copy of 10:50 that P has since lost. The 10
      // o'clock bucket goes to 10:50, so 10:10 is not written for that hour.
      const auto kept = selectGFSKeep(all, hourly, daily, now);
      const std::set<std::string> keep(kept.begin(), kept.end());

      for (const auto& n : names[i]) {
        if (ctx.Done()) return written;
        if (!keep.count(n.name)) continue;
        const std::string key = folder + n.name;
        if (copies.count(n.name) && copyIntact(ctx, *stores[j], key)) continue;
        const auto& bytes = manifestOf(n.name);
        if (!bytes) continue;
        // The manifest goes first and its checksum second. If the run stops in between, or the
        // second write fails, copyIntact finds no matching side file and the next run writes the
        // pair again.
        if (!stores[j]->writeAtomic(ctx, key, *bytes, 0700).ok()) continue;
        const std::string sum = base::Sha256Hex(*bytes);
        if (auto st = stores[j]->writeAtomic(ctx, key + std::string(kSideSuffix), base::AsBytes(sum), 0700); !st.ok()) {
          guardLog().Error(stores[j]->cloud() ? "put sha256 to cloud" : "write sha256 file",
                           {{"source_id", s.ID}, {"error", st.error()}});
        }
        ++written;
      }
    }
  }
  return written;
}

// --- Thinning ---

int64_t CrossRepoGuard::cleanRemote(const base::Context& ctx, const std::vector<source::Source>& sources,
                                    const config::CrossRepoBackupConfig& c) {
  if (!c.Enabled) return 0;
  // The copies are what recovery needs after the attack the deletion lock
  // was engaged for.
  if (d_.Retention && d_.Retention->IsRansomwareLocked()) {
    guardLog().Warn("cross-repo thinning blocked: ransomware lock is active");
    return 0;
  }
  int64_t removed = 0;
  for (const auto& s : sources) {
    if (ctx.Done()) break;
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
    // A source down to one repository is passed over, so copies made while it had more stay as
    // they are.
    if (!paths.ok() || paths->size() < 2) continue;
    for (const auto& p : *paths) removed += cleanRemoteRepo(ctx, s.ID, p, c);
  }
  return removed;
}

int64_t CrossRepoGuard::cleanRemoteRepo(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                        const config::CrossRepoBackupConfig& c) {
  auto store = openStore(repo_path);
  if (!store) return 0;
  const int64_t hourly = orDefault(c.HourlyKeep, 48), daily = orDefault(c.DailyKeep, 30);
  auto tags = store->list(ctx, sourceCopiesKey(source_id), false);
  if (!tags.ok()) return 0;
  int64_t removed = 0;
  // Goes by the folders found, not by the source's present repositories, so copies from a
  // repository it no longer uses are thinned too. Each tag is judged by itself: one origin's
  // copies do not use up another's buckets.
  for (const auto& tag : *tags) {
    if (!tag.isDir || !isSafeManifestName(tag.name)) continue;
    const std::string folder = tagFolderKey(source_id, tag.name);
    auto files = store->list(ctx, folder, true);
    if (!files.ok()) continue;
    std::vector<crossRepoRemoteEntry> entries;
    for (const auto& f : *files) {
      if (f.isDir || !isCopyName(f.name)) continue;
      entries.push_back({f.name, snapshotTimeOfName(f.name), base::Time::FromUnix(f.modTime).Local()});
    }
    const auto kept = selectGFSKeep(entries, hourly, daily, d_.Clock->Now());
    const std::set<std::string> keep(kept.begin(), kept.end());
    for (const auto& e : entries) {
      if (keep.count(e.Name)) continue;
      // When the copy cannot be removed its side file is left as well, so the pair stays whole for
      // the next run. A side file left alone is not taken for a copy by isCopyName.
      if (!store->remove(ctx, folder + e.Name).ok()) continue;
      ++removed;
      const std::string side = folder + e.Name + std::string(kSideSuffix);
      if (auto st = store->remove(ctx, side); !st.ok()) {
        if (store->cloud()) {
          guardLog().Error("delete sha256 from cloud",
                           {{"source_id", source_id}, {"key", side}, {"error", st.error()}});
        } else if (!ofsutil::IsNotExist(st.error())) {
          guardLog().Error("remove sha256 file", {{"path", side}, {"error", st.error()}});
        }
      }
    }
  }
  return removed;
}

}  // namespace tarnel::safety
