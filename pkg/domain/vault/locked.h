// Whether a repository can be read on this machine: an encrypted repository
// (one with a key file) whose key the key store does not hold is locked.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/vault/vault.h"

namespace tarnel::vault {

// True when the repository at `repo_path` has a key file and `keys` (which
// may be null) holds no key for it.
bool RepoLocked(const base::Context& ctx, KeyStore* keys, const std::string& repo_path);

// The refusal of a verification of a locked repository: "repository %s is
// locked: unlock it to verify"; ok when it is not locked.
base::Status CheckUnlockedForVerify(const base::Context& ctx, KeyStore* keys, const std::string& repo_path);

}  // namespace tarnel::vault
