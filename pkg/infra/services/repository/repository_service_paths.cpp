// Start-up repairs of stored repository paths: display names of cloud
// records, polluted peer paths, source repository lists, snapshot-target
// paths and key-store rows. Every repair selects only what still needs
// repair, so a second run changes nothing. The table passes are the
// database store's (sqlite::RepoPathRepairs): the stores' caches and the
// configuration mirror are not updated by them.
#include <algorithm>
#include <string_view>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/repository/repository_service.h"
#include "pkg/infra/sqlite/repo_path_repairs.h"

namespace tarnel::services {

namespace {

// The normal form of a stored path: remote and other-scheme paths and
// relative paths unchanged, absolute local paths cleaned.
std::string NormalForm(const std::string& p) {
  if (p.find("://") != std::string::npos) return p;
  if (p.empty() || p.front() != '/') return p;
  return repository::normalizeRepoPath(p);
}

base::Logger repoPathsLog() { return base::Log().With({{"component", "repositoryservice"}}); }

}  // namespace

void repositoryService::backfillCloudDisplayNames(const base::Context& ctx) {
  if (!d_.CloudRepo) return;
  auto log = base::Log().With({{"component", "autoregister"}});
  auto repos = d_.Repo->List(ctx);
  if (!repos.ok()) {
    log.Error("failed to list repositories for display names", {{"error", repos.error()}});
    return;
  }
  for (const auto& r : *repos) {
    if (!r.DisplayName.empty() || !repository::IsCloudPath(r.Path)) continue;
    auto parsed = repository::ParseCloudPath(r.Path);
    if (parsed.BackendID <= 0) continue;
    auto b = d_.CloudRepo->GetByID(ctx, parsed.BackendID);
    if (!b.ok() || !b->has_value()) continue;
    std::string name = (*b)->Name;
    if (name.empty() && !(*b)->Type.empty()) {
      name = (*b)->Type;
      size_t slash = parsed.Folder.rfind('/');
      std::string last = slash == std::string::npos ? parsed.Folder : parsed.Folder.substr(slash + 1);
      if (!last.empty()) name += "-" + last;
    }
    if (name.empty()) continue;
    if (auto st = d_.Repo->UpdateDisplayName(ctx, r.Path, name); !st.ok()) {
      log.Error("failed to backfill display_name", {{"error", st.error()}, {"repo", r.Path}});
    } else {
      log.Info("backfilled display_name for ->", {{"name", (*b)->Name}, {">", r.Path}});
    }
  }
}

void repositoryService::normalizeMalformedRepoPaths(const base::Context& ctx) {
  auto src = sources();
  if (!src) return;
  restorePollutedPeerPaths(ctx);
  auto list = src->List(ctx);
  if (!list.ok()) {
    repoPathsLog().Error("normalize repo paths: list sources failed", {{"error", list.error()}});
    return;
  }
  auto repos = d_.Repo->List(ctx);
  if (!repos.ok()) {
    // Relative entries then stay as they are; nothing else needs the list.
    repoPathsLog().Error("normalize repo paths: list repositories failed", {{"error", repos.error()}});
  }
  for (const auto& s : *list) {
    auto paths = src->GetRepoPaths(ctx, s.ID);
    if (!paths.ok() || paths->empty()) continue;
    std::vector<std::string> out;
    bool changed = false;
    for (const auto& stored : *paths) {
      std::string n = NormalForm(stored);
      if (repos.ok() && stored.find("://") == std::string::npos && (stored.empty() || stored.front() != '/')) {
        for (const auto& r : *repos) {
          if (repository::IsCloudPath(r.Path) && repository::ParseCloudPath(r.Path).Folder == stored) {
            n = r.Path;
            break;
          }
        }
      }
      if (std::find(out.begin(), out.end(), n) != out.end()) {
        changed = true;
        repoPathsLog().Info("deduplicated repo_path", {{"source_id", s.ID}, {"removed", stored}, {"kept", n}});
        continue;
      }
      if (n != stored) {
        changed = true;
        repoPathsLog().Info("normalized repo_path case", {{"source_id", s.ID}, {"old", stored}, {"new", n}});
      }
      out.push_back(std::move(n));
    }
    if (!changed) continue;
    if (auto st = src->SetRepoPaths(ctx, s.ID, out); !st.ok()) {
      repoPathsLog().Error("failed to set normalized repo_paths", {{"source_id", s.ID}, {"error", st.error()}});
    }
  }
  normalizeSnapshotTargetPaths(ctx);
  normalizeVaultKeys(ctx);
}

namespace {

// Logs each repaired path of one pass: `what` names the table in the
// messages, `moved` and `duplicate` are the messages of a moved and of a
// deleted duplicate path.
void LogRepairs(const base::Result<std::vector<sqlite::AppliedPathRepair>>& done, std::string_view table,
                std::string_view moved, std::string_view duplicate, std::string_view failed) {
  if (!done.ok()) {
    repoPathsLog().Error(base::Format("select paths to repair in %s", table), {{"error", done.error()}});
    return;
  }
  for (const auto& r : *done) {
    std::vector<base::LogAttr> f;
    if (r.SourceID > 0) f.push_back({"source_id", r.SourceID});
    f.push_back({"old", r.OldPath});
    if (r.Error) {
      f.push_back({"error", *r.Error});
      repoPathsLog().Emit(base::LogLevel::Error, failed, f);
      continue;
    }
    // The target passes both delete rows of the times the two paths share
    // and move the rest; the other passes do one or the other.
    if (r.Duplicate || r.Deleted > 0) {
      if (!duplicate.empty()) {
        auto d = f;
        d.push_back({"kept", r.NewPath});
        repoPathsLog().Emit(base::LogLevel::Info, duplicate, d);
      }
      if (r.Duplicate) continue;
    }
    if (r.Moved > 0) {
      f.push_back({"new", r.NewPath});
      repoPathsLog().Emit(base::LogLevel::Info, moved, f);
    }
  }
}

}  // namespace

void repositoryService::restorePollutedPeerPaths(const base::Context& ctx) {
  if (!d_.DB) return;
  sqlite::RepoPathRepairs repairs(d_.DB);
  auto fix = [](const std::string& p) { return repository::restorePeerPath(p); };
  LogRepairs(repairs.RepairSourcePeerPaths(ctx, fix), "source_repositories",
             "restored polluted peer:// path in source_repositories",
             "deleted duplicate polluted peer:// path in source_repositories",
             "failed to restore polluted peer:// path in source_repositories");
  LogRepairs(repairs.RepairRepositoryPeerPaths(ctx, fix), "repositories",
             "restored polluted peer:// path in repositories",
             "deleted duplicate polluted peer:// path in repositories",
             "failed to restore polluted peer:// path in repositories");
  LogRepairs(repairs.RepairSnapshotTargetPeerPaths(ctx, fix), "snapshot_targets",
             "restored polluted peer:// path in snapshot_targets", "",
             "failed to restore polluted peer:// path in snapshot_targets");
}

void repositoryService::normalizeSnapshotTargetPaths(const base::Context& ctx) {
  if (!d_.DB) return;
  LogRepairs(sqlite::RepoPathRepairs(d_.DB).NormalizeSnapshotTargetPaths(ctx, NormalForm), "snapshot_targets",
             "normalized snapshot_targets repo_path", "deleted duplicate snapshot_targets (normalized already exists)",
             "normalize snapshot_targets repo_path");
}

void repositoryService::normalizeVaultKeys(const base::Context& ctx) {
  if (!d_.DB) return;
  auto fix = [](const std::string& path) {
    if (repository::IsCloudPath(path) || repository::IsPeerPath(path)) return path;
    return repository::normalizeRepoPath(path);
  };
  LogRepairs(sqlite::RepoPathRepairs(d_.DB).NormalizeVaultKeyPaths(ctx, fix), "app_config", "normalized vault_key",
             "deleted duplicate vault_key (normalized already exists)", "update vault_key");
}

}  // namespace tarnel::services
