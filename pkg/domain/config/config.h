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
// missing row is never an error for Get and GetEncrypted.
class ConfigRepo {
 public:
  virtual ~ConfigRepo() = default;
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value) = 0;
  // No sealed row gives an empty optional.
  virtual base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& ctx,
                                                                      const std::string& key) = 0;
  virtual base::Status SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status DeleteUnencrypted(const base::Context& ctx, const std::string& key) = 0;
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

class ConfigVaultTargetRepo {
 public:
  virtual ~ConfigVaultTargetRepo() = default;
  virtual base::Result<std::vector<ConfigVaultTarget>> List(const base::Context& ctx) = 0;
  virtual base::Result<ConfigVaultTarget> GetByID(const base::Context& ctx, int64_t id) = 0;
  virtual base::Status Create(const base::Context& ctx, ConfigVaultTarget* t) = 0;
  virtual base::Status Update(const base::Context& ctx, const ConfigVaultTarget& t) = 0;
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
};

class ConfigVaultRunRepo {
 public:
  virtual ~ConfigVaultRunRepo() = default;
  // Newest first; a limit of 0 or less means 50.
  virtual base::Result<std::vector<ConfigVaultRun>> List(const base::Context& ctx, int64_t target_id,
                                                         int64_t limit) = 0;
  virtual base::Status Create(const base::Context& ctx, ConfigVaultRun* r) = 0;
};

}  // namespace tarnel::config
