// Blob access shared by restore, verification, recovery and file content.
#include "pkg/infra/services/repository/blob_access.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::services {

namespace {

bool isHexDigit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The size test keeps the four-byte compare inside the data, so anything shorter counts as plain.
// A three-byte "QVM" therefore passes through decryptData untouched. Both blob records and
// manifests count as encrypted here, while blobKey looks for blob records only.
bool isEncryptedData(base::ByteView data) {
  if (data.size() < 4) return false;
  if (ombrel::simple::IsBlobRecord(data)) return true;
  return std::memcmp(data.data(), "QVM1", 4) == 0;
}

}  // namespace

// The length is counted in bytes and the content is then walked by character, so the error can
// quote a whole multi-byte character. With 62 letters followed by a two-byte "é", the size is 64
// and passes, and the loop stops at i = 62 naming "é" rather than half of it.
base::Status validateBlobHash(std::string_view hash) {
  if (hash.size() != 64) return base::Errorf("invalid blob hash length %d", hash.size());
  for (size_t i = 0; i < hash.size();) {
    size_t n = 1;
    char32_t r = base::DecodeRune(hash, i, &n);
    if (!isHexDigit(r)) return base::Errorf("invalid blob hash character %q", r);
    i += n;
  }
  return base::OkStatus();
}

// Other tasks must have stopped using the helper by now, because the table and its lock are
// destroyed right after this call.
restoreHelper::~restoreHelper() { closeAllCloudResources(); }

base::Result<base::Bytes> restoreHelper::getBlob(const base::Context& ctx, const std::string& repo_path,
                                                 const std::string& hash) const {
  base::Bytes out;
  BASE_RETURN_IF_ERROR(getBlobInto(ctx, repo_path, hash, out));
  return out;
}

base::Status restoreHelper::getBlobInto(const base::Context&, const std::string& repo_path, const std::string& hash,
                                        base::Bytes& out) const {
  if (auto st = validateBlobHash(hash); !st.ok()) return st.error();
  // No stored blob is larger than the largest record: a bigger file in a
  // blob's place is refused before it is read.
  if (!ombrel::fsutil::ReadFileInto(ombrel::simple::BlobPath(repo_path, hash), ombrel::simple::kMaxBlobRecordSize, out)
           .ok()) {
    return base::Errorf("blob %s not found in repo %s", hash, repo_path);
  }
  return base::OkStatus();
}

base::Result<base::Bytes> restoreHelper::decryptData(const base::Context& ctx, base::ByteView data,
                                                     const std::string& repo_path, std::string_view label) const {
  // The caller's view may not outlive this call, so even unchanged data is returned as an owned
  // copy.
  if (!isEncryptedData(data)) return base::Bytes(data.begin(), data.end());
  // The null tests come first so that HasKey is never called through an absent key store. This
  // failure carries the locked-repository kind, which lets callers tell a repository without a
  // usable key from damaged data.
  if (!encryptor || !keyStore || !keyStore->HasKey(ctx, repo_path)) {
    return base::Error::OfKind(
        errkind::ErrRepositoryLocked,
        base::Format("encrypted data %s requires encryption key but none available for repo %s", label, repo_path));
  }
  // HasKey and LoadKey are separate calls, so loading can still fail after the key was reported
  // present. That failure wraps its cause.
  auto key = keyStore->LoadKey(ctx, repo_path);
  if (!key.ok()) return base::Errorf("load repo key for %s: %w", repo_path, key.error());
  return ombrel::crypto::DecryptIfEncrypted(data, key->view());
}

base::Bytes restoreHelper::decryptManifestData(const base::Context& ctx, base::ByteView data,
                                               const std::string& repo_path) const {
  // Only the manifest tag is tested, not isEncryptedData, so a blob record handed in here comes
  // back still sealed even when its key is available.
  if (data.size() >= 4 && std::memcmp(data.data(), "QVM1", 4) == 0) {
    auto plain = decryptData(ctx, data, repo_path, "manifest");
    if (plain.ok()) return std::move(*plain);
    base::Log().Info("manifest encrypted but decryption failed",
                     {{"component", "restore"}, {"repo", repo_path}, {"error", plain.error()}});
  }
  return base::Bytes(data.begin(), data.end());
}

base::Result<base::SecretBytes> restoreHelper::blobKey(const base::Context& ctx, base::ByteView stored,
                                                       const std::string& repo_path, const std::string& hash) const {
  // A plain payload leaves before the key store is consulted, so unencrypted blobs stay readable
  // in a repository that has no key. The empty key returned here is then passed to the decoder.
  if (!ombrel::simple::IsBlobRecord(stored)) return base::SecretBytes();
  if (!encryptor || !keyStore || !keyStore->HasKey(ctx, repo_path)) {
    return base::Error::OfKind(
        errkind::ErrRepositoryLocked,
        base::Format("encrypted data %s requires encryption key but none available for repo %s", hash, repo_path));
  }
  auto k = keyStore->LoadKey(ctx, repo_path);
  if (!k.ok()) return base::Errorf("load repo key for %s: %w", repo_path, k.error());
  return k;
}

namespace {

// Only a hash mismatch is reworded; every other error, such as a failed decryption, keeps its own
// text. Both callers have had the hash validated by then, so the eight-character prefix is full
// length.
base::Error decodeFailure(const base::Error& err, const std::string& hash) {
  if (base::Is(err, ombrel::simple::ErrBlobHashMismatch)) {
    return base::Errorf("blob %s is corrupt: content does not match its hash", hash.substr(0, 8));
  }
  return err;
}

}  // namespace

base::Result<base::Bytes> restoreHelper::decodeBlob(const base::Context& ctx, base::ByteView stored,
                                                    const std::string& repo_path, const std::string& hash) const {
  // The caller supplies the stored bytes itself, so the hash may not have passed through
  // fetchRawBlobInto and is checked here.
  if (auto st = validateBlobHash(hash); !st.ok()) return st.error();
  auto key = BASE_TRY(blobKey(ctx, stored, repo_path, hash));
  // The view borrows from the local key, which has to stay alive until decoding returns.
  auto plain = ombrel::simple::DecodeStoredBlob(stored, key.view(), hash);
  if (!plain.ok()) return decodeFailure(plain.error(), hash);
  return plain;
}

base::Result<base::Bytes> restoreHelper::fetchRawBlob(const base::Context& ctx, const std::string& user,
                                                      const std::string& repo_path, const std::string& hash) {
  base::Bytes out;
  BASE_RETURN_IF_ERROR(fetchRawBlobInto(ctx, user, repo_path, hash, out));
  return out;
}

base::Status restoreHelper::fetchRawBlobInto(const base::Context& ctx, const std::string& user,
                                             const std::string& repo_path, const std::string& hash, base::Bytes& out) {
  // The check stands before the local and remote branches split, so neither a file path nor an
  // object key is built from a malformed hash. The local branch checks again because getBlobInto
  // can also be called directly.
  if (auto st = validateBlobHash(hash); !st.ok()) return st.error();
  if (!repository::IsRemotePath(repo_path)) return getBlobInto(ctx, repo_path, hash, out);
  // The shared pointer held here keeps the backend object in memory during Get even if its table
  // entry is erased meanwhile. It does not keep the backend open; the user's record in the table
  // does that.
  auto backend = getOrCreateCloudBackend(ctx, user, repo_path);
  if (!backend.ok()) return backend.error();
  out = BASE_TRY((*backend)->Get(ctx, ombrel::simple::BlobKey(hash)));
  return base::OkStatus();
}

base::Result<base::Bytes> restoreHelper::readBlob(const base::Context& ctx, const std::string& user,
                                                  const std::string& repo_path, const std::string& hash) {
  base::Bytes blob, spare;
  BASE_RETURN_IF_ERROR(readBlobInto(ctx, user, repo_path, hash, blob, spare));
  return blob;
}

base::Status restoreHelper::readBlobInto(const base::Context& ctx, const std::string& user,
                                         const std::string& repo_path, const std::string& hash, base::Bytes& blob,
                                         base::Bytes& spare) {
  BASE_RETURN_IF_ERROR(fetchRawBlobInto(ctx, user, repo_path, hash, blob));
  // The key has to be chosen while blob still holds the stored bytes, since the in-place decode
  // below overwrites the record marker that blobKey looks for.
  auto key = BASE_TRY(blobKey(ctx, blob, repo_path, hash));
  if (auto st = ombrel::simple::DecodeStoredBlobInPlace(blob, spare, key.view(), hash); !st.ok()) {
    return decodeFailure(st.error(), hash);
  }
  return base::OkStatus();
}

base::Result<std::shared_ptr<cloud::Backend>> restoreHelper::getOrCreateCloudBackend(const base::Context& ctx,
                                                                                     const std::string& user,
                                                                                     const std::string& repo_path) {
  {
    // The shared lock suffices only when this user is already recorded. Adding a user changes the
    // entry, so that case drops through to the exclusive lock even if the backend is open.
    std::shared_lock rl(cloudMu);
    auto it = cloudBackends.find(repo_path);
    if (it != cloudBackends.end() && it->second.users.count(user)) return it->second.backend;
  }
  std::unique_lock wl(cloudMu);
  // The lookup is repeated because no lock is held between the two scopes, and another task may
  // have opened this path in that gap. Without it, a second backend would replace the first in the
  // table.
  auto it = cloudBackends.find(repo_path);
  if (it != cloudBackends.end()) {
    it->second.users.insert(user);
    return it->second.backend;
  }
  if (!openBackend) return base::Error("remote backend opener not configured");
  // Opening under the exclusive lock makes simultaneous first users share one backend, at the
  // price of blocking every other table access until the opener returns. The opener must not call
  // back into this table, because the lock is not recursive.
  auto b = openBackend(ctx, repo_path);
  if (!b.ok()) return b.error();
  // The entry is created only after a successful open and starts with its first user, so no entry
  // begins without a holder.
  cloudBackends[repo_path] = entry{*b, {user}};
  return *b;
}

void restoreHelper::closeCloudResources(const std::string& user) {
  std::vector<std::shared_ptr<cloud::Backend>> unused;
  {
    // Backends are only collected under the lock and are closed after it is released, so a slow
    // close does not hold up other tasks. A new backend for the same path may thus be opened
    // before the old one has finished closing.
    std::unique_lock wl(cloudMu);
    for (auto it = cloudBackends.begin(); it != cloudBackends.end();) {
      // Erasing a user who is not recorded does nothing, which makes repeated releases harmless.
      // With holders {restore-1, restore-2}, releasing restore-1 leaves one and the entry stays;
      // releasing restore-2 empties the set and removes it.
      it->second.users.erase(user);
      if (it->second.users.empty()) {
        unused.push_back(std::move(it->second.backend));
        it = cloudBackends.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& b : unused) (void)b->Close();
}

void restoreHelper::closeAllCloudResources() {
  std::map<std::string, entry> all;
  {
    std::unique_lock wl(cloudMu);
    // Swapping empties the table in one step, so a second call, such as the destructor's after an
    // explicit shutdown, finds nothing left to close.
    all.swap(cloudBackends);
  }
  for (auto& [path, e] : all) (void)e.backend->Close();
}

size_t restoreHelper::openCloudBackends() const {
  std::shared_lock rl(cloudMu);
  return cloudBackends.size();
}

std::function<base::Result<base::Bytes>(base::ByteView)> manifestDecryptHook(std::shared_ptr<vault::KeyStore> keys) {
  // The lambda holds its own reference to the key store, which keeps the store alive as long as
  // the hook is installed. A record arrives without its repository path, so the keys are tried in
  // turn.
  return [keys](base::ByteView record) -> base::Result<base::Bytes> {
    auto bg = base::Context::Background();
    if (keys) {
      for (const auto& name : keys->ListKeys(bg)) {
        auto key = keys->LoadKey(bg, name);
        // A key that cannot be loaded is skipped, so one bad entry does not hide a later key that
        // fits.
        if (!key.ok()) continue;
        auto plain = ombrel::crypto::DecryptManifest(record, key->view());
        if (plain.ok()) return std::move(*plain);
      }
    }
    // An absent store, an empty one and a record that no key opens all end here; the individual
    // load and decrypt errors are dropped.
    return base::Error::OfKind(errkind::ErrRepositoryLocked, "cannot decrypt QVM1 manifest: no matching key found");
  };
}

}  // namespace tarnel::services
