// The repository key store.
#include "pkg/infra/sqlite/keystore_repo.h"

#include <cctype>

#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::sqlite {

namespace {

// Stores sealed repository keys in app_config and gets them back. SaveKey seals and encodes,
// LoadKey decodes and opens, and both need the same machine key from key_(). Paths go through
// normalizeRepoPath before they become row keys, so spellings that normalise alike share a row.
// migrateLegacyPeerKeys is built from the other methods and renames old peer entries by saving a
// new row and then deleting the old one.
constexpr std::string_view kPrefix = "vault_key:";
// Limits LoadKey, HasKey and a whole migration run; the other methods run under the caller's
// context alone.
constexpr auto kDeadline = std::chrono::seconds(30);

std::string RowKey(const std::string& path) { return std::string(kPrefix) + repository::normalizeRepoPath(path); }

// Parses a legacy peer key path: it ends in <sep>peer:<sep><a><sep><b>,
// where <sep> is "/" or "\" and "peer:" may be in any case.
bool LegacyPeerPath(const std::string& p, std::string* a, std::string* b) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  size_t i = p.size();
  // Takes the run of digits that ends at `i` and moves `i` to its start; an empty run fails.
  auto digits_back = [&](std::string* out) {
    size_t end = i;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(p[i - 1]))) --i;
    if (i == end) return false;
    *out = p.substr(i, end - i);
    return true;
  };
  if (!digits_back(b) || i == 0 || !is_sep(p[i - 1])) return false;
  --i;
  if (!digits_back(a) || i == 0 || !is_sep(p[i - 1])) return false;
  --i;
  // Room is needed for "peer:" and the separator before it. a and b may already be set when this
  // returns false.
  if (i < 6) return false;
  std::string word = p.substr(i - 5, 5);
  for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "peer:" && is_sep(p[i - 6]);
}

}  // namespace

std::shared_ptr<KeyStoreRepo> NewKeyStoreRepo(std::shared_ptr<DB> db, MachineKeyFunc key) {
  return std::make_shared<KeyStoreRepo>(std::move(db), std::move(key));
}

base::Status KeyStoreRepo::SaveKey(const base::Context& ctx, const std::string& repo_path, base::ByteView key) {
  const std::string row = RowKey(repo_path);
  base::SecretBytes mk = key_();
  // Held over sealing and writing, so two saves on this object cannot interleave.
  std::lock_guard<std::mutex> lk(mu_);
  auto sealed = machinekey::SealBytes(key, mk.view());
  if (!sealed.ok()) return base::Errorf("generate nonce: %w", sealed.error());
  // Saving again replaces the value of the existing row, so there is one row per normalised path.
  auto r = db_->Exec(ctx,
                     "INSERT INTO app_config (key, value, encrypted) VALUES (?, ?, 1) ON CONFLICT(key) DO UPDATE SET "
                     "value = excluded.value",
                     {row, base::HexEncode(*sealed)});
  if (!r.ok()) return r.error();
  return base::Status();
}

base::Result<base::SecretBytes> KeyStoreRepo::LoadKey(const base::Context& ctx, const std::string& repo_path) {
  const std::string norm = repository::normalizeRepoPath(repo_path);
  base::SecretBytes mk = key_();
  auto [dctx, cancel] = base::WithTimeout(ctx, kDeadline);
  std::string value;
  base::Status st = db_->QueryRow(dctx, "SELECT value FROM app_config WHERE key = ?", {std::string(kPrefix) + norm},
                                  [&](const Row& r) -> base::Status {
                                    value = r.Text(0);
                                    return base::Status();
                                  });
  cancel();
  // A missing row gets its own message; other query errors are passed on as they are.
  if (base::Is(st, ErrNoRows)) return base::Errorf("key not found for repo: %s", norm);
  if (!st.ok()) return st.error();
  auto raw = base::HexDecode(value);
  if (!raw.ok()) return base::Errorf("decode key: %w", raw.error());
  // Refuses short data before OpenBytes sees it.
  if (raw->size() < 28)
    return base::Errorf("decrypt key for repo %s: %w", norm, base::Error("encrypted key too short"));
  auto plain = machinekey::OpenBytes(*raw, mk.view());
  if (!plain.ok()) return base::Errorf("decrypt key for repo %s: %w", norm, plain.error());
  return base::SecretBytes::Adopt(std::move(*plain));
}

bool KeyStoreRepo::HasKey(const base::Context& ctx, const std::string& repo_path) {
  const std::string norm = repository::normalizeRepoPath(repo_path);
  auto [dctx, cancel] = base::WithTimeout(ctx, kDeadline);
  int64_t n = 0;
  // COUNT(*) yields a row even when nothing matches, so an unknown path gives 0 and not ErrNoRows.
  base::Status st = db_->QueryRow(dctx, "SELECT COUNT(*) FROM app_config WHERE key = ?", {std::string(kPrefix) + norm},
                                  [&](const Row& r) -> base::Status {
                                    n = r.Int(0);
                                    return base::Status();
                                  });
  cancel();
  if (!st.ok()) {
    base::Log().Error("HasKey query error", {{"component", "keystore"}, {"error", st.error()}, {"repo", norm}});
    // To the caller a failed query looks like a missing key; the log entry is the only difference.
    return false;
  }
  return n > 0;
}

base::Status KeyStoreRepo::DeleteKey(const base::Context& ctx, const std::string& repo_path) {
  // Deleting a path that has no row succeeds, as the number of rows is not looked at.
  auto r = db_->Exec(ctx, "DELETE FROM app_config WHERE key = ?", {RowKey(repo_path)});
  if (!r.ok()) return r.error();
  return base::Status();
}

std::vector<std::string> KeyStoreRepo::ListKeys(const base::Context& ctx) {
  std::vector<std::string> out;
  base::Status st =
      db_->Query(ctx, "SELECT key FROM app_config WHERE key LIKE 'vault_key:%'", {}, [&](const Row& r) -> base::Status {
        std::string k = r.Text(0);
        // Strips the prefix: "vault_key:/repo/a" gives "/repo/a". A row with nothing after the
        // prefix is dropped.
        if (k.size() > kPrefix.size()) out.push_back(k.substr(kPrefix.size()));
        return base::Status();
      });
  // Rows collected before an error are discarded, so an empty list can also mean a failed query.
  if (!st.ok()) return {};
  return out;
}

int KeyStoreRepo::migrateLegacyPeerKeys() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeadline);
  int moved = 0;
  // The list is complete before the first change, so the deletes below do not disturb a running
  // query.
  for (const std::string& listed : ListKeys(ctx)) {
    std::string a, b;
    if (!LegacyPeerPath(listed, &a, &b)) continue;
    const std::string canonical = std::string(repository::kPeerScheme) + a + "/" + b;
    // An existing canonical entry wins and the old one is deleted without comparing them; it
    // counts as moved only if the delete succeeds.
    if (HasKey(ctx, canonical)) {
      if (DeleteKey(ctx, listed).ok()) ++moved;
      continue;
    }
    auto key = LoadKey(ctx, listed);
    if (!key.ok()) {
      base::Log().Warn("legacy peer key migration: load failed, leaving as-is",
                       {{"component", "keystore"}, {"key", listed}, {"error", key.error()}});
      continue;
    }
    // Saving comes before deleting, so a failure in between leaves the key under its old path.
    base::Status saved = SaveKey(ctx, canonical, key->view());
    if (!saved.ok()) {
      base::Log().Error("legacy peer key migration: save failed",
                        {{"component", "keystore"}, {"key", canonical}, {"error", saved.error()}});
      continue;
    }
    // A failed delete still counts as moved, since the canonical row exists. The next run finds
    // that row and tries the delete again.
    base::Status del = DeleteKey(ctx, listed);
    if (!del.ok()) {
      base::Log().Warn("legacy peer key migration: delete failed (duplicate remains)",
                       {{"component", "keystore"}, {"key", listed}, {"error", del.error()}});
    }
    ++moved;
  }
  cancel();
  if (moved > 0) {
    base::Log().Info("migrated legacy peer keystore entries to canonical peer:// keys",
                     {{"component", "keystore"}, {"count", moved}});
  }
  return moved;
}

}  // namespace tarnel::sqlite
