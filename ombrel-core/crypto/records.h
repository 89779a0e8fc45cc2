// Encrypted blob records: QZ1 small, QZ1 large, QZ2 (read only) and QZ3,
// AES-256-GCM under a repository's 32-byte master key.
//
// Magics are the three letters then 0x00; integers are big-endian.
//   QZ1 small: magic | IV(12, first 4 bytes never 1..99999) | sealed payload
//   QZ1 large: magic | count C (1..99999) | C x (IV | sealed chunk of S)
//   QZ2:       magic | C | C x (len L | flag | IV | L sealed bytes)
//   QZ3:       24-byte header | ceil(N/S) x (len L | flag | IV | L sealed)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::crypto {

inline constexpr int64_t kDefaultRecordChunkSize = 4194304;
inline constexpr uint32_t kMaxQZ1Chunks = 99999;
inline constexpr uint32_t kQZ2MaxStoredSize = 4195344;
inline constexpr uint32_t kQZ3MaxChunkSize = 67108864;

struct QZ3Header {
  uint8_t Version = 0;
  uint8_t Flags = 0;
  uint8_t HashAlg = 0;
  uint8_t CompressionAlg = 0;
  uint8_t EncryptionAlg = 0;
  uint8_t ChunkingAlg = 0;
  uint16_t KeyVersion = 0;
  uint32_t ChunkSize = 0;
  uint64_t PlaintextSize = 0;

  std::array<uint8_t, 24> Bytes() const;
};

// Parses and checks the first 24 bytes of a QZ3 record.
base::Result<QZ3Header> ParseQZ3Header(base::ByteView record);

// A source of random bytes: fills the whole span or fails.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;

// The IV of a QZ1 small record: 12 random bytes whose first four, read as
// a big-endian integer, are outside 1..99999 (drawn again until they are, so
// that no reader takes the record for a chunked one). random defaults to
// RandomFill; its failure gives "iv: %w".
base::Result<std::array<uint8_t, 12>> newSmallBlobIV();
base::Result<std::array<uint8_t, 12>> newSmallBlobIV(const RandomSource& random);

class Encryptor {
 public:
  // Copies the key; a chunk size <= 0 becomes 4 MiB. Never fails: a bad
  // key length is reported by every later call.
  Encryptor(base::ByteView key, int64_t chunkSize);
  base::Result<base::Bytes> Encrypt(base::ByteView payload) const;
  // Wipes the key copy; later calls fail with "encryptor is closed".
  base::Status Close();
  const base::SecretBytes& key() const { return key_; }

 private:
  base::Status keyError() const;
  base::Result<base::Bytes> encryptLargeV3(base::ByteView payload) const;

  base::SecretBytes key_;
  int64_t chunkSize_;
  base::Status keyErr_;
  bool closed_ = false;
};

class Decryptor {
 public:
  Decryptor(base::ByteView key, int64_t chunkSize);
  base::Result<base::Bytes> Decrypt(base::ByteView record) const;
  // Decrypt into out (its contents are lost, also on failure). A QZ1 small
  // record, the form of every blob the engine writes, is opened straight
  // into it: a buffer kept across calls with room enough is neither
  // reallocated nor cleared.
  base::Status DecryptInto(base::ByteView record, base::Bytes& out) const;
  base::Status Close();
  const base::SecretBytes& key() const { return key_; }

 private:
  base::Status keyError() const;
  base::Result<base::Bytes> decryptLarge(base::ByteView body) const;
  base::Result<base::Bytes> decryptLargeV2(base::ByteView body) const;
  base::Result<base::Bytes> decryptLargeV3(base::ByteView record) const;

  base::SecretBytes key_;
  int64_t chunkSize_;
  base::Status keyErr_;
  bool closed_ = false;
};

std::unique_ptr<Encryptor> NewEncryptor(base::ByteView key, int64_t chunkSize);
std::unique_ptr<Decryptor> NewDecryptor(base::ByteView key, int64_t chunkSize);

// Opens a QZ1 small record body (IV | sealed) under key; shared with QVM1.
base::Result<base::Bytes> decryptSmall(base::ByteView body, base::ByteView key);
// decryptSmall into out (its contents are lost, also on failure).
base::Status decryptSmallInto(base::ByteView body, base::ByteView key, base::Bytes& out);

// "invalid encryption key length %d: expected 32 bytes (AES-256) or empty for no encryption"
base::Status validateAESKeySize(size_t n);

}  // namespace ombrel::crypto
