/*
 * Decides whether a repository is locked by looking for its key file on disk first and asking the
 * key store second, and turns a locked answer into an error of kind ErrRepositoryLocked.
 */
#include "pkg/domain/vault/locked.h"

#include <sys/stat.h>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/domain/errkind/errkind.h"

namespace tarnel::vault {

bool RepoLocked(const base::Context& ctx, KeyStore* keys, const std::string& repo_path) {
  struct stat st {};
  if (::stat(ombrel::simple::KeyFilePath(repo_path).c_str(), &st) != 0) return false;
  // Reached only when a key file exists, so a null store locks encrypted repositories alone.
  return keys == nullptr || !keys->HasKey(ctx, repo_path);
}

base::Status CheckUnlockedForVerify(const base::Context& ctx, KeyStore* keys, const std::string& repo_path) {
  if (RepoLocked(ctx, keys, repo_path)) {
    return base::Error::OfKind(errkind::ErrRepositoryLocked,
                               base::Format("repository %s is locked: unlock it to verify", repo_path));
  }
  return base::OkStatus();
}

}  // namespace tarnel::vault
