// The app_config settings store.
#include "pkg/infra/sqlite/config_repo.h"

#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::sqlite {

// Stores named text settings as rows of app_config, where the encrypted column decides which
// readers see a row: Get reads rows marked 0, GetEncrypted rows marked 1. Sealed values are
// encrypted before they are written and decrypted after they are read, with a key asked from the
// key function on each such call and held in a SecretBytes for that call alone. Both setters
// upsert on the key, so a name has one row and the last write decides whether it is plain or
// sealed. Database and crypto failures come back wrapped with the name of the operation.
MachineKeyFunc DefaultMachineKey() {
  return [] { return machinekey::Get(); };
}

std::shared_ptr<ConfigRepo> NewConfigRepo(std::shared_ptr<DB> db, MachineKeyFunc key) {
  return std::make_shared<ConfigRepo>(std::move(db), std::move(key));
}

base::Result<std::string> ConfigRepo::Get(const base::Context& ctx, const std::string& key) {
  std::string value;
  base::Status st = db_->QueryRow(ctx, "SELECT value FROM app_config WHERE key = ? AND encrypted = 0", {key},
                                  [&](const Row& r) -> base::Status {
                                    value = r.Text(0);
                                    return base::Status();
                                  });
  // A missing row is no error: the caller gets an empty string, the same as for a stored empty
  // value. A sealed row also reads as missing here, so ciphertext is not handed out as a setting.
  if (!st.ok() && !base::Is(st, ErrNoRows)) return base::Errorf("config get: %w", st.error());
  return value;
}

// Resets encrypted to 0 on conflict as well, so that writing plain text over a sealed setting
// makes it readable through Get and no longer through GetEncrypted.
base::Status ConfigRepo::Set(const base::Context& ctx, const std::string& key, const std::string& value) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO app_config (key, value, encrypted) VALUES (?, ?, 0) ON CONFLICT(key) DO UPDATE SET "
                     "value = excluded.value, encrypted = 0",
                     {key, value});
  if (!r.ok()) return base::Errorf("config set: %w", r.error());
  return base::Status();
}

base::Result<std::optional<base::SecretBytes>> ConfigRepo::GetEncrypted(const base::Context& ctx,
                                                                        const std::string& key) {
  std::string text;
  base::Status st = db_->QueryRow(ctx, "SELECT value FROM app_config WHERE key = ? AND encrypted = 1", {key},
                                  [&](const Row& r) -> base::Status {
                                    text = r.Text(0);
                                    return base::Status();
                                  });
  // An empty optional means that no sealed row exists, even if a plain one does. A row that fails
  // to decrypt is an error instead, so callers can tell "not set" from "set but not readable with
  // this key".
  if (base::Is(st, ErrNoRows)) return std::optional<base::SecretBytes>();
  if (!st.ok()) return base::Errorf("config get encrypted: %w", st.error());
  base::SecretBytes mk = key_();
  auto plain = machinekey::DecryptAESGCM(text, mk.view());
  if (!plain.ok()) return base::Errorf("config decrypt: %w", plain.error());
  return std::optional<base::SecretBytes>(base::SecretBytes::Adopt(std::move(*plain)));
}

base::Status ConfigRepo::SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) {
  // Sealing comes before the database is touched, so a failed encryption leaves the earlier row as
  // it was.
  base::SecretBytes mk = key_();
  auto sealed = machinekey::EncryptAESGCM(value, mk.view());
  if (!sealed.ok()) return base::Errorf("config encrypt: %w", sealed.error());
  auto r = db_->Exec(ctx,
                     "INSERT INTO app_config (key, value, encrypted) VALUES (?, ?, 1) ON CONFLICT(key) DO UPDATE SET "
                     "value = excluded.value, encrypted = excluded.encrypted",
                     {key, *sealed});
  if (!r.ok()) return base::Errorf("config set encrypted: %w", r.error());
  return base::Status();
}

base::Status ConfigRepo::Delete(const base::Context& ctx, const std::string& key) {
  auto r = db_->Exec(ctx, "DELETE FROM app_config WHERE key = ?", {key});
  if (!r.ok()) return base::Errorf("config delete: %w", r.error());
  return base::Status();
}

base::Status ConfigRepo::DeleteUnencrypted(const base::Context& ctx, const std::string& key) {
  // In SQL, NULL = 0 is not true, so rows without a mark need their own test. A sealed row under
  // the same key stays.
  auto r = db_->Exec(ctx, "DELETE FROM app_config WHERE key = ? AND (encrypted = 0 OR encrypted IS NULL)", {key});
  if (!r.ok()) return base::Errorf("config delete unencrypted: %w", r.error());
  return base::Status();
}

// Counts plain and sealed rows alike, so it can be true for a key whose Get returns an empty
// string.
base::Result<bool> ConfigRepo::HasKey(const base::Context& ctx, const std::string& key) {
  int64_t n = 0;
  base::Status st =
      db_->QueryRow(ctx, "SELECT COUNT(*) FROM app_config WHERE key = ?", {key}, [&](const Row& r) -> base::Status {
        n = r.Int(0);
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("config has_key: %w", st.error());
  return n > 0;
}

std::vector<std::string> SealedValuesNotOpened(DB& db, base::ByteView key) {
  std::vector<std::string> out;
  (void)db.Query(base::Context::Background(), "SELECT key, value FROM app_config WHERE encrypted = 1 ORDER BY key", {},
                 [&](const Row& r) -> base::Status {
                   auto plain = machinekey::DecryptAESGCM(r.Text(1), key);
                   if (!plain.ok()) {
                     out.push_back(r.Text(0));
                   } else {
                     // Only the success of the decryption matters here, so the plaintext is wiped
                     // at once rather than left in freed memory.
                     base::SecureWipe(plain->data(), plain->size());
                   }
                   return base::OkStatus();
                 });
  return out;
}

}  // namespace tarnel::sqlite
