// The key store of unlocked repository master keys, one app_config row per
// repository ("vault_key:" + normalised path), sealed under the machine key
// and stored as lower-case hexadecimal.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/domain/vault/vault.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class KeyStoreRepo final : public vault::KeyStore {
 public:
  KeyStoreRepo(std::shared_ptr<DB> db, MachineKeyFunc key) : db_(std::move(db)), key_(std::move(key)) {}
  base::Status SaveKey(const base::Context& ctx, const std::string& repo_path, base::ByteView key) override;
  base::Result<base::SecretBytes> LoadKey(const base::Context& ctx, const std::string& repo_path) override;
  bool HasKey(const base::Context& ctx, const std::string& repo_path) override;
  base::Status DeleteKey(const base::Context& ctx, const std::string& repo_path) override;
  std::vector<std::string> ListKeys(const base::Context& ctx) override;
  // Moves rows stored under the old form of peer paths (".../peer:/<a>/<b>")
  // to "peer://<a>/<b>"; run once at start-up. Returns the entries moved.
  int migrateLegacyPeerKeys();

 private:
  std::shared_ptr<DB> db_;
  MachineKeyFunc key_;
  std::mutex mu_;
};

std::shared_ptr<KeyStoreRepo> NewKeyStoreRepo(std::shared_ptr<DB> db, MachineKeyFunc key = DefaultMachineKey());

}  // namespace tarnel::sqlite
