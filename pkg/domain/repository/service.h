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

// An imported key (export or recovery code) that the repository's key file
// or manifests show is not its key.
inline const base::ErrorKind ErrKeyDoesNotOpenRepository{"key does not open this repository"};
// The repository has a stored key that differs from the imported one, and
// the password given is not the repository's current password.
inline const base::ErrorKind ErrRepositoryKeyDiffers{
    "the repository already has a different key: give its current password to replace it"};

// Paths are taken as the caller writes them; the service looks records and
// keys up under the path's normal form (normalizeRepoPath: local paths made
// absolute and clean, remote ones as written) unless a comment says
// otherwise.
class Service {
 public:
  virtual ~Service() = default;

  // Registry. A failed store read is an error, never a short list or a
  // missing record.

  // Every record in id order, cloud records with their backend's connection
  // view; none is an empty list.
  virtual base::Result<std::vector<Repository>> List(const base::Context& ctx) = 0;
  // "repository not found: %s" without a record.
  virtual base::Result<Repository> GetByPath(const base::Context& ctx, const std::string& path) = 0;
  // The record's encrypted flag; false, no error, without a record.
  virtual base::Result<bool> IsEncrypted(const base::Context& ctx, const std::string& path) = 0;
  // Encrypted, accessible and locked as the record, the key store and the
  // folder say; a path without a record gets a status too (a missing
  // folder is not accessible); only a failed record read is an error.
  virtual base::Result<RepoStatus> GetStatus(const base::Context& ctx, const std::string& path) = 0;
  // What a folder or remote path holds before it is added: format, key and
  // description; a local repository's source and snapshot counts are those
  // of its manifest folders when it has manifests. A local folder without a repository answers HasTarnel
  // false, no error; a peer path without a record is probed, and a failed
  // probe is an error.
  virtual base::Result<RepoScanResult> ScanRepoInfo(const base::Context& ctx, const std::string& path) = 0;
  // Removable drives offered as new repositories; always empty on Linux.
  virtual std::vector<DriveCandidate> GetDriveCandidates(const base::Context& ctx) = 0;
  // Removes the record and the path from every source (best effort, logged);
  // a path without a record is no error.
  virtual base::Status Remove(const base::Context& ctx, const std::string& path) = 0;
  // Sets the record's display name; a path without a record is no error.
  virtual base::Status Rename(const base::Context& ctx, const std::string& path, const std::string& name) = 0;
  // Clears the record's unreachable mark; the path is used exactly as given,
  // and one without a record is no error.
  virtual base::Status MarkReachable(const base::Context& ctx, const std::string& path) = 0;
  // Sets the source store consulted for source paths (null: none); may be
  // called while other calls run.
  virtual void SetSourceRepo(std::shared_ptr<source::SourceRepo> repo) = 0;

  // Adding: a path that has a record already fails with ErrRepositoryExists
  // ("repository already registered: <path> (id <n>)") and changes nothing.
  // Adds of one path wait for each other. Refused input fails with
  // ErrInvalidRepository, its message saying why; a failed add stores
  // nothing.

  // Initialises the folder as a repository when it is none yet (with a key
  // when encrypt is set, which needs a password) and registers it. Refused:
  // a path that is not absolute, holds a NUL, does not exist ("path not
  // accessible: ...") or is not a folder, "/", a folder in or below a system
  // folder (restore::InSystemDirectory) or the server's data folder (also
  // through links), a source's own folder, encryption without a password, a
  // password that does not open an existing encrypted repository.
  virtual base::Result<Repository> AddLocal(const base::Context& ctx, const std::string& path,
                                            const std::string& password, bool encrypt) = 0;
  // Writes the repository's configuration (and, encrypting, a new key file)
  // into the backend and registers "cloud://<id>/<base path>". An absent
  // backend fails ("cloud backend not found: %d"); a remote that has a key
  // already is refused, never overwritten.
  virtual base::Result<Repository> AddCloud(const base::Context& ctx, int64_t backend_id, const std::string& base_path,
                                            const std::string& password, bool encrypt) = 0;
  // Registers "peer://<peer id>/<repo id>"; encrypting (encrypt or a
  // password) writes a key file to the peer, which is refused when the peer
  // has one already. A malformed path fails ("invalid peer repo path: ...").
  virtual base::Result<Repository> AddPeer(const base::Context& ctx, const std::string& path,
                                           const std::string& display_name, const std::string& password,
                                           bool encrypt) = 0;
  // Registers an existing repository (or takes its record) and, with a
  // password, unlocks it or imports the recovery code; a new record whose
  // unlock or import fails is removed again, so a failed connect stores
  // nothing. A local folder without a repository fails ("not a tarnel
  // repository: %s") and local paths are refused as AddLocal refuses them; a
  // peer repository without a remote key is refused.
  virtual base::Result<ConnectResult> ConnectToRepository(const base::Context& ctx, const std::string& path,
                                                          const std::string& password,
                                                          const std::string& recovery_code) = 0;

  // Contents.

  // The source's manifests in a local repository, newest first; a source
  // without a manifest folder gives an empty list, and unreadable manifests
  // are left out (logged).
  virtual base::Result<std::vector<ManifestSnapshot>> ListManifestSnapshots(const base::Context& ctx,
                                                                            const std::string& path,
                                                                            int64_t source_id) = 0;
  // The blob's plaintext in a local repository, checked against its hash.
  // An absent blob is a read error ("read blob <8 hex>: ..."), a bad key
  // wraps ombrel::simple::ErrInvalidBlobHash, and a sealed blob without a
  // stored key fails as locked.
  virtual base::Result<base::Bytes> ReadBlob(const base::Context& ctx, const std::string& path,
                                             const std::string& hash) = 0;
  // The blobs recorded for the path (exactly as given) with their sizes; for
  // a cloud repository also the compressed sizes from its index. A remote
  // that cannot be read leaves the compressed figures zero (logged).
  virtual base::Result<CompressionStats> GetCompressionStats(const base::Context& ctx, const std::string& path) = 0;

  // Sources. Registers every repository path of every source that has no
  // record, then repairs stored repository paths. Without a source store it
  // does nothing; only a failed source listing is an error.
  virtual base::Status AutoRegisterFromSources(const base::Context& ctx) = 0;
  // The sources whose folder contains the repository, with the relative
  // path that excludes it; empty when none (or when sources cannot be
  // listed, logged).
  virtual std::vector<AutoExcludedSource> QueryAutoExcludedSources(const base::Context& ctx,
                                                                   const std::string& path) = 0;

  // Keys.

  // Opens the repository's key file (local, cloud or peer) with the password
  // and keeps the key in the key store. An absent key file fails ("read key
  // file: ..."), a wrong password fails and stores nothing.
  virtual base::Status Unlock(const base::Context& ctx, const std::string& path, const std::string& password) = 0;
  // How a local key file is protected: "none" (no key file), "qek1" or
  // "legacy_plaintext"; remote repositories are refused.
  virtual base::Result<std::string> KeyProtection(const base::Context& ctx, const std::string& path) = 0;
  // Rewrites a local legacy key file under the password, then unlocks; a
  // repository without one fails ("no legacy plaintext key file ...").
  virtual base::Status MigrateLegacyKey(const base::Context& ctx, const std::string& path,
                                        const std::string& password) = 0;
  // Re-seals a local key file under the new password, then unlocks with it;
  // a wrong old password fails and changes nothing.
  virtual base::Status ChangePassword(const base::Context& ctx, const std::string& path,
                                      const std::string& old_password, const std::string& new_password) = 0;
  // Writes a new key file into a local folder that has none, stores the key
  // and registers the repository (an existing record is returned). A folder
  // with a key file already is refused; a failed step removes the new file.
  virtual base::Result<Repository> CreateEncrypted(const base::Context& ctx, const std::string& path,
                                                   const std::string& password) = 0;
  // The stored key sealed under the password, in its portable form. No
  // stored key fails ("no encryption key found for repository: %s").
  virtual base::Result<KeyExportData> ExportKey(const base::Context& ctx, const std::string& path,
                                                const std::string& password) = 0;
  // Opens an exported key with the password, checks it against key_hash
  // (when given) and stores it; returns the hash of the imported key. A key
  // that does not open the repository (its key file, when the password
  // opens that, else an encrypted manifest) fails ErrKeyDoesNotOpenRepository;
  // a stored key of the repository that differs is replaced only when the
  // password opens the repository's key file (its current password), else
  // ErrRepositoryKeyDiffers. Both hold for ImportRecoveryCode too.
  virtual base::Result<std::string> ImportKey(const base::Context& ctx, const std::string& path,
                                              const std::string& password, const std::string& salt,
                                              const std::string& data, const std::string& key_hash) = 0;
  // The stored key as a recovery code sealed under the password. No stored
  // key fails ("no encryption key found for repository: %s (repository may
  // be locked)").
  virtual base::Result<std::string> ExportRecoveryCode(const base::Context& ctx, const std::string& path,
                                                       const std::string& password) = 0;
  // Opens the recovery code with the password and stores the key; a path
  // without a record gets an encrypted one (failures of that step logged).
  virtual base::Status ImportRecoveryCode(const base::Context& ctx, const std::string& path, const std::string& code,
                                          const std::string& password) = 0;
};

}  // namespace tarnel::repository
