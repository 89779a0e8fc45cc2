// bcrypt password hashes in their "$2b$" text form (libxcrypt).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::services {

inline constexpr int kBcryptCost = 12;

// A fresh salt from the system's random source. Passwords longer than 72
// bytes or with a NUL byte are refused rather than silently cut short.
base::Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptCost);
// Whether the password matches the hash ("$2a$", "$2b$" or "$2y$"), in
// constant time over the hash text.
bool bcryptMatches(std::string_view password, std::string_view hash);
// Whether the text has the form of a bcrypt hash.
bool isBcryptHash(std::string_view text);

}  // namespace tarnel::services
