/*
 * Wraps a repository's master key under a password, stores the result in one key file, and unwraps
 * it again. Sealing runs from a fresh salt through Argon2id to a GCM seal; unlocking picks the
 * format by the first four bytes, and both binary formats end in OpenKey. The legacy JSON form
 * holds its key without a password and has its own parse path, which the migration uses. Password
 * change and migration share one order of steps: keep the old bytes, write the new file, open it
 * from disk, compare the master keys, and write the old bytes back when that fails.
 */
#include "ombrel-core/simple/keyfile.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace ombrel::simple {

namespace detail {
std::function<void(const std::string& root)> afterNewKeyFileWritten;
}  // namespace detail

namespace {

constexpr uint8_t kQEK1[4] = {'Q', 'E', 'K', 0x01};
constexpr uint8_t kQEK2[4] = {'Q', 'E', 'K', '2'};

bool IsQEK1(base::ByteView d) { return d.size() >= 4 && std::memcmp(d.data(), kQEK1, 4) == 0; }
// Asks for the whole 24-byte header, so the fixed-offset reads up to byte 23 stay in range. A
// shorter file with the right tag is reported as an unsupported format.
bool IsQEK2(base::ByteView d) { return d.size() >= 24 && std::memcmp(d.data(), kQEK2, 4) == 0; }

// Each shifted byte is widened first: a uint8_t promotes to signed int, where shifting 0x80 or
// more by 24 would leave its range. Bytes 00 01 00 00 give 65536.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void AppendBE32(base::Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

const base::Error& WrongPassword() {
  static const base::Error e(ErrWrongPassword);
  return e;
}

// Seals the master key under the derived key: nonce | ciphertext | tag.
base::Result<base::Bytes> SealKey(const base::SecretBytes& derived, base::ByteView masterKey) {
  auto g = crypto::Gcm::New(derived.view());
  if (!g.ok()) return base::Errorf("create cipher: %w", g.error());
  // Room for all three parts at once, since Seal writes in place behind the nonce. A 32-byte key
  // takes 12 + 32 + 16 = 60 bytes.
  base::Bytes out(crypto::kNonceSize + masterKey.size() + crypto::kTagSize);
  // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
  base::Status st = crypto::RandomFill(std::span<uint8_t>(out.data(), crypto::kNonceSize));
  if (!st.ok()) return base::Errorf("generate nonce: %w", st.error());
  BASE_RETURN_IF_ERROR(
      (*g)->Seal(base::ByteView(out.data(), crypto::kNonceSize), masterKey, {}, out.data() + crypto::kNonceSize));
  return out;
}

// Opens nonce | sealed under the derived key.
base::Result<base::SecretBytes> OpenKey(const base::SecretBytes& derived, base::ByteView sealed) {
  auto g = crypto::Gcm::New(derived.view());
  if (!g.ok()) return g.error();
  // Without this check the size subtraction below would wrap around for input under 28 bytes.
  if (sealed.size() < crypto::kNonceSize + crypto::kTagSize) return base::Error("encrypted key data too short");
  base::SecretBytes out(sealed.size() - crypto::kNonceSize - crypto::kTagSize);
  base::Status st = (*g)->Open(sealed.first(crypto::kNonceSize), sealed.subspan(crypto::kNonceSize), {}, out.data());
  // A failed tag cannot tell a wrong password from altered bytes, so both give the same error and
  // the cipher's own is dropped.
  if (!st.ok()) return WrongPassword();
  return out;
}

// Derives with the costs the file records, not with the kArgon constants, so these files stay
// readable when the constants change.
base::Result<base::SecretBytes> unlockQEK2KeyFile(base::ByteView d, std::string_view password) {
  if (d.size() < 24) return base::Error("invalid QEK2 key file: too short");
  const uint32_t timeCost = BE32(d.data() + 4);
  const uint32_t memory = BE32(d.data() + 8);
  // Only the last of the four lanes bytes counts: 00 ab cd 02 means 2 lanes.
  const uint8_t lanes = d[15];
  const uint32_t keyLen = BE32(d.data() + 16);
  const uint32_t saltLen = BE32(d.data() + 20);
  // 56 is the 24-byte header plus the salt, which makes both subspans below valid.
  if (saltLen != 32 || d.size() < 56) return base::Error("invalid QEK2 key file: bad salt length");
  if (keyLen != 32 || lanes == 0 || timeCost == 0 || memory == 0) return base::Error("invalid QEK2 KDF parameters");
  // A cost beyond what unlocks in seconds is refused before any derivation.
  if (timeCost > kMaxQEK2TimeCost || memory > kMaxQEK2MemoryKiB || lanes > kMaxQEK2Lanes ||
      uint64_t{timeCost} * memory > kMaxQEK2WorkKiBPasses) {
    // The product bound catches pairs that pass one by one: 5 passes and 262144 KiB are each
    // allowed, but come to 1310720, above 1048576.
    return base::Error("invalid QEK2 KDF parameters");
  }
  auto derived = crypto::Argon2id(password, d.subspan(24, 32), timeCost, memory, lanes, 32);
  if (!derived.ok()) return base::Errorf("invalid QEK2 KDF parameters: %v", derived.error());
  return OpenKey(*derived, d.subspan(56));
}

}  // namespace

base::Result<base::SecretBytes> GenerateRandomKey() {
  base::SecretBytes k(32);
  base::Status st = crypto::RandomFill(std::span<uint8_t>(k.data(), k.size()));
  if (!st.ok()) return base::Errorf("generate key: %w", st.error());
  return k;
}

base::Result<base::Bytes> GenerateSalt() {
  base::Bytes s(32);
  base::Status st = crypto::RandomFill(s);
  if (!st.ok()) return base::Errorf("generate salt: %w", st.error());
  return s;
}

// QEK1 files record no costs, so they open only while these constants stay as they are; changing
// one would make every existing QEK1 file fail as a wrong password.
base::SecretBytes DeriveKeyFromPassword(std::string_view password, base::ByteView salt) {
  auto k = crypto::Argon2id(password, salt, kArgonTime, kArgonMemoryKiB, kArgonLanes, kArgonKeyLen);
  // Argon2 refuses only impossible inputs (a salt under 8 bytes); the empty
  // key that results is refused by the cipher in turn.
  return k.ok() ? std::move(*k) : base::SecretBytes();
}

void ZeroKeyMaterial(std::span<uint8_t> buf) { base::SecureWipe(buf.data(), buf.size()); }

// The salt starts at offset 4 and the sealed part at 36, the places where UnlockKeyFileBytes cuts.
// For a 32-byte key that is 4 + 32 + 60 = 96 bytes.
base::Result<base::Bytes> EncodeQEK1KeyFile(base::ByteView masterKey, std::string_view password) {
  base::Bytes salt = BASE_TRY(GenerateSalt());
  base::SecretBytes derived = DeriveKeyFromPassword(password, salt);
  base::Bytes sealed = BASE_TRY(SealKey(derived, masterKey));
  base::Bytes out(kQEK1, kQEK1 + 4);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Writes the costs as given, so callers must stay within the kMaxQEK2 bounds that unlocking
// enforces.
base::Result<base::Bytes> EncodeQEK2KeyFileWithParams(base::ByteView masterKey, std::string_view password,
                                                      uint32_t timeCost, uint32_t memoryKiB, uint8_t lanes,
                                                      uint32_t keyLen) {
  if (masterKey.empty()) return base::Error("empty master key");
  if (keyLen != 32) return base::Errorf("unsupported derived key length %d", keyLen);
  base::Bytes salt = BASE_TRY(GenerateSalt());
  auto derived = crypto::Argon2id(password, salt, timeCost, memoryKiB, lanes, keyLen);
  // A failed derivation turns into an empty key, so it surfaces from SealKey as a cipher error and
  // no file bytes are produced.
  base::SecretBytes key = derived.ok() ? std::move(*derived) : base::SecretBytes();
  base::Bytes sealed = BASE_TRY(SealKey(key, masterKey));
  base::Bytes out(kQEK2, kQEK2 + 4);
  AppendBE32(out, timeCost);
  AppendBE32(out, memoryKiB);
  AppendBE32(out, lanes);
  AppendBE32(out, 32);
  AppendBE32(out, 32);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The bytes are complete before the disk is touched, so a failed encoding leaves the old file as
// it was.
base::Status SaveQEK1KeyFile(const std::string& root, base::ByteView masterKey, std::string_view password) {
  base::Bytes data = BASE_TRY(EncodeQEK1KeyFile(masterKey, password));
  base::Status st = fsutil::WriteFileAtomic(KeyFilePath(root), data);
  if (!st.ok()) return base::Errorf("write key file: %w", st.error());
  return base::OkStatus();
}

base::Status SaveQEK2KeyFile(const std::string& root, base::ByteView masterKey, std::string_view password) {
  base::Bytes data = BASE_TRY(
      EncodeQEK2KeyFileWithParams(masterKey, password, kArgonTime, kArgonMemoryKiB, kArgonLanes, kArgonKeyLen));
  base::Status st = fsutil::WriteFileAtomic(KeyFilePath(root), data);
  if (!st.ok()) return base::Errorf("write key file: %w", st.error());
  return base::OkStatus();
}

base::Status InitRepoWithPassword(const std::string& root, const std::string& deviceID, std::string_view password) {
  // The key file is written before config.json, and never over another
  // one: a key that a concurrent or earlier initialisation wrote may
  // already seal blobs and manifests.
  return initRepoLocked(root, deviceID, [&](RepoConfig& cfg) -> base::Status {
    const std::string path = KeyFilePath(root);
    // Made and sealed even when a key file already exists; the new key is then dropped unused.
    base::SecretBytes master = BASE_TRY(GenerateRandomKey());
    base::Bytes data = BASE_TRY(EncodeQEK1KeyFile(master.view(), password));
    base::Status st = fsutil::WriteFileNoReplace(path, data);
    if (!st.ok() && base::Is(st.error(), fsutil::ErrExist)) {
      // A key file without a configuration: an initialisation stopped
      // before its last step. Its key is kept when this password opens it.
      auto existing = fsutil::ReadFile(path);
      if (!existing.ok()) return base::Errorf("write key file: %w", existing.error());
      base::SecretBytes held = base::SecretBytes::Adopt(std::move(*existing));
      // Opening only proves that the password fits. The key itself is discarded, as later unlocks
      // read it from the file.
      auto opened = UnlockKeyFileBytes(held.view(), password);
      if (!opened.ok())
        return base::Errorf("key file %s already exists and does not open with this password: %w", path,
                            opened.error());
      st = base::OkStatus();
    }
    if (!st.ok()) return base::Errorf("write key file: %w", st.error());
    // Reached only with a key file on disk, either newly written or kept because this password
    // opens it.
    cfg.Encrypted = true;
    return base::OkStatus();
  });
}

base::Result<base::SecretBytes> DecryptQEK1MasterKey(base::ByteView salt, base::ByteView sealed,
                                                     std::string_view password) {
  base::SecretBytes derived = DeriveKeyFromPassword(password, salt);
  return OpenKey(derived, sealed);
}

base::Result<base::SecretBytes> UnlockKeyFileBytes(base::ByteView d, std::string_view password) {
  if (IsQEK1(d)) {
    // 36 is tag plus salt. A file of exactly that size passes here and is refused by OpenKey,
    // which finds nothing sealed.
    if (d.size() < 36) return base::Error("invalid QEK1 key file: too short");
    return DecryptQEK1MasterKey(d.subspan(4, 32), d.subspan(36), password);
  }
  if (IsQEK2(d)) return unlockQEK2KeyFile(d, password);
  // Legacy JSON files end here too, since no password protects them.
  return base::Error("unsupported key file format");
}

base::Result<base::SecretBytes> UnlockRepoWithPassword(const std::string& root, std::string_view password) {
  auto data = fsutil::ReadFile(KeyFilePath(root));
  if (!data.ok()) return base::Errorf("read: %w", data.error());
  base::SecretBytes held = base::SecretBytes::Adopt(std::move(*data));
  return UnlockKeyFileBytes(held.view(), password);
}

// The master key stays the same and only its wrapping changes, so data sealed under it needs no
// rewriting. A QEK1 file comes out as QEK2.
base::Status ChangeRepoPassword(const std::string& root, std::string_view oldPassword, std::string_view newPassword) {
  if (newPassword.empty()) return base::Error("new password must not be empty");
  auto data = fsutil::ReadFile(KeyFilePath(root));
  if (!data.ok()) return base::Errorf("read key file: %w", data.error());
  const base::Bytes held = std::move(*data);
  // A wrong old password returns here, before anything is written.
  base::SecretBytes master = BASE_TRY(UnlockRepoWithPassword(root, oldPassword));
  BASE_RETURN_IF_ERROR(SaveQEK2KeyFile(root, master.view(), newPassword));
  if (detail::afterNewKeyFileWritten) detail::afterNewKeyFileWritten(root);
  // Reads the file back from disk, so the check covers the write as well as the encoding.
  auto verify = UnlockRepoWithPassword(root, newPassword);
  if (verify.ok() && *verify == master) return base::OkStatus();
  (void)fsutil::WriteFileAtomic(KeyFilePath(root), held);
  if (!verify.ok()) return base::Errorf("verify new password: %w", verify.error());
  return base::Error("verify new password: master key mismatch");
}

base::Result<KeyFileData> ParseKeyFileData(base::ByteView data) {
  auto j = base::JsonParse(base::AsString(data));
  if (!j.ok()) return j.error();
  KeyFileData k;
  if (j->is_null()) return k;
  if (!j->is_object()) {
    return base::Error(
        base::Format("json: cannot unmarshal %s into Go value of type simple.KeyFileData", base::JsonKindName(*j)));
  }
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "version", &k.Version));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "algorithm", &k.Algorithm));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "key", &k.Key));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "salt", &k.Salt));
  return k;
}

base::Result<KeyFileData> LoadKeyFile(const std::string& root) {
  auto data = fsutil::ReadFile(KeyFilePath(root));
  if (!data.ok()) return base::Errorf("read: %w", data.error());
  if (IsQEK1(*data)) return base::Error("QEK1 key file requires a password; use UnlockRepoWithPassword");
  auto k = ParseKeyFileData(*data);
  // The buffer holds the key merely in base64. The wipe follows the parse, which reads the buffer,
  // and precedes both returns.
  base::SecureWipe(data->data(), data->size());
  if (!k.ok()) return base::Errorf("parse key file: %w", k.error());
  return k;
}

base::Result<base::SecretBytes> KeyFileData::DecodeKey() const {
  if (Key.empty()) return base::Error("empty key in key file");
  auto b = base::Base64Decode(Key);
  if (!b.ok()) return base::Errorf("decode key: %w", b.error());
  return base::SecretBytes::Adopt(std::move(*b));
}

base::Result<std::string> KeyFileProtectionMode(const std::string& root) {
  auto data = fsutil::ReadFile(KeyFilePath(root));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::string("none");
    return base::Errorf("read key file: %w", data.error());
  }
  // QEK2 also reports "qek1", and MigrateKeyFileToQEK1 relies on that to refuse both.
  if (IsQEK1(*data) || IsQEK2(*data)) return std::string("qek1");
  // Parsed only to tell legacy JSON from garbage, which becomes an error instead of a mode.
  auto k = ParseKeyFileData(*data);
  base::SecureWipe(data->data(), data->size());
  if (!k.ok()) return base::Errorf("parse key file: %w", k.error());
  return std::string("legacy_plaintext");
}

base::Status MigrateKeyFileToQEK1(const std::string& root, std::string_view password) {
  if (password.empty()) return base::Error("migration requires a non-empty password");
  std::string mode = BASE_TRY(KeyFileProtectionMode(root));
  if (mode == "qek1") return base::Error("repo already uses a QEK1 key file");
  if (mode != "legacy_plaintext") return base::Errorf("no legacy plaintext key file to migrate (mode %q)", mode);
  auto data = fsutil::ReadFile(KeyFilePath(root));
  if (!data.ok()) return base::Errorf("read: %w", data.error());
  // These bytes contain the unprotected key, hence SecretBytes rather than the plain Bytes that
  // ChangeRepoPassword keeps.
  const base::SecretBytes held = base::SecretBytes::Adopt(std::move(*data));
  KeyFileData kf = BASE_TRY(LoadKeyFile(root));
  base::SecretBytes master = BASE_TRY(kf.DecodeKey());
  BASE_RETURN_IF_ERROR(SaveQEK1KeyFile(root, master.view(), password));
  if (detail::afterNewKeyFileWritten) detail::afterNewKeyFileWritten(root);
  auto verify = UnlockRepoWithPassword(root, password);
  if (verify.ok() && *verify == master) return base::OkStatus();
  // Put the legacy file back: a key file that cannot be opened would lose
  // every blob of the repository.
  (void)fsutil::WriteFileAtomic(KeyFilePath(root), held.view());
  if (!verify.ok()) return base::Errorf("post-migration verification failed: %w", verify.error());
  return base::Error("post-migration verification mismatch");
}

}  // namespace ombrel::simple
