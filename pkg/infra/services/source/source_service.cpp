// The source service: creation, update, reads, takeover, detaching,
// candidates, the start-up back-fill of automatic exclusions, and deletion
// with the background clean-up of a source's data in its repositories.
#include "pkg/infra/services/source/source_service.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "ombrel-core/simple/cloud_id.h"
#include "pkg/base/errno.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/services/common/log_list.h"
#include "pkg/platform/host.h"

namespace tarnel::services {

namespace fs = std::filesystem;

namespace {

// The running system's name, written and compared on takeover.
constexpr const char* kThisOS = "linux";
// The cap counts entries of any status, so a clean-up that is still running can lose its entry
// when enough newer deletions follow; finishCleanupStatus then finds no match and records nothing.
constexpr size_t kMaxCleanupStatuses = 50;
// Total tries per repository, the first included, so there are at most two waits. The final error
// text in runCleanup spells out the number and has to change with it.
constexpr int kCleanupAttempts = 3;
// One deadline shared by all repositories and attempts of a single runCleanup, not a limit per
// repository.
constexpr auto kCleanupDeadline = std::chrono::minutes(30);
// The five per-source settings a virtual source keeps in the key store.
constexpr const char* kVirtualConfigNames[] = {"token", "auto_sync", "interval", "sync_state", "name"};

// Creation and back-fill log under "source-service", while reads and deletion log under
// "sourceservice"; a log filter on the component needs both spellings.
base::Logger CreateLog() { return base::Log().With({{"component", "source-service"}}); }
base::Logger DeleteLog() { return base::Log().With({{"component", "sourceservice"}}); }

// The last path component, such as "photos" for "/srv/photos". The root is returned whole, because
// cutting after its only slash would leave an empty name.
std::string BaseName(const std::string& p) {
  std::string c = pathutil::Clean(p);
  if (c == "/") return c;
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

// The path of target relative to base, both taken as written and cleaned;
// fails (nullopt) when one is absolute and the other not, or when target
// does not lie inside base.
std::optional<std::string> relPath(const std::string& base, const std::string& target) {
  std::string b = pathutil::Clean(base), t = pathutil::Clean(target);
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  if (b == t) return std::string(".");
  // The closing slash stops "/data" from matching "/database"; the root already ends in one and
  // gets no second. For base "/data" and target "/data/repo" the prefix is "/data/", six
  // characters, and "repo" remains.
  std::string prefix = b == "/" ? b : b + "/";
  if (!pathutil::HasPrefix(t, prefix)) return std::nullopt;
  return t.substr(prefix.size());
}

// Appends every relative path that no existing pattern equals; answers the
// added ones.
std::vector<std::string> mergeAutoExcludes(std::vector<std::string>* patterns, const std::vector<std::string>& rel) {
  // Patterns are compared as plain strings, so a wider pattern that already covers a path does not
  // keep it from being added. The search runs over the growing list, which also drops repeats
  // within rel: patterns {a} with rel {a, b, b} become {a, b}, and the answer is {b}.
  std::vector<std::string> added;
  for (const auto& r : rel) {
    if (std::find(patterns->begin(), patterns->end(), r) != patterns->end()) continue;
    patterns->push_back(r);
    added.push_back(r);
  }
  return added;
}

// Puts all validation errors into one message under ErrInvalidSource, the same kind used for an
// inaccessible path or a refused repository list, so callers test for a single kind.
base::Error validationFailed(const std::vector<config::ValidationError>& errs) {
  return base::Error::OfKind(source::ErrInvalidSource,
                             base::Format("validation failed: %s", config::FormatValidationErrors(errs)));
}

base::Error notFound(int64_t id) {
  return base::Error::OfKind(source::ErrSourceNotFound, base::Format("source %d not found", id));
}

// The existing source with ErrSourceExists: the error is the sentinel and
// carries the record (base::As<source::Source>).
base::Error sourceExists(const source::Source& existing) {
  std::string msg(source::ErrSourceExists.message());
  return base::Error::WithCauses(msg, {base::Error(source::ErrSourceExists), base::Error::WithPayload(msg, existing)});
}

// A HOME that is set but empty counts as unset; GetCandidates tests the result for empty before it
// reads the folder.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "";
}

}  // namespace

std::string normalizePathForCompare(const std::string& path) {
  std::string p = path;
  // An empty path counts as relative and so comes to stand for the current folder. Callers for
  // which empty means "not set" must test for that first, as ComputeAutoExcludedPathsInternal
  // does.
  if (p.empty() || p.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    p = cwd.string() + "/" + p;
  }
  return pathutil::Clean(p);
}

bool pathContains(const std::string& parent, const std::string& child) {
  std::string p = normalizePathForCompare(parent), c = normalizePathForCompare(child);
  if (p == c) return true;
  std::string prefix = p == "/" ? p : p + "/";
  return pathutil::HasPrefix(c, prefix);
}

std::pair<std::vector<std::string>, std::vector<std::string>> ComputeAutoExcludedPathsInternal(
    const base::Context& ctx, repository::RepositoryRepo* repos, const std::string& data_dir,
    const std::string& source_path) {
  // The two lists grow together, so the same index in both names the same folder. An empty source
  // path has to return here, since pathContains would read it as the current folder.
  std::vector<std::string> rel, abs;
  if (source_path.empty()) return {rel, abs};
  auto consider = [&](const std::string& p) {
    // The empty test matters for an unset data directory, which would otherwise be taken for the
    // current folder and might be excluded.
    if (p.empty() || !pathContains(source_path, p)) return;
    // pathContains compares absolute forms, but relPath takes both paths as written, so a mix of
    // relative and absolute can pass the first and fail here. Neither list is touched then, which
    // keeps them in step.
    auto r = relPath(source_path, p);
    if (!r) return;
    rel.push_back(*r);
    abs.push_back(p);
  };
  if (repos) {
    // A store that cannot be listed does not fail the call: repository exclusions are left out and
    // the data directory is still considered. Update and BackfillAutoExcludes compute the paths
    // again, so a later pass can add what was missed.
    auto list = repos->List(ctx);
    if (list.ok()) {
      for (const auto& r : *list) {
        if (r.Type == "local") consider(r.Path);
      }
    }
  }
  consider(data_dir);
  return {rel, abs};
}

// From here on the clock and the host name can be called without a check. The source store has no
// fallback and is used unchecked throughout, so it must be set.
SourceService::SourceService(SourceServiceDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
  if (!d_.hostname) d_.hostname = [] { return platform::Hostname(); };
}

// The service has to be owned by a shared_ptr, because Delete calls shared_from_this to keep it
// alive during the background clean-up.
std::shared_ptr<SourceService> NewSourceService(SourceServiceDeps deps) {
  return std::make_shared<SourceService>(std::move(deps));
}

std::vector<std::string> SourceService::ComputeAutoExcludedPaths(const base::Context& ctx, const std::string& path) {
  return ComputeAutoExcludedPathsInternal(ctx, d_.repositoryRepo.get(), d_.dataDir, path).second;
}

base::Result<source::Source> SourceService::Create(const base::Context& ctx, const source::CreateSourceRequest& req) {
  auto r = CreateWithAutoExclude(ctx, req);
  if (!r.ok()) return r.error();
  return std::move(r->first);
}

// Nothing is stored until defaults, exclusions, validation and the repository list are settled.
// The record then takes two or three writes, and a failure after the first one deletes it again
// through cleanupFailedCreate.
base::Result<std::pair<source::Source, std::vector<std::string>>> SourceService::CreateWithAutoExclude(
    const base::Context& ctx, const source::CreateSourceRequest& in) {
  if (in.Path.empty()) return base::Error("path is required");
  // This comes before the stat, so a path that is already taken answers with the existing record
  // even when its folder cannot be reached at the moment.
  auto existing = d_.repo->GetByPath(ctx, in.Path);
  if (!existing.ok()) return base::Error::Wrap("check existing source", existing.error());
  if (*existing) return sourceExists(**existing);
  // Only a source with an empty type is looked up on disk. stat follows links, so a link to an
  // existing folder passes, and what kind of file the path names is not checked here.
  if (in.SourceType.empty()) {
    struct stat st {};
    if (::stat(in.Path.c_str(), &st) != 0) {
      return base::Error::OfKind(source::ErrInvalidSource,
                                 base::Format("path not accessible: stat %s: %s", in.Path, base::ErrnoText(errno)));
    }
  }
  // Defaults go into a copy, so that validation and the stored record both see the completed
  // values. Without a name, "/home/u/Photos" becomes "Photos".
  source::CreateSourceRequest req = in;
  if (req.Name.empty()) req.Name = BaseName(req.Path);
  if (req.Schedule.empty()) req.Schedule = source::kScheduleDaily;
  if (req.Retention.empty()) req.Retention = source::kRetentionKeepAll;
  if (req.WatchMode.empty()) req.WatchMode = source::kWatchAuto;

  // The exclusions are merged before validation so that the added patterns are validated with the
  // caller's own.
  auto [rel, abs] = ComputeAutoExcludedPathsInternal(ctx, d_.repositoryRepo.get(), d_.dataDir, req.Path);
  mergeAutoExcludes(&req.ExcludePatterns, rel);
  if (!abs.empty()) {
    CreateLog().Info("auto-excluded repository paths in source path",
                     {{"source_path", req.Path}, {"excluded_paths", LogList(abs)}});
  }
  auto valid = config::ValidateCreateSourceRequest(req);
  if (!valid.Valid) return validationFailed(valid.Errors);
  // A typed source passes an empty path, which turns off the comparison with the source's own
  // folder; the repositories must still be known.
  BASE_RETURN_IF_ERROR(checkRepoPaths(ctx, req.SourceType.empty() ? req.Path : "", req.RepoPaths));

  source::Source s;
  s.DeviceID = d_.deviceID;
  s.Hostname = d_.hostname();
  s.Path = req.Path;
  s.Name = req.Name;
  s.Group = req.Group;
  s.Subgroup = req.Subgroup;
  s.Enabled = req.Enabled;
  s.Schedule = req.Schedule;
  s.ScheduleConfig = req.ScheduleConfig;
  s.Retention = req.Retention;
  s.RetentionCustom = req.RetentionCustom;
  s.ExcludePatterns = req.ExcludePatterns;
  s.EnableAI = req.EnableAI;
  s.WatchMode = req.WatchMode;
  s.CompressionType = req.CompressionType;
  s.CompressionLvl = req.CompressionLvl;
  s.ChunkConcurrency = req.ChunkConcurrency;
  s.ResourceLimits = req.ResourceLimits;
  s.SourceType = req.SourceType;
  s.PluginID = req.PluginID;
  // Source times are in microseconds, unlike the clean-up statuses, which use whole seconds.
  s.CreatedAt = s.UpdatedAt = d_.clock->Now().UnixMicro();
  if (auto st = d_.repo->Create(ctx, &s); !st.ok()) return base::Error::Wrap("create source", st.error());

  // The cloud id contains the record's id, known only after Create, hence the second write. Device
  // "dev1" and id 7 give "dev1/7".
  s.CloudID = d_.deviceID + "/" + std::to_string(s.ID);
  if (auto st = d_.repo->UpdateCloudID(ctx, s.ID, s.CloudID); !st.ok()) {
    // A half-made record left behind would keep the path occupied, and the next attempt to create
    // the source would end in ErrSourceExists.
    cleanupFailedCreate(ctx, s.ID);
    return base::Error::Wrap("set source cloud id", st.error());
  }
  if (!req.RepoPaths.empty()) {
    if (auto st = d_.repo->SetRepoPaths(ctx, s.ID, req.RepoPaths); !st.ok()) {
      cleanupFailedCreate(ctx, s.ID);
      return base::Error::Wrap("set repo paths", st.error());
    }
    s.RepoPaths = req.RepoPaths;
  }
  return std::make_pair(std::move(s), std::move(abs));
}

base::Status SourceService::checkRepoPaths(const base::Context& ctx, const std::string& source_path,
                                           const std::vector<std::string>& repo_paths) {
  auto invalid = [](std::string msg) { return base::Error::OfKind(source::ErrInvalidSource, std::move(msg)); };
  for (const auto& p : repo_paths) {
    const std::string n = repository::normalizeRepoPath(p);
    // Both sides are compared in normalised form, so a different spelling of the same folder is
    // caught where normalizeRepoPath maps it to the same text. Remote repositories cannot be the
    // source's folder and skip this test.
    if (!source_path.empty() && !repository::IsRemotePath(n) && n == repository::normalizeRepoPath(source_path)) {
      return invalid(
          base::Format("repository %s is the source's own folder: a source cannot be backed up into itself", n));
    }
    // Without a repository store there is nothing to look the path up in, so only the own-folder
    // test applies.
    if (!d_.repositoryRepo) continue;
    auto rec = d_.repositoryRepo->GetByPath(ctx, n);
    // A failed lookup is reported as its own error and not as ErrInvalidSource, which is kept for
    // lists that are really refused.
    if (!rec.ok()) return base::Errorf("look up repository %s: %w", n, rec.error());
    if (!*rec) return invalid(base::Format("repository not found: %s (add it as a repository first)", p));
  }
  return base::OkStatus();
}

void SourceService::cleanupFailedCreate(const base::Context& ctx, int64_t id) {
  // A failure here is only logged, because the caller goes on to return the error that made the
  // creation fail.
  if (auto st = d_.repo->Delete(ctx, id); !st.ok()) {
    CreateLog().Error("cleanup failed source create: delete failed", {{"source_id", id}, {"error", st.error()}});
  }
}

base::Status SourceService::Update(const base::Context& ctx, int64_t source_id,
                                   const source::UpdateSourceRequest& req) {
  // The update loads the stored record, lays the given fields over it, and validates and writes
  // the whole record, so a stored field that is invalid blocks the update even if the request does
  // not mention it.
  auto got = d_.repo->GetByID(ctx, source_id);
  if (!got.ok()) return base::Errorf("source %d not found: %w", source_id, got.error());
  if (!*got) return base::Errorf("source %d not found: %w", source_id, notFound(source_id));
  source::Source s = std::move(**got);
  // Fills in the stored list so that validation sees it; a failed read leaves the list empty and
  // does not stop the update.
  if (s.RepoPaths.empty()) {
    auto paths = d_.repo->GetRepoPaths(ctx, source_id);
    if (paths.ok() && !paths->empty()) s.RepoPaths = *paths;
  }
  // An absent option keeps the stored value, while one that is present but empty overwrites it.
  // That is how a caller clears a field such as Group.
  auto copy = [](auto& field, const auto& opt) {
    if (opt) field = *opt;
  };
  copy(s.Name, req.Name);
  copy(s.Group, req.Group);
  copy(s.Subgroup, req.Subgroup);
  copy(s.Enabled, req.Enabled);
  copy(s.Schedule, req.Schedule);
  copy(s.ScheduleConfig, req.ScheduleConfig);
  copy(s.Retention, req.Retention);
  copy(s.RetentionCustom, req.RetentionCustom);
  // The locked-file figures belong to the old patterns, and the new ones may leave out the very
  // files they name, so they are reset together.
  if (req.ExcludePatterns) {
    s.ExcludePatterns = *req.ExcludePatterns;
    s.LastLockedFiles = 0;
    s.LastLockedPaths.clear();
    s.LastLockedAt = 0;
  }
  copy(s.EnableAI, req.EnableAI);
  copy(s.WatchMode, req.WatchMode);
  copy(s.CompressionType, req.CompressionType);
  copy(s.CompressionLvl, req.CompressionLvl);
  copy(s.ChunkConcurrency, req.ChunkConcurrency);
  copy(s.ResourceLimits, req.ResourceLimits);
  copy(s.Starred, req.Starred);
  copy(s.ReadOnly, req.ReadOnly);
  copy(s.SourceType, req.SourceType);
  copy(s.PluginID, req.PluginID);
  copy(s.Hostname, req.Hostname);
  copy(s.DeviceID, req.DeviceID);
  copy(s.OS, req.OS);
  copy(s.Path, req.Path);
  if (req.RepoPaths) s.RepoPaths = *req.RepoPaths;
  // This must follow the copy of Path, so that the exclusions fit the new folder. Automatic
  // patterns missing from the caller's list are added back, and patterns worked out for an earlier
  // path are not taken out.
  auto rel = ComputeAutoExcludedPathsInternal(ctx, d_.repositoryRepo.get(), d_.dataDir, s.Path).first;
  mergeAutoExcludes(&s.ExcludePatterns, rel);
  auto valid = config::ValidateSourceConfig(s);
  if (!valid.Valid) return validationFailed(valid.Errors);
  // Only a changed list is checked: a stored list stays updatable when one
  // of its repositories has gone since.
  if (req.RepoPaths) BASE_RETURN_IF_ERROR(checkRepoPaths(ctx, s.SourceType.empty() ? s.Path : "", s.RepoPaths));
  // The list is stored only once the whole update is known to be valid.
  if (req.RepoPaths) {
    (void)d_.repo->ClearRepoPaths(ctx, source_id);
    // An empty list is a valid request: clearing alone leaves the source without repositories.
    if (!req.RepoPaths->empty()) (void)d_.repo->SetRepoPaths(ctx, source_id, *req.RepoPaths);
  }
  s.UpdatedAt = d_.clock->Now().UnixMicro();
  return d_.repo->Update(ctx, &s);
}

// Goes through Update, so the full validation and the merging of exclusions run as well, and the
// call can fail on a field other than the AI setting.
base::Status SourceService::SetAIEnabled(const base::Context& ctx, int64_t source_id, bool enabled) {
  source::UpdateSourceRequest req;
  req.EnableAI = enabled;
  return Update(ctx, source_id, req);
}

void SourceService::attachRepoPaths(const base::Context& ctx, std::vector<source::Source>* list) {
  // One query brings the lists of all sources, instead of one query per source. If it fails, the
  // sources keep whatever RepoPaths the store gave them; if it succeeds, a source without an entry
  // gets an empty list.
  auto all = d_.repo->GetAllRepoPaths(ctx);
  if (!all.ok()) return;
  for (auto& s : *list) {
    auto it = all->find(s.ID);
    s.RepoPaths = it == all->end() ? std::vector<std::string>{} : it->second;
  }
}

base::Result<std::vector<source::Source>> SourceService::List(const base::Context& ctx) {
  auto list = d_.repo->List(ctx);
  if (!list.ok()) return list.error();
  attachRepoPaths(ctx, &*list);
  return list;
}

base::Result<std::vector<source::Source>> SourceService::ListEnabled(const base::Context& ctx) {
  auto list = d_.repo->ListEnabled(ctx);
  if (!list.ok()) return list.error();
  attachRepoPaths(ctx, &*list);
  return list;
}

base::Result<std::optional<source::Source>> SourceService::GetByID(const base::Context& ctx, int64_t source_id) {
  auto got = d_.repo->GetByID(ctx, source_id);
  // A missing record is not an error here but an empty optional; callers have to test both.
  if (!got.ok() || !*got) return got;
  auto paths = d_.repo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) {
    // The read still succeeds without its repository list. The caller sees an empty list, and only
    // this log entry tells it from a source that has none.
    DeleteLog().Warn("get source: failed to load repo paths", {{"source_id", source_id}, {"error", paths.error()}});
    (*got)->RepoPaths.clear();
  } else {
    (*got)->RepoPaths = *paths;
  }
  return got;
}

base::Result<std::optional<source::Source>> SourceService::GetByCloudID(const base::Context& ctx,
                                                                        const std::string& cloud_id) {
  // Hands on the store's answer without loading the repository list, unlike GetByID.
  return d_.repo->GetByCloudID(ctx, cloud_id);
}

base::Result<std::optional<source::Source>> SourceService::GetByPath(const base::Context& ctx,
                                                                     const std::string& path) {
  return d_.repo->GetByPath(ctx, path);
}

base::Result<source::Source> SourceService::Takeover(const base::Context& ctx, int64_t source_id,
                                                     const std::string& new_path) {
  auto got = d_.repo->GetByID(ctx, source_id);
  if (!got.ok()) return got.error();
  if (!*got) return notFound(source_id);
  const source::Source s = **got;
  if (!s.ReadOnly) return base::Errorf("%w: source is not read-only", base::Error(source::ErrNotReadOnly));
  // A record without an OS passes, since there is nothing to compare.
  if (!s.OS.empty() && s.OS != kThisOS) {
    return base::Errorf("%w: source was created on %s but current device is %s; takeover requires the same OS",
                        base::Error(source::ErrOSMismatch), s.OS, kThisOS);
  }
  // The source being taken over is left out of the test, so keeping its own path is no conflict.
  auto usedByOther = [&](const std::string& path) {
    auto other = d_.repo->GetByPath(ctx, path);
    return other.ok() && *other && (*other)->ID != source_id;
  };
  std::string target;
  if (!new_path.empty()) {
    if (usedByOther(new_path)) {
      return base::Errorf("%w: another source already uses this path", base::Error(source::ErrPathConflict));
    }
    target = new_path;
  } else {
    target = s.Path;
    if (!target.empty() && usedByOther(target)) {
      return base::Errorf("%w: original path is used by another source; supply new_path",
                          base::Error(source::ErrPathConflict));
    }
  }
  // The source keeps the identity given by its old device, because data in the repositories is
  // addressed by cloud id. If none is stored, it is built from the old DeviceID in s: "devA" and
  // id 12 give "devA/12", whatever device takes over.
  std::string keep = s.CloudID;
  if (keep.empty() && !s.DeviceID.empty()) keep = s.DeviceID + "/" + std::to_string(source_id);

  source::UpdateSourceRequest req;
  req.Enabled = true;
  req.ReadOnly = false;
  req.Hostname = d_.hostname();
  req.DeviceID = d_.deviceID;
  req.OS = std::string(kThisOS);
  req.Path = target;
  if (auto st = Update(ctx, source_id, req); !st.ok()) {
    return base::Error::Wrap("update source during takeover", st.error());
  }
  if (!keep.empty()) {
    if (auto st = d_.repo->UpdateCloudID(ctx, source_id, keep); !st.ok()) {
      return base::Error::Wrap("persist old cloud_id during takeover", st.error());
    }
  }
  // Read again so that the answer holds what Update worked out, such as merged exclusions and the
  // new update time, along with the kept cloud id.
  auto after = d_.repo->GetByID(ctx, source_id);
  if (!after.ok()) return after.error();
  if (!*after) return notFound(source_id);
  return **after;
}

base::Result<source::DetachResult> SourceService::DetachRepository(const base::Context& ctx,
                                                                   const std::string& repo_path) {
  auto all = d_.repo->List(ctx);
  if (!all.ok()) return all.error();
  source::DetachResult res;
  for (const auto& s : *all) {
    auto paths = d_.repo->GetRepoPaths(ctx, s.ID);
    // A source whose list cannot be read is skipped and not counted, and the others are still
    // handled.
    if (!paths.ok()) continue;
    std::vector<std::string> kept;
    for (const auto& p : *paths) {
      // Paths are compared exactly as stored, without normalising, so repo_path must have the
      // stored spelling. Repeated entries all go.
      if (p != repo_path) kept.push_back(p);
    }
    // An equal size means nothing was removed, so the stored list stays untouched and the source
    // is not counted.
    if (kept.size() == paths->size()) continue;
    (void)d_.repo->ClearRepoPaths(ctx, s.ID);
    if (!kept.empty()) (void)d_.repo->SetRepoPaths(ctx, s.ID, kept);
    ++res.SourcesUpdated;
  }
  return res;
}

std::vector<source::Candidate> SourceService::GetCandidates(const base::Context&) {
  std::string home = homeDir();
  std::vector<source::Candidate> out;
  // Home comes first and is listed even when HOME is unset, with an empty path in that case.
  out.push_back({home, "Home", true, 0});
  if (home.empty()) return out;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error_code forms keep a folder that cannot be read from throwing; entries found before an
  // error are kept. Directory order is unspecified, hence the sort by name below.
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is left out along with plain files.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // st_size is the size of the directory entry itself, not of the files below it.
    out.push_back({e.path().string(), e.path().filename().string(), true, static_cast<int64_t>(st.st_size)});
  }
  return out;
}

int64_t BackfillAutoExcludes(const base::Context& ctx, source::Service* svc, repository::RepositoryRepo* repos,
                             const std::string& data_dir) {
  // A null svc also ends here with 0.
  auto* self = dynamic_cast<SourceService*>(svc);
  if (!self) return 0;
  auto all = self->d_.repo->List(ctx);
  if (!all.ok()) {
    CreateLog().Warn("backfill auto-excludes: list sources failed", {{"error", all.error()}});
    return 0;
  }
  int64_t changed = 0;
  for (auto& s : *all) {
    if (s.Path.empty()) continue;
    auto rel = ComputeAutoExcludedPathsInternal(ctx, repos, data_dir, s.Path).first;
    // Only sources that gained a pattern are written, so a second run over unchanged paths changes
    // nothing and returns 0.
    auto added = mergeAutoExcludes(&s.ExcludePatterns, rel);
    if (added.empty()) continue;
    // Writes straight to the store and not through SourceService::Update, so a source that would
    // fail today's validation still gets its exclusions, and UpdatedAt is not advanced here.
    if (auto st = self->d_.repo->Update(ctx, &s); !st.ok()) {
      CreateLog().Warn("backfill auto-excludes: update source failed", {{"source_id", s.ID}, {"error", st.error()}});
      continue;
    }
    CreateLog().Info("backfilled auto-excludes for source",
                     {{"source_id", s.ID}, {"source_path", s.Path}, {"added_excludes", LogList(added)}});
    ++changed;
  }
  return changed;
}

// ---- Deletion ----

base::Status SourceService::CheckDeleteConflict(const base::Context& ctx, int64_t source_id,
                                                const std::vector<std::string>& repo_paths) {
  // With no repository named, no repository data is to be deleted, so no sync can conflict. Delete
  // does not make this check itself; a caller that wants it must call it first.
  if (repo_paths.empty() || !d_.pendingSyncRepo) return base::OkStatus();
  auto pending = d_.pendingSyncRepo->ListBySource(ctx, source_id);
  if (!pending.ok()) return base::Error::Wrap("failed to list pending syncs", pending.error());
  std::set<std::string> named(repo_paths.begin(), repo_paths.end());
  std::vector<std::string> conflicts;
  for (const auto& p : *pending) {
    // Only syncs that are waiting or running stand in the way; other states are ignored. A path is
    // listed once for each matching record, so it can appear more than once.
    if (p.Status != "pending" && p.Status != "syncing") continue;
    if (named.count(p.RepoPath)) conflicts.push_back(p.RepoPath);
  }
  if (conflicts.empty()) return base::OkStatus();
  return source::NewCloudSyncConflictError(std::move(conflicts));
}

// The unnamed flag has no effect: whether repository data is cleaned up depends on repo_paths, the
// read-only state and the presence of a cleaner.
base::Result<source::DeleteResult> SourceService::Delete(const base::Context& ctx, int64_t source_id, bool,
                                                         const std::vector<std::string>& repo_paths) {
  auto got = d_.repo->GetByID(ctx, source_id);
  if (!got.ok()) return base::Errorf("get source %d: %w", source_id, got.error());
  if (!*got) return base::Errorf("get source %d: %w", source_id, notFound(source_id));
  const source::Source s = **got;
  auto log = DeleteLog().With({{"source_id", source_id}});

  source::DeleteResult res;
  res.SourceID = source_id;
  res.ReadOnly = s.ReadOnly;
  // Read before the record is deleted, and only to report the list back, so a failure does not
  // stop the deletion.
  auto echo = d_.repo->GetRepoPaths(ctx, source_id);
  if (!echo.ok()) {
    log.Warn("delete source: failed to load repo paths for echo", {{"error", echo.error()}});
  } else {
    res.RepoPaths = *echo;
  }
  std::string cloudID;
  // The cloud id must be resolved while the record still exists. A non-empty cloudID is also the
  // sign further down that a background clean-up is to start; a read-only source never gets one.
  if (!repo_paths.empty() && !s.ReadOnly && d_.manifestCleaner) {
    cloudID = source::ResolveCloudID(*d_.repo, ctx, source_id);
  }
  // The turning point: an error here leaves the follow-up steps undone, while failures after it no
  // longer make the call fail.
  if (auto st = d_.repo->Delete(ctx, source_id); !st.ok()) return st.error();
  if (!s.SourceType.empty() && d_.configRepo) cleanupVirtualSourceConfig(ctx, source_id, s.SourceType);
  if (!d_.dataDir.empty()) removeManifestCopies(s);

  if (!cloudID.empty()) {
    source::CleanupStatus st;
    st.SourceID = source_id;
    st.Status = "running";
    st.RepoPaths = repo_paths;
    st.StartedAt = d_.clock->Now().Unix();
    // Recorded before the task starts, since a quick task could otherwise finish before there is a
    // running entry to close.
    recordCleanupStatus(std::move(st));
    // The task gets a background context, so it can outlive the request, and its captures are
    // copies plus a shared_ptr that keeps the service alive. Delete returns without waiting; the
    // result shows up in GetCleanupStatuses.
    cleanups_.Go(
        base::Context::Background(),
        [self = shared_from_this(), source_id, repo_paths, cloudID](const base::Context&) {
          self->runCleanup(source_id, repo_paths, cloudID);
        },
        [self = shared_from_this(), source_id](const std::string& what) {
          DeleteLog().Error("cloud manifest cleanup panic", {{"source_id", source_id}, {"panic", what}});
          // Closes the entry after a panic, which would otherwise stay "running".
          self->finishCleanupStatus(source_id, "failed", {}, 0);
        });
  }
  if (!repo_paths.empty() && cloudID.empty()) log.Warn("cannot delete repo data: cloud_id not found");
  if (repo_paths.empty()) log.Info("skipped manifest removal — no repo paths specified for data deletion");
  if (s.ReadOnly) log.Info("skipped manifest removal for read-only source");
  return res;
}

void SourceService::cleanupVirtualSourceConfig(const base::Context& ctx, int64_t id, const std::string& source_type) {
  // Each key is type, id and name joined by colons: type "mail" and id 7 give "mail:7:token". All
  // five are overwritten with an empty string. Delete has already checked that configRepo is set.
  for (const char* name : kVirtualConfigNames) {
    (void)d_.configRepo->Set(ctx, source_type + ":" + std::to_string(id) + ":" + name, "");
  }
  base::Log().Info("cleaned up virtual source config", {{"source_id", id}, {"source_type", source_type}});
  if (d_.dataDir.empty()) return;
  std::string dir = d_.dataDir + "/virtual/" + std::to_string(id);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  (void)fsutil::RemoveAllWithRetry(dir);
  base::Log().Info("cleaned up virtual source directory", {{"source_id", id}, {"dir", dir}});
}

// <data>/cloud-manifests/<key> goes, where the key is the source's cloud id
// (its id when it has none). The key comes from the store and may have been
// written on another machine, so nothing is removed unless it is a valid
// cloud id naming a folder strictly inside cloud-manifests, reached without
// passing through a link.
void SourceService::removeManifestCopies(const source::Source& s) {
  auto log = DeleteLog().With({{"source_id", s.ID}});
  std::string key = s.CloudID.empty() ? std::to_string(s.ID) : s.CloudID;
  if (auto st = ombrel::simple::validateCloudID(key); !st.ok()) {
    log.Error("cloud-manifests cleanup failed", {{"error", st.error()}});
    return;
  }
  const std::string root = pathutil::Clean(repository::CloudManifestsDir(d_.dataDir));
  const std::string target = pathutil::Clean(root + "/" + key);
  // The added slash rejects both the root itself and a sibling whose name merely begins with the
  // root's.
  if (!pathutil::HasPrefix(target, root + "/")) {
    log.Error("cloud-manifests cleanup failed", {{"error", "cloud id escapes the cloud-manifests folder"}});
    return;
  }
  // Every folder from the root down to the target's parent must be a real
  // folder; a missing one means there is nothing to remove.
  std::string walk = root;
  // For the key "dev1/7" the loop checks the root, then root/dev1, and stops when "7" is left,
  // because that last part is the target itself and is looked at separately below.
  std::string rest = target.substr(root.size() + 1);
  for (;;) {
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      log.Error("cloud-manifests cleanup failed", {{"error", base::Format("%s is not a plain folder", walk)}});
      return;
    }
    size_t slash = rest.find('/');
    if (slash == std::string::npos) break;
    walk += "/" + rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return;
  if (auto rm = fsutil::RemoveAllWithRetry(target); !rm.ok()) {
    log.Error("cloud-manifests cleanup failed", {{"error", rm.error()}});
  }
}

void SourceService::recordCleanupStatus(source::CleanupStatus st) {
  std::lock_guard lk(cleanupMu_);
  // New entries go to the end; finishCleanupStatus and GetCleanupStatuses both rely on that order
  // when they read from the back.
  cleanupStatuses_.push_back(std::move(st));
  if (cleanupStatuses_.size() > kMaxCleanupStatuses) {
    cleanupStatuses_.erase(cleanupStatuses_.begin(),
                           cleanupStatuses_.begin() + static_cast<long>(cleanupStatuses_.size() - kMaxCleanupStatuses));
  }
}

void SourceService::finishCleanupStatus(int64_t source_id, const std::string& status, std::vector<std::string> failed,
                                        int removed) {
  // The time is taken before the lock, so the mutex covers only work on the list.
  int64_t now = d_.clock->Now().Unix();
  std::lock_guard lk(cleanupMu_);
  // Searches from the newest entry and closes the first one still running for this source;
  // finished entries are never rewritten.
  for (auto it = cleanupStatuses_.rbegin(); it != cleanupStatuses_.rend(); ++it) {
    if (it->SourceID != source_id || it->Status != "running") continue;
    it->Status = status;
    it->FailedRepos = std::move(failed);
    it->Removed = removed;
    it->FinishedAt = now;
    return;
  }
}

std::vector<source::CleanupStatus> SourceService::GetCleanupStatuses() {
  std::lock_guard lk(cleanupMu_);
  return std::vector<source::CleanupStatus>(cleanupStatuses_.rbegin(), cleanupStatuses_.rend());
}

void SourceService::WaitCleanups() { cleanups_.Wait(); }

void SourceService::runCleanup(int64_t source_id, std::vector<std::string> repo_paths, std::string cloud_id) {
  auto log = DeleteLog().With({{"source_id", source_id}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupDeadline);
  log.Info("cloud manifest cleanup started (async)", {{"repo_paths", LogList(repo_paths)}});
  std::vector<std::string> failed;
  int64_t total = 0;
  for (const auto& repo : repo_paths) {
    for (int attempt = 1; attempt <= kCleanupAttempts; ++attempt) {
      auto n = d_.manifestCleaner->DeleteSourceDataByCloudID(ctx, repo, cloud_id);
      if (n.ok()) {
        log.Info("cloud manifest cleanup done (async)", {{"repo", repo}, {"removed", *n}});
        total += *n;
        break;
      }
      if (attempt < kCleanupAttempts) {
        // The wait grows with the square of the attempt: 1 second after the first failure, 4 after
        // the second. The third failure is final, and the loop moves on to the next repository.
        base::Duration delay = std::chrono::seconds(attempt * attempt);
        log.Warn("DeleteSourceDataByCloudID failed, retrying",
                 {{"repo", repo}, {"attempt", attempt}, {"delay", delay}, {"error", n.error()}});
        // A deadline that passes during the wait ends it; the next attempt
        // still runs and reports what the cleaner says of the ended context.
        (void)d_.clock->Sleep(ctx, delay);
        continue;
      }
      log.Error("DeleteSourceDataByCloudID failed after 3 attempts", {{"error", n.error()}, {"repo", repo}});
      // The status shows only the last path component, so two failed repositories whose folders
      // share a name look alike there; the log has the full path.
      failed.push_back(BaseName(repo));
    }
  }
  // With three repositories, no failure gives "completed", one or two give "partial" and three
  // give "failed".
  std::string outcome = failed.empty() ? "completed" : failed.size() == repo_paths.size() ? "failed" : "partial";
  if (!failed.empty()) {
    log.Error("cloud manifest cleanup incomplete", {{"failed_repos", LogList(failed)}});
  }
  finishCleanupStatus(source_id, outcome, failed, static_cast<int>(total));
  log.Info("cloud manifest cleanup finished (async)");
  cancel();
}

}  // namespace tarnel::services
