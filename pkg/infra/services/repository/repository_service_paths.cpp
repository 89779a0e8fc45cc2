// Start-up repairs of stored repository paths: display names of cloud
// records, polluted peer paths, source repository lists, snapshot-target
// paths and key-store rows. Every repair selects only what still needs
// repair, so a second run changes nothing. The three table passes work on
// the database directly: the stores' caches and the configuration mirror
// are not updated by them.
#include <algorithm>
#include <functional>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/repository/repository_service.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::services {

namespace {

// The normal form of a stored path: remote and other-scheme paths and
// relative paths unchanged, absolute local paths cleaned.
std::string NormalForm(const std::string& p) {
  if (p.find("://") != std::string::npos) return p;
  if (p.empty() || p.front() != '/') return p;
  return repository::normalizeRepoPath(p);
}

struct Fix {
  int64_t sourceID = 0;
  std::string oldPath, newPath;
};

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

// Rows of (source id, path) or (path) holding "peer:\", and their fixes.
base::Result<std::vector<Fix>> PollutedRows(const base::Context& ctx, sqlite::DB& db, std::string_view sql,
                                            bool with_source) {
  std::vector<Fix> fixes;
  auto st = db.Query(ctx, sql, {}, [&](const sqlite::Row& row) -> base::Status {
    Fix f;
    if (with_source) f.sourceID = row.Int(0);
    f.oldPath = row.Text(with_source ? 1 : 0);
    f.newPath = repository::restorePeerPath(f.oldPath);
    if (f.newPath != f.oldPath) fixes.push_back(std::move(f));
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return fixes;
}

// Runs one fix in its own transaction; the fix's own statements decide the
// log line, written only after the commit.
base::Result<std::string> InTx(const base::Context& ctx, sqlite::DB& db,
                               const std::function<base::Result<std::string>(sqlite::Tx&)>& fn) {
  auto tx = BASE_TRY(db.Begin(ctx));
  auto what = fn(*tx);
  if (!what.ok()) {
    (void)tx->Rollback();
    return what.error();
  }
  BASE_RETURN_IF_ERROR(tx->Commit());
  return what;
}

base::Result<int64_t> CountIn(const base::Context& ctx, sqlite::Querier& q, std::string_view sql, sqlite::Args args) {
  int64_t n = 0;
  BASE_RETURN_IF_ERROR(q.QueryRow(ctx, sql, args, [&](const sqlite::Row& r) -> base::Status {
    n = r.Int(0);
    return base::OkStatus();
  }));
  return n;
}

}  // namespace

void repositoryService::restorePollutedPeerPaths(const base::Context& ctx) {
  if (!d_.DB) return;
  auto& db = *d_.DB;
  // source_repositories
  if (auto fixes = PollutedRows(ctx, db,
                                "SELECT DISTINCT source_id, repo_path FROM source_repositories "
                                "WHERE repo_path LIKE '%peer:\\%'",
                                true);
      !fixes.ok()) {
    repoPathsLog().Error("iterate polluted peer:// paths in source_repositories", {{"error", fixes.error()}});
  } else {
    for (const auto& f : *fixes) {
      auto done = InTx(ctx, db, [&](sqlite::Tx& tx) -> base::Result<std::string> {
        int64_t n =
            BASE_TRY(CountIn(ctx, tx, "SELECT COUNT(*) FROM source_repositories WHERE source_id = ? AND repo_path = ?",
                             {f.sourceID, f.newPath}));
        if (n > 0) {
          BASE_TRY(tx.Exec(ctx, "DELETE FROM source_repositories WHERE source_id = ? AND repo_path = ?",
                           {f.sourceID, f.oldPath}));
          return std::string("deleted");
        }
        BASE_TRY(tx.Exec(ctx, "UPDATE source_repositories SET repo_path = ? WHERE source_id = ? AND repo_path = ?",
                         {f.newPath, f.sourceID, f.oldPath}));
        return std::string("restored");
      });
      if (!done.ok()) {
        repoPathsLog().Error("failed to restore polluted peer:// path in source_repositories",
                             {{"source_id", f.sourceID}, {"old", f.oldPath}, {"error", done.error()}});
      } else if (*done == "deleted") {
        repoPathsLog().Info("deleted duplicate polluted peer:// path in source_repositories",
                            {{"source_id", f.sourceID}, {"old", f.oldPath}, {"kept", f.newPath}});
      } else {
        repoPathsLog().Info("restored polluted peer:// path in source_repositories",
                            {{"source_id", f.sourceID}, {"old", f.oldPath}, {"new", f.newPath}});
      }
    }
  }
  // repositories
  if (auto fixes = PollutedRows(ctx, db, "SELECT path FROM repositories WHERE path LIKE '%peer:\\%'", false);
      !fixes.ok()) {
    repoPathsLog().Error("iterate polluted peer:// paths in repositories", {{"error", fixes.error()}});
  } else {
    for (const auto& f : *fixes) {
      auto done = InTx(ctx, db, [&](sqlite::Tx& tx) -> base::Result<std::string> {
        int64_t n = BASE_TRY(CountIn(ctx, tx, "SELECT COUNT(*) FROM repositories WHERE path = ?", {f.newPath}));
        if (n > 0) {
          BASE_TRY(tx.Exec(ctx, "DELETE FROM repositories WHERE path = ?", {f.oldPath}));
          return std::string("deleted");
        }
        BASE_TRY(tx.Exec(ctx, "UPDATE repositories SET path = ? WHERE path = ?", {f.newPath, f.oldPath}));
        return std::string("restored");
      });
      if (!done.ok()) {
        repoPathsLog().Error("failed to restore polluted peer:// path in repositories",
                             {{"old", f.oldPath}, {"error", done.error()}});
      } else if (*done == "deleted") {
        repoPathsLog().Info("deleted duplicate polluted peer:// path in repositories",
                            {{"old", f.oldPath}, {"kept", f.newPath}});
      } else {
        repoPathsLog().Info("restored polluted peer:// path in repositories", {{"old", f.oldPath}, {"new", f.newPath}});
      }
    }
  }
  // snapshot_targets
  auto fixes = PollutedRows(
      ctx, db, "SELECT DISTINCT source_id, repo_path FROM snapshot_targets WHERE repo_path LIKE '%peer:\\%'", true);
  if (!fixes.ok()) {
    repoPathsLog().Error("iterate polluted peer:// paths in snapshot_targets", {{"error", fixes.error()}});
    return;
  }
  for (const auto& f : *fixes) {
    auto done = InTx(ctx, db, [&](sqlite::Tx& tx) -> base::Result<std::string> {
      BASE_TRY(tx.Exec(ctx,
                       "DELETE FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND snapshot_time IN "
                       "(SELECT snapshot_time FROM snapshot_targets WHERE source_id = ? AND repo_path = ?)",
                       {f.sourceID, f.newPath, f.sourceID, f.oldPath}));
      BASE_TRY(tx.Exec(ctx, "UPDATE snapshot_targets SET repo_path = ? WHERE source_id = ? AND repo_path = ?",
                       {f.newPath, f.sourceID, f.oldPath}));
      return std::string("restored");
    });
    if (!done.ok()) {
      repoPathsLog().Error("failed to restore polluted peer:// path in snapshot_targets",
                           {{"source_id", f.sourceID}, {"old", f.oldPath}, {"error", done.error()}});
    } else {
      repoPathsLog().Info("restored polluted peer:// path in snapshot_targets",
                          {{"source_id", f.sourceID}, {"old", f.oldPath}, {"new", f.newPath}});
    }
  }
}

void repositoryService::normalizeSnapshotTargetPaths(const base::Context& ctx) {
  if (!d_.DB) return;
  auto& db = *d_.DB;
  std::vector<Fix> fixes;
  auto st = db.Query(ctx,
                     "SELECT DISTINCT source_id, repo_path FROM snapshot_targets "
                     "WHERE substr(repo_path, 1, 8) != 'cloud://' AND substr(repo_path, 1, 7) != 'peer://'",
                     {}, [&](const sqlite::Row& row) -> base::Status {
                       Fix f{row.Int(0), row.Text(1), ""};
                       f.newPath = NormalForm(f.oldPath);
                       if (f.newPath != f.oldPath) fixes.push_back(std::move(f));
                       return base::OkStatus();
                     });
  if (!st.ok()) {
    repoPathsLog().Error("query snapshot_targets for normalization", {{"error", st.error()}});
    return;
  }
  for (const auto& f : fixes) {
    auto tx = db.Begin(ctx);
    if (!tx.ok()) {
      repoPathsLog().Error("begin tx for snapshot_targets normalization",
                           {{"source_id", f.sourceID}, {"error", tx.error()}});
      continue;
    }
    auto deleted =
        (*tx)->Exec(ctx,
                    "DELETE FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND snapshot_time IN "
                    "(SELECT snapshot_time FROM snapshot_targets WHERE source_id = ? AND repo_path = ?)",
                    {f.sourceID, f.oldPath, f.sourceID, f.newPath});
    if (!deleted.ok()) {
      (void)(*tx)->Rollback();
      repoPathsLog().Error("delete duplicate snapshot_targets",
                           {{"source_id", f.sourceID}, {"old", f.oldPath}, {"error", deleted.error()}});
      continue;
    }
    auto moved = (*tx)->Exec(ctx, "UPDATE snapshot_targets SET repo_path = ? WHERE source_id = ? AND repo_path = ?",
                             {f.newPath, f.sourceID, f.oldPath});
    if (!moved.ok()) {
      (void)(*tx)->Rollback();
      repoPathsLog().Error(
          "update snapshot_targets repo_path",
          {{"source_id", f.sourceID}, {"old", f.oldPath}, {"new", f.newPath}, {"error", moved.error()}});
      continue;
    }
    if (auto c = (*tx)->Commit(); !c.ok()) {
      repoPathsLog().Error("commit snapshot_targets normalization", {{"error", c.error()}});
      continue;
    }
    if (moved->RowsAffected > 0) {
      repoPathsLog().Info("normalized snapshot_targets repo_path",
                          {{"source_id", f.sourceID}, {"old", f.oldPath}, {"new", f.newPath}});
    }
    if (deleted->RowsAffected > 0) {
      repoPathsLog().Info("deleted duplicate snapshot_targets (normalized already exists)",
                          {{"source_id", f.sourceID}, {"old", f.oldPath}, {"kept", f.newPath}});
    }
  }
}

void repositoryService::normalizeVaultKeys(const base::Context& ctx) {
  if (!d_.DB) return;
  auto& db = *d_.DB;
  constexpr std::string_view kPrefix = "vault_key:";
  std::vector<Fix> fixes;
  auto st = db.Query(ctx, "SELECT key FROM app_config WHERE substr(key, 1, 10) = 'vault_key:'", {},
                     [&](const sqlite::Row& row) -> base::Status {
                       std::string key = row.Text(0);
                       std::string path = key.substr(kPrefix.size());
                       if (repository::IsCloudPath(path) || repository::IsPeerPath(path)) return base::OkStatus();
                       std::string n = repository::normalizeRepoPath(path);
                       if (n != path) fixes.push_back({0, key, std::string(kPrefix) + n});
                       return base::OkStatus();
                     });
  if (!st.ok()) {
    repoPathsLog().Error("query vault_keys for normalization", {{"error", st.error()}});
    return;
  }
  for (const auto& f : fixes) {
    auto n = CountIn(ctx, db, "SELECT COUNT(*) FROM app_config WHERE key = ?", {f.newPath});
    if (!n.ok() || *n == 0) {
      auto u = db.Exec(ctx, "UPDATE app_config SET key = ? WHERE key = ?", {f.newPath, f.oldPath});
      if (!u.ok()) {
        repoPathsLog().Error("update vault_key", {{"old", f.oldPath}, {"new", f.newPath}, {"error", u.error()}});
      } else {
        repoPathsLog().Info("normalized vault_key", {{"old", f.oldPath}, {"new", f.newPath}});
      }
      continue;
    }
    auto d = db.Exec(ctx, "DELETE FROM app_config WHERE key = ?", {f.oldPath});
    if (!d.ok()) {
      repoPathsLog().Error("delete duplicate vault_key", {{"old", f.oldPath}, {"error", d.error()}});
    } else {
      repoPathsLog().Info("deleted duplicate vault_key (normalized already exists)",
                          {{"old", f.oldPath}, {"kept", f.newPath}});
    }
  }
}

}  // namespace tarnel::services
