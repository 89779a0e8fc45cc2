// The key store of unlocked repository master keys.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::vault {

// One key per repository path, kept sealed under the machine key. Every
// operation normalises the path it is given. Safe from any task.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Stores the key sealed, replacing the path's key.
  virtual base::Status SaveKey(const base::Context& ctx, const std::string& repo_path, base::ByteView key) = 0;
  // The unsealed key. A path without a key fails with "key not found for
  // repo: %s"; a key that does not unseal is an error too.
  virtual base::Result<base::SecretBytes> LoadKey(const base::Context& ctx, const std::string& repo_path) = 0;
  // Failures answer false.
  virtual bool HasKey(const base::Context& ctx, const std::string& repo_path) = 0;
  // Removes the path's key; a path without one is no error.
  virtual base::Status DeleteKey(const base::Context& ctx, const std::string& repo_path) = 0;
  // The normalised paths that have a key; failures give an empty list.
  virtual std::vector<std::string> ListKeys(const base::Context& ctx) = 0;
};

}  // namespace tarnel::vault
