// Recovery codes: a repository master key sealed under a password the user
// chooses, as printable text, so that the key can be brought back on another
// machine or after the key store is lost.
//
// Form: "QVR-v1-" followed by the unpadded standard Base64 of
// salt(32) | nonce(12) | AES-256-GCM(check(4) | key) + tag(16), cut into
// groups of 8 characters joined by "-". The AES key is Argon2id(password,
// salt; 3 passes, 64 MiB, 4 lanes, 32 bytes); check is the first 4 bytes of
// SHA-256(key). A 32-byte key gives a 150-character code.
//
// Pure functions apart from the random source; safe to call concurrently.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace tarnel::recoverycode {

inline constexpr std::string_view kPrefix = "QVR-v1-";

// Seals key under password. Accepts any key and password (the caller refuses
// an empty password); only keys of 32 bytes or more come back through Decode.
base::Result<std::string> Encode(base::ByteView key, std::string_view password);

// Opens a code. White space around it and dashes anywhere in it are ignored.
base::Result<base::SecretBytes> Decode(std::string_view code, std::string_view password);

}  // namespace tarnel::recoverycode
