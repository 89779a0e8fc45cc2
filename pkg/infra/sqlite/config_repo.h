// The plain store of the app_config table: named text settings, some sealed
// under the machine key so that secrets never rest in clear.
#pragma once

#include <functional>
#include <memory>

#include "pkg/domain/config/config.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// Supplies the 32-byte machine key (machinekey::Get by default).
using MachineKeyFunc = std::function<base::SecretBytes()>;
MachineKeyFunc DefaultMachineKey();

class ConfigRepo final : public config::ConfigRepo {
 public:
  ConfigRepo(std::shared_ptr<DB> db, MachineKeyFunc key) : db_(std::move(db)), key_(std::move(key)) {}
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override;
  base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value) override;
  base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& ctx,
                                                              const std::string& key) override;
  base::Status SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Status DeleteUnencrypted(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> HasKey(const base::Context& ctx, const std::string& key) override;

 private:
  std::shared_ptr<DB> db_;
  MachineKeyFunc key_;
};

std::shared_ptr<ConfigRepo> NewConfigRepo(std::shared_ptr<DB> db, MachineKeyFunc key = DefaultMachineKey());

// The keys of the sealed settings (app_config rows marked encrypted) that the
// machine key `key` does not open, in key order.
std::vector<std::string> SealedValuesNotOpened(DB& db, base::ByteView key);

}  // namespace tarnel::sqlite
