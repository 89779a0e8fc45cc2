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

#include "ombrel-core/simple/layout.h"
#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

// A key file that the password does not open (or that is damaged so that
// no password opens it): the kind of every such unlock failure.
inline const base::ErrorKind ErrWrongPassword{"wrong password or corrupted key file"};

inline constexpr uint32_t kArgonTime = 3;
inline constexpr uint32_t kArgonMemoryKiB = 65536;
inline constexpr uint8_t kArgonLanes = 4;
inline constexpr uint32_t kArgonKeyLen = 32;
// Bounds on the Argon2id cost read from a QEK2 file, so that a damaged or
// hostile file cannot make an unlock take minutes or exhaust the memory:
// at most 16 passes, 256 MiB, 8 lanes (one thread each) and 1 GiB x pass
// of work in all (16 passes of 64 MiB, or 4 of 256 MiB), about five times
// the cost the engine writes (3 passes of 64 MiB with 4 lanes), which
// unlocks in under a second; the largest accepted cost takes a few seconds
// on a loaded 8-core machine (bench/engine_format_bench measures both).
// Anything above is "invalid QEK2 KDF parameters".
inline constexpr uint32_t kMaxQEK2TimeCost = 16;
inline constexpr uint32_t kMaxQEK2MemoryKiB = 262144;  // 256 MiB
inline constexpr uint32_t kMaxQEK2Lanes = 8;
inline constexpr uint64_t kMaxQEK2WorkKiBPasses = 1048576;  // time cost x memory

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

// Creates an encrypted repository (through initRepoLocked, so two of them
// on one folder run one after the other and the second fails with
// ErrRepoAlreadyInitialized; its caller then unlocks the winner's key with
// its password). repo.key is created without replacing any file: one left
// by an initialisation that stopped before config.json is kept when the
// password opens it, else the call fails naming it. config.json (encrypted
// true) is the last write, so a failure midway never leaves a folder that
// counts as an unencrypted repository.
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
