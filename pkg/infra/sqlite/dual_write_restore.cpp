// Rebuilding the database from the configuration mirror: after the database
// was lost (or created anew beside a kept data folder) the mirror's cloud
// backends, repositories, sources and settings are written back. Sources keep
// their ids, so the snapshots, pins, notes and cloud ids that name them stay
// attached.
#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"

namespace tarnel::sqlite {
namespace {

base::Logger restoreLogger() { return base::Log().With({{"component", "dualwriteconfigrepo"}}); }

// COUNT(*) of a query with one argument; nullopt when it fails.
std::optional<int64_t> countOf(DB& db, const base::Context& ctx, std::string_view sql, Arg arg) {
  int64_t n = 0;
  base::Status st = db.QueryRow(ctx, sql, {arg}, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  if (!st.ok()) return std::nullopt;
  return n;
}

}  // namespace

bool DualWriteConfigRepo::NeedsRestore(const base::Context& ctx) {
  int64_t n = -1;
  base::Status st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM sources", {}, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Status();
  });
  if (!st.ok() || n != 0) return false;
  std::error_code ec;
  return std::filesystem::exists(mirrorPath(), ec);
}

base::Result<int64_t> DualWriteConfigRepo::RestoreFromJSON(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  auto text = readMirrorFile(mirrorPath());
  if (!text.ok()) return base::Errorf("read config.json: %w", text.error());
  auto doc = ParseConfigDocument(*text);
  if (!doc.ok()) return base::Errorf("parse config.json: %w", doc.error());
  if (doc->Version != 1 && doc->Version != 2) return base::Errorf("unsupported config.json version: %d", doc->Version);
  int64_t total = 0;
  if (!doc->CloudBackends.empty()) total += restoreClouds(ctx, doc->CloudBackends);
  if (!doc->Repositories.empty()) total += restoreRepos(ctx, doc->Repositories);
  if (!doc->Sources.empty()) total += restoreSources(ctx, doc->Sources);
  if (!doc->Settings.empty()) total += restoreSettings(ctx, doc->Settings);
  if (total > 0) restoreLogger().Info("restored config entries from config.json", {{"restored", total}});
  return total;
}

int64_t DualWriteConfigRepo::restoreClouds(const base::Context& ctx, const std::vector<MirrorCloud>& clouds) {
  int64_t n = 0;
  for (const auto& c : clouds) {
    auto have = countOf(*db_, ctx, "SELECT COUNT(*) FROM cloud_backends WHERE id = ?", c.ID);
    if (have && *have >= 1) continue;
    auto r = db_->Exec(
        ctx, "INSERT INTO cloud_backends (id, type, name, config_encrypted, created_at) VALUES (?, ?, ?, ?, ?)",
        {c.ID, c.Type, c.Name, c.ConfigEncrypted, now()});
    if (!r.ok()) {
      restoreLogger().Error("restore cloud backend failed", {{"error", r.error().message()}, {"cloud_id", c.ID}});
      continue;
    }
    ++n;
  }
  return n;
}

int64_t DualWriteConfigRepo::restoreRepos(const base::Context& ctx, const std::vector<MirrorRepo>& repos) {
  int64_t n = 0;
  for (const auto& e : repos) {
    auto have = countOf(*db_, ctx, "SELECT COUNT(*) FROM repositories WHERE path = ?", e.Path);
    if (have && *have >= 1) continue;
    auto r = db_->Exec(ctx, "INSERT INTO repositories (path, display_name, type, encrypted) VALUES (?, ?, ?, ?)",
                       {e.Path, e.DisplayName, e.Type, e.Encrypted ? 1 : 0});
    if (!r.ok()) {
      restoreLogger().Error("restore repo failed", {{"error", r.error().message()}, {"repo_path", e.Path}});
      continue;
    }
    ++n;
  }
  return n;
}

// Called with the write lock held. The start-up load cached a mirror entry
// under its mirror id; when the database keeps that path under another id,
// the cache keeps the database's source only.
void DualWriteConfigRepo::dropStaleEntry(const base::Context& ctx, const source::Source& entry) {
  auto row = sourceRepo_->GetByPath(ctx, entry.Path);
  if (!row.ok() || !row->has_value() || (*row)->ID == entry.ID) return;
  auto it = cache_.sources.find(entry.ID);
  if (it != cache_.sources.end() && it->second.Path == entry.Path) cache_.sources.erase(it);
  if (cache_.sources.count((*row)->ID) == 0) {
    source::Source s = **row;
    auto paths = sourceRepo_->GetRepoPaths(ctx, s.ID);
    if (paths.ok()) s.RepoPaths = *paths;
    cache_.sources[s.ID] = std::move(s);
  }
}

// Called with the write lock held.
int64_t DualWriteConfigRepo::restoreSources(const base::Context& ctx, const std::vector<source::Source>& sources) {
  int64_t n = 0;
  for (const auto& entry : sources) {
    auto have = countOf(*db_, ctx, "SELECT COUNT(*) FROM sources WHERE path = ?", entry.Path);
    if (have && *have >= 1) {
      dropStaleEntry(ctx, entry);
      continue;
    }
    source::Source rec = entry;
    if (rec.CompressionType.empty()) rec.CompressionType = "zstd";
    if (rec.CompressionLvl == 0) rec.CompressionLvl = 1;
    // Every column, under the mirror's id.
    base::Status st = sourceRepo_->CreateWithID(ctx, &rec);
    if (!st.ok()) {
      restoreLogger().Warn("restore source under its id failed, inserting with a new id",
                           {{"error", st.message()}, {"source_id", entry.ID}, {"source_path", entry.Path}});
      rec = entry;
      if (rec.CompressionType.empty()) rec.CompressionType = "zstd";
      if (rec.CompressionLvl == 0) rec.CompressionLvl = 1;
      st = sourceRepo_->Create(ctx, &rec);
    }
    if (!st.ok()) {
      restoreLogger().Error("restore source failed", {{"error", st.message()}, {"source_path", entry.Path}});
      continue;
    }
    for (const auto& p : rec.RepoPaths) {
      auto r = db_->Exec(ctx, "INSERT OR IGNORE INTO source_repositories (source_id, repo_path) VALUES (?, ?)",
                         {rec.ID, repository::normalizeRepoPath(p)});
      if (!r.ok()) {
        restoreLogger().Error("restore source_repo failed",
                              {{"error", r.error().message()}, {"repo_path", p}, {"source_id", rec.ID}});
      }
    }
    // The start-up load cached the entry under its mirror id; keep each
    // source once, under its row id.
    if (rec.ID != entry.ID) {
      auto it = cache_.sources.find(entry.ID);
      if (it != cache_.sources.end() && it->second.Path == entry.Path) cache_.sources.erase(it);
    }
    cache_.sources[rec.ID] = rec;
    ++n;
  }
  return n;
}

// Called with the write lock held.
int64_t DualWriteConfigRepo::restoreSettings(const base::Context& ctx,
                                             const std::map<std::string, std::string>& settings) {
  int64_t n = 0;
  std::set<std::string> sealed = sealedKeys(ctx);
  for (const auto& [key, value] : settings) {
    if (sealed.count(key) > 0) continue;
    if (IsSecretSettingKey(key)) {
      // An older mirror may hold a secret in clear: it goes back sealed and
      // stays out of the cache (and so out of the next mirror).
      base::Status st = inner_->SetEncrypted(ctx, key, base::AsBytes(value));
      if (!st.ok()) {
        restoreLogger().Error("restore key failed", {{"error", st.message()}, {"key_path", key}});
        continue;
      }
      ++n;
      continue;
    }
    std::optional<std::string> current;
    (void)db_->QueryRow(ctx, "SELECT value FROM app_config WHERE key = ? AND encrypted = 0", {key},
                        [&](const Row& r) -> base::Status {
                          current = r.Text(0);
                          return base::Status();
                        });
    if (current && *current == value) continue;
    auto r = db_->Exec(ctx,
                       "INSERT INTO app_config (key, value, encrypted) VALUES (?, ?, 0) ON CONFLICT(key) DO UPDATE "
                       "SET value = excluded.value",
                       {key, value});
    if (!r.ok()) {
      restoreLogger().Error("restore key failed", {{"error", r.error().message()}, {"key_path", key}});
      continue;
    }
    cache_.settings[key] = value;
    ++n;
  }
  return n;
}

}  // namespace tarnel::sqlite
