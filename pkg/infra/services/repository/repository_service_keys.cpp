// The repository service's keys: unlocking from a key file on a folder, a
// cloud backend or a peer; key protection, migration and password change of
// local key files; creating keys; key exports and recovery codes.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/recoverycode/recoverycode.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/services/repository/repository_service.h"

namespace tarnel::services {

using repository::Repository;

// Turns passwords, key files, exports and recovery codes into a repository's master key and keeps
// that key in the key store. Unlocking reads the key file from disk or through a backend, opens it
// with the password and saves the key. Migration and password change rewrite a local key file
// first and then unlock it again, so the store follows the file. An import weighs the offered key
// against the repository's key file, manifests and stored key before it saves. Unlocks, exports
// and imports use the store under the path form resolveLookupPath gives, while files and backends
// are reached by the path as given.
std::string resolveLookupPath(const std::string& path);

namespace {

// Guards the operations that work on a key file in a local folder: key protection, migration and
// password change stop here for cloud and peer paths, before any file is touched. A local path
// comes back unchanged.
base::Result<std::string> localKeyRoot(const std::string& path) {
  if (repository::IsCloudPath(path) || repository::IsPeerPath(path))
    return base::Error("key migration is only supported for local repositories");
  return path;
}

// First 8 bytes of SHA-256(key) in hex.
std::string KeyHash(base::ByteView key) { return base::Sha256Hex(key).substr(0, 16); }

// The legacy JSON key file: its stored key is the master key and must equal
// the key derived from the password and the stored salt.
base::Result<base::SecretBytes> unlockOMBRELKeyFileData(base::ByteView data, std::string_view password) {
  auto j = base::JsonParse(base::AsString(data));
  if (!j.ok()) return base::Errorf("parse OMBREL key file: %w", j.error());
  if (!j->is_object()) return base::Errorf("parse OMBREL key file: %w", base::Error("not a JSON object"));
  // A field that is absent or not a string reads as empty text instead of failing here; the type
  // is tested before the conversion, so a number under "salt" is never converted. What follows
  // from an empty field is decided by the decoding and the key comparison below.
  auto text = [&](const char* k) -> std::string {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto salt = base::Base64Decode(text("salt"));
  if (!salt.ok()) return base::Errorf("decode salt: %w", salt.error());
  base::SecretBytes derived = ombrel::simple::DeriveKeyFromPassword(password, *salt);
  auto stored = base::Base64Decode(text("key"));
  if (!stored.ok()) return base::Errorf("decode key: %w", stored.error());
  base::SecretBytes key = base::SecretBytes::Adopt(std::move(*stored));
  // This comparison is the password check of the legacy format: a wrong password derives another
  // key, which then differs from the stored one. Its time does not tell how many bytes matched.
  // Past this point both buffers are equal, so returning the derived one is the same as returning
  // the stored one.
  if (!base::ConstantTimeEqual(key.view(), derived.view())) {
    return base::Error(ombrel::simple::ErrWrongPassword);
  }
  return derived;
}

}  // namespace

base::Result<base::SecretBytes> unlockKeyFileData(base::ByteView data, std::string_view password) {
  // The emptiness test must come first, since data[0] may not be read on an empty view. Empty data
  // therefore goes to the engine's reader, which decides the error.
  if (!data.empty() && data[0] == '{') return unlockOMBRELKeyFileData(data, password);
  return ombrel::simple::UnlockKeyFileBytes(data, password);
}

base::Result<std::string> generateRandomPassword() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
  // The literals 70 and 210 in the loop rest on this size (26 + 26 + 10 + 8). A changed alphabet
  // stops the build here until both are adjusted.
  static_assert(kAlphabet.size() == 70);
  std::string out;
  while (out.size() < 32) {
    auto b = base::RandomBytes(64);
    if (!b.ok()) return base::Errorf("generate repository key password: %w", b.error());
    // 210 is the largest multiple of 70 that fits a byte: bytes from 210 up
    // are drawn again, so every index is equally likely.
    for (uint8_t v : *b) {
      // Three byte values lead to each character: 1, 71 and 141 all give index 1, "b". A byte
      // passes with chance 210/256, so 64 bytes yield about 52 characters on average and one round
      // is usually enough; the size test drops the surplus, and the outer loop draws again if a
      // round falls short.
      if (v < 210 && out.size() < 32) out += kAlphabet[v % 70];
    }
  }
  return out;
}

namespace {

// An encrypted manifest of the local repository at root opened with key:
// true or false, or nullopt when the repository holds no encrypted manifest
// to tell by (none, or only plain ones among the first few read).
std::optional<bool> keyOpensAManifest(const std::string& root, base::ByteView key) {
  std::error_code ec;
  // The error code form does not throw: a repository without a manifests folder sets ec, the loop
  // is skipped and the answer is nullopt, not false.
  std::filesystem::recursive_directory_iterator it(ombrel::simple::ManifestsDir(root), ec), end;
  int read = 0;
  // The limit counts manifests that were verified and unwrapped, not files seen, so damaged or
  // foreign files do not use it up. After eight plain manifests the search gives up with nullopt,
  // which keeps the check short on a large repository.
  for (; !ec && it != end && read < 8; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !it->path().string().ends_with(".json.zst")) continue;
    auto data = ombrel::simple::readVerifiedManifestFile(it->path().string());
    // A manifest that cannot be read or verified says nothing about the key, so it is passed over
    // and not counted as a failed decryption.
    if (!data.ok()) continue;
    auto payload = ombrel::simple::stripQZREnvelope(*data);
    if (!payload.ok()) continue;
    ++read;
    if (!base::AsString(*payload).starts_with(ombrel::simple::kQVM1Magic)) continue;
    // The first encrypted manifest decides alone; later ones are not tried, whether it opens or
    // not.
    return ombrel::crypto::DecryptManifest(*payload, key).ok();
  }
  return std::nullopt;
}

}  // namespace

// An imported key is stored only when nothing shows it is not the
// repository's key, and never in place of a different stored key unless the
// password given is the repository's current one (it opens the key file).
base::Status repositoryService::checkImportedKey(const base::Context& ctx, const std::string& path,
                                                 const std::string& lookup, base::ByteView key,
                                                 const std::string& password) {
  // Becomes true only when the password opens the repository's key file and that file holds the
  // very key being imported. It then outranks the other evidence: both the manifest test and the
  // comparison with the stored key are skipped, which is how a different stored key can be
  // replaced.
  bool currentPassword = false;
  base::Result<base::Bytes> file = base::Bytes{};
  if (repository::IsCloudPath(path) || repository::IsPeerPath(path)) {
    file = readRemoteKeyFile(ctx, path);
  } else {
    file = ombrel::fsutil::ReadFile(ombrel::simple::KeyFilePath(path));
  }
  // An unreadable, missing or empty key file is not an error here, because an import may be wanted
  // just when that file is lost. The weaker checks below then decide.
  if (file.ok() && !file->empty()) {
    base::SecretBytes held = base::SecretBytes::Adopt(std::move(*file));
    // A password that does not open the file proves nothing against the key: an export or recovery
    // code can be sealed with a password other than the repository's. Only a file that opens and
    // holds another key refuses the import.
    if (auto opened = unlockKeyFileData(held.view(), password); opened.ok()) {
      if (!base::ConstantTimeEqual(opened->view(), key)) {
        return base::Error::OfKind(repository::ErrKeyDoesNotOpenRepository,
                                   base::Format("%s: its key file holds another key", path));
      }
      currentPassword = true;
    }
  }
  if (!currentPassword && !repository::IsRemotePath(path)) {
    // Only a definite false refuses. With nullopt, as in a new repository without snapshots, the
    // import goes on to the stored key comparison. Remote repositories skip this test, since it
    // walks a folder on disk.
    if (auto opens = keyOpensAManifest(path, key); opens && !*opens) {
      return base::Error::OfKind(repository::ErrKeyDoesNotOpenRepository,
                                 base::Format("%s: its manifests do not open with this key", path));
    }
  }
  // Importing the key that is already stored passes, so an import can be repeated. The store is
  // used without a null test, so callers must have checked it first, as ImportKey and
  // ImportRecoveryCode do.
  if (!currentPassword && d_.KeyStore->HasKey(ctx, lookup)) {
    auto stored = d_.KeyStore->LoadKey(ctx, lookup);
    if (!stored.ok()) return base::Errorf("load stored key: %w", stored.error());
    if (!base::ConstantTimeEqual(stored->view(), key)) return repository::ErrRepositoryKeyDiffers;
  }
  return base::OkStatus();
}

base::Result<base::Bytes> repositoryService::readRemoteKeyFile(const base::Context& ctx, const std::string& path) {
  if (repository::IsCloudPath(path)) {
    auto parsed = repository::ParseCloudPath(path);
    if (parsed.BackendID <= 0) return base::Errorf("invalid cloud path: %s", path);
    if (!d_.CloudRepo) return base::Error("cloud repo not available");
    // The record is read before the backend is built so that a failed read, an unknown backend id
    // and a backend that cannot be created give three different errors.
    auto rec = d_.CloudRepo->GetByID(ctx, parsed.BackendID);
    if (!rec.ok()) return base::Errorf("cloud backend %d: %w", parsed.BackendID, rec.error());
    if (!rec->has_value()) return base::Errorf("cloud backend %d not found", parsed.BackendID);
    auto b = cloud::CreateBackendFromCloudPath(ctx, d_.CloudRepo, d_.Factory.get(), path,
                                               cloud::BackendCacheDir(d_.DataDir, path));
    if (!b.ok()) return base::Errorf("create cloud backend: %w", b.error());
    // The result is kept and tested only after Close, so the backend is closed on a failed
    // download as well. The peer branch below keeps the same order.
    auto data = (*b)->Get(ctx, ombrel::simple::KeyFileKey());
    (void)(*b)->Close();
    if (!data.ok()) return base::Errorf("download key file: %w", data.error());
    return data;
  }
  auto b = BASE_TRY(buildPeerBackendFromRepo(ctx, d_.PeerRepo, path));
  auto data = b->Get(ctx, ombrel::simple::KeyFileKey());
  (void)b->Close();
  if (!data.ok()) return base::Errorf("download peer key file: %w", data.error());
  return data;
}

base::Status repositoryService::Unlock(const base::Context& ctx, const std::string& path, const std::string& password) {
  if (password.empty()) return base::Error("password is required");
  base::Result<base::Bytes> data = base::Bytes{};
  if (repository::IsCloudPath(path) || repository::IsPeerPath(path)) {
    data = readRemoteKeyFile(ctx, path);
  } else {
    data = ombrel::fsutil::ReadFile(ombrel::simple::KeyFilePath(path));
  }
  if (!data.ok()) return base::Errorf("read key file: %w", data.error());
  // A legacy key file carries the master key itself in base64, so the raw file bytes are moved
  // into the secret type before they are parsed.
  base::SecretBytes held = base::SecretBytes::Adopt(std::move(*data));
  base::SecretBytes key = BASE_TRY(unlockKeyFileData(held.view(), password));
  // Tested only after the key file has opened, so a wrong password is reported as such even when
  // there is no key store.
  if (!d_.KeyStore) return base::Errorf("save unlocked key: %w", base::Error("key store not available"));
  if (auto st = d_.KeyStore->SaveKey(ctx, resolveLookupPath(path), key.view()); !st.ok()) {
    return base::Errorf("save unlocked key: %w", st.error());
  }
  return base::OkStatus();
}

base::Result<std::string> repositoryService::KeyProtection(const base::Context&, const std::string& path) {
  const std::string root = BASE_TRY(localKeyRoot(path));
  return ombrel::simple::KeyFileProtectionMode(root);
}

base::Status repositoryService::MigrateLegacyKey(const base::Context& ctx, const std::string& path,
                                                 const std::string& password) {
  if (password.empty()) return base::Error("password is required");
  const std::string root = BASE_TRY(localKeyRoot(path));
  BASE_RETURN_IF_ERROR(ombrel::simple::MigrateKeyFileToQEK1(root, password));
  // Reads the rewritten file back with the same password, which proves that it opens, and saves
  // its key in the store. If this step fails the error is returned although the file on disk is
  // already migrated.
  return Unlock(ctx, path, password);
}

base::Status repositoryService::ChangePassword(const base::Context& ctx, const std::string& path,
                                               const std::string& old_password, const std::string& new_password) {
  if (old_password.empty() || new_password.empty()) return base::Error("old and new passwords are required");
  const std::string root = BASE_TRY(localKeyRoot(path));
  BASE_RETURN_IF_ERROR(ombrel::simple::ChangeRepoPassword(root, old_password, new_password));
  // Must use the new password, because the key file has already been rewritten and the old one is
  // no longer the one to open it with. The key in the store is refreshed from that file.
  return Unlock(ctx, path, new_password);
}

base::Result<Repository> repositoryService::CreateEncrypted(const base::Context& ctx, const std::string& path,
                                                            const std::string& password) {
  std::error_code ec;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("path not accessible: %w",
                        base::Error(base::Format("stat %s: %s", path, std::strerror(errno))));
  }
  if (password.empty()) return base::Error("password is required for encrypted repository");
  const std::string keyFile = ombrel::simple::KeyFilePath(path);
  // lstat does not follow links, so even a dangling symbolic link under this name counts as an
  // existing key file. Writing a new random key over an existing file would lose the key that
  // older contents were encrypted with.
  if (::lstat(keyFile.c_str(), &st) == 0) {
    return base::Errorf("repository at %s already has a key file; use unlock instead of create", path);
  }
  std::filesystem::create_directories(ombrel::simple::MetaDir(path), ec);
  base::SecretBytes key = BASE_TRY(ombrel::simple::GenerateRandomKey());
  BASE_RETURN_IF_ERROR(ombrel::simple::SaveQEK1KeyFile(path, key.view(), password));
  const std::string n = resolveLookupPath(path);
  // Takes back the key file written above; left behind, it would make the next attempt fail the
  // existing-file test. Errors from the removal are ignored so that the caller sees the original
  // cause. Every failure after the file is written has to leave through here.
  auto fail = [&](const char* what, const base::Error& cause) -> base::Error {
    std::filesystem::remove(keyFile, ec);
    return base::Errorf("%s: %w", what, cause);
  };
  if (!d_.KeyStore) return fail("save key to store", base::Error("key store not available"));
  if (auto s = d_.KeyStore->SaveKey(ctx, n, key.view()); !s.ok()) return fail("save key to store", s.error());
  auto existing = d_.Repo->GetByPath(ctx, n);
  if (!existing.ok()) return fail("create encrypted repository", existing.error());
  if (existing->has_value()) return **existing;
  Repository r;
  r.Path = n;
  r.Type = "local";
  r.Encrypted = true;
  r.CreatedAt = nowMicros();
  if (auto s = d_.Repo->Create(ctx, &r); !s.ok()) return fail("create encrypted repository", s.error());
  return r;
}

base::Status repositoryService::createCloudKeyFile(const base::Context& ctx, cloud::Backend& backend,
                                                   const std::string& password, const std::string& repo_path) {
  base::SecretBytes key = BASE_TRY(ombrel::simple::GenerateRandomKey());
  base::Bytes file = BASE_TRY(ombrel::simple::EncodeQEK1KeyFile(key.view(), password));
  // The upload comes before the store, so a failed upload leaves no local key for a file the
  // backend never received. The key is then saved under repo_path exactly as passed, without
  // resolveLookupPath.
  if (auto st = backend.Put(ctx, ombrel::simple::KeyFileKey(), file); !st.ok())
    return base::Errorf("upload key file: %w", st.error());
  if (!d_.KeyStore) return base::Errorf("save key to store: %w", base::Error("key store not available"));
  if (auto st = d_.KeyStore->SaveKey(ctx, repo_path, key.view()); !st.ok()) {
    return base::Errorf("save key to store: %w", st.error());
  }
  return base::OkStatus();
}

base::Result<repository::KeyExportData> repositoryService::ExportKey(const base::Context& ctx, const std::string& path,
                                                                     const std::string& password) {
  if (!d_.KeyStore) return base::Error("key store not available");
  const std::string l = resolveLookupPath(path);
  if (!d_.KeyStore->HasKey(ctx, l)) return base::Errorf("no encryption key found for repository: %s", path);
  if (password.empty()) return base::Error("password is required to protect the exported key");
  auto key = d_.KeyStore->LoadKey(ctx, l);
  if (!key.ok()) return base::Errorf("load key: %w", key.error());
  // Seals the stored key afresh under the given password, which need not be the repository's own.
  // The repository's key file is neither read nor changed, so a locked repository, with no key in
  // the store, cannot be exported.
  base::Bytes file = BASE_TRY(ombrel::simple::EncodeQEK1KeyFile(key->view(), password));
  repository::KeyExportData out;
  out.RepoPath = path;
  // Cuts the encoded key file in two: the first 4 bytes are dropped, bytes 4 to 35 become the salt
  // (64 hex characters) and everything from byte 36 on becomes the data. ImportKey hands these two
  // parts to DecryptQEK1MasterKey, so the offsets must follow the layout EncodeQEK1KeyFile writes.
  out.Salt = base::HexEncode(base::ByteView(file).subspan(4, 32));
  out.Data = base::HexEncode(base::ByteView(file).subspan(36));
  out.KeyHash = KeyHash(key->view());
  out.Exported = d_.Clock->Now().Local().FormatRFC3339();
  return out;
}

base::Result<std::string> repositoryService::ImportKey(const base::Context& ctx, const std::string& path,
                                                       const std::string& password, const std::string& salt,
                                                       const std::string& data, const std::string& key_hash) {
  if (!d_.KeyStore) return base::Error("key store not available");
  auto s = base::HexDecode(salt);
  if (!s.ok()) return base::Errorf("invalid salt encoding: %w", s.error());
  auto sealed = base::HexDecode(data);
  if (!sealed.ok()) return base::Errorf("invalid data encoding: %w", sealed.error());
  // Argon2id takes no salt under 8 bytes: no password opens such an export.
  if (s->size() < 8) return base::Error(ombrel::simple::ErrWrongPassword);
  base::SecretBytes key = BASE_TRY(ombrel::simple::DecryptQEK1MasterKey(*s, *sealed, password));
  const std::string hash = KeyHash(key.view());
  // The hash is optional: an empty one skips this comparison, and the checks against the
  // repository still follow. It has to match KeyHash's form exactly, 16 hex characters in the same
  // letter case.
  if (!key_hash.empty() && key_hash != hash) return base::Error("key hash mismatch: wrong key or corrupted export");
  const std::string lookup = resolveLookupPath(path);
  // Has to run before SaveKey, which is where a key already stored under this path would be
  // replaced.
  BASE_RETURN_IF_ERROR(checkImportedKey(ctx, path, lookup, key.view(), password));
  if (auto st = d_.KeyStore->SaveKey(ctx, lookup, key.view()); !st.ok()) {
    return base::Errorf("save key: %w", st.error());
  }
  return hash;
}

base::Result<std::string> repositoryService::ExportRecoveryCode(const base::Context& ctx, const std::string& path,
                                                                const std::string& password) {
  if (!d_.KeyStore) return base::Error("key store not available");
  const std::string l = resolveLookupPath(path);
  if (!d_.KeyStore->HasKey(ctx, l)) {
    return base::Errorf("no encryption key found for repository: %s (repository may be locked)", path);
  }
  if (password.empty()) return base::Error("password is required to protect the recovery code");
  auto key = d_.KeyStore->LoadKey(ctx, l);
  if (!key.ok()) return base::Errorf("load encryption key: %w", key.error());
  auto code = recoverycode::Encode(key->view(), password);
  if (!code.ok()) return base::Errorf("encode recovery code: %w", code.error());
  // Logs the path only; the code and the password stay out of the log.
  base::Log().Info("exported recovery code", {{"component", "recoverycode"}, {"repo", path}});
  return code;
}

base::Status repositoryService::ImportRecoveryCode(const base::Context& ctx, const std::string& path,
                                                   const std::string& code, const std::string& password) {
  if (!d_.KeyStore) return base::Error("key store not available");
  if (code.empty()) return base::Error("recovery code is required");
  if (password.empty()) return base::Error("password is required to decrypt the recovery code");
  auto key = recoverycode::Decode(code, password);
  if (!key.ok()) return base::Errorf("decode recovery code: %w", key.error());
  const std::string l = resolveLookupPath(path);
  // The password that opened the code is also tried on the repository's key file. If it opens that
  // file and the keys agree, a different key in the store may be replaced.
  BASE_RETURN_IF_ERROR(checkImportedKey(ctx, path, l, key->view(), password));
  // The import counts as done once this succeeds. Trouble with the repository record from here on
  // is logged and the method still answers ok, so a caller cannot take ok as proof that a record
  // exists.
  if (auto st = d_.KeyStore->SaveKey(ctx, l, key->view()); !st.ok()) {
    return base::Errorf("save recovered key: %w", st.error());
  }
  auto log = base::Log().With({{"component", "recoverycode"}});
  auto existing = d_.Repo->GetByPath(ctx, l);
  if (!existing.ok()) {
    // A failed read is not "no record": creating one now could make a
    // second record of it. The key is imported either way.
    log.Error("failed to read repo record", {{"error", existing.error()}, {"repo", l}});
  } else if (!existing->has_value()) {
    Repository r;
    // Uses the same path form as the saved key, so that record and key are found together.
    r.Path = l;
    r.Encrypted = true;
    r.CreatedAt = nowMicros();
    if (repository::IsCloudPath(l)) {
      auto parsed = repository::ParseCloudPath(l);
      // Stands as the fallback when the backend record cannot be read or its type is not one of
      // the four below. A backend of type "webdav" is recorded as "webdav", one of type "sftp"
      // stays "s3".
      r.Type = "s3";
      if (d_.CloudRepo && parsed.BackendID > 0) {
        if (auto b = d_.CloudRepo->GetByID(ctx, parsed.BackendID); b.ok() && b->has_value()) {
          const std::string& t = (*b)->Type;
          if (t == "webdav" || t == "dropbox" || t == "onedrive" || t == "googledrive") r.Type = t;
        }
      }
      if (parsed.BackendID > 0) r.CloudConfig = cloudView(parsed.BackendID, parsed.Folder);
    } else if (repository::IsPeerPath(l)) {
      r.Type = "peer";
    } else {
      r.Type = "local";
    }
    if (auto st = d_.Repo->Create(ctx, &r); !st.ok()) {
      log.Error("failed to create repo record", {{"error", st.error()}, {"repo", l}});
    }
  } else if (!(*existing)->Encrypted) {
    if (auto st = d_.Repo->UpdateEncrypted(ctx, l, true); !st.ok()) {
      log.Error("failed to update encrypted flag", {{"error", st.error()}, {"repo", l}});
    }
  }
  log.Info("imported recovery code", {{"repo", path}});
  return base::OkStatus();
}

}  // namespace tarnel::services
