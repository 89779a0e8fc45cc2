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
  virtual base::Status SaveKey(const base::Context& ctx, const std::string& repo_path, base::ByteView key) = 0;
  virtual base::Result<base::SecretBytes> LoadKey(const base::Context& ctx, const std::string& repo_path) = 0;
  // Failures answer false.
  virtual bool HasKey(const base::Context& ctx, const std::string& repo_path) = 0;
  virtual base::Status DeleteKey(const base::Context& ctx, const std::string& repo_path) = 0;
  // The normalised paths that have a key; failures give an empty list.
  virtual std::vector<std::string> ListKeys(const base::Context& ctx) = 0;
};

}  // namespace tarnel::vault
