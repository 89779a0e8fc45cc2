// The repository service as its callers see it: the registry of
// repositories and their path forms, adding and connecting repositories,
// their contents, their keys and the portable forms of a key, and keeping
// sources and repositories consistent. Every operation may be called from
// any task at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::source {
class SourceRepo;
}

namespace tarnel::repository {

class Service {
 public:
  virtual ~Service() = default;

  // Registry. A failed store read is an error, never a short list or a
  // missing record.
  virtual base::Result<std::vector<Repository>> List(const base::Context& ctx) = 0;
  // "repository not found: %s" without a record.
  virtual base::Result<Repository> GetByPath(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<bool> IsEncrypted(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<RepoStatus> GetStatus(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<RepoScanResult> ScanRepoInfo(const base::Context& ctx, const std::string& path) = 0;
  virtual std::vector<DriveCandidate> GetDriveCandidates(const base::Context& ctx) = 0;
  virtual base::Status Remove(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Status Rename(const base::Context& ctx, const std::string& path, const std::string& name) = 0;
  virtual base::Status MarkReachable(const base::Context& ctx, const std::string& path) = 0;
  virtual void SetSourceRepo(std::shared_ptr<source::SourceRepo> repo) = 0;

  // Adding: an existing record under the path is returned unchanged.
  virtual base::Result<Repository> AddLocal(const base::Context& ctx, const std::string& path,
                                            const std::string& password, bool encrypt) = 0;
  // Writes the repository's configuration into the backend and registers
  // "cloud://<id>/<base path>".
  virtual base::Result<Repository> AddCloud(const base::Context& ctx, int64_t backend_id, const std::string& base_path,
                                            const std::string& password, bool encrypt) = 0;
  virtual base::Result<Repository> AddPeer(const base::Context& ctx, const std::string& path,
                                           const std::string& display_name, const std::string& password,
                                           bool encrypt) = 0;
  virtual base::Result<ConnectResult> ConnectToRepository(const base::Context& ctx, const std::string& path,
                                                          const std::string& password,
                                                          const std::string& recovery_code) = 0;

  // Contents.
  virtual base::Result<std::vector<ManifestSnapshot>> ListManifestSnapshots(const base::Context& ctx,
                                                                            const std::string& path,
                                                                            int64_t source_id) = 0;
  // The blob's plaintext, checked against its hash.
  virtual base::Result<base::Bytes> ReadBlob(const base::Context& ctx, const std::string& path,
                                             const std::string& hash) = 0;
  virtual base::Result<CompressionStats> GetCompressionStats(const base::Context& ctx, const std::string& path) = 0;

  // Sources. Registers every repository path of every source that has no
  // record, then repairs stored repository paths.
  virtual base::Status AutoRegisterFromSources(const base::Context& ctx) = 0;
  virtual std::vector<AutoExcludedSource> QueryAutoExcludedSources(const base::Context& ctx,
                                                                   const std::string& path) = 0;

  // Keys.
  virtual base::Status Unlock(const base::Context& ctx, const std::string& path, const std::string& password) = 0;
  virtual base::Result<std::string> KeyProtection(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Status MigrateLegacyKey(const base::Context& ctx, const std::string& path,
                                        const std::string& password) = 0;
  virtual base::Status ChangePassword(const base::Context& ctx, const std::string& path,
                                      const std::string& old_password, const std::string& new_password) = 0;
  virtual base::Result<Repository> CreateEncrypted(const base::Context& ctx, const std::string& path,
                                                   const std::string& password) = 0;
  virtual base::Result<KeyExportData> ExportKey(const base::Context& ctx, const std::string& path,
                                                const std::string& password) = 0;
  // Returns the hash of the imported key.
  virtual base::Result<std::string> ImportKey(const base::Context& ctx, const std::string& path,
                                              const std::string& password, const std::string& salt,
                                              const std::string& data, const std::string& key_hash) = 0;
  virtual base::Result<std::string> ExportRecoveryCode(const base::Context& ctx, const std::string& path,
                                                       const std::string& password) = 0;
  virtual base::Status ImportRecoveryCode(const base::Context& ctx, const std::string& path, const std::string& code,
                                          const std::string& password) = 0;
};

}  // namespace tarnel::repository
