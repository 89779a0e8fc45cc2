// Reading backup data straight out of repositories: the blob hash check, the
// local blob file reader, decryption with a repository's key from the key
// store, the one checked decode of a stored blob, and a table of remote
// backends shared by the tasks of one service.
//
// Used by restore, verification, recovery and file-content reading. Every
// path and object key built from a hash passes validateBlobHash first.
//
// Thread safety: every member may be called from several tasks at once. The
// key store and the encryptor are shared objects owned by the container; the
// backend table has its own lock (never held while a backend is closed, and
// callers must hold none of their own locks across getOrCreateCloudBackend,
// which may open a backend under it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/vault/vault.h"

namespace ombrel::crypto {
class AESEncryptor;
}

namespace tarnel::services {

// A hash is well formed when it is exactly 64 bytes of decimal digits and
// letters a-f or A-F. Errors: "invalid blob hash length %d" (bytes),
// "invalid blob hash character %q" (the first offending UTF-8 character,
// single-quoted). Says nothing about whether the blob exists.
base::Status validateBlobHash(std::string_view hash);

// Opens the backend of a remote repository path; the embedding service
// supplies it (restore: createRemoteBackend over its stores).
using BackendOpener =
    std::function<base::Result<std::shared_ptr<cloud::Backend>>(const base::Context&, const std::string& repo_path)>;

class restoreHelper {
 public:
  // Unlocked master keys by repository path; may be absent (nothing is then
  // decrypted).
  std::shared_ptr<vault::KeyStore> keyStore;
  // Only its presence matters: without it no data is decrypted.
  std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor;
  // Used by getOrCreateCloudBackend; absent fails "remote backend opener not
  // configured".
  BackendOpener openBackend;

  restoreHelper() = default;
  restoreHelper(const restoreHelper&) = delete;
  restoreHelper& operator=(const restoreHelper&) = delete;
  // Closes every backend still in the table.
  ~restoreHelper();

  // The stored bytes of a local blob file (still encrypted and compressed).
  // The hash check's error is returned unchanged; any read failure is "blob
  // %s not found in repo %s" (hash, repository path) without its cause.
  base::Result<base::Bytes> getBlob(const base::Context& ctx, const std::string& repo_path,
                                    const std::string& hash) const;
  // getBlob into out (its contents are lost on failure); a buffer kept
  // across calls is reused without being cleared.
  base::Status getBlobInto(const base::Context& ctx, const std::string& repo_path, const std::string& hash,
                           base::Bytes& out) const;

  // Data that is not a QZ1/QZ2/QZ3 record or a QVM1 manifest is returned
  // unchanged. Otherwise it needs the encryptor, the key store and a key for
  // the repository ("encrypted data %s requires encryption key but none
  // available for repo %s", label, path); "load repo key for %s: %w" when the
  // key cannot be loaded; the engine's decryption error unchanged.
  base::Result<base::Bytes> decryptData(const base::Context& ctx, base::ByteView data, const std::string& repo_path,
                                        std::string_view label) const;

  // A QVM1 manifest decrypted; any other data, and a manifest that fails to
  // decrypt (logged at info level), comes back unchanged. Never fails.
  base::Bytes decryptManifestData(const base::Context& ctx, base::ByteView data, const std::string& repo_path) const;

  // The checked plaintext of one stored blob of the repository: the hash is
  // checked, a record is decrypted with the repository's key (the messages
  // of decryptData, label = the hash), and the hash decides whether the
  // payload is the plaintext or a zstd frame of it. Content that does not
  // match fails "blob %s is corrupt: content does not match its hash" (first
  // 8 characters). A missing key or failed decryption is always an error,
  // never served bytes.
  base::Result<base::Bytes> decodeBlob(const base::Context& ctx, base::ByteView stored, const std::string& repo_path,
                                       const std::string& hash) const;

  // The stored bytes of one blob of any repository, read for one user (a
  // task id): the hash is checked (its error unchanged); a remote path
  // (repository::IsRemotePath) takes the user's backend from the table
  // (getOrCreateCloudBackend, its error unchanged) and gets the object under
  // ombrel::simple::BlobKey (the backend's error unchanged); any other path reads the
  // local blob file (getBlob).
  base::Result<base::Bytes> fetchRawBlob(const base::Context& ctx, const std::string& user,
                                         const std::string& repo_path, const std::string& hash);
  base::Status fetchRawBlobInto(const base::Context& ctx, const std::string& user, const std::string& repo_path,
                                const std::string& hash, base::Bytes& out);

  // fetchRawBlob, then decodeBlob: the checked plaintext of the blob.
  base::Result<base::Bytes> readBlob(const base::Context& ctx, const std::string& user, const std::string& repo_path,
                                     const std::string& hash);
  // readBlob into blob, which holds the checked plaintext on success (and
  // anything on failure); spare is working space. Buffers kept across calls
  // (a reader's own pair) are reused: a local blob is read, decrypted and
  // checked without allocating or clearing room, and without a copy.
  base::Status readBlobInto(const base::Context& ctx, const std::string& user, const std::string& repo_path,
                            const std::string& hash, base::Bytes& blob, base::Bytes& spare);

  // The open backend of a remote repository path for one user (a task id).
  // A backend is opened once per path and shared by every user; the user is
  // recorded as holding it until closeCloudResources(user). An opener
  // failure is returned unchanged and nothing is recorded.
  base::Result<std::shared_ptr<cloud::Backend>> getOrCreateCloudBackend(const base::Context& ctx,
                                                                        const std::string& user,
                                                                        const std::string& repo_path);

  // Releases every backend the user holds; a backend whose last user
  // released it is closed (close errors ignored) and removed, so a later
  // read opens it afresh. A backend another user still holds stays open.
  // Call at the end of each task and in every task failure.
  void closeCloudResources(const std::string& user);

  // Closes and removes every backend, whoever holds it (service shutdown).
  void closeAllCloudResources();

  // Number of open backends in the table (for status and tests).
  size_t openCloudBackends() const;

 private:
  // The repository key a stored blob needs: none for a plain payload; the
  // key errors of decodeBlob.
  base::Result<base::SecretBytes> blobKey(const base::Context& ctx, base::ByteView stored, const std::string& repo_path,
                                          const std::string& hash) const;

  struct entry {
    std::shared_ptr<cloud::Backend> backend;
    std::set<std::string> users;
  };
  mutable std::shared_mutex cloudMu;
  std::map<std::string, entry> cloudBackends;
};

// The engine's hook for encrypted manifests: the first stored key that
// opens the record gives the plaintext. Start-up installs it; tests that read
// encrypted repositories install the same one.
std::function<base::Result<base::Bytes>(base::ByteView)> manifestDecryptHook(std::shared_ptr<vault::KeyStore> keys);

}  // namespace tarnel::services
