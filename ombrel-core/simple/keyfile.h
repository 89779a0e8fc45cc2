// Key files of encrypted repositories and password derivation.
//
//   QEK1 (96 bytes for a 32-byte key): "QEK" 0x01 | salt(32) | nonce(12) | sealed key(48)
//   QEK2 (116 bytes): "QEK2" | time | memory KiB | lanes (last byte) | key len 32 |
//                     salt len 32 | salt(32) | nonce(12) | sealed key(48)
//   legacy JSON {"version","algorithm","key","salt"}: read and migrated only.
// The sealing key is Argon2id(password, salt); QEK1 uses 3 passes, 64 MiB,
// 4 lanes, and QEK2 records its own parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline constexpr uint32_t kArgonTime = 3;
inline constexpr uint32_t kArgonMemoryKiB = 65536;
inline constexpr uint8_t kArgonLanes = 4;
inline constexpr uint32_t kArgonKeyLen = 32;
// Bounds on parameters read from a QEK2 file, so a damaged or hostile file
// cannot make unlocking exhaust the machine.
inline constexpr uint32_t kMaxQEK2TimeCost = 64;
inline constexpr uint32_t kMaxQEK2MemoryKiB = 4194304;  // 4 GiB

std::string KeyFilePath(const std::string& root);

base::Result<base::SecretBytes> GenerateRandomKey();
base::Result<base::Bytes> GenerateSalt();
base::SecretBytes DeriveKeyFromPassword(std::string_view password, base::ByteView salt);
void ZeroKeyMaterial(std::span<uint8_t> buf);

base::Result<base::Bytes> EncodeQEK1KeyFile(base::ByteView masterKey, std::string_view password);
base::Result<base::Bytes> EncodeQEK2KeyFileWithParams(base::ByteView masterKey, std::string_view password,
                                                      uint32_t timeCost, uint32_t memoryKiB, uint8_t lanes,
                                                      uint32_t keyLen);
base::Status SaveQEK1KeyFile(const std::string& root, base::ByteView masterKey, std::string_view password);
base::Status SaveQEK2KeyFile(const std::string& root, base::ByteView masterKey, std::string_view password);

// Creates an encrypted repository. repo.key is written before config.json,
// and config.json (encrypted true) is the last write, so a failure midway
// never leaves a folder that counts as an unencrypted repository.
base::Status InitRepoWithPassword(const std::string& root, const std::string& deviceID, std::string_view password);

base::Result<base::SecretBytes> UnlockRepoWithPassword(const std::string& root, std::string_view password);
// Opens a key file's bytes (QEK1 or QEK2) with a password.
base::Result<base::SecretBytes> UnlockKeyFileBytes(base::ByteView data, std::string_view password);
base::Result<base::SecretBytes> DecryptQEK1MasterKey(base::ByteView salt, base::ByteView sealed,
                                                     std::string_view password);
base::Status ChangeRepoPassword(const std::string& root, std::string_view oldPassword, std::string_view newPassword);

struct KeyFileData {
  int64_t Version = 0;
  std::string Algorithm;
  std::string Key;
  std::string Salt;

  base::Result<base::SecretBytes> DecodeKey() const;
};

base::Result<KeyFileData> ParseKeyFileData(base::ByteView data);
base::Result<KeyFileData> LoadKeyFile(const std::string& root);
// "none", "qek1" (QEK1 or QEK2) or "legacy_plaintext".
base::Result<std::string> KeyFileProtectionMode(const std::string& root);
// Replaces a legacy JSON key file by QEK1; the JSON file is put back when
// verification of the new file fails.
base::Status MigrateKeyFileToQEK1(const std::string& root, std::string_view password);

namespace detail {
// Test seam: runs right after a password change or a migration has written
// the new key file and before it is verified (null in production).
extern std::function<void(const std::string& root)> afterNewKeyFileWritten;
}  // namespace detail

}  // namespace ombrel::simple
