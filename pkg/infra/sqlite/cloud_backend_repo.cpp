// The cloud_backends table and the merge of duplicate backends.
#include "pkg/infra/sqlite/cloud_backend_repo.h"

#include <nlohmann/json.hpp>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::sqlite {

using repository::CloudBackend;
using repository::CloudBackendConfig;

namespace {

// The tables whose repository path column names a backend by id, in the
// order the merge rewrites them.
struct PathColumn {
  // Identifiers cannot be bound as SQL parameters, so Deduplicate splices these constants into its
  // statement text. A table that starts to hold repository paths needs an entry here to take part
  // in the merge.
  const char* table;
  const char* column;
};
constexpr PathColumn kPathColumns[] = {
    {"repositories", "path"},
    {"source_repositories", "repo_path"},
    {"snapshot_targets", "repo_path"},
    {"snapshot_notes", "repo_path"},
    {"pins", "repo_path"},
    {"sync_jobs", "repo_path"},
    {"sync_repo_controls", "repo_path"},
    {"pending_syncs", "repo_path"},
    {"cleanup_logs", "repo_path"},
    {"delete_audit_log", "repo_path"},
};

// A row as stored, settings still sealed, so that reading rows and unsealing them are separate
// steps.
struct RawRow {
  int64_t id = 0;
  std::string type, name, sealed;
  int64_t created_at = 0;
};

// The indexes follow the column order of kBackendColumns; change both together.
RawRow scanRaw(const Row& r) { return RawRow{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4)}; }

constexpr const char* kBackendColumns = "id, type, name, config_encrypted, created_at";

}  // namespace

std::shared_ptr<CloudBackendRepo> NewCloudBackendRepo(std::shared_ptr<DB> db, MachineKeyFunc key) {
  return std::make_shared<CloudBackendRepo>(std::move(db), std::move(key));
}

// op only names the calling operation in the error text.
base::Result<std::string> CloudBackendRepo::seal(const CloudBackendConfig& c, const char* op) {
  const std::string plain = base::JsonEncode(repository::ToJson(c));
  // The key is fetched from the supplier for each call and is not kept in the object.
  base::SecretBytes mk = key_();
  auto sealed = machinekey::EncryptAESGCM(base::ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                                          mk.view());
  if (!sealed.ok()) return base::Errorf("%s encrypt: %w", op, sealed.error());
  return *sealed;
}

base::Result<CloudBackendConfig> CloudBackendRepo::unseal(int64_t id, const std::string& text) {
  // A row without stored settings reads as an empty configuration, not as an unreadable one. A
  // NULL column takes this path too.
  if (text.empty()) return CloudBackendConfig{};
  base::SecretBytes mk = key_();
  auto plain = machinekey::DecryptAESGCM(text, mk.view());
  if (!plain.ok()) {
    // The kind lets callers recognise the condition, and the id lets List name the backends
    // concerned. The cause is kept as text only.
    return base::Error::OfKind(
        repository::ErrCloudBackendUnreadable,
        base::Format("cloud backend %d: configuration cannot be unsealed: %s", id, plain.error().message()));
  }
  // The decrypted JSON contains the credentials, so it is held as SecretBytes while it is parsed.
  base::SecretBytes clear = base::SecretBytes::Adopt(std::move(*plain));
  auto cfg = repository::ParseCloudBackendConfig(
      std::string_view(reinterpret_cast<const char*>(clear.view().data()), clear.view().size()));
  if (!cfg.ok()) {
    return base::Error::OfKind(
        repository::ErrCloudBackendUnreadable,
        base::Format("cloud backend %d: configuration cannot be decoded: %s", id, cfg.error().message()));
  }
  return cfg;
}

base::Status CloudBackendRepo::Create(const base::Context& ctx, CloudBackend* b) {
  // Sealing comes first, so a failure there leaves the table untouched.
  auto sealed = seal(b->Config, "cloud backend create");
  if (!sealed.ok()) return sealed.error();
  auto r = db_->Exec(ctx, "INSERT INTO cloud_backends (type, name, config_encrypted, created_at) VALUES (?, ?, ?, ?)",
                     {b->Type, b->Name, *sealed, b->CreatedAt});
  if (!r.ok()) return base::Errorf("cloud backend create: %w", r.error());
  // The ID the caller passed in is ignored; the record receives the new one only after the insert
  // has succeeded.
  b->ID = r->LastInsertID;
  return base::Status();
}

base::Status CloudBackendRepo::Update(const base::Context& ctx, const CloudBackend& b) {
  auto sealed = seal(b.Config, "cloud backend update");
  if (!sealed.ok()) return sealed.error();
  // created_at is left out on purpose of the record's own value: what b carries there has no
  // effect. An unknown id updates no row and still returns success.
  auto r = db_->Exec(ctx, "UPDATE cloud_backends SET type = ?, name = ?, config_encrypted = ? WHERE id = ?",
                     {b.Type, b.Name, *sealed, b.ID});
  if (!r.ok()) return base::Errorf("cloud backend update: %w", r.error());
  return base::Status();
}

base::Status CloudBackendRepo::Delete(const base::Context& ctx, int64_t id) {
  // Removes just the backend's row, not the paths that name it; an unknown id is a success.
  auto r = db_->Exec(ctx, "DELETE FROM cloud_backends WHERE id = ?", {id});
  if (!r.ok()) return base::Errorf("cloud backend delete: %w", r.error());
  return base::Status();
}

base::Result<std::optional<CloudBackend>> CloudBackendRepo::GetByID(const base::Context& ctx, int64_t id) {
  std::optional<RawRow> raw;
  base::Status st = db_->QueryRow(ctx, std::string("SELECT ") + kBackendColumns + " FROM cloud_backends WHERE id = ?",
                                  {id}, [&](const Row& r) -> base::Status {
                                    raw = scanRaw(r);
                                    return base::Status();
                                  });
  // Must precede the general check: an absent row is an empty optional, and raw is unset in that
  // case.
  if (base::Is(st, ErrNoRows)) return std::optional<CloudBackend>();
  if (!st.ok()) return base::Errorf("cloud backend get by id: %w", st.error());
  auto cfg = unseal(raw->id, raw->sealed);
  if (!cfg.ok()) return base::Errorf("cloud backend get by id: %w", cfg.error());
  return std::optional<CloudBackend>(CloudBackend{raw->id, raw->type, raw->name, std::move(*cfg), raw->created_at});
}

base::Result<std::vector<CloudBackend>> CloudBackendRepo::List(const base::Context& ctx) {
  std::vector<RawRow> rows;
  base::Status st = db_->Query(ctx, std::string("SELECT ") + kBackendColumns + " FROM cloud_backends ORDER BY id ASC",
                               {}, [&](const Row& r) -> base::Status {
                                 rows.push_back(scanRaw(r));
                                 return base::Status();
                               });
  if (!st.ok()) return base::Errorf("cloud backend list: %w", st.error());
  std::vector<CloudBackend> out;
  // Failures are collected and not returned at once, so that the final error covers all unreadable
  // rows.
  std::vector<base::Error> unreadable;
  for (auto& raw : rows) {
    auto cfg = unseal(raw.id, raw.sealed);
    if (!cfg.ok()) {
      unreadable.push_back(cfg.error());
      continue;
    }
    out.push_back(CloudBackend{raw.id, std::move(raw.type), std::move(raw.name), std::move(*cfg), raw.created_at});
  }
  // One unreadable row discards the readable ones as well; a shorter list would look as if that
  // backend did not exist.
  if (!unreadable.empty()) {
    base::Status joined = base::Join(unreadable);
    return base::Errorf("cloud backend list: %w", joined.error());
  }
  return out;
}

base::Result<int64_t> CloudBackendRepo::Deduplicate(const base::Context& ctx) {
  // Grouping needs the settings of all backends, so an unreadable one stops the merge before
  // anything is changed.
  auto all = List(ctx);
  if (!all.ok()) return all.error();
  if (all->size() < 2) return int64_t{0};

  // Groups in order of their first member; the list is in ascending id, so
  // each group's first member is its lowest id, the keeper.
  std::vector<std::vector<const CloudBackend*>> groups;
  // The groups point into *all, which must not be changed while they are in use. Example: ids 1,
  // 3, 6 on one storage and 2, 4 on another give {1, 3, 6} and {2, 4}, so three backends are
  // removed.
  for (const auto& b : *all) {
    bool placed = false;
    for (auto& g : groups) {
      // A candidate is compared with the keeper of a group only, not with its other members.
      if (g.front()->Config.IsSameBackend(b.Config)) {
        g.push_back(&b);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({&b});
  }

  int64_t removed = 0;
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    const CloudBackend& keeper = *g.front();
    const std::string new_prefix = base::Format("cloud://%d/", keeper.ID);
    for (size_t i = 1; i < g.size(); ++i) {
      const CloudBackend& member = *g[i];
      const std::string old_prefix = base::Format("cloud://%d/", member.ID);
      const std::string pattern = old_prefix + "%";
      // One transaction per member, so a failure undoes that member's rewrites while members
      // already merged stay merged.
      auto tx = db_->Begin(ctx);
      if (!tx.ok()) return base::Errorf("begin dedup transaction: %w", tx.error());
      for (const auto& pc : kPathColumns) {
        const std::string col(pc.column);
        const std::string sql = std::string("UPDATE ") + pc.table + " SET " + col + " = REPLACE(" + col +
                                ", ?, ?) WHERE " + col + " LIKE ?";
        auto r = (*tx)->Exec(ctx, sql, {old_prefix, new_prefix, pattern});
        if (!r.ok()) {
          (void)(*tx)->Rollback();
          return base::Errorf("rewrite %s.%s for backend %d: %w", pc.table, pc.column, member.ID, r.error());
        }
      }
      base::Status st = (*tx)->Commit();
      if (!st.ok()) return base::Errorf("commit dedup transaction: %w", st.error());
      // The row goes only after its references have been committed to the keeper. If this delete
      // fails, the backend is still listed and a later run can merge it again.
      st = Delete(ctx, member.ID);
      if (!st.ok()) return base::Errorf("delete duplicate backend %d: %w", member.ID, st.error());
      base::Log().Info(
          "deduplicated backend",
          {{"component", "cloudbackendrepo"}, {"old_id", member.ID}, {"kept_id", keeper.ID}, {"type", keeper.Type}});
      ++removed;
    }
  }
  return removed;
}

}  // namespace tarnel::sqlite
