// Configuration: the source-settings check, the key/value store interface
// and the configuration-vault records with their storage interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/source/source.h"

namespace tarnel::config {

// One failed rule of a source; prints as "<field>: <message>".
struct ValidationError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Field + ": " + Message; }
  bool operator==(const ValidationError&) const = default;
};

struct ValidationResult {
  bool Valid = true;
  std::vector<ValidationError> Errors;
};

// Checks every rule and reports each one that fails, in rule order.
ValidationResult ValidateSourceConfig(const source::Source& s);
ValidationResult ValidateCreateSourceRequest(const source::CreateSourceRequest& r);
// "[field: message field: message]", the list as it prints inside
// "validation failed: %v".
std::string FormatValidationErrors(const std::vector<ValidationError>& errs);

// The settings store: plain rows and rows sealed under the machine key. A
// key holds one kind of row at a time. Safe to call from several tasks at
// once. The typed suite ConfigRepoContract (config_repo_contract.h) checks
// what is said here on every implementation.
class ConfigRepo {
 public:
  virtual ~ConfigRepo() = default;
  // The plain value; empty, and no error, when the key has no plain row
  // (none at all, or a sealed one).
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& key) = 0;
  // Stores a plain value, replacing the key's row.
  virtual base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value) = 0;
  // The unsealed value; an empty optional, and no error, when the key has no
  // sealed row. A row that does not unseal is an error.
  virtual base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& ctx,
                                                                      const std::string& key) = 0;
  // Stores the value sealed, replacing the key's row (a plain one too).
  virtual base::Status SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) = 0;
  // Removes the key's row of either kind; a missing key is no error.
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  // Removes only a plain row; a sealed row of the key stays.
  virtual base::Status DeleteUnencrypted(const base::Context& ctx, const std::string& key) = 0;
  // True when the key has a row of either kind.
  virtual base::Result<bool> HasKey(const base::Context& ctx, const std::string& key) = 0;
};

// A destination for copies of the configuration.
struct ConfigVaultTarget {
  int64_t ID = 0;
  std::string Type;
  std::string Path;
  std::string WebdavURL;
  base::Bytes WebdavUsername;
  base::Bytes WebdavPassword;  // stored sealed by its caller
  bool Enabled = false;
  int64_t CreatedAt = 0;
  bool operator==(const ConfigVaultTarget&) const = default;
};

struct ConfigVaultRun {
  int64_t ID = 0;
  int64_t TargetID = 0;
  std::string Status;
  std::string Error;
  int64_t Timestamp = 0;
  bool operator==(const ConfigVaultRun&) const = default;
};

// The stored configuration-vault targets (config_vault_targets). Safe to
// call from several tasks at once.
class ConfigVaultTargetRepo {
 public:
  virtual ~ConfigVaultTargetRepo() = default;
  // Every target in id order; none is an empty list.
  virtual base::Result<std::vector<ConfigVaultTarget>> List(const base::Context& ctx) = 0;
  // Absent: the error "vault target %d not found".
  virtual base::Result<ConfigVaultTarget> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Inserts the target as given and sets its ID.
  virtual base::Status Create(const base::Context& ctx, ConfigVaultTarget* t) = 0;
  // Rewrites every field but the creation time of the row with t.ID; an
  // absent row is no error (nothing changes).
  virtual base::Status Update(const base::Context& ctx, const ConfigVaultTarget& t) = 0;
  // Removes the row; an absent one is no error.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
};

// The stored runs of the configuration vault (config_vault_runs). Safe to
// call from several tasks at once.
class ConfigVaultRunRepo {
 public:
  virtual ~ConfigVaultRunRepo() = default;
  // The target's runs, newest first; a limit of 0 or less means 50. None is
  // an empty list.
  virtual base::Result<std::vector<ConfigVaultRun>> List(const base::Context& ctx, int64_t target_id,
                                                         int64_t limit) = 0;
  // Inserts the run as given and sets its ID.
  virtual base::Status Create(const base::Context& ctx, ConfigVaultRun* r) = 0;
};

}  // namespace tarnel::config
