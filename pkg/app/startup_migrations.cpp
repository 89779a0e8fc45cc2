/*
 * Repairs stored data at start-up: it gives legacy cloud backends repository records, fills in
 * missing source ids and host names, moves manifest folders, mends damaged peer paths and deletes
 * records that point at nothing. runStartupRepairs drives the steps, which share the stores and
 * services of one Container and pass results on through the database. Two sets of backend ids
 * travel directly: those whose registration failed and those added after the migration mark, and
 * both shield backends from the orphan clean-up. The order matters, because manifest folders and
 * host names are matched by cloud ids that an earlier step fills. The mark in the configuration
 * store decides whether the backend registration runs at all.
 */
#include "pkg/app/startup_migrations.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/app/maintenance_scheduler.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/platform/host.h"

namespace tarnel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDamagedPeer = "peer:\\";

// The backend id of a "cloud://" path, 0 when it is none.
int64_t CloudBackendID(std::string_view p) {
  if (!repository::IsCloudPath(p)) return 0;
  // Ids of zero or below also come back as 0, so callers can use the result directly as a
  // condition for "names a backend".
  int64_t id = repository::ParseCloudPath(p).BackendID;
  return id > 0 ? id : 0;
}

// None means the file could not be opened, while an empty file gives an empty string. Binary mode
// keeps the bytes as they are on every platform.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::string LocalHostname() { return platform::Hostname(); }

std::string restorePeerPathFromString(std::string_view value) { return repository::restorePeerPath(value); }

// The backends the sources' repository paths name; a source whose paths
// cannot be read names none.
static std::set<int64_t> cloudBackendsSourcesUse(const base::Context& ctx, Container& c) {
  // This set may be incomplete, because a failed read just leaves ids out. That is enough for
  // choosing which backends to register, but not for deleting: cleanupOrphanCloudBackends builds
  // its own set and stops at the first failure.
  std::set<int64_t> used;
  if (!c.SourceRepo) return used;
  auto sources = c.SourceRepo->List(ctx);
  if (!sources.ok()) return used;
  for (const auto& s : *sources) {
    auto paths = c.SourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) continue;
    for (const auto& p : *paths) {
      if (int64_t id = CloudBackendID(p)) used.insert(id);
    }
  }
  return used;
}

// Compares the cloud path each backend would have at its base path with the registered repository
// paths, and calls AddCloud for those missing. Backends passed over on purpose are not in the
// returned set; only failures are, since the caller uses it to hold off deletion and the done
// mark.
std::set<int64_t> migrateCloudBackendsToRepos(const base::Context& ctx, Container& c, base::Duration perBackend) {
  std::set<int64_t> failed;
  if (!c.CloudBackendRepo) return failed;
  auto backends = c.CloudBackendRepo->List(ctx);
  if (!backends.ok()) {
    base::Log().Error("migrate cloud backends: list backends failed",
                      {{"component", "migrate"}, {"error", backends.error()}});
    return failed;
  }
  if (backends->empty()) return failed;
  if (!c.RepositoryService) return failed;  // nobody to register a repository with

  // AddCloud writes the repository's configuration into the cloud before it
  // registers the path, so a backend must never look unregistered because
  // the listing failed: that would overwrite the configuration of an
  // existing (possibly encrypted) repository.
  auto repos = c.RepositoryService->List(ctx);
  // Both listings must succeed before the first AddCloud. On failure here the whole backend list
  // is returned as failed, which also keeps runStartupRepairs from writing the done mark.
  if (!repos.ok()) {
    base::Log().Error("migrate cloud backends: list repos failed",
                      {{"component", "migrate"}, {"error", repos.error()}});
    // Nothing was judged: every backend stays.
    for (const auto& b : *backends) failed.insert(b.ID);
    return failed;
  }
  std::set<std::string> existing;
  for (const auto& r : *repos) existing.insert(r.Path);

  const std::set<int64_t> used = cloudBackendsSourcesUse(ctx, c);

  for (const auto& b : *backends) {
    // Once any source names a cloud backend, only the named ones are registered; when none does,
    // all are candidates. With backends 2 and 3 and a source using only 3, backend 2 is skipped
    // and not reported as failed, so the orphan clean-up may remove it if no repository uses it.
    if (!used.empty() && !used.count(b.ID)) continue;
    std::string base_path = b.Config.BasePath;
    // FormatCloudPath trims white space and slashes; the stored base path
    // is handed over trimmed of white space only.
    size_t first = base_path.find_first_not_of(" \t\r\n\v\f");
    size_t last = base_path.find_last_not_of(" \t\r\n\v\f");
    // A path of nothing but white space becomes empty, which avoids calling substr with npos. For
    // two spaces followed by "/backups/", first is 2 and last is 10, so 9 characters are kept,
    // slashes included.
    base_path = first == std::string::npos ? "" : base_path.substr(first, last - first + 1);
    std::string repo_path = repository::FormatCloudPath(b.ID, base_path);
    // The match is on the full path, not on the id: a backend that has a repository only at
    // another path is still registered at its base path.
    if (existing.count(repo_path)) continue;
    // The time limit starts anew for each backend, so one that uses up its time does not shorten
    // the next one's. The total wait can therefore grow with the number of backends.
    auto [addCtx, cancel] = base::WithTimeout(ctx, perBackend);
    auto added = c.RepositoryService->AddCloud(addCtx, b.ID, base_path, "", false);
    cancel();
    if (added.ok()) {
      existing.insert(repo_path);
      base::Log().Info("migrated cloud backend",
                       {{"component", "migrate"}, {"repo", repo_path}, {"name", b.Name}, {"id", b.ID}});
    } else {
      failed.insert(b.ID);
      base::Log().Error("failed to migrate cloud backend",
                        {{"component", "migrate"}, {"error", added.error()}, {"name", b.Name}, {"id", b.ID}});
    }
  }
  return failed;
}

// Fills the two identity fields that later steps rely on. Values already present are never
// changed, so a second run finds nothing to do for a source that has both.
void migrateSourceCloudIDs(const base::Context& ctx, Container& c, const std::string& device_id) {
  if (!c.SourceRepo) return;
  auto sources = c.SourceRepo->List(ctx);
  if (!sources.ok()) {
    base::Log().Error("migrate source cloud_ids: list sources failed",
                      {{"component", "bootstrap"}, {"error", sources.error()}});
    return;
  }
  int64_t count = 0;
  // Taken by value, because the fields are changed before Update writes them back.
  for (auto s : *sources) {
    bool changed = false;
    if (s.CloudID.empty()) {
      // The source's own device id wins over this computer's, so a source from another device
      // keeps its origin. For source 7 with no device id and device_id "dev1", the result is
      // "dev1/7". This must come before DeviceID is filled below, or the choice would no longer be
      // visible.
      s.CloudID = (s.DeviceID.empty() ? device_id : s.DeviceID) + "/" + std::to_string(s.ID);
      changed = true;
    }
    if (s.DeviceID.empty()) {
      s.DeviceID = device_id;
      changed = true;
    }
    if (!changed) continue;
    // A failed update affects only this source: its stored fields stay empty, so the next run
    // picks it up again.
    auto st = c.SourceRepo->Update(ctx, &s);
    if (!st.ok()) {
      base::Log().Error("migrate source cloud_id: update failed",
                        {{"component", "bootstrap"}, {"source_id", s.ID}, {"error", st.error()}});
      continue;
    }
    ++count;
  }
  if (count > 0) base::Log().Info("migrated source cloud_ids", {{"component", "bootstrap"}, {"count", count}});
}

// Renames the manifest folder named after the numeric source id to one named after the cloud id.
// For source 7 with cloud id "dev1/7", "7" becomes "dev1/7" under the same manifests folder. It
// needs migrateSourceCloudIDs to have run first, since sources without a cloud id are passed over.
void migrateLocalManifestDirs(const base::Context& ctx, Container& c) {
  if (!c.SourceRepo) return;
  auto sources = c.SourceRepo->List(ctx);
  if (!sources.ok()) {
    base::Log().Error("migrate local manifest dirs: list sources failed",
                      {{"component", "bootstrap"}, {"error", sources.error()}});
    return;
  }
  int64_t count = 0;
  for (const auto& s : *sources) {
    if (s.CloudID.empty()) continue;
    auto paths = c.SourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) continue;
    for (const auto& p : *paths) {
      if (repository::IsRemotePath(p)) continue;  // never a folder of this computer
      fs::path manifests = ombrel::simple::ManifestsDir(p);
      fs::path old_dir = manifests / std::to_string(s.ID);
      std::error_code ec;
      // After a successful move the old folder is gone, so this test is what makes repeated runs
      // do nothing. An error while looking counts as absent.
      if (!fs::exists(old_dir, ec)) continue;
      // The cloud id becomes two folder levels; one that could name a folder
      // outside the manifests folder is refused.
      auto valid = ombrel::simple::validateSourceCloudID(s.CloudID);
      if (!valid.ok()) {
        base::Log().Error(
            "migrate manifest dir: invalid cloud_id",
            {{"component", "bootstrap"}, {"source_id", s.ID}, {"old", old_dir.string()}, {"error", valid.error()}});
        continue;
      }
      fs::path new_dir = manifests / s.CloudID;
      // An existing target is neither overwritten nor merged: the old folder stays where it is. A
      // target whose state cannot be determined is treated the same way.
      if (fs::exists(new_dir, ec) || ec) continue;
      // The device folder may not exist yet; without it the rename could
      // never succeed.
      fs::create_directories(new_dir.parent_path(), ec);
      // A failure to create the parent is not reported by itself. The rename then fails as well,
      // and its error is the one logged.
      ec.clear();
      fs::rename(old_dir, new_dir, ec);
      if (ec) {
        base::Log().Error("migrate manifest dir: rename failed", {{"component", "bootstrap"},
                                                                  {"source_id", s.ID},
                                                                  {"old", old_dir.string()},
                                                                  {"new", new_dir.string()},
                                                                  {"error", ec.message()}});
        continue;
      }
      base::Log().Info(
          "migrated manifest dir",
          {{"component", "bootstrap"}, {"source_id", s.ID}, {"old", old_dir.string()}, {"new", new_dir.string()}});
      ++count;
    }
  }
  if (count > 0)
    base::Log().Info("migrated local manifest dirs to cloud_id", {{"component", "bootstrap"}, {"count", count}});
}

// Works in two phases: first it collects all backend ids that repositories and sources name, then
// it deletes the backends outside that set. No deletion may move into the first phase, because a
// later read can still fail or show that a backend is in use.
void cleanupOrphanCloudBackends(const base::Context& ctx, Container& c, const std::set<int64_t>& keep,
                                const std::set<int64_t>& addedLater) {
  if (!c.CloudBackendRepo) return;
  // Returns void, so that "return skip(...)" logs the reason and leaves the function in one
  // statement.
  auto skip = [](std::string_view why, const base::Error& err) {
    base::Log().Error("orphan cloud backend cleanup skipped",
                      {{"component", "bootstrap"}, {"reason", why}, {"error", err}});
  };
  // A backend that cannot be read fails the listing, so it is never judged.
  auto backends = c.CloudBackendRepo->List(ctx);
  // The backends are listed before their users are read. One added in between is not in this list
  // and so cannot be removed by this run.
  if (!backends.ok()) return skip("list cloud backends failed", backends.error());
  if (backends->empty()) return;
  if (!c.CloudService) return;  // nothing could remove a backend

  // The set of backends in use must be complete before anything is removed:
  // every read below that fails ends the clean-up.
  std::set<int64_t> used;
  auto add_path = [&](const std::string& p) {
    if (int64_t id = CloudBackendID(p)) used.insert(id);
  };
  // Starts out as an error, so that with neither a service nor a store the check below ends the
  // clean-up instead of taking an empty list for "no repositories".
  base::Result<std::vector<repository::Repository>> repos = base::Error("no repository service or store");
  if (c.RepositoryService) {
    repos = c.RepositoryService->List(ctx);
  } else if (c.RepositoryRepo) {
    repos = c.RepositoryRepo->List(ctx);
  }
  if (!repos.ok()) return skip("list repositories failed", repos.error());
  for (const auto& r : *repos) add_path(r.Path);
  // The other repairs quietly skip a missing source store. Here it has to stop everything, because
  // without the sources the set of used backends would be incomplete.
  if (!c.SourceRepo) return skip("list sources failed", base::Error("no source repository"));
  auto sources = c.SourceRepo->List(ctx);
  if (!sources.ok()) return skip("list sources failed", sources.error());
  for (const auto& s : *sources) {
    auto paths = c.SourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) return skip("read source repo paths failed", paths.error());
    for (const auto& p : *paths) add_path(p);
  }

  int64_t removed = 0;
  for (const auto& b : *backends) {
    // These two cases stay without a log line. Being in use is tested before `keep`, so the
    // warning below appears only for a backend that nothing uses and that would otherwise be
    // deleted.
    if (used.count(b.ID) || addedLater.count(b.ID)) continue;
    if (keep.count(b.ID)) {
      base::Log().Warn("kept cloud backend whose registration failed",
                       {{"component", "bootstrap"}, {"name", b.Name}, {"id", b.ID}});
      continue;
    }
    auto st = c.CloudService->Delete(ctx, b.ID);
    if (!st.ok()) {
      base::Log().Error("failed to remove orphan cloud backend",
                        {{"component", "bootstrap"}, {"error", st.error()}, {"name", b.Name}, {"id", b.ID}});
      // One failed deletion does not stop the others, and it is not counted as removed.
      continue;
    }
    base::Log().Info("removed orphan cloud backend", {{"component", "bootstrap"}, {"name", b.Name}, {"id", b.ID}});
    ++removed;
  }
  if (removed > 0)
    base::Log().Info("removed orphan cloud backends", {{"component", "bootstrap"}, {"removed", removed}});
}

// The counterpart of cleanupOrphanCloudBackends: it removes repository records whose backend no
// longer exists. Orphans are gathered in full before the first deletion, so a look-up that fails
// on the last repository still leaves all records in place.
void cleanupOrphanCloudRepos(const base::Context& ctx, Container& c) {
  if (!c.RepositoryRepo || !c.CloudBackendRepo) return;
  auto skip = [](const std::string& repo, const base::Error& err) {
    base::Log().Error("orphan cloud repo cleanup skipped",
                      {{"component", "bootstrap"}, {"repo", repo}, {"error", err}});
  };
  auto repos = c.RepositoryRepo->List(ctx);
  if (!repos.ok()) return skip("", repos.error());

  // Only a backend that is really gone makes a repository an orphan: a
  // failed look-up, or a backend whose settings cannot be unsealed, ends
  // the clean-up before anything is deleted.
  std::vector<std::string> orphans;
  for (const auto& r : *repos) {
    int64_t id = CloudBackendID(r.Path);
    // Local and peer paths, and cloud paths without a positive id, are not judged here.
    if (id == 0) continue;
    auto backend = c.CloudBackendRepo->GetByID(ctx, id);
    if (!backend.ok()) return skip(r.Path, backend.error());
    // Three outcomes are kept apart: an error, a backend, and a successful look-up that found
    // none. Only the last makes an orphan.
    if (!backend->has_value()) orphans.push_back(r.Path);
  }
  if (orphans.empty()) return;
  base::Log().Warn("found cloud repos referencing non-existent backends, cleaning up",
                   {{"component", "bootstrap"}, {"count", static_cast<int64_t>(orphans.size())}});
  for (const auto& p : orphans) {
    // The sources let go of the path before its record is deleted, so that they are not left
    // naming a repository that has none. A failed detach is logged.
    if (c.SourceService) {
      auto detached = c.SourceService->DetachRepository(ctx, p);
      if (!detached.ok()) {
        base::Log().Error("failed to detach orphan repo from sources",
                          {{"component", "bootstrap"}, {"error", detached.error()}, {"repo", p}});
      }
    }
    auto st = c.RepositoryRepo->Delete(ctx, p);
    if (!st.ok()) {
      base::Log().Error("failed to delete orphan cloud repo",
                        {{"component", "bootstrap"}, {"error", st.error()}, {"repo", p}});
      continue;
    }
    base::Log().Info("removed orphan cloud repo", {{"component", "bootstrap"}, {"repo", p}});
  }
}

// Uses config.json only as a detector: its text shows whether there is damage, the repair happens
// in the source and repository stores, and the file is read again at the end to see whether the
// damage is gone. A missing file or one without the marker ends the work before any store is read.
void restorePollutedPeerPathsInConfigJSON(const base::Context& ctx, Container& c) {
  const fs::path file = fs::path(c.DataDir) / "config.json";
  auto text = ReadFile(file);
  if (!text) return;
  if (text->find(kDamagedPeer) == std::string::npos) return;

  auto fail = [](const base::Error& err) {
    base::Log().Error("failed to fix polluted peer paths in config.json", {{"component", "bootstrap"}, {"error", err}});
  };
  auto damaged = [](std::string_view v) { return v.find(kDamagedPeer) != std::string_view::npos; };

  // The mirror repeats the sources (from the mirror store's cache) and the
  // repositories table; repairing those lets the mirror store rewrite the
  // file under its own lock. Editing the file directly would race with that
  // writer and be undone by its next write from the damaged cache.
  bool store_failed = false;
  if (c.SourceRepo) {
    auto sources = c.SourceRepo->List(ctx);
    if (!sources.ok()) {
      fail(sources.error());
      // Records that some cause has already been logged. The later steps still run, and the final
      // check uses the flag to avoid blaming damage elsewhere in the file.
      store_failed = true;
    } else {
      for (const auto& s : *sources) {
        auto paths = c.SourceRepo->GetRepoPaths(ctx, s.ID);
        if (!paths.ok()) {
          fail(paths.error());
          store_failed = true;
          continue;
        }
        // Sources without a damaged path are not written at all.
        if (std::none_of(paths->begin(), paths->end(), damaged)) continue;
        std::vector<std::string> fixed;
        for (const auto& p : *paths) {
          std::string v = restorePeerPathFromString(p);
          // A source that already has the repaired path loses the damaged one.
          if (std::find(fixed.begin(), fixed.end(), v) == fixed.end()) fixed.push_back(v);
        }
        auto st = c.SourceRepo->SetRepoPaths(ctx, s.ID, fixed);
        if (!st.ok()) {
          fail(st.error());
          store_failed = true;
        }
      }
    }
  }
  if (c.RepositoryRepo) {
    auto repos = c.RepositoryRepo->List(ctx);
    if (!repos.ok()) {
      fail(repos.error());
      store_failed = true;
    }
    // Both branches give a temporary vector that lives as long as the loop, so a failed listing
    // means no iterations, and the records created and deleted below do not disturb the iteration.
    for (const auto& r : repos.ok() ? *repos : std::vector<repository::Repository>{}) {
      if (!damaged(r.Path)) continue;
      std::string v = restorePeerPathFromString(r.Path);
      // If the repaired path is already registered, that record is left as it is and only the
      // damaged one is deleted.
      auto existing = c.RepositoryRepo->GetByPath(ctx, v);
      if (!existing.ok()) {
        fail(existing.error());
        store_failed = true;
        continue;
      }
      // The repaired record is made before the damaged one goes, so a
      // failure never loses the registration.
      if (!existing->has_value()) {
        repository::Repository copy = r;
        // The copy is to become a new record beside the damaged one, which still exists at this
        // point, so it must not carry that record's id.
        copy.ID = 0;
        copy.Path = v;
        auto st = c.RepositoryRepo->Create(ctx, &copy);
        if (!st.ok()) {
          fail(st.error());
          store_failed = true;
          // Skips the deletion below: without a repaired record, the damaged one is the only
          // registration left.
          continue;
        }
      }
      auto st = c.RepositoryRepo->Delete(ctx, r.Path);
      if (!st.ok()) {
        fail(st.error());
        store_failed = true;
      }
    }
  }
  // By now the stores may already have been repaired; only the rewrite of the file cannot be asked
  // for.
  if (!c.OnConfigChange) {
    fail(base::Error("configuration mirror store not available"));
    return;
  }
  // Has to come after both stores are repaired. The file is read straight afterwards, so the check
  // below is meaningful only if the mirror has been written by the time this call returns.
  c.OnConfigChange();

  auto after = ReadFile(file);
  if (after && after->find(kDamagedPeer) == std::string::npos) {
    base::Log().Info("fixed polluted peer:// paths in config.json", {{"component", "bootstrap"}});
  } else if (!store_failed) {
    fail(base::Error("damaged peer paths remain outside the source and repository paths"));
  }
}

// Fills empty host names from two places in order: the source registries in its local
// repositories, then the given host name. A name already set is never replaced, and a source whose
// paths are empty or cannot be read is left alone.
void backfillHostnames(const base::Context& ctx, Container& c, const std::string& hostname) {
  if (!c.SourceRepo) return;
  auto sources = c.SourceRepo->List(ctx);
  if (!sources.ok()) {
    base::Log().Error("backfill hostnames: list sources failed",
                      {{"component", "bootstrap"}, {"error", sources.error()}});
    return;
  }
  int64_t count = 0;
  for (auto s : *sources) {
    if (!s.Hostname.empty()) continue;
    auto paths = c.SourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok() || paths->empty()) continue;

    bool found = false;
    for (const auto& p : *paths) {
      if (repository::IsRemotePath(p)) continue;  // registries are read from local folders only
      // An error does not end the search here: it is logged, and the registries that were returned
      // are still looked through.
      auto list = ombrel::simple::ListSourceRegistries(ombrel::simple::MetaDir(p));
      if (list.err) {
        base::Log().Error("backfill hostname: source registry load failure",
                          {{"component", "bootstrap"}, {"repo", p}, {"error", *list.err}});
      }
      auto it = std::find_if(list.registries.begin(), list.registries.end(),
                             [&](const auto& reg) { return reg.CloudID == s.CloudID && !reg.Hostname.empty(); });
      if (it == list.registries.end()) continue;
      // Set before the update on purpose of order: even if that update fails, the fallback below
      // must not store this computer's name in place of the one found.
      found = true;
      s.Hostname = it->Hostname;
      auto st = c.SourceRepo->Update(ctx, &s);
      if (st.ok()) {
        base::Log().Info("backfilled hostname",
                         {{"component", "bootstrap"}, {"source_id", s.ID}, {"hostname", s.Hostname}});
        ++count;
      } else {
        base::Log().Error("backfill hostname: update failed",
                          {{"component", "bootstrap"}, {"source_id", s.ID}, {"error", st.error()}});
      }
      break;
    }
    if (found || hostname.empty()) continue;  // an unreadable host name fills nothing
    s.Hostname = hostname;
    auto st = c.SourceRepo->Update(ctx, &s);
    if (st.ok()) {
      ++count;
    } else {
      base::Log().Error("backfill hostname: update failed",
                        {{"component", "bootstrap"}, {"source_id", s.ID}, {"error", st.error()}});
    }
  }
  if (count > 0) base::Log().Info("backfilled hostnames", {{"component", "bootstrap"}, {"count", count}});
}

namespace {

// The highest id of the backends listed now (0 for none); none when they
// cannot be listed.
std::optional<int64_t> highestCloudBackendID(const base::Context& ctx, Container& c) {
  // None and 0 mean different things to the caller: 0 is a successful listing without backends and
  // may be stored as the mark, while none leaves the mark unwritten.
  if (!c.CloudBackendRepo) return std::nullopt;
  auto backends = c.CloudBackendRepo->List(ctx);
  if (!backends.ok()) return std::nullopt;
  int64_t high = 0;
  for (const auto& b : *backends) high = std::max(high, b.ID);
  return high;
}

// Needs a ConfigRepo that is not null; both callers check for it first. The id is stored as
// decimal text, the form cloudBackendMigrationMark reads back. A failed write is only logged.
void markCloudBackendMigrationDone(const base::Context& ctx, Container& c, int64_t through) {
  if (auto st = c.ConfigRepo->Set(ctx, kCloudBackendsMigratedKey, std::to_string(through)); !st.ok()) {
    base::Log().Warn("mark cloud backend migration done failed", {{"component", "migrate"}, {"error", st.error()}});
  }
}

}  // namespace

std::optional<int64_t> cloudBackendMigrationMark(const base::Context& ctx, Container& c) {
  if (!c.ConfigRepo) return std::nullopt;
  auto mark = c.ConfigRepo->Get(ctx, kCloudBackendsMigratedKey);
  if (!mark.ok()) {
    base::Log().Warn("read cloud backend migration mark failed", {{"component", "migrate"}, {"error", mark.error()}});
    return std::nullopt;
  }
  int64_t through = 0;
  const char* first = mark->data();
  const char* last = first + mark->size();
  auto [end, ec] = std::from_chars(first, last, through);
  // The whole text must be one number that is not negative. "12" gives 12, while "", "12x", " 12",
  // "-1" and a number too large for 64 bits all count as no mark.
  if (mark->empty() || ec != std::errc() || end != last || through < 0) return std::nullopt;
  return through;
}

// More than a query: when it finds that the registration ran before marks existed, it writes the
// mark itself and answers false.
bool cloudBackendMigrationDue(const base::Context& ctx, Container& c) {
  if (!c.ConfigRepo) return true;
  if (cloudBackendMigrationMark(ctx, c)) return false;
  if (!c.CloudBackendRepo || !c.RepositoryService) return true;
  auto backends = c.CloudBackendRepo->List(ctx);
  auto repos = c.RepositoryService->List(ctx);
  if (!backends.ok() || !repos.ok()) return true;  // the migration logs and judges these itself
  // Either sign is enough: there are no backends at all, or some repository already lies on a
  // cloud backend.
  bool ranBefore = backends->empty();
  std::set<int64_t> registered;
  for (const auto& r : *repos) {
    if (int64_t id = CloudBackendID(r.Path)) {
      registered.insert(id);
      ranBefore = true;
    }
  }
  if (!ranBefore) return true;
  // The backends the registration would still have given a repository
  // (none has one, and no source uses another backend) stay, without one,
  // as if added after the mark; every other unused one is an orphan.
  const std::set<int64_t> used = cloudBackendsSourcesUse(ctx, c);
  int64_t through = 0;
  std::optional<int64_t> firstWaiting;
  for (const auto& b : *backends) {
    through = std::max(through, b.ID);
    // Looks for the lowest backend that has no repository, and only while no source uses a cloud
    // backend, the case in which the registration would take every backend.
    if (!registered.count(b.ID) && used.empty() && (!firstWaiting || b.ID < *firstWaiting)) firstWaiting = b.ID;
  }
  // The mark goes just below that backend. With backends 2, 4 and 6, a repository on 2 only and no
  // source using the cloud, it becomes 3, so 4 and 6 count as added later and are kept. If a
  // source used 2, the mark would be 6 and the other two could be removed as orphans.
  if (firstWaiting) through = *firstWaiting - 1;
  markCloudBackendMigrationDone(ctx, c, through);
  return false;
}

void runStartupRepairs(const base::Context& ctx, Container& c, const StartupRepairOptions& opts) {
  // Asked once, before anything changes, and remembered: the call may write the mark, and the
  // steps below register repositories, so asking again later could give another answer.
  const bool legacyBackends = cloudBackendMigrationDue(ctx, c);
  std::set<int64_t> unregistered;
  if (legacyBackends) unregistered = migrateCloudBackendsToRepos(ctx, c);
  migrateSourceCloudIDs(ctx, c, c.DeviceID);
  migrateLocalManifestDirs(ctx, c);
  // Duplicates go before the later listings, so the mark and the orphan checks deal only with the
  // backends that remain.
  if (c.CloudService) {
    auto removed = c.CloudService->DeduplicateBackends(ctx);
    if (!removed.ok()) {
      base::Log().Info("cloud backend dedup", {{"component", "bootstrap"}, {"dedup", removed.error()}});
    } else if (*removed > 0) {
      base::Log().Info("removed duplicate cloud backends", {{"component", "bootstrap"}, {"removed", *removed}});
    }
  }
  // Backends added after the registration was done wait for the
  // repository their user makes on them: no orphans.
  std::set<int64_t> later;
  // When the registration ran in this start, `later` stays empty and the failed ids in
  // `unregistered` do the protecting. Otherwise the ids above the mark are collected: with a mark
  // of 3 and backends 2, 4 and 6, that is 4 and 6.
  if (auto through = legacyBackends ? std::nullopt : cloudBackendMigrationMark(ctx, c); through && c.CloudBackendRepo) {
    if (auto backends = c.CloudBackendRepo->List(ctx); backends.ok()) {
      for (const auto& b : *backends) {
        if (b.ID > *through) later.insert(b.ID);
      }
    }
  }
  cleanupOrphanCloudBackends(ctx, c, unregistered, later);
  // A backend whose registration failed is tried again at the next start,
  // and so is every backend when they could not be judged at all.
  if (legacyBackends && c.ConfigRepo && c.RepositoryService && unregistered.empty() &&
      c.RepositoryService->List(ctx).ok()) {
    // Taken after the clean-up, from the backends still there. If 2 and 5 remain, "5" is stored,
    // and a backend added later as 6 is above the mark.
    if (auto high = highestCloudBackendID(ctx, c)) markCloudBackendMigrationDone(ctx, c, *high);
  }
  // Follows the steps that can remove backends, so that repositories are judged against the
  // backends that are left.
  cleanupOrphanCloudRepos(ctx, c);
  if (c.RepositoryService) {
    auto st = c.RepositoryService->AutoRegisterFromSources(ctx);
    if (!st.ok()) base::Log().Info("auto-register repos", {{"component", "bootstrap"}, {"repos", st.error()}});
  }
  restorePollutedPeerPathsInConfigJSON(ctx, c);
  if (opts.BackfillAutoExcludes) {
    int64_t fixed = opts.BackfillAutoExcludes(ctx);
    if (fixed > 0) {
      base::Log().Info("backfilled auto-excludes for existing sources",
                       {{"component", "bootstrap"}, {"fixed_sources", fixed}});
    }
  }
  // An empty host name still lets the registries supply names; only the fallback is dropped.
  backfillHostnames(ctx, c, opts.Hostname ? opts.Hostname() : LocalHostname());
}

}  // namespace tarnel::app
